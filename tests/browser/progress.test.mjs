// A long table read at the speed of a real 9600 bit/s line: its progress bar
// in place of the spinner, the table write held back meanwhile, and its
// cancel, after which the rows the read reached are the drive's and the rest
// are marked as not read.
import assert from "node:assert/strict";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

test("a table read shows its progress and stops on Отменить", async (t) => {
  const options = {
    model: "V520",
    simulator: ["--line-speed", "--baud", "9600"],
    config: { mb: { baud_rate: 9600 } },
  };
  await withPanel(t, options, async (page) => {
    await waitForStatus(page, true);
    await page.click("#read-params");
    const bar = page.locator("#params .op-progress");
    await bar.waitFor({ state: "visible" });
    assert.equal(await page.isVisible("#params .spinner-border"), false);
    assert.equal(await page.isDisabled("#write-params"), true);
    assert.equal(await page.isDisabled("#read-params"), true);
    assert.equal(await page.isDisabled("#save-snapshot"), true);

    // Rows done of the table's, the errors, then the rate and the time left
    // once two reports are apart.
    const text = () => page.textContent("#params .op-progress-text");
    await page.waitForFunction(() => /осталось/.test(document.querySelector("#params .op-progress-text").textContent), null, { timeout: 20000 });
    const shown = await text();
    const m = /^Чтение из ПЧ: (\d+) из (\d+), ошибок: 0, [\d.]+ в секунду, осталось (\d+ мин )?\d+ с$/.exec(shown);
    assert.notEqual(m, null, shown);
    const total = Number(m[2]);
    assert.ok(Number(m[1]) > 0 && Number(m[1]) < total, shown);
    assert.equal(total, await page.evaluate(() => params.groups.reduce((n, g) => n + g.regs.length, 0)));
    const width = await page.$eval("#params .progress-bar", (b) => parseFloat(b.style.width));
    assert.ok(width > 0 && width < 100, `bar at ${width}%`);

    await page.click("#params .op-cancel");
    await page.waitForFunction(() => /^Чтение отменено/.test(document.querySelector("#params-message").textContent), null, { timeout: 20000 });
    const answer = await page.textContent("#params-message");
    const done = /^Чтение отменено: прочитано (\d+) из (\d+)$/.exec(answer);
    assert.notEqual(done, null, answer);
    assert.equal(Number(done[2]), total);
    assert.ok(Number(done[1]) < total, answer);
    await bar.waitFor({ state: "hidden" });
    // The buttons come back with the table's answer that follows the read.
    await page.waitForFunction(() => !document.querySelector("#write-params").disabled && !document.querySelector("#read-params").disabled);

    // The rows reached are the drive's (but for a read that failed on a
    // loaded machine), the rest are marked as not read.
    await page.waitForFunction(() => !Panel.store.tableBusy);
    const reached = Number(done[1]);
    const known = () =>
      page.evaluate(() => params.groups.flatMap((g) => g.regs).map((p) => Panel.store.markOf(p)).map((m) => m !== null && m.known));
    await page.waitForFunction(() => Object.values(Panel.store.marks).some((m) => m.known));
    const marks = await known();
    assert.equal(marks.length, total);
    assert.deepEqual(marks.slice(reached), marks.slice(reached).map(() => false));
    assert.ok(marks.slice(0, reached).filter((k) => k).length >= reached - 1, `${marks.slice(0, reached).filter((k) => k).length} of ${reached} known`);
    assert.ok((await page.locator(".params-table td.value-unknown").count()) > 0);
  });
});
