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
  assert.equal(await page.locator("#automations").isVisible(), false, "a daemon without automations lists none");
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
  // The state apart from the buttons, which say what they will do.
  await page.locator("#train-1 .state", { hasText: /^forward, function off$/ }).waitFor({ timeout: PATIENCE });
  assert.equal(await page.locator("#train-1 .dir").textContent(), "Set reverse");
  assert.equal(await page.locator("#train-1 .fn").textContent(), "Function on");
  await page.locator("#log li", { hasText: /train 1 speed 10 of 14 forward$/ }).waitFor({ timeout: PATIENCE });
  await shot("05-train-on-contact");
  const reversing = daemon.sent().length;
  await page.click("#train-1 .dir");
  await page.locator("#train-1 .state", { hasText: /^reverse, function off$/ }).waitFor({ timeout: PATIENCE });
  assert.equal(await page.locator("#train-1 .dir").textContent(), "Set forward");
  await until("train 1 reversed on the line", () => daemon.sent().slice(reversing).includes("0f 01"));
  const sent = daemon.sent().length;
  await page.click("#train-1 .halt");
  await until("train 1 halted", () => daemon.sent().slice(sent).includes("00 01"));
});

test("Add element adds the control without switching; a click switches it", async () => {
  const before = daemon.sent().length;
  await page.fill("#element-id", "5");
  await page.click("#add-element button");
  const shown = page.locator("#element-5 .state");
  const button = page.locator("#element-5 .switch");
  await shown.locator("text=unknown").waitFor({ timeout: PATIENCE });
  await page.locator("#log li", { hasText: "element 5 added, unknown" }).waitFor({ timeout: PATIENCE });
  // The button says what it will do, the position is shown beside it.
  assert.equal(await button.textContent(), "Set straight");
  await shot("06-element-added");
  await button.click();
  await shown.locator("text=straight").waitFor({ timeout: PATIENCE });
  assert.equal(await button.textContent(), "Set round");
  await button.click();
  await shown.locator("text=round").waitFor({ timeout: PATIENCE });
  assert.equal(await button.textContent(), "Set straight");
  // The add sent nothing: the line has the two switchings alone, each with its coil off.
  await until("element 5 straight, then round", () => daemon.sent().length >= before + 4);
  assert.deepEqual(daemon.sent().slice(before), ["21 05", "20", "22 05", "20"]);
  assert.equal(await page.locator("#log li", { hasText: /^.*element 5 straight$/ }).count(), 1);
  await shot("07-element");
});

test("a contact forced on the layout lights on the grid; the log keeps the order", async () => {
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
  // Newest first, each change a line of its own: nothing moved up out of its place.
  const texts = (await page.locator("#log li .text").allTextContents()).slice(0, 7);
  assert.deepEqual(texts, ["set", "free", "set", "free", "set", "free", "set"].map(v => "module 2 contact 7 " + v));
  // A repeat of the newest line is merged into it; an older one is not.
  await page.evaluate(() => { for (let i = 0; i < 3; ++i) onEvent({ type: "power", on: true }); });
  await page.evaluate(() => onEvent({ type: "power", on: false }));
  await page.evaluate(() => onEvent({ type: "power", on: true }));
  const newest = await page.locator("#log li").evaluateAll(lis => lis.slice(0, 3).map(li =>
    li.querySelector(".text").textContent + (li.querySelector(".count").textContent || "")));
  assert.deepEqual(newest, ["power on", "power off", "power on\u00d73"]);
  await shot("09-log-in-order");
  await daemon.command("contact 2 7 off");
  await page.locator("#contact-39:not(.on)").waitFor({ timeout: PATIENCE });
});

test("inject runaway shows the line down, the controls off, the reason and the interface's stop; back, the power unknown", async () => {
  assert.equal(await page.locator("#power-state").textContent(), "Power on");
  assert.equal(await page.locator("#stale-stop").isVisible(), false);
  await daemon.command("inject runaway");
  await page.locator("#line .state", { hasText: /^down$/ }).waitFor({ timeout: PATIENCE });
  await page.locator("#line-reason", { hasText: "0x50001" }).waitFor({ timeout: PATIENCE });
  await page.locator("#log li.error", { hasText: "line down" }).first().waitFor({ timeout: PATIENCE });
  await live(false);
  assert.match(await page.locator("#stale").textContent(), /line down: 0x50001 runaway UART/);
  assert.equal(await page.locator("#stale-stop").textContent(),
               "Trains may still be running: use the interface's own stop.");
  assert.equal(await page.locator("#stale-stop").isVisible(), true);
  // The first word of the loss is the device's, not the code's generic text.
  for (const text of await page.locator("#log li.error", { hasText: "line down" }).allTextContents())
    assert.doesNotMatch(text, /framing error/);
  await page.locator("#power-state", { hasText: "Power unknown" }).waitFor({ timeout: PATIENCE });
  await shot("10-line-down");
  await daemon.command("fault clear");
  await live(true);
  assert.equal(await page.locator("#power-state").textContent(), "Power unknown");
  assert.equal(await page.locator("#stale-stop").isVisible(), false);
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

// The width of each card and of its row: no card left alone in a row it only partly fills.
async function rows() {
  return page.evaluate(() => {
    const main = document.querySelector("main").getBoundingClientRect();
    const byTop = new Map();
    for (const s of document.querySelectorAll("main > section")) {
      if (s.hidden) continue; // a card the daemon has nothing for (automations)
      const r = s.getBoundingClientRect();
      const top = Math.round(r.top);
      byTop.set(top, (byTop.get(top) || []).concat([{ id: s.id, width: r.width }]));
    }
    return { width: main.width, rows: [...byTop.values()] };
  });
}

test("at desktop width the cards use the whole width", async () => {
  for (const width of [1200, 1600, 800]) {
    await page.setViewportSize({ width, height: 900 });
    const { width: mainWidth, rows: found } = await rows();
    for (const row of found) {
      const used = row.reduce((sum, c) => sum + c.width, 0);
      assert.ok(used >= mainWidth * 0.9, `at ${width} px the row ${row.map(c => c.id).join(", ")} uses ${Math.round(used)} of ${Math.round(mainWidth)} px`);
    }
    await shot(`15-desktop-${width}`);
  }
  await page.setViewportSize({ width: 1200, height: 900 });
});

// The contrast of a text's colour on its background (WCAG's relative luminance).
function contrast(fg, bg) {
  const lum = rgb => {
    const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map(v => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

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
  const small = await page.evaluate(() => [...document.querySelectorAll("button, input, #grid .cell")]
    .filter(el => el.offsetParent !== null)
    .map(el => ({ what: el.id || el.className || el.textContent, box: el.getBoundingClientRect() }))
    .filter(c => c.box.height < 44 || c.box.width < 44)
    .map(c => `${c.what}: ${Math.round(c.box.width)}x${Math.round(c.box.height)}`));
  assert.deepEqual(small, [], "touch targets under 44 px");
  // The contact numbers readable: 4.5:1 at least, free and set.
  await daemon.command("contact 0 2 on");
  await page.locator("#contact-2.on").waitFor({ timeout: PATIENCE });
  for (const id of ["#contact-1", "#contact-2"]) {
    const { color, background } = await page.locator(id).evaluate(el => {
      const s = getComputedStyle(el);
      return { color: s.color, background: s.backgroundColor };
    });
    const ratio = contrast(color, background);
    assert.ok(ratio >= 4.5, `${id}: ${color} on ${background} is ${ratio.toFixed(2)}:1`);
  }
  await daemon.command("contact 0 2 off");
  // Compact: four modules of contacts and the rest within a few screens.
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  assert.ok(height <= 3 * 844, `page is ${height}px high`);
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
