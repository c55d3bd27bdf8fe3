// The live chart: its captions, and its sampling: no point on the first
// tick, one series alone, decimals, and the reset.
import assert from "node:assert/strict";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

test("the chart samples one series, skips the first tick and empties on reset", async (t) => {
  await withPanel(t, { model: "V500", simulator: [] }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#graph .show-link");
    assert.equal((await page.textContent("#graph .show-link")).trim(), "cкрыть");
    await page.waitForFunction(() => window.chart !== null && window.series1 !== null);


    // Nothing to sample: the button does nothing.
    await page.click("#graph-start");
    assert.equal(await page.evaluate(() => graph.isMonitor), false);

    // F0.08 (register 264) holds 5000: with 2 decimals it plots 50.
    await page.fill("#graph-interval", "1000");
    await page.fill("#graph-address1", "264");
    await page.fill("#graph-comma1", "2");
    const reads = [];
    page.on("request", (r) => {
      const p = new URL(r.url()).pathname;
      if (p.startsWith("/readreg/")) reads.push(p);
    });
    await page.click("#graph-start");
    assert.equal((await page.textContent("#graph-start")).trim(), "Остановить опрос");
    assert.equal(await page.isDisabled("#graph-interval"), true);
    // The first tick asks but has no answer yet, so it adds no point.
    await page.waitForFunction(() => graph.result["264"] !== undefined);
    assert.equal(await page.evaluate(() => chart.data.length), 0);

    await page.waitForFunction(() => chart.data.length >= 3);
    const points = await page.evaluate(() => chart.data.slice(0, 3));
    for (const p of points) {
      assert.equal(p.value1, 50);
      assert.equal("value2" in p, false);
      assert.equal(p.date1, p.date2);
    }
    assert.ok(reads.every((r) => r === "/readreg/264"), reads.join(" "));
    assert.equal(await page.evaluate(() => graph.color1), "#ff0000");

    // Every caption of the chart speaks Russian, those of the export menu
    // too (its data formats show once there are points).
    await page.waitForFunction(() => document.querySelectorAll("#chartdiv .amcharts-amexport-label").length > 0);
    const menu = (await page.locator("#chartdiv .amcharts-amexport-label").allTextContents()).map((c) => c.trim());
    for (const caption of ["Изображение", "Данные", "Печатать"]) assert.ok(menu.includes(caption), menu.join(" | "));
    for (const english of ["Image", "Data", "Print"]) assert.ok(!menu.includes(english), menu.join(" | "));

    // Reset while running: empty at once, filling again from the next ticks.
    await page.click("#graph-reset");
    assert.equal(await page.evaluate(() => chart.data.length), 0);
    await page.waitForFunction(() => chart.data.length >= 1);

    await page.click("#graph-start");
    assert.equal((await page.textContent("#graph-start")).trim(), "Запустить опрос");
    assert.equal(await page.isEnabled("#graph-interval"), true);
  });
});
