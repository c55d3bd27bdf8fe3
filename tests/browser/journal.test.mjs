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

// A web user whose name a spreadsheet would run as a formula, and a time
// zone that is neither UTC nor the machine's.
const user = '=HYPERLINK("evil.example";"x")';
const zone = { posix: "<+0530>-5:30", offset: "+05:30" };

test("the write journal lists each write from the panel in display units, a refused one as failed", async (t) => {
  // The simulated drive answers writes of F0.08 (register 264) but keeps its value.
  const options = {
    model: "V500",
    simulator: ["--fault", "nostore@reg=264"],
    config: { web: { user, pass: "secret" } },
    env: { TZ: zone.posix },
    browser: { httpCredentials: { username: user, password: "secret" } },
  };
  await withPanel(t, options, async (page) => {
    await waitForStatus(page, true);
    await page.click("#journal-toggle");
    await page.waitForSelector("#journal :text('Записей нет')");

    // F0.06 is in %, with no decimals.
    await writeInDialog(page, "F0.06", "80");
    await page.locator("#writereg-modal").waitFor({ state: "hidden" });
    assert.equal(await page.textContent("#params-message"), "Теперь параметр F0.06 = 80 %");
    await page.waitForFunction(() => document.querySelectorAll("#journal .journal-table tbody tr").length === 1);
    assert.deepEqual(await journalRows(page), [{ cells: ["F0.06", "262", "—", "80 %", "80 %", "успешно"], failed: false }]);
    assert.equal(await page.textContent("#journal .journal-table tbody td:nth-child(2)"), "панель, " + user + ", 127.0.0.1");

    // Not kept: a failure in the dialog, which stays open, and on the
    // message line, which no longer says what the last good write did.
    const row = await writeInDialog(page, "F0.08", "12.34");
    const refusal = "ПЧ не принял значение параметра F0.08: записано 12.34 Гц, прочитано 50.00 Гц";
    await page.waitForFunction((r) => document.querySelector("#writereg-message").textContent === r, refusal);
    assert.equal(await page.isVisible("#writereg-modal"), true);
    assert.equal(await page.textContent("#params-message"), "Ошибка записи в ПЧ: " + refusal);
    await page.click("#writereg-modal .btn-secondary");
    await page.locator("#writereg-modal").waitFor({ state: "hidden" });
    await page.waitForFunction(() => document.querySelectorAll("#journal .journal-table tbody tr").length === 2);
    assert.deepEqual((await journalRows(page))[0], { cells: ["F0.08", "264", "—", "12.34 Гц", "50.00 Гц", refusal], failed: true });
    assert.equal(await row.locator("td.value").textContent(), "50Гц");

    // A command is journalled too; its register is no parameter of the
    // table, so its value is the register's.
    await page.click("#operation button.command >> nth=0");
    await page.waitForFunction(() => document.querySelectorAll("#journal .journal-table tbody tr").length === 3);
    assert.deepEqual((await journalRows(page))[0], { cells: ["—", "1", "—", "1", "—", "успешно"], failed: false });

    // The download opens right in a spreadsheet on a Russian desktop: a
    // byte-order mark, Russian headers, ";" between cells, a decimal comma,
    // local times with their offset, and no cell that it would run as a
    // formula.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#journal-csv")]);
    assert.match(download.url(), /\/audit\/\?format=csv/);
    const bytes = fs.readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const lines = bytes.subarray(3).toString("utf8").split("\r\n");
    assert.equal(lines.length, 5, lines.join("\n"));  // the header, three records, the end
    assert.equal(lines[0], "время;источник;пользователь;адрес клиента;модель;ID;регистр;параметр;было;записано;прочитано;результат");
    assert.equal(lines[4], "");
    const quotedUser = '"\'=HYPERLINK(""evil.example"";""x"")"';
    const records = lines.slice(1, 4).map((l) => {
      const time = l.substring(0, l.indexOf(";"));
      return { time, rest: l.substring(time.length + 1) };
    });
    assert.deepEqual(
      records.map((r) => r.rest),
      [
        `панель;${quotedUser};127.0.0.1;V500;1;1;;;1;;успешно`,
        `панель;${quotedUser};127.0.0.1;V500;1;264;F0.08;;12,34 Гц;50,00 Гц;${refusal}`,
        `панель;${quotedUser};127.0.0.1;V500;1;262;F0.06;;80 %;80 %;успешно`,
      ],
    );
    for (const r of records) {
      assert.match(r.time, new RegExp(`^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\${zone.offset}$`));
      assert.ok(Math.abs(Date.parse(r.time) - Date.now()) < 10 * 60 * 1000, r.time);
    }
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
      /^Теперь параметр F0\.06 = 80 % \(база данных: .*; запись журнала сохранена в файле torvenix\.db-pending\.jsonl\)$/,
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
    assert.deepEqual(await journalRows(page), [{ cells: ["F0.06", "262", "—", "80 %", "80 %", "успешно"], failed: false }]);
  });
});
