// Remakes the user manual's pictures (web/manual/images/*.png) from the real
// panel: the program built in build/ connected to the inverter simulator,
// shown in headless Chromium. Run it after the panel changes:
//
//   tools/browser-test-deps.sh && cmake --build build && node tools/manual/screenshots.mjs
//
// It reuses the browser tests' harness and their playwright-core.
import path from "node:path";

import { launchBrowser, sourceDir, startProgram, waitForStatus } from "../../tests/browser/support/panel.mjs";

const images = path.join(sourceDir, "web/manual/images");
const model = process.argv[2] || "H700";

const program = await startProgram({ model, simulator: ["--ramp", "0"] });
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(program.url);
  await waitForStatus(page, true);

  // A drive turning at a set frequency, with every poll running.
  await page.fill("#freq-value", "35");
  await page.click("#set-freq");
  await page.click("#operation button.command >> nth=0");
  await page.click("#monitor button");
  await page.click("#statusreg button");
  await page.click("#errorsreg button");
  await page.click("#read-params");
  await page.waitForFunction(() => params.response === "Параметры прочитаны из ПЧ", null, { timeout: 120000 });
  await page.click("#monitor button");  // the table read stopped the polls
  await page.click("#statusreg button");
  await page.click("#errorsreg button");
  await page.waitForFunction(() => monitor.entries.length > 0 && Array.isArray(statusreg.response));

  // The chart following the output frequency (the first monitored value).
  const frequency = await page.evaluate(() => monitor.result[0]);
  await page.click("#graph .show-link");
  await page.fill("#graph-interval", "300");
  await page.fill("#graph-address1", String(frequency.address));
  await page.fill("#graph-comma1", String(frequency.decimal));
  await page.click("#graph-start");
  await page.waitForTimeout(2000);
  await page.fill("#freq-value", "60");
  await page.click("#set-freq");
  await page.waitForTimeout(2500);
  await page.evaluate(() => document.activeElement.blur());

  const shot = async (selector, name) => {
    await page.locator(selector).screenshot({ path: path.join(images, name) });
    console.log("web/manual/images/" + name);
  };
  await page.screenshot({ path: path.join(images, "torvenix.png"), fullPage: true });
  console.log("web/manual/images/torvenix.png");
  await shot("#params", "parameters.png");
  await shot("#monitor", "monitoring.png");
  await shot("#mbconfig", "connection.png");
  await shot("#settype", "set-type.png");
  await shot("#setfreq", "set-freq.png");
  await shot("#operation", "control.png");
  await shot("#statusreg >> xpath=../..", "state.png");

  // The settings form opens only while the port is closed.
  await page.click("#connect");
  await page.waitForFunction(() => !mbconf.isConnected && !mbconf.disabled_edit);
  await page.click("#edit");
  await shot("#mbconfigedit", "connection-edit.png");
  await page.click("#save");
} finally {
  await browser.close();
  await program.cleanup();
}
