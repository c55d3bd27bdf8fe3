// Section "Журнал записи": every write from the panel, taken or not, listed
// newest first right after it; a write the drive does not keep is a failure
// in the dialog and on the message line; the journal as a CSV download.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

async function writeInDialog(page, code, text) {
  await page.evaluate((c) => {
    params.groups.forEach((g, i) => {
      if (g.regs.some((p) => p.code === c)) params.openGroup = i;
    });
  }, code);
  const row = page.locator(".params-table:visible tbody tr", { has: page.locator("td.code", { hasText: new RegExp(`^${code}$`) }) });
  await row.locator("td.clickable").first().click();
  await page.locator("#writereg-modal").waitFor({ state: "visible" });
  await page.fill("#writereg-value", text);
  await page.click("#writereg-write");
  return row;
}

// The journal's rows as shown: code, address, before, written, read back, result.
const journalRows = (page) =>
  page.$$eval("#journal .journal-table tbody tr", (trs) =>
    trs.map((tr) => ({ cells: [...tr.children].slice(3).map((td) => td.textContent.trim()), failed: tr.classList.contains("text-danger") })),
  );

test("the write journal lists each write from the panel, a refused one as failed", async (t) => {
  // The simulated drive answers writes of F0.08 (register 264) but keeps its value.
  await withPanel(t, { model: "V500", simulator: ["--fault", "nostore@reg=264"] }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#journal-toggle");
    await page.waitForSelector("#journal :text('Записей нет')");

    await writeInDialog(page, "F0.06", "80");
    await page.locator("#writereg-modal").waitFor({ state: "hidden" });
    assert.equal(await page.textContent("#params-message"), "Теперь параметр F0.06 = 80");
    await page.waitForFunction(() => document.querySelectorAll("#journal .journal-table tbody tr").length === 1);
    assert.deepEqual(await journalRows(page), [{ cells: ["F0.06", "262", "—", "80", "80", "ok"], failed: false }]);
    assert.match(await page.textContent("#journal .journal-table tbody td:nth-child(2)"), /^панель/);

    // Not kept: a failure in the dialog, which stays open, and on the
    // message line, which no longer says what the last good write did.
    const row = await writeInDialog(page, "F0.08", "12.34");
    const refusal = "ПЧ не принял значение параметра F0.08: записано 1234, прочитано 5000";
    await page.waitForFunction((r) => document.querySelector("#writereg-message").textContent === r, refusal);
    assert.equal(await page.isVisible("#writereg-modal"), true);
    assert.equal(await page.textContent("#params-message"), "Ошибка записи в ПЧ: " + refusal);
    await page.click("#writereg-modal .btn-secondary");
    await page.locator("#writereg-modal").waitFor({ state: "hidden" });
    await page.waitForFunction(() => document.querySelectorAll("#journal .journal-table tbody tr").length === 2);
    assert.deepEqual((await journalRows(page))[0], { cells: ["F0.08", "264", "—", "1234", "5000", refusal], failed: true });
    assert.equal(await row.locator("td.value").textContent(), "50Гц");

    // A command is journalled too; its register is no parameter of the table.
    await page.click("#operation button.command >> nth=0");
    await page.waitForFunction(() => document.querySelectorAll("#journal .journal-table tbody tr").length === 3);
    assert.deepEqual((await journalRows(page))[0], { cells: ["—", "1", "—", "1", "—", "ok"], failed: false });

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#journal-csv")]);
    assert.match(download.url(), /\/audit\/\?format=csv/);
    const csv = fs.readFileSync(await download.path(), "utf8");
    assert.equal(csv.trim().split("\n").length, 4, csv);
    assert.ok(csv.includes(refusal), csv);
  });
});

test("the journal shows the server's error text in place of the list, and a write it cannot take is kept aside", async (t) => {
  // A directory where the database file should be cannot be opened.
  await withPanel(t, { model: "V500", simulator: [] }, async (page, program) => {
    await waitForStatus(page, true);
    fs.rmSync(program.dir + "/torvenix.db", { force: true });
    fs.mkdirSync(program.dir + "/torvenix.db");
    await page.click("#journal-toggle");
    await page.waitForFunction(() => journal.loaded);
    assert.match(await page.textContent("#journal-error"), /^база данных: /);
    assert.equal(await page.isVisible("#journal :text('Записей нет')"), false);
    assert.equal(await page.locator("#journal .journal-table tbody tr").count(), 0);

    // The write is done, and the message line says where its record went.
    await writeInDialog(page, "F0.06", "80");
    await page.locator("#writereg-modal").waitFor({ state: "hidden" });
    assert.match(
      await page.textContent("#params-message"),
      /^Теперь параметр F0\.06 = 80 \(база данных: .*; запись журнала сохранена в файле torvenix\.db-pending\.jsonl\)$/,
    );
    assert.match(fs.readFileSync(program.dir + "/torvenix.db-pending.jsonl", "utf8"), /"written":80/);

    // The way cleared, the record reaches the journal within seconds.
    fs.rmdirSync(program.dir + "/torvenix.db");
    await page.waitForFunction(
      () => {
        document.querySelector("#journal-reload").click();
        return document.querySelectorAll("#journal .journal-table tbody tr").length === 1;
      },
      null,
      { polling: 1000, timeout: 30000 },
    );
    assert.deepEqual(await journalRows(page), [{ cells: ["F0.06", "262", "—", "80", "80", "ok"], failed: false }]);
  });
});
