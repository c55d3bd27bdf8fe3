// Parameter sets in the panel: the table's marks of values not read and of
// values off their factory setting, the comparison view, and the restore
// dialog that writes nothing before it is confirmed.
import assert from "node:assert/strict";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

// V500 rows used below: register, factory value, a value inside the range.
const rows = {
  "F0.06": { address: 262, factory: 100, other: 80 },
  "F0.08": { address: 264, factory: 5000, other: 1234 },
  "F0.14": { address: 270, factory: 0, other: 500 },
};

const answerName = (d) => (d.type() === "prompt" ? d.accept("до наладки") : d.accept());

// The value cell of a code, its group opened first.
async function valueCell(page, code) {
  await page.evaluate((c) => {
    params.groups.forEach((g, i) => {
      if (g.regs.some((p) => p.code === c)) params.openGroup = i;
    });
  }, code);
  return page.locator(".params-table:visible tbody tr", { has: page.locator("td.code", { hasText: new RegExp(`^${code}$`) }) }).locator("td.value");
}

const cellState = (cell) => cell.evaluate((td) => ({ classes: [...td.classList].filter((c) => c.startsWith("value-")), title: td.title, text: td.textContent }));

async function readTable(page) {
  await page.click("#read-params");
  await page.waitForFunction(() => document.querySelector("#params-message").textContent === "Параметры прочитаны из ПЧ");
  await page.waitForFunction(() => !Panel.store.tableBusy);
}

const writeRegister = (program, address, value) =>
  program.request("/writereg/", { method: "POST", body: JSON.stringify({ address, value }) });

async function openSets(page) {
  await page.click("#sets-toggle");
  await page.locator("#compare-a").waitFor({ state: "visible" });
}

async function compare(page, a, b) {
  await page.selectOption("#compare-a", a);
  await page.selectOption("#compare-b", b);
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/compare/");
  await page.click("#compare");
  await answered;
  await page.waitForFunction(() => !sets.comparing);
}

const differences = (page) =>
  page.$$eval("#compare-result .compare-table tbody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())));

test("values not read are greyed, values off their factory setting are marked", async (t) => {
  await withPanel(t, { model: "V500", simulator: [] }, async (page, program) => {
    await waitForStatus(page, true);
    // Before any read no value is the drive's: no bare 0 passes for one.
    const f14 = await valueCell(page, "F0.14");
    await page.waitForFunction(() => Object.keys(Panel.store.marks).length > 0);
    assert.deepEqual(await cellState(f14), { classes: ["value-unknown"], title: "Значение не прочитано из ПЧ", text: "0Гц" });

    // The simulated drive starts at its factory values: nothing marked.
    await readTable(page);
    // The marks follow the table's answer that follows the read.
    await page.waitForFunction(() => document.querySelectorAll(".params-table td.value-unknown").length === 0);
    assert.deepEqual(await cellState(await valueCell(page, "F0.14")), { classes: [], title: "", text: "0Гц" });
    assert.equal(await page.locator(".params-table td.value-differs, .params-table td.value-unknown").count(), 0);

    // A value written from the dialog is marked at once.
    const f08 = await valueCell(page, "F0.08");
    await page.locator(".params-table:visible tbody tr", { has: page.locator("td.code", { hasText: /^F0\.08$/ }) }).locator("td.clickable").first().click();
    await page.locator("#writereg-modal").waitFor({ state: "visible" });
    await page.fill("#writereg-value", "12.34");
    await page.click("#writereg-write");
    await page.locator("#writereg-modal").waitFor({ state: "hidden" });
    await page.waitForFunction(() => document.querySelectorAll(".params-table td.value-differs").length === 1);
    assert.deepEqual(await cellState(f08), { classes: ["value-differs"], title: "Отличается от заводского значения", text: "12.34Гц" });

    // A write from elsewhere shows once the table is fetched again (a single read here).
    await writeRegister(program, rows["F0.06"].address, rows["F0.06"].other);
    const f06 = await valueCell(page, "F0.06");
    await f06.click();
    await page.waitForFunction(() => document.querySelectorAll(".params-table td.value-differs").length === 2);
    assert.deepEqual(await cellState(f06), { classes: ["value-differs"], title: "Отличается от заводского значения", text: "80%" });
  });
});

test("the comparison view: drive, factory, a snapshot and a file", async (t) => {
  await withPanel(t, { model: "V500", simulator: [], onDialog: answerName }, async (page, program) => {
    await waitForStatus(page, true);
    await openSets(page);

    // Nothing read yet: the drive's set is refused with the server's words.
    await compare(page, "drive", "factory");
    assert.notEqual(await page.textContent("#sets-message"), "");
    assert.equal(await page.isVisible("#compare-result"), false);

    await readTable(page);
    await compare(page, "drive", "factory");
    // No value differs; rows whose factory value depends on the drive's
    // size are in the drive's set alone.
    assert.match(await page.textContent("#compare-counts"), /^Совпадает: \d+, различается: 0, только в наборе «ПЧ»: \d+, только в наборе «заводские»: 0$/);
    assert.ok((await differences(page)).every((r) => r[4] === "—"));

    // A named snapshot of the factory state; then two values changed.
    await page.click("#save-snapshot");
    await page.waitForFunction(() => document.querySelector("#params-message").textContent === "Снимок «до наладки» сохранён");
    await page.waitForFunction(() => sets.snapshots.some((s) => s.name === "до наладки"));
    const named = await page.evaluate(() => sets.snapshots.find((s) => s.name === "до наладки").id);
    assert.equal(await page.locator(".snapshot-table tr", { hasText: "до наладки" }).count(), 1);
    await writeRegister(program, rows["F0.08"].address, rows["F0.08"].other);
    await writeRegister(program, rows["F0.14"].address, rows["F0.14"].other);
    await readTable(page);

    await compare(page, "drive", `snapshot:${named}`);
    assert.match(await page.textContent("#compare-counts"), /различается: 2, /);
    const headers = await page.$$eval("#compare-result th", (ths) => ths.map((th) => th.textContent));
    assert.deepEqual(headers, ["Код", "Назначение", "Адрес", "ПЧ", `снимок ${named}`]);
    const diff = await differences(page);
    assert.deepEqual(diff.map((r) => [r[0], r[2]]), [["F0.08", "264"], ["F0.14", "270"]]);
    assert.match(diff[0][3], /^12\.34/);
    assert.match(diff[0][4], /^50(\.00)?/);

    // A register-table file as the other set, labelled with its name.
    const exported = await program.request("/exportp/");
    const file = exported.replace(/^(F0\.06;262;)\d+/m, "$1" + "90");
    assert.notEqual(file, exported);
    await page.selectOption("#compare-b", "file");
    await page.setInputFiles("#compare-file", { name: "наладка.csv", mimeType: "text/csv", buffer: Buffer.from(file) });
    await compare(page, "drive", "file");
    assert.deepEqual((await differences(page)).map((r) => r[0]), ["F0.06"]);
    assert.equal(await page.textContent("#compare-result th:nth-child(5)"), "наладка.csv");
  });
});

test("the restore dialog shows the plan, writes nothing before it is confirmed and sums up after", async (t) => {
  await withPanel(t, { model: "V500", simulator: [], onDialog: answerName }, async (page, program) => {
    await waitForStatus(page, true);
    const sent = [];
    page.on("request", (r) => {
      const p = new URL(r.url()).pathname;
      if (p === "/restore/" || p === "/writereg/" || p === "/writeregs/") sent.push(p);
    });
    await readTable(page);
    await page.click("#save-snapshot");
    await page.waitForFunction(() => document.querySelector("#params-message").textContent === "Снимок «до наладки» сохранён");
    for (const r of Object.values(rows)) await writeRegister(program, r.address, r.other);

    await openSets(page);
    await page.waitForFunction(() => sets.snapshots.some((s) => s.name === "до наладки"));
    await page.locator(".snapshot-table tr", { hasText: "до наладки" }).locator(".snapshot-restore").click();
    await page.locator("#restore-modal").waitFor({ state: "visible", timeout: 20000 });

    assert.equal((await page.textContent("#restore-confirm")).trim(), "Записать 3 параметра");
    const planned = await page.$$eval("#restore-writes tbody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())));
    assert.deepEqual(planned.map((r) => r[0]), ["F0.06", "F0.08", "F0.14"]);
    assert.match(planned[1][3], /^12\.34/);
    assert.match(planned[1][5], /^50(\.00)?/);
    assert.match(await page.textContent("#restore-counts"), /^Записать: 3, без изменений: \d+,/);

    // Nothing goes to the drive while the plan is only shown.
    await page.waitForTimeout(300);
    assert.deepEqual(sent, []);
    for (const r of Object.values(rows)) assert.equal(await program.request(`/readreg/${r.address}`), String(r.other));

    await page.click("#restore-confirm");
    await page.waitForFunction(() => document.querySelector("#restore-summary").textContent !== "", null, { timeout: 20000 });
    const summary = await page.textContent("#restore-summary");
    assert.match(summary, /^записано 3, без изменений \d+, пропущено \d+, ошибок 0$/);
    assert.equal(await page.textContent("#params-message"), "Восстановление: " + summary);
    assert.deepEqual(sent, ["/restore/"]);
    for (const r of Object.values(rows)) assert.equal(await program.request(`/readreg/${r.address}`), String(r.factory));
    assert.equal((await page.textContent("#restore-close")).trim(), "Закрыть");
    await page.click("#restore-close");
    await page.locator("#restore-modal").waitFor({ state: "hidden" });

    // A file whose value is out of range: the row is refused with the reason
    // and the dialog offers nothing to write.
    const exported = await program.request("/exportp/");
    const bad = exported.replace(/^(F0\.06;262;)\d+/m, "$1" + "900");
    await page.setInputFiles("#restore-file", { name: "bad.csv", mimeType: "text/csv", buffer: Buffer.from(bad) });
    await page.locator("#restore-modal").waitFor({ state: "visible", timeout: 20000 });
    await page.waitForFunction(() => restore.plan !== null && restore.plan.source === "bad.csv");
    const refused = await page.$$eval("#restore-refused tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())));
    assert.equal(refused.length, 1);
    assert.equal(refused[0][0], "F0.06");
    assert.notEqual(refused[0][2], "");
    assert.equal((await page.textContent("#restore-confirm")).trim(), "Записать 0 параметров");
    assert.equal(await page.isDisabled("#restore-confirm"), true);
    await page.click("#restore-close");
    await page.locator("#restore-modal").waitFor({ state: "hidden" });
    assert.deepEqual(sent, ["/restore/"]);
  });
});

test("the snapshot list holds the model's snapshots; a switch shows the others, each with its model", async (t) => {
  await withPanel(t, { model: "V500" }, async (page, program) => {
    await waitForStatus(page, false);
    // An emulated drive answers with the link closed; the model changes only then.
    const post = (route, body) => program.request(route, { method: "POST", body: JSON.stringify(body) });
    assert.match(await post("/snapshot/", { name: "наладка V500" }), /"id":1\b/);
    assert.equal(await post("/settype/", { Type: "M110" }), "ok");
    assert.match(await post("/snapshot/", { name: "наладка M110" }), /"id":2\b/);
    await page.waitForFunction(() => Panel.store.type === "M110");

    await openSets(page);
    const listed = () => page.$$eval(".snapshot-table tbody tr", (trs) => trs.map((tr) => [tr.children[2].textContent.trim(), tr.children[3].textContent.trim()]));
    const choices = () => page.$$eval("#compare-a option", (os) => os.map((o) => o.textContent.trim()).filter((t) => t.startsWith("Снимок")));
    await page.waitForFunction(() => sets.snapshots.length === 2);
    assert.deepEqual(await listed(), [["наладка M110", "M110, ID 1"]]);
    assert.equal(await page.textContent("label[for=snapshots-all]"), "Снимки других моделей (1)");
    assert.equal((await choices()).length, 1);
    assert.match((await choices())[0], /^Снимок 2: наладка M110, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, M110$/);

    await page.click("label[for=snapshots-all]");
    assert.deepEqual(await listed(), [["наладка M110", "M110, ID 1"], ["наладка V500", "V500, ID 1"]]);
    assert.match((await choices())[1], /^Снимок 1: наладка V500, .*, V500$/);

    // Another model's snapshot chosen for a comparison goes with the switch.
    await page.selectOption("#compare-a", "snapshot:1");
    await page.click("label[for=snapshots-all]");
    assert.deepEqual(await listed(), [["наладка M110", "M110, ID 1"]]);
    assert.equal(await page.inputValue("#compare-a"), "drive");
  });
});
