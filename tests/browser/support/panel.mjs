// The real program (in emulation or against the inverter simulator) on a
// free loopback port, and Debian's Chromium driving its panel. Each test
// starts its own program; a failing test leaves a screenshot of the page in
// the failures folder.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { chromium } from "playwright-core";

const here = path.dirname(new URL(import.meta.url).pathname);
export const sourceDir = path.resolve(here, "../../..");
const buildDir = process.env.TORVENIX_BUILD_DIR || path.join(sourceDir, "build");
export const binary = process.env.TORVENIX_BINARY || path.join(buildDir, "torvenix");
export const simulatorBinary = process.env.TORVENIX_SIM || path.join(buildDir, "tools/simulator/torvenix-sim");
export const failuresDir = process.env.TORVENIX_BROWSER_FAILURES || path.join(buildDir, "browser-failures");
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(() => {
      child.kill("SIGKILL");
      resolve();
    }, ms);
    child.once("exit", () => {
      clearTimeout(t);
      resolve();
    });
  });
}

// The inverter simulator on a pseudo-terminal; resolves once it names its device.
export async function startSimulator(args) {
  const child = spawn(simulatorBinary, args, { stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const device = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("the simulator named no device")), 10000);
    lines.once("line", (line) => {
      clearTimeout(t);
      resolve(line.trim());
    });
    child.once("exit", (code) => reject(new Error(`the simulator ended with ${code}`)));
  });
  return {
    device,
    async stop() {
      child.kill("SIGTERM");
      await waitForExit(child, 5000);
    },
  };
}

// The program serving its panel. Options: model, emulate (default true),
// simulator (arguments for a simulator to connect to instead of emulating;
// without --drives the simulated drive is of `model`),
// config (extra members of the configuration file; those of "web" go beside
// its address), env (variables added to the program's environment).
export async function startProgram({ model = "V500", emulate = true, simulator = null, config = {}, env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "torvenix-panel-"));
  const port = await freePort();
  let sim = null;
  if (simulator !== null) {
    // A line of several drives names each drive's model itself.
    sim = await startSimulator(simulator.includes("--drives") ? simulator : ["--model", model, ...simulator]);
    emulate = false;
  }
  const cfg = { type: model, ...config, web: { address: `127.0.0.1:${port}`, ...(config.web || {}) } };
  if (sim) cfg.mb = { port: sim.device, ...(config.mb || {}) };
  fs.writeFileSync(path.join(dir, "config.json"), JSON.stringify(cfg));
  const args = ["-wd", dir, "-browser=false", "-showlog=false"];
  if (emulate) args.push("-emu");
  const url = `http://127.0.0.1:${port}/`;
  let child = null;
  const launch = async () => {
    child = spawn(binary, args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"], env: { ...process.env, ...env } });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const deadline = Date.now() + 15000;
    for (;;) {
      try {
        const r = await fetch(url + "status/");
        if (r.ok || r.status === 401) return;
      } catch {
        // not listening yet
      }
      if (child.exitCode !== null || Date.now() > deadline) {
        child.kill("SIGKILL");
        if (sim) await sim.stop();
        throw new Error(`the program did not serve ${url}: ${stderr}`);
      }
      await sleep(50);
    }
  };
  await launch();
  return {
    url,
    dir,
    simulator: sim,
    log: () => fs.readFileSync(path.join(dir, "torvenix.log"), "utf8"),
    async request(route, init) {
      const r = await fetch(url + route.replace(/^\//, ""), init);
      return r.text();
    },
    // Stops the program alone; restart() starts it again on the same port.
    async stopProgram() {
      child.kill("SIGTERM");
      await waitForExit(child, 10000);
    },
    restart: launch,
    async cleanup() {
      await this.stopProgram();
      if (sim) await sim.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A fresh profile; a desktop window unless a viewport (for a phone: width,
// height, isMobile) is given; timezoneId and httpCredentials as Playwright
// takes them.
export async function launchBrowser({ viewport = { width: 1280, height: 1000 }, isMobile = false, timezoneId, httpCredentials } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "torvenix-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    acceptDownloads: true,
    viewport,
    isMobile,
    hasTouch: isMobile,
    timezoneId,
    httpCredentials,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-dev-shm-usage", "--no-first-run"],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs body(page, program) against a fresh program and browser (options of
// startProgram, and `browser`: those of launchBrowser); on failure keeps a
// screenshot named after the test. Page errors fail the test.
export async function withPanel(t, options, body) {
  const program = await startProgram(options);
  const browser = await launchBrowser(options.browser);
  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("dialog", (d) => (options.onDialog ? options.onDialog(d) : d.accept()));
  try {
    if (options.beforeLoad) await options.beforeLoad(page);
    await page.goto(program.url);
    await body(page, program);
    if (pageErrors.length > 0) throw new Error("errors in the page: " + pageErrors.join("; "));
  } catch (e) {
    fs.mkdirSync(failuresDir, { recursive: true });
    const file = path.join(failuresDir, t.name.replace(/[^\w.-]+/g, "_") + ".png");
    await page.screenshot({ path: file, fullPage: true }).catch(() => {});
    console.error(`screenshot of the failure: ${file}`);
    throw e;
  } finally {
    await browser.close();
    await program.cleanup();
  }
}

// Waits until the page's first status answer has put the page in a state.
export async function waitForStatus(page, connected) {
  await page.waitForFunction((c) => window.mbconf && mbconf.isConnected === c && Panel.store.countErrors === 0 && settype.type !== "", connected);
}

// The bodies the page posts to a route, as parsed JSON, in order.
export function recordPosts(page, route) {
  const bodies = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === route) bodies.push(JSON.parse(r.postData()));
  });
  return bodies;
}

export { sleep };
