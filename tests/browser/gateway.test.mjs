// The card "Шлюз Modbus TCP": hidden without a gateway in the configuration,
// its clients and answers shown as Debian's mbpoll comes and goes, and why it
// does not listen when its address is taken.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import net from "node:net";
import { test } from "node:test";

import { freePort, waitForStatus, withPanel } from "./support/panel.mjs";

const mbpoll = "/usr/bin/mbpoll";

const cardText = (page, id) => page.textContent(id).then((t) => t.replace(/\s+/g, " ").trim());

test("no gateway configured, no card", async (t) => {
  await withPanel(t, { model: "V500" }, async (page, program) => {
    await waitForStatus(page, false);
    assert.equal(JSON.parse(await program.request("/gateway/")).enabled, false);
    assert.equal(await page.isVisible("#gateway"), false);
  });
});

test("the card shows the clients as they come and go and what they were answered", async (t) => {
  const port = await freePort();
  const config = { gateway: { listen: `127.0.0.1:${port}`, writes: true } };
  await withPanel(t, { model: "V500", config }, async (page) => {
    await page.waitForSelector("#gateway", { state: "visible" });
    assert.equal(await cardText(page, "#gateway-state"), "Шлюз принимает запросы");
    assert.equal(await page.textContent("#gateway-listen"), `127.0.0.1:${port}`);
    assert.match(await cardText(page, "#gateway"), /Запись в приводы: разрешена/);
    assert.equal(await cardText(page, "#gateway-clients"), "Подключено: 0 клиентов");

    // One request for a unit the line has no drive at: exception 10.
    const refused = spawnSync(mbpoll, ["-m", "tcp", "-p", String(port), "-1", "-o", "5", "-a", "9", "127.0.0.1"], { encoding: "utf8" });
    assert.match(refused.stdout + refused.stderr, /Gateway path unavailable/i);
    // mbpoll polling the drive every half second stays connected.
    const poller = spawn(mbpoll, ["-m", "tcp", "-p", String(port), "-l", "500", "-o", "5", "-a", "1", "-c", "2", "127.0.0.1"], { stdio: "ignore" });
    t.after(() => poller.kill("SIGKILL"));
    await page.waitForFunction(() => document.querySelectorAll("#gateway .gateway-clients li").length === 1, null, { timeout: 30000 });
    assert.equal(await cardText(page, "#gateway-clients"), "Подключено: 1 клиент");
    assert.match(await cardText(page, "#gateway .gateway-clients li"),
      /^127\.0\.0\.1:\d+ с \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: \d+ запрос(а|ов)?, исключений: 0$/);
    assert.match(await cardText(page, "#gateway-requests"), /^Обработано: \d+ запрос(а|ов)?; исключения: код 10 — 1$/);

    poller.kill("SIGTERM");
    await page.waitForFunction(() => document.querySelector("#gateway-clients").textContent.trim() === "Подключено: 0 клиентов", null, { timeout: 30000 });
  });
});

test("a gateway whose address is taken says why it does not work", async (t) => {
  const port = await freePort();
  const holder = net.createServer().listen(port, "127.0.0.1");
  t.after(() => holder.close());
  const config = { gateway: { listen: `127.0.0.1:${port}` } };
  await withPanel(t, { model: "V500", config }, async (page) => {
    await page.waitForSelector("#gateway", { state: "visible" });
    assert.equal(await cardText(page, "#gateway-state"), "Шлюз не работает");
    assert.equal(await cardText(page, "#gateway-error"), `Ошибка: listen tcp 127.0.0.1:${port}: bind: address already in use`);
    assert.match(await cardText(page, "#gateway"), /Запись в приводы: запрещена/);
  });
});
