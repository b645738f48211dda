// The web panel in headless Chromium against vantrod on the simulated layout.
// Environment: as daemon.mjs, and SCREENSHOTS (folder for the pictures).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Daemon, PATIENCE, launch, until } from "./daemon.mjs";

const shots = process.env.SCREENSHOTS;
fs.mkdirSync(shots, { recursive: true });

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
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  page.on("console", msg => { if (msg.type() === "error") problems.push("console: " + msg.text()); });
  page.on("pageerror", e => problems.push("page error: " + e.message));
});

after(async () => {
  if (browser) await browser.close();
  if (daemon) await daemon.stop();
  fs.rmSync(workDir, { recursive: true, force: true });
});

// Every button and input the page shows, and whether each is disabled.
async function controls() {
  return page.evaluate(() => [...document.querySelectorAll("button, input")]
    .filter(el => el.offsetParent !== null)
    .map(el => ({ what: el.id || el.className || el.textContent, disabled: el.matches(":disabled") })));
}

async function live(yes) {
  await page.locator(`body[data-live="${yes ? "yes" : "no"}"]`).waitFor({ timeout: PATIENCE });
  const wrong = (await controls()).filter(c => c.disabled === yes);
  assert.deepEqual(wrong, [], yes ? "controls disabled while live" : "controls enabled while stale");
  assert.equal(await page.locator("#stale").isVisible(), !yes);
}

test("the page loads without console errors and connects", async () => {
  await page.goto(base);
  await page.locator("#conn", { hasText: "connected" }).waitFor({ timeout: PATIENCE });
  await page.locator("#line .state", { hasText: /^up$/ }).waitFor({ timeout: PATIENCE });
  await live(true);
  assert.equal(await page.locator("#grid .cell").count(), 4 * 16);
  await shot("01-loaded");
  assert.deepEqual(problems, []);
});

test("the power shown apart from Go and Stop; unknown offers both", async () => {
  const shown = page.locator("#power-state");
  // As the daemon reports it before any client set the power.
  await page.evaluate(() => onEvent({ type: "power", on: null }));
  await shown.locator("text=Power unknown").waitFor({ timeout: PATIENCE });
  assert.equal(await shown.getAttribute("data-power"), "unknown");
  assert.equal(await page.locator("#go").isEnabled(), true);
  assert.equal(await page.locator("#stop").isEnabled(), true);
  await shot("02-power-unknown");
  const before = daemon.sent().length;
  await page.click("#stop");
  await shown.locator("text=Power off").waitFor({ timeout: PATIENCE });
  assert.equal(await page.locator("#go").textContent(), "Go");
  await shot("03-power-off");
  await page.click("#go");
  await shown.locator("text=Power on").waitFor({ timeout: PATIENCE });
  await until("61 then 60 on the line", () => daemon.sent().slice(before).join(",") === "61,60");
  await shot("04-power-on");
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
  await shot("05-train-on-contact");
  const sent = daemon.sent().length;
  await page.click("#train-1 .halt");
  await until("train 1 halted", () => daemon.sent().slice(sent).includes("00 01"));
});

test("Add element adds the control without switching; a click switches it", async () => {
  const before = daemon.sent().length;
  await page.fill("#element-id", "5");
  await page.click("#add-element button");
  const button = page.locator("#element-5");
  await button.locator("text=unknown").waitFor({ timeout: PATIENCE });
  await page.locator("#log li", { hasText: "element 5 added, unknown" }).waitFor({ timeout: PATIENCE });
  await shot("06-element-added");
  await button.click();
  await button.locator("text=straight").waitFor({ timeout: PATIENCE });
  await button.click();
  await button.locator("text=round").waitFor({ timeout: PATIENCE });
  // The add sent nothing: the line has the two switchings alone, each with its coil off.
  await until("element 5 straight, then round", () => daemon.sent().length >= before + 4);
  assert.deepEqual(daemon.sent().slice(before), ["21 05", "20", "22 05", "20"]);
  assert.equal(await page.locator("#log li", { hasText: /^.*element 5 straight$/ }).count(), 1);
  await shot("07-element");
});

test("a contact forced on the layout lights on the grid; repeats merge in the log", async () => {
  await daemon.command("trains pause");
  const cell = page.locator("#contact-39");
  const start = Date.now();
  await daemon.command("contact 2 7 on");
  await page.locator("#contact-39.on").waitFor({ timeout: PATIENCE });
  console.log(`# contact 2 7 lit after ${Date.now() - start} ms`);
  assert.match(await cell.getAttribute("title"), /module 2 contact 7/);
  await shot("08-forced-contact");
  for (let i = 0; i < 3; ++i) {
    await daemon.command("contact 2 7 off");
    await page.locator("#contact-39:not(.on)").waitFor({ timeout: PATIENCE });
    await daemon.command("contact 2 7 on");
    await page.locator("#contact-39.on").waitFor({ timeout: PATIENCE });
  }
  const set = page.locator("#log li", { hasText: "contact 2.7 set" });
  assert.equal(await set.count(), 1, "one line for the repeats");
  assert.equal(await set.locator(".count").textContent(), "\u00d74");
  assert.equal(await page.locator("#log li", { hasText: "contact 2.7 free" }).locator(".count").textContent(), "\u00d73");
  await shot("09-log-merged");
  await daemon.command("contact 2 7 off");
  await page.locator("#contact-39:not(.on)").waitFor({ timeout: PATIENCE });
});

test("inject runaway shows the line down, the controls off and the reason", async () => {
  await daemon.command("inject runaway");
  await page.locator("#line .state", { hasText: /^down$/ }).waitFor({ timeout: PATIENCE });
  await page.locator("#line-reason", { hasText: "0x50001" }).waitFor({ timeout: PATIENCE });
  await page.locator("#log li.error", { hasText: "line down" }).first().waitFor({ timeout: PATIENCE });
  await live(false);
  assert.match(await page.locator("#stale").textContent(), /line down: 0x50001/);
  await shot("10-line-down");
  await daemon.command("fault clear");
});

test("a daemon restart shows disconnected and stale, then reconnected and live", async () => {
  const port = await daemon.port;
  const ended = await daemon.stop();
  assert.equal(ended.code, 0, "vantrod exits 0 on SIGTERM");
  await page.locator("#conn", { hasText: "disconnected" }).waitFor({ timeout: PATIENCE });
  await live(false);
  assert.equal(await page.locator("#line .state").textContent(), "unknown");
  assert.equal(await page.locator("#line-reason").textContent(), "not connected to vantrod");
  assert.match(await page.locator("#stale").textContent(), /not connected to vantrod/);
  await shot("11-disconnected");
  daemon = new Daemon(fs.mkdtempSync(path.join(workDir, "d")), port);
  assert.equal(await daemon.port, port);
  await page.locator("#conn", { hasText: /^connected$/ }).waitFor({ timeout: PATIENCE });
  await page.locator("#line .state", { hasText: /^up$/ }).waitFor({ timeout: PATIENCE });
  await live(true);
  // The new daemon knows no train: the throttles went with the old one.
  assert.equal(await page.locator(".throttle").count(), 0);
  await shot("12-reconnected");
  const failedLoads = problems.filter(p => !/WebSocket|ERR_CONNECTION_REFUSED/.test(p));
  assert.deepEqual(failedLoads, []);
});

test("the panel fits a phone's width with touch targets of 44 px", async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.fill("#train-id", "3");
  await page.click("#add-train button");
  await page.locator("#train-3").waitFor({ timeout: PATIENCE });
  await page.fill("#element-id", "9");
  await page.click("#add-element button");
  await page.locator("#element-9").waitFor({ timeout: PATIENCE });
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `page is ${width}px wide`);
  const small = await page.evaluate(() => [...document.querySelectorAll("button, input")]
    .filter(el => el.offsetParent !== null)
    .map(el => ({ what: el.id || el.className || el.textContent, box: el.getBoundingClientRect() }))
    .filter(c => c.box.height < 44 || c.box.width < 44)
    .map(c => `${c.what}: ${Math.round(c.box.width)}x${Math.round(c.box.height)}`));
  assert.deepEqual(small, [], "touch targets under 44 px");
  assert.ok(await page.locator("#stop").isVisible());
  await shot("13-phone");
  await page.mouse.wheel(0, 2000);
  assert.ok(await page.locator("#stop").isVisible(), "the stop button stays in view");
  await page.screenshot({ path: path.join(shots, "14-phone-scrolled.png") });
  await page.click("#stop");
  await page.locator("#power-state", { hasText: "Power off" }).waitFor({ timeout: PATIENCE });
  await until("stop on the line", () => daemon.sent().includes("61"));
  await page.setViewportSize({ width: 1200, height: 900 });
});
