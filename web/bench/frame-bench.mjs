// Measures the renderer's script time per frame in headless Chromium: idle, and listening with the
// microphone meter fed 100 chunks a second; also the share of frames that clear only their dirty
// box. A measuring script, not a test: it prints figures and always exits 0 unless it cannot run.
//   node bench/frame-bench.mjs [seconds per phase, default 6]
import { build } from "vite";
import { chromium } from "playwright-core";
import { createServer } from "node:http";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

const seconds = Number(process.argv[2] ?? 6);
const dir = await mkdtemp(join(tmpdir(), "ulo-bench-"));
const profile = await mkdtemp(join(tmpdir(), "ulo-bench-profile-"));
await build({
  configFile: false,
  root: fileURLToPath(new URL("../test/harness", import.meta.url)),
  base: "./",
  logLevel: "warn",
  build: { outDir: dir, emptyOutDir: true, target: "es2022" },
});

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = createServer(async (req, res) => {
  const file = normalize(join(dir, new URL(req.url ?? "/", "http://x").pathname));
  if (!file.startsWith(dir + sep) && file !== dir) return res.writeHead(403).end();
  try {
    const body = await readFile(file.endsWith(sep) || file === dir ? join(file, "index.html") : file);
    res.writeHead(200, { "content-type": types[extname(file)] ?? "text/html" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const url = `http://127.0.0.1:${server.address().port}/`;

const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
});

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { frames: s.length, mean: s.reduce((a, b) => a + b, 0) / Math.max(1, s.length), median: at(0.5), p99: at(0.99), max: s.at(-1) };
};

try {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.goto(url);
  await page.waitForFunction(() => window.harness && window.harness.frameTimes.length > 30);

  const phase = async (name, setup) => {
    await page.evaluate(setup);
    await page.waitForTimeout(1000); // settle: calibration, fades
    await page.evaluate(() => {
      window.harness.frameTimes.length = 0;
      window.__s0 = { ...window.harness.renderer.stats };
      window.__push = [];
    });
    await page.waitForTimeout(seconds * 1000);
    const r = await page.evaluate(() => {
      const s = window.harness.renderer.stats;
      const s0 = window.__s0;
      return {
        times: window.harness.frameTimes.slice(),
        frames: s.frames - s0.frames,
        dirty: s.dirtyClears - s0.dirtyClears,
        full: s.fullClears - s0.fullClears,
        push: window.__push.slice(),
      };
    });
    const t = stats(r.times);
    const line = {
      phase: name,
      frames: t.frames,
      meanMs: +t.mean.toFixed(4),
      medianMs: +t.median.toFixed(4),
      p99Ms: +t.p99.toFixed(4),
      maxMs: +t.max.toFixed(4),
      dirtyOnlyShare: +(r.dirty / Math.max(1, r.frames)).toFixed(4),
      fullClears: r.full,
    };
    if (r.push.length) {
      const p = stats(r.push);
      line.pushMedianMs = +p.median.toFixed(4);
      line.pushP99Ms = +p.p99.toFixed(4);
      line.chunks = p.frames;
    }
    console.log(JSON.stringify(line));
  };

  await phase("idle", () => window.harness.renderer.setState("idle"));
  await phase("listening, meter at 100 chunks/s", () => {
    const h = window.harness;
    h.renderer.setState("listening");
    window.__push = [];
    let n = 0;
    // A voiced sound: harmonics of 140 Hz, its loudness swinging four times a second.
    setInterval(() => {
      const chunk = new Int16Array(160);
      for (let i = 0; i < 160; i++) {
        const t = (n + i) / 16000;
        const env = 0.5 + 0.5 * Math.sin(2 * Math.PI * 4 * t);
        let v = 0;
        for (let k = 1; k <= 8; k++) v += Math.sin(2 * Math.PI * 140 * k * t) / k;
        chunk[i] = Math.round(6000 * env * v);
      }
      n += 160;
      const t0 = performance.now();
      h.renderer.pushMic(chunk, 16000);
      window.__push.push(performance.now() - t0);
    }, 10);
  });

  // Back-to-back frames in one task (idle twice: the first run also warms the JIT): the mean per
  // frame without timer jitter or the clock's
  // coarse steps (the page clock is rounded to 0.1 ms here).
  for (const state of ["idle", "listening", "idle"]) {
    const mean = await page.evaluate((state) => {
      const r = window.harness.renderer;
      r.setState(state);
      const n = 3000;
      const chunk = new Int16Array(160);
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        if (state === "listening") r.pushMic(chunk.map((_, j) => 4000 * Math.sin((i * 160 + j) / 9)), 16000);
        r.frame();
      }
      return (performance.now() - t0) / n;
    }, state);
    console.log(JSON.stringify({ phase: `${state}, ${3000} frames back to back`, meanMs: +mean.toFixed(4) }));
  }
} finally {
  await context.close();
  server.close();
  await rm(dir, { recursive: true, force: true });
  await rm(profile, { recursive: true, force: true });
}
