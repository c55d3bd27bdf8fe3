// Page load, the state that follows the status poll, connect and
// disconnect, and the no-server state with its recovery.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { sleep, waitForStatus, withPanel } from "./support/panel.mjs";

const deviceControls = [
  "#read-params", "#write-params", "#writereg-write", "#set-freq", "#monitor button", "#statusreg button", "#errorsreg button",
  "#graph-start",
];

async function disabledStates(page) {
  return page.evaluate((selectors) => selectors.map((s) => document.querySelector(s).disabled), deviceControls);
}

// The port's state on the card: its text, its colour and the reason beside it.
async function portMark(page) {
  return page.evaluate(() => {
    const state = document.querySelector("#connect-state");
    const reason = document.querySelector("#port-reason");
    const colour = ["text-muted", "text-success", "text-danger"].filter((c) => state.classList.contains(c));
    return [state.textContent, colour.join(" "), reason === null ? "" : reason.textContent];
  });
}

// A click on the value of P004 reads it from the drive.
async function readP004(page) {
  const row = page.locator(".params-table:visible tbody tr", { has: page.locator("td.code", { hasText: /^P004$/ }) });
  await row.locator("td.value").click();
}

test("page load order and the state after the first status answer", async (t) => {
  const requests = [];
  const beforeLoad = (page) =>
    page.on("request", (r) => {
      if (r.url().includes("/vendor/")) return;
      requests.push(new URL(r.url()).pathname);
    });
  await withPanel(t, { model: "V500", beforeLoad }, async (page) => {
    await waitForStatus(page, false);
    const api = requests.filter((r) => r.endsWith("/") && r !== "/");
    assert.deepEqual(api.slice(0, 6), ["/account/", "/params/", "/mbconfig/", "/status/", "/operations/", "/freqconf/"]);
    // The card's settings follow the form's answer; the first status answer
    // may reload the table before that.
    assert.ok(api.indexOf("/mbconfig/", 6) > 0, api.join(" "));
    assert.equal(await page.textContent("#connect-state"), "Порт закрыт");
    assert.equal((await page.textContent("#connect")).trim(), "Подключить");
    assert.equal(await page.isEnabled("#edit"), true);
    assert.equal(await page.isEnabled("#set-type"), true);
    // The table's answer enabled its read button; the next poll disables it again.
    await page.waitForFunction(() => document.querySelector("#read-params").disabled);
    assert.deepEqual(await disabledStates(page), deviceControls.map(() => true));
    assert.equal(await page.textContent("#current-type"), "V500");
    assert.match(await page.textContent("#info"), /Режим демонстрации\./);
    assert.equal(await page.isVisible("#seteeprom"), true, "V500 writes EEPROM");
    assert.equal(await page.isChecked("#eeprom-switch"), false);
    assert.equal(await page.locator(".params-table:visible tbody tr td.code").first().textContent(), "F0.00");
  });
});

test("connect and disconnect", async (t) => {
  await withPanel(t, { model: "M110", simulator: [] }, async (page, program) => {
    // The program opens the line at start.
    await waitForStatus(page, true);
    await page.click("#connect");
    await page.waitForFunction(() => document.querySelector("#connect-state").textContent === "Порт закрыт");
    assert.equal((await page.textContent("#connect")).trim(), "Подключить");
    assert.deepEqual(await disabledStates(page), deviceControls.map(() => true));
    assert.equal(JSON.parse(await program.request("/status/")).connected, false);
    assert.deepEqual(await portMark(page), ["Порт закрыт", "text-muted", ""]);
    assert.equal(await page.getAttribute("#edit", "title"), null);
    assert.equal(await page.getAttribute("#set-type", "title"), null);

    await page.click("#connect");
    await page.waitForSelector("#connect-state.text-success");
    assert.equal(await page.textContent("#connect-state"), "Порт открыт");
    assert.equal((await page.textContent("#connect")).trim(), "Отключить");
    assert.equal(await page.isDisabled("#edit"), true);
    assert.equal(await page.isDisabled("#set-type"), true);
    // Greyed, each says why.
    assert.equal(await page.getAttribute("#edit", "title"), "Настройки соединения меняются при закрытом порте: сначала нажмите «Отключить»");
    assert.equal(await page.getAttribute("#set-type", "title"), "Тип ПЧ меняется при закрытом порте: сначала нажмите «Отключить»");
    assert.deepEqual(await disabledStates(page), deviceControls.map(() => false));
    assert.equal(JSON.parse(await program.request("/status/")).connected, true);
  });
});

test("a slave ID outside 0..247 is refused before anything is sent", async (t) => {
  await withPanel(t, { model: "M110", simulator: [] }, async (page, program) => {
    await waitForStatus(page, true);
    const sent = [];
    page.on("request", (r) => sent.push(new URL(r.url()).pathname));
    for (const id of ["", "248", "1.5"]) {
      await page.fill("#slave-id", id);
      await page.click("#set-slave-id");
      await page.waitForSelector("#mbconfig .text-danger:visible");
    }
    // The status poll (and the link statistics that follow each answer, and
    // the read that checks the link) go on.
    assert.deepEqual(sent.filter((p) => p !== "/status/" && p !== "/linkstats/" && p !== "/statusreg/"), []);

    await page.fill("#slave-id", "7");
    await page.click("#set-slave-id");
    await page.waitForFunction(() => mbconf.mb.slave_id === 7 && mbconf.isConnected);
    assert.equal(JSON.parse(await program.request("/mbconfig/")).slave_id, 7);
  });
});

test("a port that does not open says why, at start beside its state and on a connect in the message", async (t) => {
  await withPanel(t, { model: "M110", emulate: false, config: { mb: { port: "/dev/torvenix-no-such-port" } } }, async (page, program) => {
    await waitForStatus(page, false);
    await page.waitForSelector("#port-reason");
    assert.deepEqual(await portMark(page), ["Порт закрыт", "text-muted", ": нет такого устройства (no such file or directory)"]);
    // The route keeps the system's text as it is.
    assert.equal(JSON.parse(await program.request("/linkstats/")).open_error, "no such file or directory");

    await page.click("#connect");
    await page.waitForSelector("#mbconfig .text-danger:has-text('Ошибка соединения')");
    assert.equal(
      await page.locator("#mbconfig div.text-danger").textContent(),
      "Ошибка соединения: нет такого устройства (no such file or directory)",
    );
    // The message has said it: no second copy beside the state.
    assert.deepEqual(await portMark(page), ["Порт закрыт", "text-muted", ""]);
    await page.waitForFunction(() => document.querySelector("#read-params").disabled && document.querySelector("#set-freq").disabled);
    assert.match(program.log(), /ошибка соединения: no such file or directory\n/);
  });
});

test("the no-server banner after the fourth failed poll, and its recovery", async (t) => {
  await withPanel(t, { model: "V500" }, async (page, program) => {
    await waitForStatus(page, false);
    const banner = page.locator("#info .alert-danger");
    await program.stopProgram();
    const stoppedAt = Date.now();
    await banner.waitFor({ state: "visible", timeout: 15000 });
    // Three failed polls two seconds apart change nothing; the fourth does.
    assert.ok(Date.now() - stoppedAt > 5000, `banner after ${Date.now() - stoppedAt} ms`);
    assert.equal(
      await banner.textContent(),
      "Нет соединения с серверной частью программы. Возможно, необходимо перезапустить программу.",
    );
    assert.equal(await page.isDisabled("#connect"), true);
    assert.equal(await page.isDisabled("#edit"), true);
    assert.equal(await page.isDisabled("#set-type"), true);

    await program.restart();
    await banner.waitFor({ state: "hidden", timeout: 10000 });
    assert.equal(await page.isEnabled("#connect"), true);
    assert.equal(await page.isEnabled("#set-type"), true);
  });
});

test("the connection card checks the link and says whether the drive answers, with the error rate and the round trip", async (t) => {
  // The read that checks the link waits in the browser until the card has
  // been seen before the first answer.
  let release;
  const held = new Promise((r) => (release = r));
  const holdCheck = (page) => page.route("**/statusreg/", async (route) => {
    await held;
    await route.continue();
  });
  await withPanel(t, { model: "M110", simulator: [], beforeLoad: holdCheck }, async (page) => {
    await waitForStatus(page, true);
    await page.waitForSelector("#link-health");
    assert.equal(await page.textContent("#link-health"), "проверка связи…");
    assert.deepEqual(await portMark(page), ["Порт открыт", "text-success", ""]);
    release();
    await page.waitForSelector("#link-health.text-success");
    assert.equal(await page.textContent("#link-health"), "ПЧ отвечает");
    assert.match(await page.textContent("#link-rate"), /^Ошибки: 0 % \(0 из \d+\), время ответа \d+ мс$/);

    await page.click("#connect");
    await page.waitForFunction(() => document.querySelector("#connect-state").textContent === "Порт закрыт");
    assert.equal(await page.locator("#link-health, #link-rate").count(), 0);
  });
  await withPanel(t, { model: "M110", simulator: ["--fault", "noreply@all"] }, async (page) => {
    await waitForStatus(page, true);
    await page.waitForSelector("#link-health.text-danger", { timeout: 10000 });
    // The port works; the drive is silent.
    assert.equal(await page.textContent("#link-health"), "ПЧ не отвечает (serial: timeout)");
    assert.deepEqual(await portMark(page), ["Порт открыт", "text-success", ""]);
    assert.match(await page.textContent("#link-rate"), /^Ошибки: 100 % \((\d+) из \1\)$/);
  });
});

test("a device that goes away marks the port red with the reason, and green again once it is back", async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "torvenix-link-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const link = path.join(dir, "drive");
  // The first request is the card's check; the adapter goes at the second,
  // for four seconds.
  const options = { model: "M110", simulator: ["--link", link, "--fault", "vanish=4000@req=2"], config: { mb: { port: link } } };
  await withPanel(t, options, async (page, program) => {
    await waitForStatus(page, true);
    await page.waitForSelector("#link-health.text-success");
    // The read that meets the adapter going fails on the port; once the
    // path too is gone, reading again says so.
    for (let i = 0; i < 20 && (await portMark(page))[2] !== ": нет такого устройства (no such file or directory)"; i++) {
      await readP004(page);
      await sleep(300);
    }
    assert.deepEqual(await portMark(page), ["Порт недоступен", "text-danger", ": нет такого устройства (no such file or directory)"]);
    assert.equal(await page.textContent("#link-health"), "ПЧ не отвечает");
    // The link stays open; the routes keep the system's texts.
    assert.equal(JSON.parse(await program.request("/status/")).connected, true);
    const stats = JSON.parse(await program.request("/linkstats/"));
    assert.equal(stats.port_fault, "no such file or directory");
    assert.equal(stats.last_error.text, "no such file or directory");

    for (let i = 0; i < 40 && (await portMark(page))[0] !== "Порт открыт"; i++) {
      await readP004(page);
      await sleep(300);
    }
    await page.waitForSelector("#link-health.text-success");
    assert.deepEqual(await portMark(page), ["Порт открыт", "text-success", ""]);
  });
});

test("the connection form switches block reads of the table on and off", async (t) => {
  await withPanel(t, { model: "V500" }, async (page, program) => {
    await waitForStatus(page, false);
    for (const on of [true, false]) {
      await page.click("#edit");
      await page.locator("#mbconfigedit").waitFor({ state: "visible" });
      assert.equal(await page.isChecked("#edit-block-reads"), !on, "the form shows the saved setting");
      await page.click("label[for=edit-block-reads]");  // Bootstrap's box lies under its label
      assert.equal(await page.isChecked("#edit-block-reads"), on);
      await page.click("#save");
      await page.locator("#mbconfigedit").waitFor({ state: "hidden" });
      assert.equal(JSON.parse(await program.request("/mbconfig/")).block_reads, on);
    }
  });
});
