// The automations on the panel in headless Chromium, against vantrod running real scripts
// on the simulated layout: listed in the file's order, started and stopped by click and key,
// every page told, an error shown, names shown as text, greyed while the line is down, and
// at phone width 44 px buttons with readable text.
// Environment: as daemon.mjs, and SCREENSHOTS.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Daemon, PATIENCE, contrast, launch, until } from "./daemon.mjs";

const shots = process.env.SCREENSHOTS;
fs.mkdirSync(shots, { recursive: true });

// A name that is markup and holds a slash: shown as it is, sent percent-encoded.
const ODD = "<b>yard</b>/east";
let browser, page, other, daemon, base, workDir;
const problems = [];
const row = (name, on = page) => on.locator("#automations li").filter({ has: on.locator(".name", { hasText: name }) });

async function shot(name, on = page) {
  await on.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "vantro-automations-"));
  fs.writeFileSync(path.join(workDir, "layout.toml"), `[[train]]
id = 1
name = "Shuttle train"

[[automation]]
name = "shuttle"
file = "shuttle.lua"

[[automation]]
name = "broken"
file = "broken.lua"

[[automation]]
name = ${JSON.stringify(ODD)}
file = "odd.lua"
`);
  fs.writeFileSync(path.join(workDir, "shuttle.lua"), 'layout.speed(1, 5, "forward")\n');
  fs.writeFileSync(path.join(workDir, "broken.lua"), 'layout.on_contact(1, "set", function()\n  error("boom")\nend)\n');
  fs.writeFileSync(path.join(workDir, "odd.lua"), 'layout.log("here")\n');
  daemon = new Daemon(fs.mkdtempSync(path.join(workDir, "d")), 0, ["--layout", path.join(workDir, "layout.toml")]);
  base = `http://127.0.0.1:${await daemon.port}/`;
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

test("listed in the file's order, each stopped with a Start button that says what it does", async () => {
  await page.goto(base);
  await page.locator("body[data-live=yes]").waitFor({ timeout: PATIENCE });
  await daemon.command("trains pause");
  assert.equal(await page.locator("#automations").isVisible(), true);
  assert.deepEqual(await page.locator("#automations .name").allTextContents(), ["shuttle", "broken", ODD]);
  assert.deepEqual(await page.locator("#automations .state").allTextContents(), ["stopped", "stopped", "stopped"]);
  const start = row("shuttle").locator("button");
  assert.equal(await start.textContent(), "Start");
  assert.equal(await start.getAttribute("aria-label"), "Start automation shuttle");
  assert.equal(await row("shuttle").locator(".file").textContent(), "shuttle.lua");
  // The markup in a name is text, not elements.
  assert.equal(await page.locator("#automations b").count(), 0);
  await shot("01-listed");
  assert.deepEqual(problems, []);
});

test("Start runs the script: its word on the line; every page is told at once", async () => {
  other = await browser.newPage({ viewport: { width: 1000, height: 800 } });
  await other.goto(base);
  await other.locator("body[data-live=yes]").waitFor({ timeout: PATIENCE });
  const before = daemon.sent().length;
  await row("shuttle").locator("button").click();
  await row("shuttle").and(page.locator('[data-state="running"]')).waitFor({ timeout: PATIENCE });
  await until("train 1 at step 5 on the line", () => daemon.sent().slice(before).includes("05 01"));
  assert.equal(await row("shuttle").locator("button").textContent(), "Stop");
  assert.equal(await row("shuttle").locator("button").getAttribute("aria-label"), "Stop automation shuttle");
  await row("shuttle", other).and(other.locator('[data-state="running"]')).waitFor({ timeout: PATIENCE });
  await until("the log names the page's peer", () => /automation shuttle: started by http 127\.0\.0\.1:\d+/.test(daemon.stderr));
  // Stopped from the other page: this one follows.
  await row("shuttle", other).locator("button").click();
  await row("shuttle").and(page.locator('[data-state="stopped"]')).waitFor({ timeout: PATIENCE });
  assert.equal(await row("shuttle").locator("button").textContent(), "Start");
});

test("from the keyboard, and a name with markup and a slash reaches its automation", async () => {
  await row(ODD).locator("button").focus();
  await page.keyboard.press("Enter");
  await row(ODD).and(page.locator('[data-state="running"]')).waitFor({ timeout: PATIENCE });
  await until("its line in the log", () => daemon.stderr.includes(`automation ${ODD}: here`));
  await page.keyboard.press("Space");
  await row(ODD).and(page.locator('[data-state="stopped"]')).waitFor({ timeout: PATIENCE });
});

test("an error in a handler ends the automation, its error shown", async () => {
  await row("broken").locator("button").click();
  await row("broken").and(page.locator('[data-state="running"]')).waitFor({ timeout: PATIENCE });
  await daemon.command("contact 0 1 on");
  await row("broken").and(page.locator('[data-state="ended"]')).waitFor({ timeout: PATIENCE });
  assert.equal(await row("broken").locator(".state").textContent(), "ended");
  assert.equal(await row("broken").locator(".error").textContent(), "Error: broken.lua:2: boom");
  assert.equal(await row("broken").locator("button").textContent(), "Start");
  await daemon.command("contact 0 1 off");
  await shot("02-ended");
});

test("a refused start shows why; greyed with the reason while the line is down", async () => {
  await page.click("#stop");
  await page.locator("#power-state", { hasText: "Power off" }).waitFor({ timeout: PATIENCE });
  await row("shuttle").locator("button").click();
  await row("shuttle").locator(".note", { hasText: "Not started: the power is off" }).waitFor({ timeout: PATIENCE });
  // The browser reports the refusal (409) on its console: that one was asked for.
  const refusal = problems.findIndex(p => p.includes("status of 409"));
  assert.ok(refusal >= 0);
  problems.splice(refusal, 1);
  await page.click("#go");
  await page.locator("#power-state", { hasText: "Power on" }).waitFor({ timeout: PATIENCE });
  await row("shuttle").locator("button").click();
  await row("shuttle").and(page.locator('[data-state="running"]')).waitFor({ timeout: PATIENCE });

  await daemon.command("inject runaway");
  await page.locator("body[data-live=no]").waitFor({ timeout: PATIENCE });
  for (const name of ["shuttle", "broken", ODD])
    assert.equal(await row(name).locator("button").isDisabled(), true, name);
  assert.match(await page.locator("#automations-down").textContent(), /^Not live: line down.*Automations are not started or stopped until it is back\.$/);
  // The line's loss stopped the running one; nothing starts again by itself.
  await row("shuttle").and(page.locator('[data-state="stopped"]')).waitFor({ timeout: PATIENCE });
  assert.match(await row("shuttle").locator(".note").textContent(), /^Stopped: .*line went down/);
  await shot("03-line-down");
  await daemon.command("fault clear");
  await page.locator("body[data-live=yes]").waitFor({ timeout: PATIENCE });
  assert.equal(await row("shuttle").getAttribute("data-state"), "stopped");
  assert.equal(await row("shuttle").locator("button").isEnabled(), true);
  assert.equal(await page.locator("#automations-down").textContent(), "");
});

test("at desktop widths the cards, the automations among them, fill their rows", async () => {
  for (const width of [1200, 1600, 800]) {
    await page.setViewportSize({ width, height: 900 });
    const { main, rows } = await page.evaluate(() => {
      const byTop = new Map();
      for (const s of document.querySelectorAll("main > section")) {
        const r = s.getBoundingClientRect();
        byTop.set(Math.round(r.top), (byTop.get(Math.round(r.top)) || []).concat([{ id: s.id, width: r.width }]));
      }
      return { main: document.querySelector("main").getBoundingClientRect().width, rows: [...byTop.values()] };
    });
    assert.ok(rows.some(r => r.some(c => c.id === "automations")));
    for (const r of rows) {
      const used = r.reduce((sum, c) => sum + c.width, 0);
      assert.ok(used >= main * 0.9, `at ${width} px the row ${r.map(c => c.id).join(", ")} uses ${Math.round(used)} of ${Math.round(main)} px`);
    }
  }
  await page.setViewportSize({ width: 1200, height: 900 });
});

test("at phone width: 44 px buttons, text at 4.5:1 or more", async () => {
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  await phone.goto(base);
  await phone.locator("body[data-live=yes]").waitFor({ timeout: PATIENCE });
  await row("broken", phone).and(phone.locator('[data-state="ended"]')).waitFor({ timeout: PATIENCE });
  for (const box of await phone.locator("#automations button").evaluateAll(bs => bs.map(b => b.getBoundingClientRect().toJSON())))
    assert.ok(box.width >= 44 && box.height >= 44, `button ${box.width}x${box.height}`);
  const colours = await phone.locator("#automations .state, #automations .error, #automations .note, #automations .file, #automations .name")
    .evaluateAll(els => els.filter(e => e.textContent).map(e => {
      let bg = "rgba(0, 0, 0, 0)";
      for (let n = e; n && /rgba\(0, 0, 0, 0\)|transparent/.test(bg); n = n.parentElement) bg = getComputedStyle(n).backgroundColor;
      return { text: e.textContent, fg: getComputedStyle(e).color, bg };
    }));
  assert.ok(colours.length >= 7);
  for (const c of colours)
    assert.ok(contrast(c.fg, c.bg) >= 4.5, `${c.text}: ${c.fg} on ${c.bg}`);
  const section = await phone.locator("#automations").boundingBox();
  assert.ok(section.width <= 390, "within the phone's width");
  await shot("04-phone", phone);
  await phone.close();
  assert.deepEqual(problems, []);
});
