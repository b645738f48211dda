// The panel's track diagram in headless Chromium: a 40 x 20 diagram of 300 tiles (ten
// lines of 30, each with a turnout, a signal and two blocks) served by vantrod on the
// simulated layout. First paint: the diagram built from /api/layout, its style and
// layout worked out (trials of load()); a contact change: its event handled to the
// block's new style worked out, for contacts set and freed through the simulator.
// Prints one line of JSON. Environment: VANTROD, PLAYWRIGHT_MODULES (as the browser tests).
// Usage: node bench/diagram_bench.mjs [loads [changes]]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { Daemon, PATIENCE, launch, until } = await import(path.join(here, "../tests/browser/daemon.mjs"));
const loads = Number(process.argv[2] || 50), changes = Number(process.argv[3] || 200);

// Ten lines on every other row: a buffer, a turnout (its branch to a bend), a signal,
// 26 straights; each line's two halves a block of a contact each.
function layoutFile() {
  let text = "modules = 2\n";
  const legend = [], rows = [], blocks = [];
  for (let i = 0; i < 10; ++i) {
    text += `[[element]]\nid = ${i + 1}\nname = "turnout ${i + 1}"\nkind = "turnout"\n`;
    text += `[[element]]\nid = ${i + 101}\nname = "signal ${i + 1}"\nkind = "signal"\n`;
    for (const c of [2 * i + 1, 2 * i + 2]) text += `[[contact]]\naddress = ${c}\nname = "contact ${c}"\n`;
    const t = String.fromCharCode(97 + i), s = String.fromCharCode(65 + i);
    const b1 = String.fromCharCode(107 + i), b2 = String.fromCharCode(75 + i);
    legend.push(`${t} = { turnout = ${i + 1}, toward = "E", hand = "right" }`,
                `${s} = { signal = ${i + 101}, toward = "E" }`,
                `${b1} = { block = [${2 * i + 1}] }`, `${b2} = { block = [${2 * i + 2}] }`);
    rows.push("     [" + t + s + "-".repeat(26) + " ".repeat(6), "");
    blocks.push("      " + b1.repeat(14) + b2.repeat(14), "");
  }
  // The branches: a bend below each turnout but the last (28 more tiles, 20 rows in all).
  for (let i = 0; i < 10; ++i) rows[2 * i + 1] = " ".repeat(7) + "z" + " ".repeat(32);
  legend.push('z = { track = ["NW", "E"] }');
  text += "[diagram]\nrows = [\n" + rows.map(r => `  '${r}',`).join("\n") + "\n]\n";
  text += "blocks = [\n" + blocks.map(r => `  '${r}',`).join("\n") + "\n]\n";
  text += "[diagram.legend]\n" + legend.join("\n") + "\n";
  return text;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(p / 100 * sorted.length) - 1)];
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vantro-diagram-bench-"));
const file = path.join(dir, "layout.toml");
fs.writeFileSync(file, layoutFile());
const daemon = new Daemon(fs.mkdtempSync(path.join(dir, "d")), 0, ["--layout", file]);
const browser = await launch();
try {
  const base = `http://127.0.0.1:${await daemon.port}/`;
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.goto(base);
  await page.locator("body[data-live=yes]").waitFor({ timeout: PATIENCE });
  await daemon.command("trains pause");
  const tiles = await page.locator("#diagram-svg > g").count();
  const size = await page.evaluate(async () => {
    const d = (await (await fetch("/api/layout")).json()).diagram;
    return { columns: d.columns, rows: d.rows };
  });
  const paint = await page.evaluate(async n => {
    const d = (await (await fetch("/api/layout")).json()).diagram;
    const times = [];
    for (let i = 0; i < n; ++i) {
      await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
      const t0 = performance.now();
      diagram.load(d);
      document.getElementById("diagram-svg").getBoundingClientRect();
      getComputedStyle(document.querySelector("#diagram-svg .rail")).stroke;
      times.push(performance.now() - t0);
    }
    return times;
  }, loads);
  // Each contact event from its handler's start to the block's style worked out.
  await page.evaluate(() => {
    const handle = onEvent;
    window.repaint = [];
    onEvent = ev => {
      const t0 = performance.now();
      handle(ev);
      if (ev.type === "contact") {
        const g = document.querySelector(`#diagram-svg g[data-block="${ev.address - 1}"]`);
        getComputedStyle(g.querySelector(".rail")).stroke;
        window.repaint.push({ ms: performance.now() - t0, lit: g.classList.contains("lit") === ev.value });
      }
    };
  });
  for (let i = 0; i < changes; ++i) {
    const address = (i >> 1) % 20 + 1;
    await daemon.command(`contact ${(address - 1) >> 4} ${(address - 1) % 16 + 1} ${i % 2 ? "off" : "on"}`);
    await until("contact event " + (i + 1), () => page.evaluate(n => window.repaint.length >= n, i + 1));
  }
  const repaint = await page.evaluate(() => window.repaint);
  if (!repaint.every(r => r.lit)) throw new Error("a block not lit as its contact");
  const ms = repaint.map(r => r.ms);
  const round = v => Math.round(v * 100) / 100;
  console.log(JSON.stringify({
    columns: size.columns, rows: size.rows, tiles, loads: paint.length, changes: ms.length,
    first_paint_first_ms: round(paint[0]), first_paint_median_ms: round(percentile(paint, 50)),
    first_paint_p99_ms: round(percentile(paint, 99)), first_paint_max_ms: round(Math.max(...paint)),
    repaint_median_ms: round(percentile(ms, 50)), repaint_p99_ms: round(percentile(ms, 99)),
    repaint_max_ms: round(Math.max(...ms)),
  }));
} finally {
  await browser.close();
  await daemon.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
