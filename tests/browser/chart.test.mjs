// The live chart: its captions, and its sampling: no point on the first
// tick, one series alone, decimals, and the reset; its data as a CSV file.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

test("the chart samples one series, skips the first tick and empties on reset", async (t) => {
  await withPanel(t, { model: "V500", simulator: [] }, async (page) => {
    await waitForStatus(page, true);
    // The charting library held back, as on a slow link: sampling started
    // before the chart is drawn has its series named once it is (the
    // export's columns are the named series).
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/vendor/amcharts4/core.js", async (route) => {
      await held;
      await route.continue();
    });
    await page.click("#graph .show-link");
    assert.equal((await page.textContent("#graph .show-link")).trim(), "cкрыть");
    await page.fill("#graph-address1", "264");
    await page.click("#graph-start");
    release();
    await page.waitForFunction(() => window.chart !== null && window.series1 !== null);
    await page.waitForFunction(() => series1.name === "Регистр 264");
    await page.click("#graph-start");
    await page.click("#graph-reset");
    await page.fill("#graph-address1", "");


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

    // Reset while running: empty at once (asked in the same turn of the
    // page as the click, so that no tick comes between), filling again from
    // the next ticks.
    assert.equal(await page.evaluate(() => {
      document.querySelector("#graph-reset").click();
      return chart.data.length;
    }), 0);
    await page.waitForFunction(() => chart.data.length >= 1);

    await page.click("#graph-start");
    assert.equal((await page.textContent("#graph-start")).trim(), "Запустить опрос");
    assert.equal(await page.isEnabled("#graph-interval"), true);
  });
});

test("the chart's data export is named after the model and the time, with Russian columns and local times", async (t) => {
  const zone = { id: "Asia/Kolkata", offset: "+05:30" };
  await withPanel(t, { model: "V500", simulator: [], browser: { timezoneId: zone.id } }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#graph .show-link");
    await page.waitForFunction(() => window.chart !== null && window.series1 !== null);
    // F0.08 (register 264) and F0.12 (268) both hold 5000.
    await page.fill("#graph-interval", "300");
    await page.fill("#graph-address1", "264");
    await page.fill("#graph-comma1", "2");
    await page.fill("#graph-address2", "268");
    await page.fill("#graph-comma2", "4");
    await page.click("#graph-start");
    await page.waitForFunction(() => chart.data.length >= 2);
    await page.click("#graph-start");
    const points = await page.evaluate(() => chart.data.length);

    // Through the chart's own menu: "Данные", then "CSV".
    await page.locator("#chartdiv .amcharts-amexport-item-level-0").first().hover();
    await page.locator("#chartdiv .amcharts-amexport-label", { hasText: /^Данные$/ }).hover();
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.locator("#chartdiv .amcharts-amexport-label", { hasText: /^CSV$/ }).click(),
    ]);
    assert.match(download.suggestedFilename(), /^chart-V500-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.csv$/);
    const bytes = fs.readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const lines = bytes.subarray(3).toString("utf8").split("\r\n");
    assert.equal(lines[0], "Время;Регистр 264;Регистр 268");
    assert.equal(lines.length, points + 2, lines.join("\n"));  // the header, the points, the end
    // A point lacks the value whose answer had not arrived: its cell is empty.
    let whole = 0;
    for (const line of lines.slice(1, -1)) {
      const [time, a, b] = line.split(";");
      assert.match(time, new RegExp(`^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\${zone.offset}$`), line);
      assert.ok(Math.abs(Date.parse(time) - Date.now()) < 10 * 60 * 1000, time);
      assert.ok(["50", ""].includes(a) && ["0,5", ""].includes(b), line);
      if (a !== "" && b !== "") whole++;
    }
    assert.ok(whole > 0, lines.join("\n"));
  });
});

test("the live chart keeps the last half hour and never more than 5,000 points", async (t) => {
  await withPanel(t, { model: "V500" }, async (page) => {
    // The cap alone, on many points: 20,000 over two hours (a quarter of
    // them young), and over forty minutes (more than 5,000 young: thinned).
    const cases = await page.evaluate(() => {
      const now = Date.now();
      return [2 * 3600e3, 40 * 60e3].map((span) => {
        const points = [];
        for (let i = 0; i < 20000; i++) {
          const d = now - span + Math.round((i * span) / 19999);
          points.push({ date1: d, date2: d, value1: i });
        }
        const kept = capPoints(points, now);
        return {
          span,
          kept: kept.length,
          young: points.filter((p) => p.date1 >= now - 30 * 60e3).length,
          oldest: kept[0].date1 - (now - 30 * 60e3),
          newest: kept[kept.length - 1].value1,
          ordered: kept.every((p, i) => i === 0 || p.date1 > kept[i - 1].date1),
          recentWhole: kept.slice(-2500).every((p, i, a) => i === 0 || p.value1 === a[i - 1].value1 + 1),
        };
      });
    });
    for (const c of cases) {
      assert.ok(c.kept <= 5000, JSON.stringify(c));
      assert.ok(c.oldest >= 0, JSON.stringify(c));  // nothing older than half an hour
      assert.equal(c.newest, 19999, JSON.stringify(c));
      assert.ok(c.ordered, JSON.stringify(c));
      assert.ok(c.recentWhole, JSON.stringify(c));  // the newest as they came
      assert.equal(c.kept, Math.min(c.young, 5000), JSON.stringify(c));
    }

    // And on the chart itself: a point added to a full chart keeps it at
    // the cap, itself the last.
    await page.click("#graph .show-link");
    await page.waitForFunction(() => window.chart !== null && window.series1 !== null);
    const after = await page.evaluate(() => {
      const now = Date.now();
      const old = { date1: now - 31 * 60e3, date2: now - 31 * 60e3, value1: -1 };
      const young = [];
      for (let i = 0; i < 5000; i++) young.push({ date1: now - 5000 + i, date2: now - 5000 + i, value1: i });
      chart.data = [old].concat(young);
      addPoint({ date1: now, date2: now, value1: 5000 });
      return { n: chart.data.length, first: chart.data[0].value1, last: chart.data[chart.data.length - 1].value1 };
    });
    assert.ok(after.n <= 5000, JSON.stringify(after));
    assert.notEqual(after.first, -1);
    assert.equal(after.last, 5000);
  });
});
