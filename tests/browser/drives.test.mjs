// The card "Приводы на линии" against a simulated line of three drives of
// different models, one of them silent: each drive's row and mark, a click
// that makes a drive current (its model, its slave ID, its own table), the
// list edited with its errors shown, a drive the scan found added to the
// line, the card on a phone; and a box without a list, which has no card and
// never asks for one.
import assert from "node:assert/strict";
import { test } from "node:test";

import { recordPosts, sleep, waitForStatus, withPanel } from "./support/panel.mjs";

const line = ["--drives", "1:V520,2:M110,7:H700", "--fault", "noreply@id=7"];
const listed = [
  { name: "Насос", slave_id: 1, type: "V520" },
  { name: "Вентилятор", slave_id: 2, type: "M110" },
  { name: "Конвейер", slave_id: 7, type: "H700" },
];
const options = (drives, more = {}) => ({ model: "V520", simulator: line, config: { mb: { slave_id: 1, poll_ms: 300 }, drives }, ...more });

// Each row as the card shows it: name, the rest of its text, the mark's
// colour class, whether it is the current one.
const rows = (page) =>
  page.$$eval("#drive-list .drive-row", (list) =>
    list.map((r) => ({
      name: r.querySelector(".drive-name").textContent.trim(),
      model: r.querySelector(".drive-model").textContent.trim(),
      ok: r.querySelector(".drive-mark").classList.contains("drive-mark-ok"),
      current: r.classList.contains("active"),
      fault: (r.querySelector(".drive-fault") || { textContent: "" }).textContent.trim(),
    })),
  );

const driveNames = async (program) => JSON.parse(await program.request("/drives/")).map((d) => d.name);

test("each drive of the line has its row; a click makes it current with its own model, ID and table", async (t) => {
  await withPanel(t, options(listed), async (page, program) => {
    await waitForStatus(page, true);
    await page.waitForSelector("#drives .drive-row");
    // The silent drive turns red once its first poll has timed out.
    await page.waitForFunction(() => drives.drives.length === 3 && drives.drives.every((d) => d.answering || d.error));
    const shown = await rows(page);
    assert.deepEqual(shown.map((r) => [r.name, r.model, r.ok, r.current]), [
      ["Насос", "V520, ID 1", true, true],
      ["Вентилятор", "M110, ID 2", true, false],
      ["Конвейер", "H700, ID 7", false, false],
    ]);
    assert.notEqual(shown[2].fault, "", "the silent drive says why");

    // The first drive's table, read.
    await page.click("#read-params");
    await page.waitForFunction(() => !Panel.store.longBusy && /^Параметры прочитаны из ПЧ/.test(Panel.store.tableMessage) && Panel.store.tableLoads === 0);
    const readTable = await page.evaluate(() => JSON.stringify(Panel.store.table));

    const posts = recordPosts(page, "/setdrive/");
    await page.click("#drive-list .drive-row:has-text('Вентилятор')");
    await page.waitForFunction(() => settype.type === "M110" && mbconf.mb.slave_id === 2);
    await page.waitForFunction(() => drives.drives[1].current && Panel.store.tableLoads === 0);
    assert.deepEqual(posts, [{ name: "Вентилятор" }]);
    assert.equal((await rows(page))[1].current, true);
    assert.match(await page.textContent("#mbconfig"), /ID инвертера: 2/);
    // Its own model's table, not the first drive's.
    assert.notEqual(await page.evaluate(() => JSON.stringify(Panel.store.table)), readTable);
    // Back to the first: its table as it was read.
    await page.click("#drive-list .drive-row:has-text('Насос')");
    await page.waitForFunction(() => settype.type === "V520" && mbconf.mb.slave_id === 1 && Panel.store.tableLoads === 0);
    await page.waitForFunction((t) => JSON.stringify(Panel.store.table) === t, readTable);

    // A click on the silent drive makes it current too: it is on the line.
    await page.click("#drive-list .drive-row:has-text('Конвейер')");
    await page.waitForFunction(() => settype.type === "H700" && mbconf.mb.slave_id === 7);
  });
});

test("the list is edited whole: an error keeps it, a rename and a removal are saved", async (t) => {
  await withPanel(t, options(listed), async (page, program) => {
    await waitForStatus(page, true);
    await page.waitForSelector("#drives .drive-row");
    await page.click("#drives-edit");
    assert.equal(await page.locator("#drives-form .drive-edit-row").count(), 3);

    // A fourth drive at an ID already on the line: refused, the list kept,
    // the form still open with what was typed.
    await page.click("#drives-add");
    const added = page.locator("#drives-form .drive-edit-row").nth(3);
    await added.locator(".drive-edit-name").fill("Дробилка");
    await added.locator(".drive-edit-id").fill("2");
    await added.locator(".drive-edit-type").selectOption("M110");
    await page.click("#drives-save");
    await page.waitForFunction(() => drives.message !== "" && !drives.busy);
    assert.match(await page.textContent("#drives-message"), /2/);
    assert.equal(await page.locator("#drives-form .drive-edit-row").count(), 4);
    assert.deepEqual(await driveNames(program), ["Насос", "Вентилятор", "Конвейер"]);

    // Without it, the silent drive removed and the second renamed.
    await added.locator(".drive-edit-remove").click();
    await page.locator("#drives-form .drive-edit-row").nth(2).locator(".drive-edit-remove").click();
    await page.locator("#drives-form .drive-edit-row").nth(1).locator(".drive-edit-name").fill("Вытяжка");
    const posts = recordPosts(page, "/setdrives/");
    await page.click("#drives-save");
    await page.waitForFunction(() => !drives.editing && drives.drives.length === 2);
    assert.deepEqual(posts, [[{ name: "Насос", slave_id: 1, type: "V520" }, { name: "Вытяжка", slave_id: 2, type: "M110" }]]);
    assert.deepEqual((await rows(page)).map((r) => r.name), ["Насос", "Вытяжка"]);
    assert.deepEqual(await driveNames(program), ["Насос", "Вытяжка"]);
    assert.equal(await page.textContent("#drives-message"), "");

    // Cancelling drops what was typed.
    await page.click("#drives-edit");
    await page.locator("#drives-form .drive-edit-row").nth(0).locator(".drive-edit-name").fill("Другое");
    await page.click("#drives-cancel");
    assert.deepEqual((await rows(page)).map((r) => r.name), ["Насос", "Вытяжка"]);
  });
});

test("a drive the scan found at the line's settings joins the list from the doctor's card", async (t) => {
  await withPanel(t, options(listed.slice(0, 2)), async (page, program) => {
    await waitForStatus(page, true);
    await page.waitForSelector("#drives .drive-row");
    await page.waitForFunction(() => Panel.store.line.baud_rate > 0);
    // The scan's answer for the line as it stands: the two listed drives and
    // the third one, at the line's own speed and parity, and one heard at
    // another speed, which cannot join this line as it is.
    await page.evaluate(() => {
      const l = Panel.store.line;
      const at = (id, models, baud) => ({ baud_rate: baud, parity: l.parity, slave_id: id, rtt_ms: 5, models });
      doctor.found = [at(1, ["V520"], l.baud_rate), at(2, ["M110"], l.baud_rate), at(7, ["H700"], l.baud_rate),
        at(9, ["H700"], l.baud_rate === 9600 ? 19200 : 9600)];
    });
    assert.equal(await page.locator("#scan-found .scan-add").count(), 3);
    await page.locator("#scan-found .scan-drive", { hasText: "адрес 7" }).locator(".scan-add").click();
    const form = page.locator("#drives-form .drive-edit-row");
    assert.equal(await form.count(), 3);
    assert.equal(await form.nth(2).locator(".drive-edit-name").inputValue(), "Привод 7");
    assert.equal(await form.nth(2).locator(".drive-edit-type").inputValue(), "H700");
    // A drive already on the list is not added twice.
    await page.locator("#scan-found .scan-drive", { hasText: "адрес 2" }).locator(".scan-add").click();
    assert.equal(await form.count(), 3);
    await page.click("#drives-save");
    await page.waitForFunction(() => !drives.editing && drives.drives.length === 3);
    assert.deepEqual(await driveNames(program), ["Насос", "Вентилятор", "Привод 7"]);
  });
});

test("on a 390 px phone the card fits the screen", async (t) => {
  const phone = { viewport: { width: 390, height: 844 }, isMobile: true };
  await withPanel(t, options(listed, { browser: phone }), async (page) => {
    await waitForStatus(page, true);
    await page.waitForFunction(() => drives.drives.length === 3 && drives.drives.every((d) => d.answering || d.error));
    const fits = () =>
      page.evaluate(() => {
        const card = document.querySelector("#drives").getBoundingClientRect();
        const inside = [...document.querySelectorAll("#drives .drive-row, #drives input, #drives select, #drives button")]
          .filter((e) => e.offsetParent !== null)
          .every((e) => e.getBoundingClientRect().right <= card.right + 0.5);
        return { page: document.documentElement.scrollWidth, screen: window.innerWidth, inside, right: card.right };
      });
    let f = await fits();
    assert.ok(f.page <= f.screen && f.right <= f.screen && f.inside, JSON.stringify(f));
    await page.click("#drives-edit");
    f = await fits();
    assert.ok(f.page <= f.screen && f.right <= f.screen && f.inside, JSON.stringify(f));
  });
});

test("a box without a list of drives shows no card and never asks for the drives", async (t) => {
  const asked = [];
  await withPanel(
    t,
    { model: "V520", simulator: [], beforeLoad: (page) => page.on("request", (r) => asked.push(new URL(r.url()).pathname)) },
    async (page) => {
      await waitForStatus(page, true);
      await sleep(2500);  // a status poll or two more
      assert.equal(await page.isVisible("#drives"), false);
      assert.ok(!asked.includes("/drives/"), asked.join(" "));
      assert.ok(asked.filter((p) => p === "/status/").length >= 2);
    },
  );
});

test("another drive of the current model is a set to compare with, by its last complete read", async (t) => {
  const twins = [
    { name: "Насос", slave_id: 1, type: "M110" },
    { name: "Резерв", slave_id: 2, type: "M110" },
    { name: "Конвейер", slave_id: 7, type: "H700" },
  ];
  const opts = { model: "M110", simulator: ["--drives", "1:M110,2:M110,7:H700"], config: { mb: { slave_id: 1 }, drives: twins } };
  await withPanel(t, opts, async (page) => {
    await waitForStatus(page, true);
    await page.click("#read-params");
    await page.waitForFunction(() => !Panel.store.longBusy && /^Параметры прочитаны из ПЧ/.test(Panel.store.tableMessage));
    await page.click("#drive-list .drive-row:has-text('Резерв')");
    await page.waitForFunction(() => mbconf.mb.slave_id === 2 && Panel.store.slaveId === 2);

    await page.click("#sets-toggle");
    const choices = await page.$$eval("#compare-b option", (list) => list.map((o) => o.textContent.trim()));
    // The other drive of this model; neither the current one nor the H700.
    assert.ok(choices.includes("Привод Насос (последнее чтение)"), choices.join(" | "));
    assert.ok(!choices.some((c) => /Резерв|Конвейер/.test(c)), choices.join(" | "));
    await page.selectOption("#compare-a", "factory");
    await page.selectOption("#compare-b", "drive:Насос");
    await page.click("#compare");
    await page.waitForSelector("#compare-counts");
    assert.match(await page.textContent("#compare-counts"), /только в наборе «привод Насос»/);
  });
});
