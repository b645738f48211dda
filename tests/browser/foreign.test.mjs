// A page from another site, in headless Chromium, tries to drive the layout through
// vantrod: bodies a page may send without asking (text/plain, a form) to the panel and
// to the SRCP port, as fetches and as form posts, and a no-cors fetch of the SRCP port.
// Nothing may reach the line, and the daemon must go on serving.
// Environment: as daemon.mjs, and SCREENSHOTS (folder for the pictures).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Daemon, PATIENCE, launch, until } from "./daemon.mjs";

const shots = process.env.SCREENSHOTS;
fs.mkdirSync(shots, { recursive: true });

// The foreign page: every attempt at once, each result kept in window.results.
const PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>elsewhere</title></head><body>
<h1>A page elsewhere</h1><ul id="out"></ul>
<script>
const q = new URLSearchParams(location.search);
const panel = "http://127.0.0.1:" + q.get("http");
const srcp = "http://127.0.0.1:" + q.get("srcp") + "/";
// Would cut the power, run train 9 at full speed and end the daemon, if run as SRCP.
const lines = "SET PROTOCOL SRCP 0.8.4\\nSET CONNECTIONMODE SRCP COMMAND\\nGO\\n" +
              "SET 1 GL 9 1 14 14 0\\nSET 1 POWER OFF\\nTERM 0 SERVER\\n";
function send(url, type, body) {
  return fetch(url, { method: "POST", mode: "no-cors", headers: { "Content-Type": type }, body });
}
// A form posted into a frame of its own; done when the frame has loaded whatever came.
function form(url, enctype, name, value) {
  return new Promise(resolve => {
    const frame = document.createElement("iframe");
    frame.name = "f" + Math.random().toString(36).slice(2);
    document.body.append(frame);
    const f = document.createElement("form");
    f.method = "POST"; f.action = url; f.enctype = enctype; f.target = frame.name;
    const input = document.createElement("input");
    input.name = name; input.value = value;
    f.append(input);
    document.body.append(f);
    frame.addEventListener("load", () => resolve("loaded"), { once: true });
    f.submit();
  });
}
const attempts = {
  "panel power off, text/plain": send(panel + "/api/power", "text/plain", '{"on": false}'),
  "panel stop, form": send(panel + "/api/stop", "application/x-www-form-urlencoded", "now=1"),
  "panel train 9, text/plain": send(panel + "/api/trains/9", "text/plain;charset=UTF-8", '{"speed": 14}'),
  "panel power off, text/plain form": form(panel + "/api/power", "text/plain", '{"on": false, "x": "', '"}'),
  "panel stop, urlencoded form": form(panel + "/api/stop", "application/x-www-form-urlencoded", "now", "1"),
  "srcp, text/plain": send(srcp, "text/plain", lines),
  "srcp, form": send(srcp, "application/x-www-form-urlencoded", lines),
  "srcp, no-cors": fetch(srcp, { mode: "no-cors" }),
  "srcp, text/plain form": form(srcp, "text/plain", lines + "X", ""),
};
Promise.allSettled(Object.values(attempts)).then(settled => {
  const names = Object.keys(attempts);
  window.results = settled.map((r, i) => names[i] + ": " + (r.status === "fulfilled" ? "sent" : "failed (" + r.reason.message + ")"));
  for (const r of window.results) {
    const li = document.createElement("li");
    li.textContent = r;
    document.getElementById("out").append(li);
  }
});
</script></body></html>`;

let browser, daemon, site, workDir;

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), "vantro-foreign-"));
  daemon = new Daemon(fs.mkdtempSync(path.join(workDir, "d")));
  await daemon.port;
  site = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(PAGE);
  });
  await new Promise(resolve => site.listen(0, "127.0.0.1", resolve));
  // Another site, on this machine: a name of its own, resolved to the loopback.
  browser = await launch(["--host-resolver-rules=MAP evil.example 127.0.0.1"]);
});

after(async () => {
  if (browser) await browser.close();
  if (site) site.close();
  if (daemon) await daemon.stop();
  fs.rmSync(workDir, { recursive: true, force: true });
});

// An SRCP command session's answers to commands after the handshake.
function srcpCommands(port, commands) {
  return new Promise((resolve, reject) => {
    const sock = net.createConnection(port, "127.0.0.1");
    let got = "";
    const timer = setTimeout(() => { sock.destroy(); reject(new Error("srcp: no answer: " + got)); }, PATIENCE);
    sock.on("connect", () => sock.write("SET PROTOCOL SRCP 0.8.4\nSET CONNECTIONMODE SRCP COMMAND\nGO\n" +
                                        commands.map(c => c + "\n").join("")));
    sock.on("data", d => {
      got += d;
      const lines = got.split("\n").filter(l => l);
      if (lines.length >= 4 + commands.length) {
        clearTimeout(timer);
        sock.end();
        resolve(lines.slice(4).map(l => l.trim()));
      }
    });
    sock.on("error", e => { clearTimeout(timer); reject(e); });
  });
}

test("a page from another site reaches neither the panel nor SRCP, and vantrod goes on serving", async () => {
  const httpPort = await daemon.port;
  await until("the line up", async () => {
    const s = await (await fetch(`http://127.0.0.1:${httpPort}/api/state`)).json();
    return s.line.up;
  });
  const sessionsBefore = daemon.srcpSessions().size;
  const sentBefore = daemon.sent().length;

  const page = await browser.newPage();
  await page.goto(`http://evil.example:${site.address().port}/?http=${httpPort}&srcp=${daemon.srcpPort}`);
  await page.waitForFunction(() => window.results, null, { timeout: PATIENCE });
  const results = await page.evaluate(() => window.results);
  console.log("# " + results.join("\n# "));
  await page.screenshot({ path: path.join(shots, "foreign-page.png"), fullPage: true });
  await page.close();

  // A name of the other site's own pointed at this machine (a rebinding): the panel does not
  // answer it, neither the page nor a request of that origin with a proper JSON body.
  const rebound = await browser.newPage();
  const answer = await rebound.goto(`http://evil.example:${httpPort}/`);
  assert.equal(answer.status(), 403);
  const status = await rebound.evaluate(async () => (await fetch("/api/power", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: '{"on": false}' })).status);
  assert.equal(status, 403);
  await rebound.close();

  // Chromium reached the SRCP port, and every session it opened there has ended.
  await until("the foreign page's SRCP sessions closed", () => {
    const fresh = [...daemon.srcpSessions().values()].slice(sessionsBefore);
    return daemon.proc.exitCode !== null || (fresh.length >= 3 && fresh.every(s => s.closed !== null));
  }).catch(e => { throw new Error(e.message + "; vantrod's log:\n" + daemon.stderr); });
  assert.equal(daemon.proc.exitCode, null, "vantrod ended; the line since the page came: " +
               daemon.sent().slice(sentBefore).join(",") + "; its log:\n" + daemon.stderr);
  const fresh = [...daemon.srcpSessions().values()].slice(sessionsBefore);
  for (const s of fresh) assert.match(s.peer, /^127\.0\.0\.1:/);

  // Both front ends still serve; what they are asked now is the first thing on the line
  // since the foreign page came.
  const answers = await srcpCommands(daemon.srcpPort, ["INIT 1 GL 7 P", "SET 1 GL 7 1 1 14 0"]);
  for (const a of answers) assert.match(a, /^\d+(\.\d+)? 200 OK$/);
  await until("train 7 on the line", () => daemon.sent().slice(sentBefore).includes("01 07"));
  assert.deepEqual(daemon.sent().slice(sentBefore), ["01 07"]);
  const state = await (await fetch(`http://127.0.0.1:${httpPort}/api/state`)).json();
  assert.notEqual(state.power, false, "the power was cut");
  assert.deepEqual(state.trains.map(t => t.id), [7]);
  assert.equal(daemon.proc.exitCode, null, "vantrod ended");
});
