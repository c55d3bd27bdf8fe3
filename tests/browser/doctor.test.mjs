// The card "Диагностика связи" against a simulated drive set to another
// slave ID and parity than the program: the doctor says the drive is silent,
// the scan finds it, and "Подключить" takes its settings and clears the
// doctor's checks of the old ones.
import assert from "node:assert/strict";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

test("the doctor finds no answer, the scan finds the drive and Подключить takes its settings", async (t) => {
  const simulator = ["--slave-id", "7", "--baud", "19200", "--parity", "E", "--line-check"];
  const config = { mb: { baud_rate: 19200, parity: "N", slave_id: 1, baud_rate_opts: [19200] } };
  await withPanel(t, { model: "M110", simulator, config }, async (page, program) => {
    await waitForStatus(page, true);
    await page.click("#doctor-run");
    await page.waitForSelector("#doctor-checks li .text-danger");
    const checks = await page.locator("#doctor-checks li").allTextContents();
    assert.ok(checks.some((c) => c.includes("[ошибка]")), checks.join("\n"));

    // The scan's POST answers as soon as the scan is under way; the card
    // then asks "/scan/" until the result is there.
    const answers = [];
    page.on("response", async (r) => {
      const url = new URL(r.url());
      if (url.pathname === "/scan/") answers.push([r.request().method(), await r.text()]);
    });
    await page.click("#scan-run");
    const drive = page.locator("#scan-found .scan-drive", { hasText: "19200 бит/с, E, адрес 7" });
    await drive.waitFor({ timeout: 60000 });
    assert.equal(await page.locator("#scan-found .scan-drive").count(), 1);
    assert.deepEqual(answers.filter(([method]) => method === "POST"), [["POST", "ok"]]);
    assert.ok(answers.some(([method, body]) => method === "GET" && JSON.parse(body).running === true), JSON.stringify(answers.slice(0, 3)));
    // The drive answers as every model of one table does: the card says so.
    assert.match(await drive.textContent(), /модели \(ответы их не различают\): M110, M120, M130, M140, M150/);
    await drive.locator("button").click();
    await page.waitForFunction(async () => (await (await fetch("/mbconfig/")).json()).slave_id === 7);
    const mb = JSON.parse(await program.request("/mbconfig/"));
    assert.deepEqual([mb.baud_rate, mb.parity, mb.slave_id], [19200, "E", 7]);
    // The checks of the old settings are gone with them.
    await page.waitForFunction(() => document.querySelectorAll("#doctor-checks li").length === 0);
    await waitForStatus(page, true);
    await page.click("#doctor-run");
    await page.waitForFunction(() => [...document.querySelectorAll("#doctor-checks li")].some((li) => li.textContent.includes("[ок]")));
  });
});
