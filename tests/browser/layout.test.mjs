// The web panel with a layout file: names from the start, throttle steps, signals as
// signals, an element's own straight position, contact names on hover and tap.
// Environment: as daemon.mjs, SCREENSHOTS, and LAYOUT_EXAMPLE (the example file shipped).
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
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "vantro-layout-"));
  daemon = new Daemon(fs.mkdtempSync(path.join(workDir, "d")), 0, ["--layout", process.env.LAYOUT_EXAMPLE]);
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

test("named trains and elements are listed from the start, with their ids", async () => {
  await page.goto(base);
  await page.locator("body[data-live=yes]").waitFor({ timeout: PATIENCE });
  const names = await page.locator("#trains .throttle .name").allTextContents();
  assert.deepEqual(names, ["Express #1", "Shunter #3"]);
  assert.equal(await page.locator("#train-1 input").getAttribute("max"), "28");
  assert.equal(await page.locator("#train-3 input").getAttribute("max"), "14");
  assert.equal(await page.locator("#element-12 .label").textContent(), "yard entry #12 unknown");
  assert.equal(await page.locator("#element-20 .label").textContent(), "platform 2 exit #20 unknown");
  assert.equal(await page.locator("#element-12 .switch").textContent(), "Set straight");
  assert.equal(await page.locator("#element-20 .switch").textContent(), "Set green");
  // A named train not driven yet: no direction claimed.
  assert.equal(await page.locator("#train-1 .state").textContent(), "not driven yet");
  assert.equal(await page.locator("#train-1 .dir").textContent(), "Set forward");
  assert.ok(await page.locator("#element-20.signal").count() === 1, "the signal shown as a signal");
  assert.equal(await page.locator("#grid .cell").count(), 2 * 16, "the file's two modules");
  // Nothing was sent for them: they are only named.
  assert.deepEqual(daemon.sent(), []);
  assert.deepEqual(problems, []);
});

test("a signal switches green and red; a turnout to its own straight position", async () => {
  const signal = page.locator("#element-20 .switch");
  await signal.click();
  await page.locator("#element-20 .state", { hasText: /^green$/ }).waitFor({ timeout: PATIENCE });
  assert.equal(await signal.textContent(), "Set red");
  await signal.click();
  await page.locator("#element-20 .state", { hasText: /^red$/ }).waitFor({ timeout: PATIENCE });
  const turnout = page.locator("#element-12 .switch");
  await turnout.click();
  await page.locator("#element-12 .state", { hasText: /^straight$/ }).waitFor({ timeout: PATIENCE });
  // Green is position 0 (the default) for the signal, straight position 1 for the turnout.
  await until("three switchings", () => daemon.sent().length >= 6);
  assert.deepEqual(daemon.sent(), ["21 14", "20", "22 14", "20", "22 0c", "20"]);
  await page.locator("#log li", { hasText: "element platform 2 exit (20) red" }).waitFor({ timeout: PATIENCE });
});

test("a throttle of 28 steps drives the layout's 14; adding by id still works", async () => {
  await page.locator("#train-1 input").fill("28");
  await until("train 1 at step 14", async () =>
    (await daemon.command("state")).some(l => /^train 1 speed 14 /.test(l)));
  await page.locator("#train-1 .speed", { hasText: /^28$/ }).waitFor({ timeout: PATIENCE });
  // Logged in the throttle's own steps.
  await page.locator("#log li", { hasText: /train Express \(1\) speed 28 of 28 forward$/ }).waitFor({ timeout: PATIENCE });
  await page.locator("#train-1 input").fill("0");
  await until("train 1 stopped", async () =>
    (await daemon.command("state")).some(l => /^train 1 speed 0 /.test(l)));
  await page.fill("#train-id", "5");
  await page.click("#add-train button");
  await page.locator("#train-5 .name", { hasText: /^#5$/ }).waitFor({ timeout: PATIENCE });
  assert.deepEqual(await page.locator("#trains .throttle .name").allTextContents(), ["Express #1", "Shunter #3", "#5"]);
});

test("the contact grid names a contact on hover and on a tap; the log names it", async () => {
  await daemon.command("trains pause");
  const cell = page.locator("#contact-9");
  assert.match(await cell.getAttribute("title"), /^platform 2 block: module 0 contact 9 \(address 9\)$/);
  assert.equal(await page.locator("#grid .cell.named").count(), 32, "every contact the example names");
  await cell.click();
  await page.locator("#contact-name", { hasText: "platform 2 block" }).waitFor({ timeout: PATIENCE });
  await daemon.command("contact 0 9 on");
  await page.locator("#contact-9.on").waitFor({ timeout: PATIENCE });
  await page.locator("#log li", { hasText: "platform 2 block (module 0 contact 9) set" }).waitFor({ timeout: PATIENCE });
  await shot("01-layout-file");
  await daemon.command("contact 0 9 off");
  await page.locator("#contact-9:not(.on)").waitFor({ timeout: PATIENCE });
  assert.deepEqual(problems, []);
});
