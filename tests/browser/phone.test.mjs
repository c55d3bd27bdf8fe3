// The panel on a 390 px phone: the page never scrolls sideways, the table's
// value columns stay on the screen, the chart's time labels keep apart and
// the manual is as wide as the screen.
import assert from "node:assert/strict";
import { test } from "node:test";

import { sleep, waitForStatus, withPanel } from "./support/panel.mjs";

const phone = { viewport: { width: 390, height: 844 }, isMobile: true };

const pageWidth = (page) => page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);

// Right edges of the open table's "Заводское зн." and "Значение" cells,
// headers and values, beside the right edge of the screen and of the
// table's window.
function valueColumns(page, group) {
  return page.evaluate(async (g) => {
    params.openGroup = g;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const table = document.querySelectorAll(".params-table")[g];
    const right = (cell) => cell.getBoundingClientRect().right;
    const cells = [...table.querySelectorAll("tr")].flatMap((tr) => [...tr.children].slice(-2));
    return {
      name: params.groups[g].name,
      rightmost: Math.max(...cells.map(right)),
      screen: window.innerWidth,
      window: document.querySelector(".table-window").getBoundingClientRect().right,
    };
  }, group);
}

// The chart's time labels as drawn: text, left and right edge.
const timeLabels = (page) =>
  page.evaluate(() => {
    const shown = [];
    chart.xAxes.getIndex(0).renderer.labels.each((label) => {
      const node = label.group.node;
      const box = node.getBoundingClientRect();
      if (box.width > 0 && getComputedStyle(node).visibility !== "hidden" && node.textContent.includes(":")) {
        shown.push([node.textContent, box.left, box.right]);
      }
    });
    return shown.sort((a, b) => a[1] - b[1]);
  });

test("on a 390 px phone the table's value columns and the chart's time labels fit", async (t) => {
  await withPanel(t, { model: "V520", simulator: [], browser: phone }, async (page) => {
    await waitForStatus(page, true);
    const [scrollWidth, screen] = await pageWidth(page);
    assert.equal(screen, 390, "the panel widened the page");
    assert.ok(scrollWidth <= screen, `the page is ${scrollWidth} px wide`);

    await page.waitForFunction(() => params.groups.length > 10);
    const groups = await page.evaluate(() => params.groups.length);
    for (let g = 0; g < groups; g++) {
      const c = await valueColumns(page, g);
      assert.ok(c.rightmost <= Math.min(c.screen, c.window), `${c.name}: value columns end at ${c.rightmost} px`);
    }

    // Samples three times a second for a while; the labels never overlap.
    await page.click("#graph .show-link");
    await page.fill("#graph-interval", "300");
    await page.fill("#graph-address1", "264");
    await page.click("#graph-start");
    await page.waitForFunction(() => chart.data.length >= 10);
    let seen = 0;
    for (let i = 0; i < 10; i++) {
      const labels = await timeLabels(page);
      seen += labels.length;
      for (let k = 1; k < labels.length; k++) {
        assert.ok(labels[k][1] >= labels[k - 1][2], `labels run into each other: ${JSON.stringify(labels)}`);
      }
      const chartBox = await page.locator("#chartdiv").boundingBox();
      assert.ok(chartBox.x + chartBox.width <= screen);
      await sleep(700);
    }
    assert.ok(seen > 0, "no time label drawn");
  });
});

test("on a 390 px phone the manual is as wide as the screen", async (t) => {
  await withPanel(t, { model: "H700", browser: phone }, async (page) => {
    await waitForStatus(page, false);
    const [manual] = await Promise.all([page.context().waitForEvent("page"), page.click("text=Инструкция пользователя")]);
    await manual.waitForLoadState("load");
    // A phone's browser widens the page to what it holds: the width must
    // stay the screen's.
    const [scrollWidth, screen] = await pageWidth(manual);
    assert.equal(screen, 390, "the manual widened the page");
    assert.ok(scrollWidth <= screen, `the manual is ${scrollWidth} px wide on a ${screen} px screen`);
    const widest = await manual.$$eval("img", (imgs) => Math.max(...imgs.map((i) => i.getBoundingClientRect().right)));
    assert.ok(widest <= screen, `a picture ends at ${widest} px`);
  });
});

test("on a 390 px phone the journal, the comparison and the snapshot list scroll within themselves", async (t) => {
  await withPanel(t, { model: "V500", simulator: [], browser: phone }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#read-params");
    await page.waitForFunction(() => document.querySelector("#params-message").textContent === "Параметры прочитаны из ПЧ");
    // A write, for the journal; the range column is hidden on a phone.
    const row = page.locator(".params-table:visible tbody tr", { has: page.locator("td.code", { hasText: /^F0\.08$/ }) });
    await row.locator("td.clickable:visible").first().click();
    await page.locator("#writereg-modal").waitFor({ state: "visible" });
    await page.click("#writereg-write");
    await page.locator("#writereg-modal").waitFor({ state: "hidden" });
    await page.click("#journal-toggle");
    await page.click("#sets-toggle");
    await page.click("#compare");
    await page.waitForSelector("#compare-result .compare-table");
    await page.waitForSelector("#journal .journal-table tbody tr");
    await page.waitForSelector(".snapshot-table tbody tr");
    const [scrollWidth, screen] = await pageWidth(page);
    assert.equal(screen, 390, "the sections widened the page");
    assert.ok(scrollWidth <= screen, `the page is ${scrollWidth} px wide`);
    for (const s of [".journal-window", ".compare-window", ".snapshot-window"]) {
      const right = await page.$eval(s, (e) => e.getBoundingClientRect().right);
      assert.ok(right <= screen, `${s} ends at ${right} px`);
    }
  });
});

test("on a 390 px phone the restore plan shows its \"Будет\" column whole", async (t) => {
  await withPanel(t, { model: "V500", simulator: [], browser: phone }, async (page, program) => {
    await waitForStatus(page, true);
    assert.equal(await program.request("/snapshot/", { method: "POST", body: JSON.stringify({ name: "до наладки" }) }).then((a) => JSON.parse(a).warnings.length), 0);
    // Values whose texts are among the longest of the table's.
    for (const [address, value] of [[262, 80], [264, 1234], [270, 500]]) {
      await program.request("/writereg/", { method: "POST", body: JSON.stringify({ address, value }) });
    }
    await page.click("#sets-toggle");
    await page.waitForFunction(() => sets.snapshots.some((s) => s.name === "до наладки"));
    await page.locator(".snapshot-table tr", { hasText: "до наладки" }).locator(".snapshot-restore").click();
    await page.locator("#restore-modal").waitFor({ state: "visible", timeout: 20000 });
    await page.waitForSelector("#restore-writes tbody tr");
    await page.waitForTimeout(500);  // the dialog's entrance
    const cells = await page.$$eval("#restore-writes tr", (trs) => {
      const frame = document.querySelector("#restore-writes").closest(".plan-window").getBoundingClientRect();
      return trs.map((tr) => {
        const cell = tr.lastElementChild;
        const box = cell.getBoundingClientRect();
        return { code: tr.firstElementChild.textContent.trim(), text: cell.textContent.trim(), right: box.right, frame: frame.right, screen: window.innerWidth, clipped: cell.scrollWidth > cell.clientWidth };
      });
    });
    // The heading and the three writes; a register the read missed on a
    // loaded machine adds a row, which must fit as well.
    assert.equal(cells[0].text, "Будет");
    for (const code of ["F0.06", "F0.08", "F0.14"]) {
      assert.equal(cells.filter((c) => c.code.startsWith(code)).length, 1, `${code} in ${cells.map((c) => c.code).join(" | ")}`);
    }
    for (const c of cells) {
      assert.ok(c.right <= Math.min(c.frame, c.screen) && !c.clipped, `"${c.text}" ends at ${c.right} px, its window at ${c.frame} px, the screen at ${c.screen} px`);
    }
  });
});
