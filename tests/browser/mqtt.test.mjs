// The card "MQTT" against Debian's broker: hidden without a broker in the
// configuration, the link shown as it comes and goes.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { test } from "node:test";

import { freePort, waitForStatus, withPanel } from "./support/panel.mjs";

const brokerProgram = "/usr/sbin/mosquitto";

test("no broker configured, no card", async (t) => {
  await withPanel(t, { model: "V500" }, async (page) => {
    await waitForStatus(page, false);
    assert.equal(JSON.parse(await (await page.request.get(new URL("/mqtt/", page.url()).href)).text()).enabled, false);
    assert.equal(await page.isVisible("#mqtt"), false);
  });
});

test("the card follows the broker's link as it comes and goes", async (t) => {
  const port = await freePort();
  const broker = spawn(brokerProgram, ["-p", String(port)], { stdio: "ignore" });
  t.after(() => broker.kill("SIGKILL"));
  const config = { mqtt: { url: `mqtt://127.0.0.1:${port}` } };
  await withPanel(t, { model: "V500", config }, async (page) => {
    await page.waitForFunction(() => document.querySelector("#mqtt-state").textContent === "Брокер подключен", null, { timeout: 30000 });
    assert.equal(await page.isVisible("#mqtt"), true);
    assert.equal(await page.textContent("#mqtt-broker"), `mqtt://127.0.0.1:${port}`);
    // How often the state goes out, once two have gone (the card asks every 5 s).
    await page.waitForSelector("#mqtt-period", { timeout: 30000 });
    assert.match(await page.textContent("#mqtt-period"), /^Состояние: каждые \d+ мс \(интервал 1000 мс\)$/);
    broker.kill("SIGTERM");
    await page.waitForFunction(() => document.querySelector("#mqtt-state").textContent === "Нет связи с брокером", null, { timeout: 30000 });
    await page.waitForSelector("#mqtt-error");
    assert.match(await page.textContent("#mqtt-error"), /^Последняя ошибка: mqtt: /);
  });
});
