// Start-up by stage, the program beside the floor (the bare web-view window of the same set-up,
// tests/host/floor_window.cpp) on the same desktop, each timed from the moment its process is
// started: to the GL probe's answer (the program only), to its window made, to its page's load
// event and to its first pixels on the screen. The first pixels are watched for on the screen
// itself (tests/host/first_pixels.cpp) where each draws first: the ulo at rest, the floor's disc.
// With a compositor, as on a desktop, a transparent window shows nothing before its page draws.
import { execFileSync, spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { FIRST_PIXELS_MARGIN_MS, atMost } from './goals.mjs';

// The wall-clock time of a program's log line ("2026-12-16T14:55:01.123 info ...", local time).
export function lineTime(text) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})/.exec(text);
  return m ? new Date(m[1]).getTime() : NaN;
}

// The program's stages by its log: the choice of the paint path follows the GL probe's answer,
// the first start-up step follows the windows made, the framework logs the page's load event.
const PROGRAM_STAGES = {
  probe: /\[ulo_lib\] round window (composited|painted)/,
  window: /\[ulo_lib\] start-up: /,
  load: /page loaded in main: /,
};

export function screenSize(env) {
  const out = execFileSync('xdpyinfo', [], { env, encoding: 'utf8', timeout: 10000 });
  const m = /dimensions:\s+(\d+)x(\d+) pixels/.exec(out);
  if (!m) throw new Error('xdpyinfo gave no screen size');
  return { width: Number(m[1]), height: Number(m[2]) };
}

// Where each draws first on a screen of that size, as [x, y, width, height]: the ulo rests at
// (0.927 w, 0.907 h) of the round window, which covers the screen (startSpot in
// web/src/UloMotion.ts); the floor's disc sits 60 px above the bottom centre.
export function firstPaintAreas({ width, height }) {
  const around = (cx, cy, half) => [Math.round(cx - half), Math.round(cy - half), 2 * half, 2 * half];
  return { program: around(0.927 * width, 0.907 * height, 60), floor: around(width / 2, height - 60, 45) };
}

// Starts the screen watcher on `area`; resolves once it has taken the area as it is, with
// `seen` (the time of the first pixels there, NaN when none came) and `stop`.
export async function watchArea(probeExe, env, area, timeoutMs = 60000) {
  const child = spawn(probeExe, [...area, timeoutMs].map(String), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.on('error', () => {});
  let text = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  let watching;
  const ready = new Promise((resolve, reject) => {
    watching = { resolve, reject };
  });
  const seen = new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      text += d;
      if (text.includes('watching')) watching.resolve();
      const m = /first pixels at (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => {
      watching.reject(new Error(`the screen watcher ended: ${err.trim() || text.trim()}`));
      resolve(NaN);
    });
  });
  await ready;
  return { seen, stop: () => child.kill('SIGTERM') };
}

// Lines of a child's output as they come, each with the time it came.
export function collectLines(child) {
  const lines = [];
  let rest = '';
  const take = (d) => {
    rest += d;
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      lines.push({ at: Date.now(), text: rest.slice(0, nl) });
      rest = rest.slice(nl + 1);
    }
  };
  child.stdout?.on('data', take);
  child.stderr?.on('data', take);
  return lines;
}

async function until(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not seen within ${timeoutMs} ms`);
    await sleep(10);
  }
}

// One start of the program: `start()` spawns it and gives { child, lines } (lines: { text }
// with the program's own time stamps). Resolves with the stages in ms from the spawn, and the
// child, still running.
export async function timeProgramStart({ start, probeExe, env, area, timeoutMs = 60000 }) {
  const watch = await watchArea(probeExe, env, area, timeoutMs);
  try {
    const t0 = Date.now();
    const { child, lines } = start();
    const stage = (re) => until(String(re), () => lines.find((l) => re.test(l.text)), timeoutMs);
    const [probe, window, load, pixels] = await Promise.all([
      stage(PROGRAM_STAGES.probe), stage(PROGRAM_STAGES.window), stage(PROGRAM_STAGES.load), watch.seen,
    ]);
    return {
      child,
      probe: lineTime(probe.text) - t0,
      window: lineTime(window.text) - t0,
      load: lineTime(load.text) - t0,
      pixels: pixels - t0,
    };
  } finally {
    watch.stop();
  }
}

// One start of the floor: resolves with its stages in ms from the spawn, and the child, still
// running (it prints the wall-clock time of its window made and of its page's load event).
export async function timeFloorStart({ floorExe, probeExe, env, area, timeoutMs = 60000 }) {
  const watch = await watchArea(probeExe, env, area, timeoutMs);
  try {
    const t0 = Date.now();
    const child = spawn(floorExe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.on('error', () => {});
    const lines = collectLines(child);
    const at = (re) => until(String(re), () => {
      const hit = lines.map((l) => re.exec(l.text)).find(Boolean);
      return hit ? Number(hit[1]) : null;
    }, timeoutMs);
    const [window, load, pixels] = await Promise.all([at(/floor window made at (\d+)/), at(/floor drawn at (\d+)/), watch.seen]);
    return { child, probe: NaN, window: window - t0, load: load - t0, pixels: pixels - t0 };
  } finally {
    watch.stop();
  }
}

function median(xs) {
  const v = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return v.length ? v[Math.floor((v.length - 1) / 2)] : NaN;
}

// Table rows ([what, measured, goal]) for starts of both: medians by stage, each run's figures
// in brackets, and the program's first pixels against the floor's.
export function startupRows(program, floor) {
  const fmt = (xs) => {
    const m = median(xs);
    if (!Number.isFinite(m)) return 'not seen';
    return xs.length > 1 ? `${Math.round(m)} ms (${xs.map((x) => (Number.isFinite(x) ? Math.round(x) : '-')).join(', ')})` : `${Math.round(m)} ms`;
  };
  const col = (runs, key) => runs.map((r) => r[key]);
  const gap = (runs) => runs.map((r) => r.pixels - r.load);
  const rows = [];
  const pair = (what, p, f) => {
    rows.push([`${what}: the program`, fmt(p), '']);
    if (f) rows.push([`${what}: the bare window`, fmt(f), '']);
  };
  pair('start to the GL probe\'s answer', col(program, 'probe'), null);
  pair('start to the window made', col(program, 'window'), col(floor, 'window'));
  pair('start to the page\'s load event', col(program, 'load'), col(floor, 'load'));
  pair('start to the first pixels', col(program, 'pixels'), col(floor, 'pixels'));
  pair('the load event to the first pixels', gap(program), gap(floor));
  const later = median(col(program, 'pixels')) - median(col(floor, 'pixels'));
  rows.push(['first pixels: the program - the bare window', Number.isFinite(later) ? `${Math.round(later)} ms` : 'not measured', atMost(FIRST_PIXELS_MARGIN_MS, ' ms')]);
  return rows;
}
