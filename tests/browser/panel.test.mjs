// The web panel in headless Chromium against vantrod on the simulated layout.
// Environment: VANTROD (the daemon), SCREENSHOTS (folder for the pictures),
// PLAYWRIGHT_MODULES (the node_modules folder with playwright-core), and
// CHROMIUM (optional; else chromium on PATH).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const require = createRequire(path.join(process.env.PLAYWRIGHT_MODULES, "/"));
const { chromium } = require("playwright-core");

const PATIENCE = 20000; // hang guard for every wait
const shots = process.env.SCREENSHOTS;
fs.mkdirSync(shots, { recursive: true });

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error("no chromium on PATH (apt-get install chromium)");
}

class Daemon {
  constructor(dir, httpPort = 0) {
    this.dir = dir;
    this.control = path.join(dir, "control");
    this.trace = path.join(dir, "trace");
    this.proc = spawn(process.env.VANTROD, ["--srcp", "127.0.0.1:0", "--http", `127.0.0.1:${httpPort}`], {
      env: { ...process.env, VANTRO_DEVICE: "sim", VANTRO_SIM_CONTROL: this.control,
             VANTRO_SIM_TRACE: this.trace, VANTRO_SIM_MAX_STALL_MS: "20" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.stderr = "";
    this.proc.stderr.on("data", d => { this.stderr += d; });
    this.exited = new Promise(resolve => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    this.port = new Promise((resolve, reject) => {
      let out = "";
      const timer = setTimeout(() => reject(new Error("vantrod did not tell its port: " + this.stderr)), PATIENCE);
      this.proc.stdout.on("data", d => {
        out += d;
        const m = out.match(/^http listening on http:\/\/127\.0\.0\.1:(\d+)\/$/m);
        if (m) { clearTimeout(timer); resolve(Number(m[1])); }
      });
      this.proc.on("exit", () => reject(new Error("vantrod ended: " + this.stderr)));
    });
  }
  async stop() {
    this.proc.kill("SIGTERM");
    const guard = setTimeout(() => this.proc.kill("SIGKILL"), 30000);
    const result = await this.exited;
    clearTimeout(guard);
    return result;
  }
  // One command on the simulator's control channel; its reply lines before "ok".
  command(line) {
    return new Promise((resolve, reject) => {
      const sock = net.createConnection(this.control);
      let got = "";
      const timer = setTimeout(() => { sock.destroy(); reject(new Error("control: no reply to " + line)); }, PATIENCE);
      sock.on("connect", () => sock.write(line + "\n"));
      sock.on("data", d => {
        got += d;
        const lines = got.split("\n");
        const end = lines.findIndex(l => l === "ok" || l.startsWith("error"));
        if (end >= 0) {
          clearTimeout(timer);
          sock.end();
          if (lines[end] === "ok") resolve(lines.slice(0, end)); else reject(new Error(lines[end]));
        }
      });
      sock.on("error", e => { clearTimeout(timer); reject(e); });
    });
  }
  // The commands the PC sent, as hex bytes ("0a 01", "60"), polls left out.
  sent() {
    let text = "";
    try { text = fs.readFileSync(this.trace, "utf8"); } catch { return []; }
    const commands = [];
    let half = null;
    for (const line of text.split("\n")) {
      const m = line.match(/^\d+ TX ([0-9a-f]{2})$/);
      if (!m) continue;
      const b = parseInt(m[1], 16);
      if (half !== null) { commands.push(half + " " + m[1]); half = null; continue; }
      if (b >= 0x80) continue; // a poll
      if (b === 0x20 || b === 0x60 || b === 0x61) commands.push(m[1]); else half = m[1];
    }
    return commands;
  }
}

async function until(what, pred) {
  const deadline = Date.now() + PATIENCE;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > deadline) throw new Error("gave up waiting: " + what);
    await new Promise(r => setTimeout(r, 50));
  }
}

let browser, page, daemon, base, workDir;
const problems = [];

async function shot(name) {
  await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "vantro-panel-"));
  daemon = new Daemon(fs.mkdtempSync(path.join(workDir, "d")));
  const port = await daemon.port;
  base = `http://127.0.0.1:${port}/`;
  browser = await chromium.launch({
    executablePath: findChromium(),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  page.on("console", msg => { if (msg.type() === "error") problems.push("console: " + msg.text()); });
  page.on("pageerror", e => problems.push("page error: " + e.message));
});

after(async () => {
  if (browser) await browser.close();
  if (daemon) await daemon.stop();
  fs.rmSync(workDir, { recursive: true, force: true });
});

test("the page loads without console errors and connects", async () => {
  await page.goto(base);
  await page.locator("#conn", { hasText: "connected" }).waitFor({ timeout: PATIENCE });
  await page.locator("#line .state", { hasText: /^up$/ }).waitFor({ timeout: PATIENCE });
  assert.equal(await page.locator("#grid .cell").count(), 4 * 16);
  await shot("01-loaded");
  assert.deepEqual(problems, []);
});

test("power off and on: 0x61 and 0x60 on the line", async () => {
  const power = page.locator("#power");
  await power.locator("text=Power on").waitFor({ timeout: PATIENCE });
  const before = daemon.sent().length;
  await power.click();
  await power.locator("text=Power off").waitFor({ timeout: PATIENCE });
  await power.click();
  await power.locator("text=Power on").waitFor({ timeout: PATIENCE });
  await until("61 then 60 on the line", () => daemon.sent().slice(before).join(",") === "61,60");
  await shot("02-power");
});

test("a throttle at 10 moves train 1 and the contact it reaches lights", async () => {
  await page.fill("#train-id", "1");
  await page.click("#add-train button");
  const slider = page.locator("#train-1 input[type=range]");
  await slider.waitFor({ timeout: PATIENCE });
  await slider.fill("10");
  await until("train 1 at speed 10 on the line", () => daemon.sent().includes("0a 01"));
  await until("train 1 moving in the simulator", async () =>
    (await daemon.command("state")).some(l => /^train 1 speed 10 /.test(l)));
  await page.locator("#grid .cell.on").first().waitFor({ timeout: PATIENCE });
  await shot("03-train-on-contact");
  await page.click("#train-1 .halt");
  await until("train 1 halted", () => daemon.sent().includes("00 01"));
});

test("an element button switches the element", async () => {
  await page.fill("#element-id", "5");
  await page.click("#add-element button");
  const button = page.locator("#element-5");
  await button.locator("text=straight").waitFor({ timeout: PATIENCE });
  await until("element 5 straight on the line", () => daemon.sent().includes("21 05"));
  await button.click();
  await button.locator("text=round").waitFor({ timeout: PATIENCE });
  await until("element 5 round on the line", () => {
    const s = daemon.sent();
    const i = s.lastIndexOf("22 05");
    return i >= 0 && s[i + 1] === "20";
  });
  await shot("04-element");
});

test("a contact forced on the layout lights on the grid", async () => {
  await daemon.command("trains pause");
  const cell = page.locator("#contact-39");
  const start = Date.now();
  await daemon.command("contact 2 7 on");
  await page.locator("#contact-39.on").waitFor({ timeout: PATIENCE });
  console.log(`# contact 2 7 lit after ${Date.now() - start} ms`);
  assert.match(await cell.getAttribute("title"), /module 2 contact 7/);
  await shot("05-forced-contact");
  await daemon.command("contact 2 7 off");
  await page.locator("#contact-39:not(.on)").waitFor({ timeout: PATIENCE });
});

test("inject runaway shows the line down", async () => {
  await daemon.command("inject runaway");
  await page.locator("#line .state", { hasText: "down: 0x50001" }).waitFor({ timeout: PATIENCE });
  await page.locator("#log li.error", { hasText: "line down" }).first().waitFor({ timeout: PATIENCE });
  await shot("06-line-down");
  await daemon.command("fault clear");
});

test("a daemon restart shows disconnected, then reconnected", async () => {
  const port = await daemon.port;
  const ended = await daemon.stop();
  assert.equal(ended.code, 0, "vantrod exits 0 on SIGTERM");
  await page.locator("#conn", { hasText: "disconnected" }).waitFor({ timeout: PATIENCE });
  await shot("07-disconnected");
  daemon = new Daemon(fs.mkdtempSync(path.join(workDir, "d")), port);
  assert.equal(await daemon.port, port);
  await page.locator("#conn", { hasText: /^connected$/ }).waitFor({ timeout: PATIENCE });
  await page.locator("#line .state", { hasText: /^up$/ }).waitFor({ timeout: PATIENCE });
  // The new daemon knows no train: the throttles went with the old one.
  assert.equal(await page.locator(".throttle").count(), 0);
  await shot("08-reconnected");
  const failedLoads = problems.filter(p => !/WebSocket|ERR_CONNECTION_REFUSED/.test(p));
  assert.deepEqual(failedLoads, []);
});

test("the panel fits a phone's width", async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.fill("#train-id", "3");
  await page.click("#add-train button");
  await page.locator("#train-3").waitFor({ timeout: PATIENCE });
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `page is ${width}px wide`);
  assert.ok(await page.locator("#stop").isVisible());
  await page.mouse.wheel(0, 2000);
  assert.ok(await page.locator("#stop").isVisible(), "the stop button stays in view");
  await shot("09-phone");
  await page.click("#stop");
  await page.locator("#power", { hasText: "Power off" }).waitFor({ timeout: PATIENCE });
  await until("stop on the line", () => daemon.sent().includes("61"));
});
