// Section "Осциллограф": a trace set up in the form, started, triggered by a
// write to the drive, drawn with its trigger marked, and its kept record
// offered as a CSV file; cancel, and the requests that cannot start.
import assert from "node:assert/strict";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

// P0.17 of the H700 (register 17): a time in tenths of a second.
const write = (program, address, value) =>
  program.request("/writereg/", { method: "POST", body: JSON.stringify({ address, value }) });

test("a trace started from the panel waits, triggers on a write, is drawn and offered for download", async (t) => {
  await withPanel(t, { model: "H700", simulator: [] }, async (page, program) => {
    await waitForStatus(page, true);
    assert.equal(await write(program, 17, 100), "ok");
    await page.click("#scope-toggle");
    await page.waitForFunction(() => document.querySelector("#scope-state").textContent.trim() === "не запущен");
    assert.equal(await page.isVisible("#scope-csv"), false, "nothing to export before a record is kept");

    await page.fill("#scope-registers", "17, 4097");
    await page.fill("#scope-period", "20");
    await page.fill("#scope-address", "17");
    await page.selectOption("#scope-op", "rises");
    await page.fill("#scope-value", "30");
    await page.fill("#scope-pre", "0.5");
    await page.fill("#scope-post", "0.3");
    await page.click("#scope-start");
    await page.waitForFunction(() => /^ожидание условия, \d+ отсч/.test(document.querySelector("#scope-state").textContent.trim()));
    assert.equal(await page.isDisabled("#scope-start"), true);
    assert.equal(await page.isEnabled("#scope-cancel"), true);
    const sent = await page.evaluate(() => scope.trace.settings);
    assert.deepEqual(sent.registers, [17, 4097]);
    assert.deepEqual(sent.trigger, { address: 17, op: "rises", value: 30 });

    await page.waitForFunction(() => scope.trace.samples.length >= 5);
    assert.equal(await write(program, 17, 500), "ok");
    await page.waitForFunction(() => document.querySelector("#scope-state").textContent.trim().startsWith("запись завершена"));
    assert.match(await page.textContent("#scope-period-achieved"), /^период \d+(\.\d)? мс$/);

    // Drawn: a line for each register, over seconds from the trigger, which
    // is marked at 0.
    await page.waitForFunction(() => window.recordCharts && recordCharts["scope-chart"] && recordCharts["scope-chart"].data.length > 0);
    const chart = await page.evaluate(() => {
      const c = recordCharts["scope-chart"];
      const x = c.xAxes.getIndex(0);
      const at = c.data.findIndex((r) => r.t === 0);
      return {
        series: c.series.values.map((s) => s.name),
        mark: x.axisRanges.getIndex(0).value,
        caption: x.axisRanges.getIndex(0).label.text,
        before: at > 0 ? c.data[at - 1].r17 : null,
        at: at >= 0 ? c.data[at].r17 : null,
      };
    });
    assert.deepEqual(chart.series, ["Регистр 17", "Регистр 4097"]);
    assert.equal(chart.mark, 0);
    assert.equal(chart.caption, "условие");
    assert.equal(chart.before, 10);
    assert.equal(chart.at, 50);

    const href = await page.getAttribute("#scope-csv", "href");
    assert.match(href, /^\/fault\/\?id=\d+&format=csv$/);
    const csv = await program.request(href);
    assert.match(csv.replace(/^\uFEFF/, "").split(/\r?\n/)[0], /^t;/);
    const listed = JSON.parse(await program.request("/faults/?kind=trace"));
    assert.equal(listed.length, 1);
    assert.equal(listed[0].fault, "17 растёт через 30");
  });
});

test("a capture can be cancelled from the panel, and what cannot start is said", async (t) => {
  await withPanel(t, { model: "H700", simulator: [] }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#scope-toggle");
    await page.fill("#scope-registers", "4097");
    await page.fill("#scope-address", "4097");
    await page.fill("#scope-value", "1000");
    await page.click("#scope-start");
    await page.waitForFunction(() => document.querySelector("#scope-state").textContent.trim().startsWith("ожидание условия"));
    await page.click("#scope-cancel");
    await page.waitForFunction(() => document.querySelector("#scope-state").textContent.trim().startsWith("запись отменена"));
    assert.equal(await page.isVisible("#scope-csv"), false);

    // A field that is not a number is named before anything is sent.
    await page.fill("#scope-value", "много");
    await page.click("#scope-start");
    assert.equal((await page.textContent("#scope-message")).trim(), "Проверьте поля: нужны числа");
    // The server's refusal is shown as it says it.
    await page.fill("#scope-value", "1");
    await page.fill("#scope-registers", "1, 1");
    await page.click("#scope-start");
    await page.waitForFunction(() => document.querySelector("#scope-message").textContent.includes("повторяется"));
    assert.equal((await page.textContent("#scope-message")).trim(), "Осциллограф: registers: адрес 1 повторяется");
  });
});
