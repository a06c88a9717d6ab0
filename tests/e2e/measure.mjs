// Measures the real program on the test desktop against the local peers, as a user meets it,
// and prints one table: start-up, key press to capture running, key press to the first audio
// frame at the server, end of speech to the reply's first sound, idle CPU and memory with the ulo
// breathing. Run by scripts/measure (ULO_MEASURE_ROUNDS turns, ULO_MEASURE_IDLE_S seconds idle).
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeWorld } from './lib/world.mjs';
import { speech, SINK_RATE } from './lib/desktop.mjs';
import { eventually } from './lib/program.mjs';
import { User } from './lib/user.mjs';

const rounds = Number(process.env.ULO_MEASURE_ROUNDS ?? 5);
const idleSeconds = Number(process.env.ULO_MEASURE_IDLE_S ?? 30);

// The wall-clock time of a log line ("2026-12-16T14:55:01.123 info ...", local time).
function lineTime(text) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})/.exec(text);
  return m ? new Date(m[1]).getTime() : NaN;
}

const here = path.dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

// Presses the chord through XTest and gives the wall-clock time at which its last key went down.
// Timing from before a key tool starts would count that tool's own start-up, which on a loaded
// machine is hundreds of ms to seconds.
async function pressTimed(env, chord) {
  const { stdout } = await run('python3', [path.join(here, 'press.py'), chord], { env, timeout: 60000 });
  const at = Number(stdout.trim());
  if (!Number.isFinite(at)) throw new Error(`press.py said ${stdout}`);
  return at;
}

function stats(xs) {
  const v = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (!v.length) return null;
  const q = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
  return { n: v.length, median: q(0.5), worst: v.at(-1) };
}

function tree(pid) {
  const out = [pid];
  try {
    for (const c of fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean)) out.push(...tree(Number(c)));
  } catch {
    // gone
  }
  return out;
}

function cpuTicks(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
      sum += Number(f[11]) + Number(f[12]);
    } catch {
      // gone
    }
  }
  return sum;
}

function pssKb(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) sum += Number(m[1]);
    } catch {
      // gone
    }
  }
  return sum;
}

// Watches the speaker's recording and gives the wall-clock time of the first loud sample after
// now (the recording runs in real time, so the bytes behind that sample date it).
function firstSoundFrom(desktop, { threshold = 1500, timeout = 30000 } = {}) {
  const from = desktop.sinkBytes();
  return eventually('the reply heard', () => {
    const size = desktop.sinkBytes();
    const at = desktop.firstSoundAfter(from, threshold);
    if (at < 0) return null;
    return Date.now() - ((size - at) / 2 / SINK_RATE) * 1000;
  }, { timeout, every: 10 });
}

const w = await makeWorld();
const user = new User(w);
const ulo = w.program;
const control = w.peers.control;
const rows = [];
try {
  await user.startTrayHost();
  const t0 = Date.now();
  ulo.start();
  const up = await ulo.waitFor(/start-up: |page loaded in main|ulo drawn/, { timeout: 60000 });
  rows.push(['start to the page up', `${lineTime(up.text) - t0} ms`, '']);
  // The first start opens the browser for the sign-in by itself; the tray's item only when not.
  const signedIn = await ulo.waitFor(/signed in/, { timeout: 20000 }).catch(() => null);
  if (!signedIn) {
    await user.trayChoose('Sign in');
    await ulo.waitFor(/signed in/, { timeout: 60000 });
  }
  await sleep(2000);

  const toCapture = [];
  const toFrame = [];
  const toSound = [];
  const phrase = speech('What is on my calendar today?', w.dir);
  for (let i = 0; i <= rounds; i++) {
    const n = control.log({ kind: 'ws' }).filter((c) => c.path === '/loop' && c.opened).length;
    const since = ulo.mark();
    const pressed = await pressTimed(w.env, 'alt+space');
    const cap = await ulo.waitFor(/capture running/, { since, timeout: 15000 });
    const saying = w.desktop.say(phrase);
    const conn = await eventually('the link', () => control.log({ kind: 'ws' }).filter((c) => c.path === '/loop' && c.opened)[n], { timeout: 15000 });
    const frame = await eventually('the first frame', () => conn.up.find((u) => u.binary !== undefined), { timeout: 15000 });
    const spokeEnd = await saying;
    // A reply the sink did not catch costs that one figure, not the whole table.
    const heard = await firstSoundFrom(w.desktop).catch(() => NaN);
    await ulo.waitFor(/effect State\(Idle\)|capture stopped/, { since, timeout: 30000 });
    await sleep(1500);
    if (i === 0) continue; // the first turn warms the speech cache of the peer
    toCapture.push(lineTime(cap.text) - pressed);
    toFrame.push(frame.at - pressed);
    toSound.push(heard - spokeEnd);
  }
  const show = (name, xs, goal) => {
    const s = stats(xs);
    rows.push([name, s ? `median ${Math.round(s.median)} ms, worst ${Math.round(s.worst)} ms (${s.n} turns)` : 'not measured', goal]);
  };
  show('key press to capture running', toCapture, '<= 100 ms');
  show('key press to first audio frame at the server', toFrame, '');
  show('end of speech to the reply\'s first sound', toSound, '');

  await sleep(3000);
  const pids = tree(ulo.child.pid);
  const a = cpuTicks(pids);
  const each = pids.map((p) => cpuTicks([p]));
  await sleep(idleSeconds * 1000);
  const b = cpuTicks(tree(ulo.child.pid));
  const pct = (ticks) => `${((100 * ticks) / 100 / idleSeconds).toFixed(2)} %`;
  rows.push([`idle CPU over ${idleSeconds} s (all processes)`, `${pct(b - a)} of one core`, '']);
  // Which process it goes to: the program itself, or the web view's helpers.
  const share = pids.map((p, i) => {
    let name = '?';
    try {
      name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch {
      // gone
    }
    return `${name} ${pct(cpuTicks([p]) - each[i])}`;
  });
  rows.push(['  of which, by process', share.join(', '), '']);
  rows.push(['proportional set size (all processes)', `${Math.round(pssKb(tree(ulo.child.pid)) / 1024)} MB`, '']);
} finally {
  await user.stop();
  await w.close();
}
const width = Math.max(...rows.map((r) => r[0].length));
const width2 = Math.max(...rows.map((r) => r[1].length));
console.log(`${'what'.padEnd(width)}  ${'measured'.padEnd(width2)}  goal`);
for (const [k, v, g] of rows) console.log(`${k.padEnd(width)}  ${v.padEnd(width2)}  ${g}`);
