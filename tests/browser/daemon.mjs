// What the browser tests share: vantrod on the simulated layout (its line trace,
// its log, the simulator's control channel), headless Chromium, bounded waits.
// Environment: VANTROD (the daemon), PLAYWRIGHT_MODULES (the node_modules folder
// with playwright-core), and CHROMIUM (optional; else chromium on PATH).
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

const require = createRequire(path.join(process.env.PLAYWRIGHT_MODULES, "/"));
const { chromium } = require("playwright-core");

export const PATIENCE = 20000; // hang guard for every wait

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error("no chromium on PATH (apt-get install chromium)");
}

// Headless Chromium without its calls home; extra arguments added.
export function launch(extra = []) {
  return chromium.launch({
    executablePath: findChromium(),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", ...extra],
  });
}

export class Daemon {
  // extra: more options for vantrod (a --layout file, say).
  constructor(dir, httpPort = 0, extra = []) {
    this.dir = dir;
    this.control = path.join(dir, "control");
    this.trace = path.join(dir, "trace");
    this.proc = spawn(process.env.VANTROD, ["--srcp", "127.0.0.1:0", "--http", `127.0.0.1:${httpPort}`, "--no-withrottle", ...extra], {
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
        const srcp = out.match(/^srcp listening on 127\.0\.0\.1:(\d+)$/m);
        if (srcp) this.srcpPort = Number(srcp[1]);
        const m = out.match(/^http listening on http:\/\/127\.0\.0\.1:(\d+)\/$/m);
        if (m) { clearTimeout(timer); resolve(Number(m[1])); }
      });
      this.proc.on("exit", () => reject(new Error("vantrod ended: " + this.stderr)));
    });
  }
  // SRCP sessions as the log tells them: id -> { peer, closed (the closing line or null) }.
  srcpSessions() {
    const sessions = new Map();
    for (const line of this.stderr.split("\n")) {
      const m = line.match(/srcp session (\d+) (.*)$/);
      if (!m) continue;
      const from = m[2].match(/^from (\S+)/);
      if (from) sessions.set(m[1], { peer: from[1], closed: null });
      else if (sessions.has(m[1]) && !/^(INFO|COMMAND)$/.test(m[2])) sessions.get(m[1]).closed = m[2];
    }
    return sessions;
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
  // The commands the PC sent after the line's start (its probe, then a solenoid-off), as hex
  // bytes ("0a 01", "60"), polls left out.
  sent() {
    const all = this.allSent();
    const start = all.indexOf("20");
    return start < 0 ? [] : all.slice(start + 1);
  }
  // Everything, the line's start included.
  allSent() {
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

export async function until(what, pred) {
  const deadline = Date.now() + PATIENCE;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > deadline) throw new Error("gave up waiting: " + what);
    await new Promise(r => setTimeout(r, 50));
  }
}

// The contrast ratio of two CSS colours ("rgb(r, g, b)"), as WCAG counts it.
export function contrast(fg, bg) {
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
