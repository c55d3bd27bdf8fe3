// The parameter table: a model change rebuilding the page, the write
// dialog's conversion and answers, import and both exports.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import { recordPosts, waitForStatus, withPanel } from "./support/panel.mjs";

// Opens the write dialog on the row of a code, in the group that holds it.
async function openDialog(page, code) {
  await page.evaluate((c) => {
    params.groups.forEach((g, i) => {
      if (g.regs.some((p) => p.code === c)) params.openGroup = i;
    });
  }, code);
  const row = page.locator(".params-table:visible tbody tr", { has: page.locator("td.code", { hasText: new RegExp(`^${code}$`) }) });
  await row.locator("td.clickable").first().click();
  await page.locator("#writereg-modal").waitFor({ state: "visible" });
  return row;
}

test("a model change rebuilds the table, the command buttons and the frequency field", async (t) => {
  await withPanel(t, { model: "V500" }, async (page) => {
    await waitForStatus(page, false);
    assert.equal(await page.locator(".params-table:visible td.code").first().textContent(), "F0.00");
    assert.equal(await page.locator("#operation button.command").count(), 5);

    await page.selectOption("#select-type", "M400");
    await page.click("#set-type");
    await page.waitForFunction(() => document.querySelector("#current-type").textContent === "M400");
    await page.waitForFunction(() => document.querySelector(".params-table td.code").textContent === "P0.00");
    // Commands in ascending order of their values, 10 after 6.
    await page.waitForFunction(() => document.querySelectorAll("#operation button.command").length === 7);
    const captions = await page.locator("#operation button.command").allTextContents();
    assert.deepEqual(
      captions.map((c) => c.trim()),
      ["Остановка", "Пуск", "Медленное вращение", "Вращение назад", "Вращение вперёд", "Реверс", "Сброс ошибки"],
    );
    await page.waitForFunction(() => document.querySelector("#setfreq label").textContent === "Задание частоты в Гц:");
    assert.equal(await page.getAttribute("#freq-value", "max"), "400");  // 4000 in steps of 10
    assert.equal(await page.isVisible("#seteeprom"), false, "M400 has no EEPROM switch");
  });
});

test("the write dialog converts on decimal digits, shows refusals and reads back", async (t) => {
  await withPanel(t, { model: "V500", simulator: [] }, async (page, program) => {
    await waitForStatus(page, true);
    const posts = recordPosts(page, "/writereg/");
    const write = async (code, text) => {
      await openDialog(page, code);
      await page.fill("#writereg-value", text);
      const before = posts.length;
      await page.click("#writereg-write");
      await page.waitForFunction(
        () => document.querySelector("#writereg-message").textContent !== "" || !document.querySelector("#writereg-modal").classList.contains("show"),
      );
      return posts.length > before ? posts[posts.length - 1] : null;
    };
    const decimals = async (code) => page.evaluate((c) => params.groups.flatMap((g) => g.regs).find((p) => p.code === c).decimal, code);
    const dialogMessage = () => page.textContent("#writereg-message");
    // The dialog ignores "Закрыть" while it is still fading in: pressed
    // until it goes.
    const closeDialog = async () => {
      await page.waitForFunction(
        () => {
          const modal = document.querySelector("#writereg-modal");
          if (modal.classList.contains("show")) modal.querySelector(".btn-secondary").click();
          return getComputedStyle(modal).display === "none";
        },
        null,
        { polling: 200 },
      );
    };

    // F0.08 (2 decimals), F0.17 (1 decimal) and F0.02 (0 decimals) on this model.
    assert.equal(await decimals("F0.08"), 2);
    assert.equal(await decimals("F0.17"), 1);
    assert.equal(await decimals("F0.02"), 0);
    const cases = [
      { code: "F0.08", text: "0.29", value: 29 },
      { code: "F0.08", text: "0.295", value: 30 },  // rounded to the nearest, halves away from zero
      { code: "F0.08", text: "0.294", value: 29 },
      { code: "F0.17", text: "27.15", value: 272 },
      { code: "F0.17", text: "27,1", value: 271 },
      { code: "F0.02", text: "-1", value: 65535 },
      { code: "F0.17", text: "-0.55", value: 65530 },
      { code: "F0.17", text: "-0.54", value: 65531 },
    ];
    for (const c of cases) {
      const body = await write(c.code, c.text);
      assert.deepEqual(body, { address: body.address, value: c.value }, `${c.code} ${c.text}`);
      await closeDialog();
    }

    // The dialog names its limits with their values and its unit beside
    // the field; F0.08's maximum is F0.12's value, read when the dialog opens.
    await openDialog(page, "F0.08");
    await page.waitForFunction(() => document.querySelector("#writereg-limits").textContent.includes("F0.12 = "));
    assert.equal((await page.textContent("#writereg-limits")).trim(), "Минимум: 0.00 Гц Максимум: F0.12 = 50.00 Гц");
    assert.equal(await page.textContent("#writereg-unit"), "Гц");
    await closeDialog();
    await openDialog(page, "F0.02");  // no unit
    assert.equal((await page.textContent("#writereg-limits")).trim(), "Минимум: 0 Максимум: 1");
    assert.equal(await page.textContent("#writereg-unit"), "");
    await closeDialog();

    // A refusal for the limits shows the value typed and the limit in
    // display units, the server's text in brackets.
    assert.equal((await write("F0.08", "60")).value, 6000);
    assert.equal(
      await dialogMessage(),
      "Значение 60.00 Гц больше максимума F0.12 = 50.00 Гц " +
        "(значение параметра F0.08 (6000) больше доступного максимума F0.12 (5000))",
    );
    await closeDialog();

    // A value the drive accepts: the dialog closes, the table and the message show the read-back.
    const body = await write("F0.08", "12.34");
    assert.equal(body.value, 1234);
    await page.locator("#writereg-modal").waitFor({ state: "hidden" });
    assert.equal(await page.textContent("#params-message"), "Теперь параметр F0.08 = 12.34 Гц");
    assert.equal(await program.request("/readreg/" + body.address), "1234");
    const row = page.locator(".params-table:visible tbody tr", { has: page.locator("td.code", { hasText: /^F0\.08$/ }) });
    assert.equal(await row.locator("td.value").textContent(), "12.34Гц");

    // A read-only parameter: the server's refusal stays in the open dialog.
    const readOnly = await write("F13.00", "1");
    assert.notEqual(readOnly, null);
    assert.equal(await dialogMessage(), "параметр F13.00 только для чтения");
    assert.equal(await page.isVisible("#writereg-modal"), true);
    await closeDialog();

    // A text that is no number never reaches the drive.
    assert.equal(await write("F0.08", "1-2"), null);
    assert.notEqual(await dialogMessage(), "");
    await closeDialog();

    // The link closed behind an open dialog: Enter in its field writes nothing.
    await openDialog(page, "F0.08");
    await program.request("/disconnect/");
    await page.waitForFunction(() => document.querySelector("#writereg-write").disabled);
    const before = posts.length;
    await page.fill("#writereg-value", "1");
    await page.press("#writereg-value", "Enter");
    await page.waitForTimeout(300);
    assert.equal(posts.length, before);
  });
});

test("value cells read one parameter; nothing opens or reads while not connected", async (t) => {
  await withPanel(t, { model: "M110", simulator: ["--fault", "exception=2@reg=9"] }, async (page) => {
    await waitForStatus(page, true);
    const row = page.locator(".params-table:visible tbody tr", { has: page.locator("td.code", { hasText: /^P004$/ }) });
    await row.locator("td.value").click();
    await page.waitForFunction(() => document.querySelector("#params-message").textContent === "Прочитан из ПЧ параметр P004");
    assert.equal(await row.locator("td.value").textContent(), "50Гц");

    // A read the drive refuses says so, with the drive's answer.
    const refused = page.locator(".params-table:visible tbody tr", { has: page.locator("td.code", { hasText: /^P009$/ }) });
    await refused.locator("td.value").click();
    await page.waitForFunction(() => document.querySelector("#params-message").textContent.includes("P009"));
    assert.match(
      await page.textContent("#params-message"),
      /^Ошибка чтения из ПЧ параметра P009: modbus: exception '2' \(illegal data address\)/,
    );

    await page.click("#connect");
    await page.waitForFunction(() => !mbconf.isConnected);
    let reads = 0;
    page.on("request", (r) => {
      if (new URL(r.url()).pathname.startsWith("/readreg/")) reads++;
    });
    await row.locator("td.value").click();
    await row.locator("td.clickable").first().click();
    await page.waitForTimeout(300);
    assert.equal(reads, 0);
    assert.equal(await page.isVisible("#writereg-modal"), false);
  });
});

// Saves what a click on an export button downloads.
async function download(page, selector) {
  const [d] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
  return { name: d.suggestedFilename(), text: fs.readFileSync(await d.path(), "utf8") };
}

// The table's message line once it reads `text` (a prefix will do), and
// whether it is in the warning colour.
async function tableMessage(page, text) {
  await page.waitForFunction((t) => document.querySelector("#params-message").textContent.startsWith(t), text);
  return page.evaluate(() => {
    const line = document.querySelector("#params-message");
    return { text: line.textContent, warning: line.classList.contains("text-warning") };
  });
}

test("import, export and the limited export", async (t) => {
  await withPanel(t, { model: "M110", simulator: [] }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#read-params");
    assert.deepEqual(await tableMessage(page, "Параметры прочитаны из ПЧ"), { text: "Параметры прочитаны из ПЧ", warning: false });
    const full = await download(page, "#export");
    assert.match(full.name, /^export-M110-\d{4}(-\d\d){5}\.csv$/);
    assert.equal((await tableMessage(page, "Параметры сохранены в файл ")).warning, false);
    const limited = await download(page, "#export-limited");
    assert.match(limited.name, /^export-M110-limited-/);
    const rows = (text) => text.split("\n").filter((l) => l !== "").length;
    assert.ok(rows(full.text) > rows(limited.text), `${rows(full.text)} rows in full, ${rows(limited.text)} limited`);
    assert.match(full.text, /^P004;4;/m);

    // The exported file, with one value changed, imported back.
    const changed = full.text.replace(/^(P009;\d+;)\d+\r?$/m, "$1" + "77");
    assert.notEqual(changed, full.text);
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import-file")]);
    await chooser.setFiles({ name: "m110.csv", mimeType: "text/csv", buffer: Buffer.from(changed) });
    await page.waitForFunction(() => document.querySelector("#params-message").textContent === "Файл импортирован");
    // The reloaded table carries the imported value.
    await page.waitForFunction(() => params.groups.flatMap((g) => g.regs).find((p) => p.code === "P009").value === 77);

    // A file that is no register table: the server's words in the message line.
    const [again] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import-file")]);
    await again.setFiles({ name: "bad.csv", mimeType: "text/csv", buffer: Buffer.from("") });
    await page.waitForFunction(() => document.querySelector("#params-message").textContent.startsWith("ошибка импорта"));
  });
});

test("rows a read missed: a warning after the read, and an export that says which rows it lacks", async (t) => {
  await withPanel(t, { model: "M110", simulator: ["--fault", "noreply@reg=5"] }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#read-params");
    const read = await tableMessage(page, "Параметры прочитаны из ПЧ");
    assert.match(read.text, /^Параметры прочитаны из ПЧ; не прочитан 1 параметр из \d+$/);
    assert.equal(read.warning, true);

    const file = await download(page, "#export");
    assert.equal(file.text.match(/^P005;/m), null, "the silent register got a value");
    assert.match(file.text, /^P006;6;500$/m);
    const said = await tableMessage(page, "Файл export-M110-");
    assert.match(said.text, / неполон: в него не записан 1 параметр без прочитанного из ПЧ значения: P005$/);
    assert.equal(said.warning, true);
  });
});

test("a drive of another model: the read says so in the warning colour", async (t) => {
  await withPanel(t, { model: "M110", simulator: ["--model", "H700"] }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#read-params");
    const read = await tableMessage(page, "Параметры прочитаны из ПЧ");
    assert.match(read.text, /^Параметры прочитаны из ПЧ; значения не соответствуют модели M110: \d+ % вне диапазона; проверьте тип ПЧ$/);
    assert.equal(read.warning, true);
  });
});
