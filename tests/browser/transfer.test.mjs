// What the panel moves over the network: a first load with an empty cache
// and a reload with a warm one, counted in bytes received (headers and
// bodies as they came, compressed or not) until the page falls quiet. The
// figures are printed; the test holds them to their limits.
import assert from "node:assert/strict";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

const firstLoadLimit = 450 * 1024;
const reloadLimit = 30 * 1024;

// Counts what arrives from now on, per request; status polls after the
// first one are the page's running cost, not its load.
function meter(cdp) {
  let rows = [];
  const urls = new Map();
  cdp.on("Network.responseReceived", (e) => urls.set(e.requestId, [new URL(e.response.url).pathname, e.response.status]));
  cdp.on("Network.loadingFinished", (e) => {
    const [path, status] = urls.get(e.requestId) || ["?", 0];
    rows.push({ path, status, bytes: e.encodedDataLength });
  });
  return {
    take() {
      const polls = rows.filter((r) => r.path === "/status/");
      const counted = rows.filter((r) => r.path !== "/status/" || r === polls[0]);
      rows = [];
      return { rows: counted, total: counted.reduce((n, r) => n + r.bytes, 0) };
    },
  };
}

function print(what, m) {
  const lines = m.rows.map((r) => `  ${String(r.bytes).padStart(8)}  ${r.status}  ${r.path}`);
  console.log(`${what}: ${m.total} bytes (${(m.total / 1024).toFixed(1)} KiB) in ${m.rows.length} answers\n${lines.join("\n")}`);
}

test("the first load and a reload of the panel stay within their transfer limits", async (t) => {
  let m = null;
  const beforeLoad = async (page) => {
    const cdp = await page.context().newCDPSession(page);
    m = meter(cdp);
    await cdp.send("Network.enable");
  };
  await withPanel(t, { model: "H700", beforeLoad }, async (page) => {
    await waitForStatus(page, false);
    await page.waitForLoadState("networkidle");
    const first = m.take();
    print("first load", first);

    await page.reload({ waitUntil: "networkidle" });
    await waitForStatus(page, false);
    await page.waitForLoadState("networkidle");
    const reload = m.take();
    print("reload", reload);

    assert.ok(first.total <= firstLoadLimit, `first load ${first.total} bytes`);
    assert.ok(reload.total <= reloadLimit, `reload ${reload.total} bytes`);
  });
});
