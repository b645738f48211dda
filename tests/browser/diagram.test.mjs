// The layout's diagram in headless Chromium, from the shipped example: drawn at desktop
// and phone width, switched by click, tap and key, lit by contacts, greyed while down.
// Environment: as daemon.mjs, SCREENSHOTS, and LAYOUT_EXAMPLE (the example file shipped).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Daemon, PATIENCE, contrast, launch, until } from "./daemon.mjs";

const shots = process.env.SCREENSHOTS;
fs.mkdirSync(shots, { recursive: true });

let browser, page, daemon, base, workDir;
const problems = [];
const tile = id => page.locator(`#diagram-svg g[data-element="${id}"]`);
const block = name => page.locator("#diagram-svg g[data-block]", { has: page.locator(`title:text-is("${name}")`) });

async function shot(name) {
  await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "vantro-diagram-"));
  daemon = new Daemon(fs.mkdtempSync(path.join(workDir, "d")), 0, ["--layout", process.env.LAYOUT_EXAMPLE]);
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

test("the example is drawn above the lists, every tile, its label readable", async () => {
  await page.goto(base);
  await page.locator("body[data-live=yes]").waitFor({ timeout: PATIENCE });
  await daemon.command("trains pause");
  const file = await (await fetch(base + "api/layout")).json();
  const drawn = await page.locator("#diagram-svg > g").count();
  assert.equal(drawn, file.diagram.tiles.length);
  assert.equal(await page.locator("#diagram-svg g.target").count(), 5, "three turnouts and two signals");
  const [diagramBox, listsBox] = [await page.locator("#diagram").boundingBox(), await page.locator("#trains").boundingBox()];
  assert.ok(diagramBox.y + diagramBox.height <= listsBox.y, "the diagram above the lists");
  assert.equal(await tile(10).getAttribute("data-position"), "unknown");
  assert.equal(await tile(10).getAttribute("aria-label"), "Set straight: turnout station west (10), unknown");
  const { color } = await page.locator("#diagram-svg text").evaluate(el => ({ color: getComputedStyle(el).fill }));
  const background = await page.locator("#diagram-view").evaluate(el => getComputedStyle(el).backgroundColor);
  assert.ok(contrast(color, background) >= 4.5, `label ${color} on ${background}`);
  await shot("01-desktop");
  assert.deepEqual(problems, []);
});

test("a click on a turnout and on a signal puts their bytes on the line", async () => {
  await tile(10).click();
  await tile(10).and(page.locator('[data-position="straight"]')).waitFor({ timeout: PATIENCE });
  // Its straight leg bright, its branch dim.
  assert.deepEqual(await tile(10).locator(".leg").evaluateAll(legs => legs.map(l => l.classList.contains("dim"))),
                   [false, true]);
  await tile(20).click();
  await tile(20).and(page.locator(".green")).waitFor({ timeout: PATIENCE });
  await until("two switchings", () => daemon.sent().length >= 4);
  assert.deepEqual(daemon.sent(), ["21 0a", "20", "21 14", "20"]);
  // The lists show the same.
  assert.equal(await page.locator("#element-10 .state").textContent(), "straight");
});

test("a contact set lights its block within one event, and free darkens it", async () => {
  // Each contact event, as the page handled it: whether the block was lit right after.
  await page.evaluate(() => {
    const handle = onEvent;
    window.litAfter = [];
    onEvent = ev => {
      handle(ev);
      if (ev.type === "contact" && ev.address === 10)
        window.litAfter.push(document.querySelector('#diagram-svg g[data-block="2"]').classList.contains("lit"));
    };
  });
  await daemon.command("contact 0 10 on");
  await until("the set event", () => page.evaluate(() => window.litAfter.length === 1));
  assert.deepEqual(await page.evaluate(() => window.litAfter), [true]);
  assert.equal(await block("platform 2").and(page.locator(".lit")).count(),
               await block("platform 2").count(), "every tile of the block");
  assert.equal(await page.locator("#diagram-svg g.lit").count(), await block("platform 2").count(), "that block alone");
  // Its name on a tap.
  const box = await block("platform 2").nth(2).boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.locator("#diagram-info", { hasText: "Block platform 2: occupied" }).waitFor({ timeout: PATIENCE });
  await shot("02-block-lit");
  await daemon.command("contact 0 10 off");
  await until("the free event", () => page.evaluate(() => window.litAfter.length === 2));
  assert.deepEqual(await page.evaluate(() => window.litAfter), [true, false]);
});

test("the keyboard reaches a turnout and switches it; the view switch shows the lists", async () => {
  await page.locator("#view-diagram").focus();
  // Tab from the view switch past the zoom buttons, then tile by tile, row by row.
  const reached = [];
  while (reached.length < 10 && reached.at(-1) !== "10") {
    await page.keyboard.press("Tab");
    reached.push(await page.evaluate(() => document.activeElement.dataset.element || document.activeElement.id));
  }
  assert.deepEqual(reached, ["view-lists", "zoom-out", "zoom-fit", "zoom-in", "21", "10"]);
  const sent = daemon.sent().length;
  await page.keyboard.press("Enter");
  await tile(10).and(page.locator('[data-position="round"]')).waitFor({ timeout: PATIENCE });
  await until("round on the line", () => daemon.sent().slice(sent).join(",") === "22 0a,20");
  await page.locator("#view-lists").focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#diagram").isVisible(), false);
  assert.equal(await page.locator("#view-lists").getAttribute("aria-pressed"), "true");
  assert.ok((await page.locator("#trains").boundingBox()).y < 200, "the lists at the top");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Space");
  assert.equal(await page.locator("#diagram").isVisible(), true);
});

test("line down greys the diagram with the reason and refuses a switch", async () => {
  await daemon.command("inject runaway");
  await page.locator("#diagram.down").waitFor({ timeout: PATIENCE });
  assert.match(await page.locator("#diagram-down").textContent(), /^Not live: line down: 0x50001/);
  assert.equal(await page.locator("#diagram-svg").evaluate(el => getComputedStyle(el).filter), "grayscale(1)");
  const sent = daemon.allSent().length;
  await tile(11).click();
  await page.locator("#diagram-info", { hasText: /^Not switched: line down: 0x50001/ }).waitFor({ timeout: PATIENCE });
  await shot("03-line-down");
  await daemon.command("fault clear");
  await page.locator("#diagram:not(.down)").waitFor({ timeout: PATIENCE });
  assert.ok(!daemon.allSent().slice(sent).some(c => c.endsWith(" 0b")), "nothing sent for element 11");
});

test("on a phone it fits the width; a tap beside a turnout picks it; zoom and pan", async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `page is ${width}px wide`);
  const svg = await page.locator("#diagram-svg").boundingBox();
  assert.ok(svg.width <= 390);
  for (const id of ["#zoom-in", "#zoom-out", "#zoom-fit", "#view-diagram", "#view-lists"]) {
    const b = await page.locator(id).boundingBox();
    assert.ok(b.width >= 44 && b.height >= 44, `${id}: ${b.width}x${b.height}`);
  }
  // Tiles drawn small: a tap 20 px beside the turnout still switches it.
  const t = await tile(12).boundingBox();
  assert.ok(t.width < 44, `tiles of ${t.width} px`);
  const sent = daemon.sent().length;
  await page.mouse.click(t.x + t.width / 2 + 20, t.y + t.height / 2);
  await until("yard entry switched", () => daemon.sent().slice(sent).some(c => c.endsWith(" 0c")));
  await shot("04-phone");
  const box = () => page.locator("#diagram-svg").getAttribute("viewBox");
  const fit = await box();
  await page.click("#zoom-in");
  const zoomed = await box();
  assert.notEqual(zoomed, fit);
  await page.mouse.move(svg.x + 200, svg.y + 60);
  await page.mouse.down();
  await page.mouse.move(svg.x + 100, svg.y + 60, { steps: 5 });
  await page.mouse.up();
  const panned = await box();
  assert.notEqual(panned, zoomed);
  assert.equal(panned.split(" ")[2], zoomed.split(" ")[2], "panning keeps the zoom");
  await page.click("#zoom-fit");
  assert.equal(await box(), fit);
  await page.setViewportSize({ width: 1200, height: 900 });
  assert.deepEqual(problems, []);
});
