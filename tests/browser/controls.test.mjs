// Frequency set-point, commands, and the monitor, status and fault polls
// against the simulated drive.
import assert from "node:assert/strict";
import { test } from "node:test";

import { recordPosts, sleep, waitForStatus, withPanel } from "./support/panel.mjs";

async function until(condition, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error("condition not met in time");
    await sleep(20);
  }
}

const monitorEntries = (page) =>
  page.$$eval("#monitor .monitor-entry", (els) => els.map((e) => [e.children[0].textContent, e.children[1].textContent]));

test("frequency set-point, commands and the monitor of a running drive", async (t) => {
  await withPanel(t, { model: "V500", simulator: ["--ramp", "0"] }, async (page, program) => {
    await waitForStatus(page, true);
    const posts = recordPosts(page, "/writereg/");

    // Step 100 and max 10000: the field takes 0 to 100, 55 writes 5500.
    await page.waitForFunction(() => setfreq.step === 100);
    for (const refused of ["100.5", "101", "", "-5"]) {
      await page.fill("#freq-value", refused);
      await page.click("#set-freq");
    }
    await page.fill("#freq-value", "55");
    await page.click("#set-freq");
    await until(() => posts.length === 1);
    await page.waitForTimeout(300);  // nothing else follows
    assert.deepEqual(posts, [{ address: 2, value: 5500 }]);

    // Commands in ascending order; a command's answer "ok" leaves no message.
    const captions = (await page.locator("#operation button.command").allTextContents()).map((c) => c.trim());
    assert.deepEqual(captions, ["Вращение вперед", "Вращение назад", "Остановка", "Вращение по инерции до остановки", "Сброс ошибки"]);
    await page.click("#operation button.command >> nth=0");
    await until(() => posts.length === 2);
    assert.deepEqual(posts[1], { address: 1, value: 1 });
    assert.equal(await page.isVisible("#operation pre"), false);

    // 55 % of F0.11 (50.00 Hz) is 27.50 Hz on register 35, two decimals.
    await page.click("#monitor button");
    assert.equal((await page.textContent("#monitor button")).trim(), "Остановить мониторинг");
    await page.waitForFunction(() => monitor.entries.length === 4);
    await page.waitForFunction(() => monitor.entries[0].value === 27.5, null, { timeout: 10000 });
    const raw = JSON.parse(await program.request("/monitregs/"));
    const shown = await monitorEntries(page);
    assert.deepEqual(
      shown.map((e) => e[0]),
      raw.map((m) => m.name),
    );
    assert.equal(shown[0][1], "27.5");
    await page.click("#monitor button");
    assert.equal((await page.textContent("#monitor button")).trim(), "Запустить мониторинг");

    // Status and faults: lists while polling, "Нет данных" once stopped.
    await page.click("#statusreg button");
    await page.click("#errorsreg button");
    await page.waitForSelector("#statusreg li");
    await page.waitForFunction(() => errorsreg.response === "Нет ошибок");
    assert.ok((await page.locator("#statusreg li").allTextContents()).length > 0);
    await page.click("#statusreg button");
    await page.click("#errorsreg button");
    assert.equal((await page.textContent("#statusreg .card-body > div")).trim(), "Нет данных");
    assert.equal((await page.textContent("#errorsreg .card-body > div")).trim(), "Нет данных");
  });
});

test("the frequency card writes a fractional set-point rounded to the register and shows every answer", async (t) => {
  // V500: step 100, so 8.2 % is 820 (8.2 * 100 in binary floating point is 819.99…).
  await withPanel(t, { model: "V500", simulator: [] }, async (page, program) => {
    await waitForStatus(page, true);
    const posts = recordPosts(page, "/writereg/");
    await page.waitForFunction(() => setfreq.step === 100);
    await page.fill("#freq-value", "8.2");
    await page.click("#set-freq");
    await until(() => posts.length === 1);
    assert.deepEqual(posts, [{ address: 2, value: 820 }]);
    await page.waitForFunction(() => document.querySelector("#freq-message").textContent === "Задание частоты записано в ПЧ");
    assert.equal(await program.request("/readreg/2"), "820");
  });
  // A drive that refuses the write: its answer shows in the card, in red.
  await withPanel(t, { model: "V500", simulator: ["--fault", "exception=4@reg=2"] }, async (page) => {
    await waitForStatus(page, true);
    await page.waitForFunction(() => setfreq.step === 100);
    await page.fill("#freq-value", "8.2");
    await page.click("#set-freq");
    await page.waitForFunction(() => document.querySelector("#freq-message").textContent !== "");
    assert.equal(
      await page.textContent("#freq-message"),
      "modbus: exception '4' (server device failure), function '134'",
    );
    assert.ok(await page.evaluate(() => document.querySelector("#freq-message").classList.contains("text-danger")));
  });
});

test("the monitor shows 0 for a stopped drive and the connection error on a time-out", async (t) => {
  await withPanel(t, { model: "V500", simulator: [] }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#monitor button");
    await page.waitForFunction(() => monitor.entries.length === 4);
    assert.deepEqual((await monitorEntries(page)).map((e) => e[1]), ["0", "0", "0", "0"]);
  });
  await withPanel(t, { model: "V500", simulator: ["--fault", "noreply@reg=35"] }, async (page) => {
    await waitForStatus(page, true);
    await page.click("#monitor button");
    await page.waitForFunction(() => monitor.entries.length === 1, null, { timeout: 10000 });
    assert.deepEqual(await monitorEntries(page), [["Ошибка соединения", "-"]]);
  });
});

test("a fault register that reads its no-fault entry shows no alarm", async (t) => {
  // H700's fault register names its value 0 "Аварий нет".
  await withPanel(t, { model: "H700", simulator: [] }, async (page, program) => {
    await waitForStatus(page, true);
    await page.click("#errorsreg button");
    await page.waitForFunction(() => errorsreg.response !== "Нет данных");
    assert.equal((await page.textContent("#errorsreg .card-body > div")).trim(), "Нет ошибок");
    assert.equal(await page.locator("#errorsreg .text-danger").count(), 0);
    assert.deepEqual(JSON.parse(await program.request("/errorsreg/")), [""]);
  });
});
