// The panel of an account that may only look: every value shown, every
// control that would change something disabled with the role it needs, and
// no write getting through.
import assert from "node:assert/strict";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

// The Argon2id hash of "secret", as "-useradd" makes it.
const hash = "$argon2id$v=19$m=19456,t=2,p=1$0PhNMZ/2dZMo0b72hnYiUw$hcK3QyAxVm5UpAKUcR5lmFaXdTW0bg3taUCE7f3We3c";

test("a viewer's panel shows every value and changes nothing", async (t) => {
  const options = {
    model: "V500",
    simulator: [],
    config: { web: { users: [{ name: "nadya", role: "viewer", hash }] } },
    browser: { httpCredentials: { username: "nadya", password: "secret" } },
  };
  await withPanel(t, options, async (page, program) => {
    const writes = [];
    page.on("request", (r) => {
      const route = new URL(r.url()).pathname;
      if (!["/status/", "/params/", "/mbconfig/", "/operations/", "/freqconf/", "/account/", "/valuemarks/",
        "/linkstats/", "/statusreg/", "/monitregs/", "/errorsreg/", "/warningsreg/", "/snapshots/", "/mqtt/",
        "/readreg/", "/progress/", "/gateway/", "/drives/", "/faults/", "/trace/"].includes(route) && route.endsWith("/") && route !== "/") writes.push(route);
    });
    await waitForStatus(page, true);
    await page.waitForSelector("#account:visible");
    assert.equal((await page.textContent("#account")).replace(/\s+/g, " ").trim(), "Пользователь: nadya, роль viewer");
    assert.equal(await page.isVisible("#exposure-warning"), false);  // on loopback

    // The values: the table with the drive's values after a read by the
    // server, the commands' captions, the model.
    await page.waitForFunction(() => params.groups.length > 0);
    await page.waitForFunction(() => operation.sortedCommands.length > 0);
    assert.equal((await page.textContent("#current-type")).trim(), "V500");

    const locked = {
      "#connect": "operator",
      "#read-params": "operator",
      "#write-params": "engineer",
      "#save-snapshot": "engineer",
      "#import-file": "engineer",
      "#set-type": "engineer",
      "#set-freq": "operator",
      "#freq-value": "operator",
      "#operation button.command >> nth=0": "operator",
      "#scan-run": "engineer",
      "#set-slave-id": "engineer",
      "#edit": "engineer",
      "#writereg-write": "engineer",
      "#scope-start": "engineer",
      "#scope-cancel": "engineer",
    };
    for (const [selector, role] of Object.entries(locked)) {
      const control = page.locator(selector);
      assert.equal(await control.isDisabled(), true, selector);
      assert.equal(await control.getAttribute("title"), "Недостаточно прав: нужна роль " + role, selector);
    }
    assert.equal(await page.getAttribute("#journal-toggle", "title"), "Недостаточно прав: нужна роль engineer");
    // Still locked after the page redraws on the next status answers.
    await page.waitForTimeout(2500);
    assert.equal(await page.isDisabled("#connect"), true);
    assert.equal(await page.isDisabled("#operation button.command >> nth=0"), true);

    // Clicks on what is locked send nothing.
    await page.click("#journal-toggle", { force: true });
    await page.click("#operation button.command >> nth=0", { force: true });
    await page.click("#connect", { force: true });
    await page.waitForTimeout(300);
    assert.deepEqual(writes, []);
    assert.equal(await page.isVisible("#journal .journal-table"), false);

    // And what the page could send regardless is refused by the server.
    const refused = await page.evaluate(async () => {
      const out = [];
      for (const [route, body] of [["/writereg/", { address: 1, value: 1 }], ["/writeregs/", null], ["/connect/", null],
        ["/trace/", { registers: [1], trigger: { op: "fault" } }]]) {
        const r = await fetch(route, { method: "POST", body: body ? JSON.stringify(body) : "" });
        out.push([route, r.status, await r.text()]);
      }
      return out;
    });
    assert.deepEqual(refused, [
      ["/writereg/", 403, "недостаточно прав: нужна роль operator\n"],
      ["/writeregs/", 403, "недостаточно прав: нужна роль engineer\n"],
      ["/connect/", 403, "недостаточно прав: нужна роль operator\n"],
      ["/trace/", 403, "недостаточно прав: нужна роль engineer\n"],
    ]);
    assert.match(program.log(), /пользователю "nadya" \(роль viewer\) отказано в \/writereg\/ с адреса 127\.0\.0\.1: нужна роль operator/);
  });
});
