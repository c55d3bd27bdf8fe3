// Section "История аварий": none at first, then a fault the simulated drive
// trips on listed, its seconds around the fault drawn with the moment
// marked, and its CSV download.
import assert from "node:assert/strict";
import { test } from "node:test";

import { sleep, waitForStatus, withPanel } from "./support/panel.mjs";

test("a fault the drive trips on is listed, drawn around its moment and offered as CSV", async (t) => {
  const options = {
    model: "H700",
    // The output current (register 4100, tenths of an ampere) reads 30.0 A
    // a second before the drive trips with code 5, ten seconds in (the panel is
    // open and shows no fault before that).
    simulator: ["--drives", "1:H700", "--trip", "id=1,after=10000,code=5,raise=4100:300,lead=1000"],
    config: {
      drives: [{ name: "Насос", slave_id: 1, type: "H700" }],
      mb: { poll_ms: 200 },
      history: { before_s: 3, after_s: 1 },
    },
  };
  await withPanel(t, options, async (page, program) => {
    await waitForStatus(page, true);
    await page.click("#faults-toggle");
    await page.waitForSelector("#faults-none:visible");
    assert.equal((await page.textContent("#faults-none")).trim(), "Аварий не было");

    let listed = [];
    for (let i = 0; i < 100 && listed.length === 0; i++) {
      await sleep(200);
      listed = JSON.parse(await program.request("/faults/"));
    }
    assert.equal(listed.length, 1);
    // Shown again: the list is asked for anew.
    await page.click("#faults-toggle");
    await page.click("#faults-toggle");
    await page.waitForSelector("#faults .faults-table tbody tr");
    const row = (await page.textContent("#faults .faults-table tbody tr")).replace(/\s+/g, " ").trim();
    assert.match(row, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Насос, ID 1 oU1 Перенапряжение при разгоне не сброшена$/);

    await page.click("#faults .faults-table tbody tr");
    await page.waitForFunction(() => window.recordCharts && recordCharts["fault-chart"] && recordCharts["fault-chart"].data.length > 0);
    const chart = await page.evaluate(() => {
      const c = recordCharts["fault-chart"];
      const x = c.xAxes.getIndex(0);
      return {
        series: c.series.values.map((s) => s.name),
        colours: c.series.values.map((s) => s.stroke.hex),
        mark: x.axisRanges.getIndex(0).value,
        caption: x.axisRanges.getIndex(0).label.text,
        raisedBefore: c.data.some((r) => r.t < 0 && r.m4100 === 30),
        after: c.data.some((r) => r.t > 0),
      };
    });
    assert.ok(chart.series.includes("Выходной ток, А"), chart.series.join(" | "));
    assert.ok(chart.series.includes("Слово состояния"), chart.series.join(" | "));
    // Lines told apart at a glance: no two colours closer than this in RGB
    // (neighbouring shades of one hue are about 30 apart).
    const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    for (const [i, a] of chart.colours.entries()) {
      for (const b of chart.colours.slice(i + 1)) {
        assert.ok(Math.hypot(...rgb(a).map((v, k) => v - rgb(b)[k])) > 60, `${a} and ${b} in ${chart.colours.join(" ")}`);
      }
    }
    assert.equal(chart.mark, 0);
    assert.equal(chart.caption, "авария");
    assert.ok(chart.raisedBefore, "the raised current shows before the fault");
    assert.ok(chart.after, "samples after the fault");

    const href = await page.getAttribute("#fault-csv", "href");
    assert.equal(href, `/fault/?id=${listed[0].id}&format=csv`);
    const csv = await program.request(href);
    assert.match(csv.replace(/^\uFEFF/, "").split(/\r?\n/)[0], /^t;status;fault;warning;/);
  });
});
