// Measures the real program on the test desktop against the local peers, as a user meets it,
// and prints one table: start-up by stage beside the floor's (to the window made, the page's load
// event and the first pixels on the screen), key press to capture running, key press to the first audio
// frame at the server, end of speech to the reply's first sound, idle CPU and memory with the ulo
// breathing, each beside the floor (a bare web-view window of the same set-up, measured over the
// same seconds), signed in before any turn and after turns 1, 10, 25 and 50 of a soak of whole
// turns (the memory also 5 s after each of those turns). Every process of the program counts: its
// own, the web view's and the voice model's helper. A turn is whole when the program is at rest
// again after its reply has played; a reply that something cut off fails the run. Run by
// scripts/measure: ULO_MEASURE_ROUNDS turns timed (after one that warms the peer's speech cache),
// ULO_MEASURE_TURNS turns in all (50), ULO_MEASURE_IDLE_S seconds idle at each point (30),
// ULO_MEASURE_PERF a folder for profiles of each idle stretch (below). Screenshots, if any, go to
// the build's measure-shots folder, apart from the end-to-end suite's.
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
import { costRows, mappingDifference, mappingsByRole, memoryNow, memoryRows, printTable, pssByMapping, processTree, roleOf, sampleIdle, startFloor, stopChild } from './lib/cost.mjs';
import { KEY_TO_CAPTURE_MS, KEY_TO_FIRST_FRAME_MEDIAN_MS, PAGE_FRAME_SCRIPT_MS, atMost } from './lib/goals.mjs';
import { firstPaintAreas, lineTime, screenSize, startupRows, timeFloorStart, timeProgramStart } from './lib/startup.mjs';

const rounds = Number(process.env.ULO_MEASURE_ROUNDS ?? 5);
const idleSeconds = Number(process.env.ULO_MEASURE_IDLE_S ?? 30);
const turns = Math.max(rounds + 1, Number(process.env.ULO_MEASURE_TURNS ?? 50));
// After how many turns the idle cost is taken (0: signed in, before the first); the last turn is
// always one of them.
const checkpoints = new Set([0, 1, 10, 25, 50, turns].filter((n) => n <= turns));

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

// Watches the speaker's recording and gives the wall-clock time of the first loud sample after
// now (the recording runs in real time, so the bytes behind that sample date it), or NaN once
// `over()` says that no reply is coming any more.
function firstSoundFrom(desktop, { threshold = 1500, timeout = 30000, over = () => false } = {}) {
  const from = desktop.sinkBytes();
  return eventually('the reply heard', () => {
    const size = desktop.sinkBytes();
    const at = desktop.firstSoundAfter(from, threshold);
    if (at < 0) return over() ? { at: NaN } : null;
    return { at: Date.now() - ((size - at) / 2 / SINK_RATE) * 1000 };
  }, { timeout, every: 10 }).then((r) => r.at);
}

// ULO_MEASURE_PERF=<folder>: each idle stretch is also recorded with `perf record -g`, the UI and
// the web process of the program and of the floor, into <folder>/turns-N-<who>-<role>.data (read
// with `perf report -i`). perf's own sampling costs both sides alike.
const perfDir = process.env.ULO_MEASURE_PERF;
function profileTrees(trees, label) {
  if (!perfDir) return [];
  fs.mkdirSync(perfDir, { recursive: true });
  const runs = [];
  for (const { name, pid } of trees) {
    for (const p of processTree(pid)) {
      const role = roleOf(p, pid);
      if (role !== 'UI' && role !== 'web') continue;
      const out = path.join(perfDir, `${label}-${name}-${role}.data`);
      runs.push(run('perf', ['record', '-g', '-q', '-o', out, '-p', String(p), '--', 'sleep', String(idleSeconds)], { timeout: (idleSeconds + 30) * 1000 })
        .catch((err) => console.error(`measure: perf on ${name} ${role}: ${err.message.split('\n')[0]}`)));
    }
  }
  return runs;
}

// The memory is also taken this long after a turn came to rest: what the turn leaves running for a
// while (the voice model's helper, say) counts as well as what stays.
const AFTER_TURN_MS = 5000;

// The turn's reply, begun after `since`, has played and the program is at rest again: the page was
// told Idle after Speaking, and nothing it was told since says otherwise.
async function backAtRest(ulo, since) {
  const spoke = await ulo.waitFor(/effect Ulo\(Speaking\)/, { since, timeout: 30000, what: 'the reply begun' });
  await ulo.waitFor(/effect Ulo\(Idle\)/, { since: spoke.index, timeout: 60000, what: 'at rest after the reply' });
  return eventually('at rest for good', () => {
    const last = ulo.all(/effect Ulo\(/, since).at(-1);
    return last && /Ulo\(Idle\)/.test(last.text) ? last : null;
  }, { timeout: 30000 });
}

// The replies cut off in the log's lines from `since`: audio stopped while the page was told it
// speaks (a key press or a failure in the middle of a reply), before it was told Idle.
export function repliesCutOff(lines) {
  let speaking = false;
  let cut = 0;
  for (const { text } of lines) {
    if (/effect Ulo\(Speaking\)/.test(text)) speaking = true;
    else if (/effect Ulo\(Idle\)/.test(text)) speaking = false;
    else if (speaking && /effect StopAudio/.test(text)) {
      cut += 1;
      speaking = false;
    }
  }
  return cut;
}

const w = await makeWorld({ shots: path.join(process.env.ULO_E2E_BUILD ?? path.join(here, '../../build/default'), 'measure-shots') });
const user = new User(w);
const ulo = w.program;
const control = w.peers.control;
const rows = [];
const costs = [];
let floor = null;
try {
  await user.startTrayHost();
  // Start-up by stage: the floor alone on the desktop first (stopped again), then the program's
  // first start, each watched on the screen where it draws first.
  const floorExe = path.join(w.build, 'tests/host/host_floor_window');
  const pixelsExe = path.join(w.build, 'tests/host/host_first_pixels');
  const areas = firstPaintAreas(screenSize(w.env));
  let bareStart = null;
  if (fs.existsSync(floorExe) && fs.existsSync(pixelsExe)) {
    bareStart = await timeFloorStart({ floorExe, probeExe: pixelsExe, env: w.env, area: areas.floor });
    await sleep(500);
    await stopChild(bareStart.child);
    await sleep(500);
  }
  if (bareStart) {
    const start = () => ({ child: ulo.start(), lines: ulo.lines });
    const programStart = await timeProgramStart({ start, probeExe: pixelsExe, env: w.env, area: areas.program });
    rows.push(...startupRows([programStart], [bareStart]));
  } else {
    ulo.start();
    rows.push(['start-up', `not measured: build ${floorExe} and ${pixelsExe} first`, '']);
  }
  // The floor comes up beside the program, on the same desktop, and stays for the whole run.
  if (fs.existsSync(floorExe)) floor = await startFloor(floorExe, w.env);
  else rows.push(['the floor', `not measured: build ${floorExe} first`, '']);
  // The first start opens the browser for the sign-in by itself; the tray's item only when not.
  const signedIn = await ulo.waitFor(/signed in/, { timeout: 20000 }).catch(() => null);
  if (!signedIn) {
    await user.trayChoose('Sign in');
    await ulo.waitFor(/signed in/, { timeout: 60000 });
  }
  await sleep(2000);

  // Idle CPU and memory now, the program beside the floor over the same seconds.
  const measureIdle = async (done, restAt) => {
    const trees = [{ name: 'program', pid: ulo.child.pid }];
    if (floor) trees.push({ name: 'floor', pid: floor.pid });
    let soon = null;
    if (restAt !== undefined) {
      await sleep(Math.max(0, restAt + AFTER_TURN_MS - Date.now()));
      soon = { program: memoryNow(ulo.child.pid), floor: floor ? memoryNow(floor.pid) : null };
    } else {
      await sleep(3000);
    }
    const profiles = profileTrees(trees, `turns-${done}`);
    const [program, bare] = await sampleIdle(trees, idleSeconds);
    await Promise.all(profiles);
    // The page reports its frame's script time once per idle spell (after 1000 frames).
    const frameLine = ulo.all(/frame script: [\d.]+ ms/).at(-1)?.text ?? '';
    const frameMs = /frame script: ([\d.]+) ms/.exec(frameLine)?.[1];
    costs.push({ done, program, floor: bare, frameMs, soon });
    const label = done === 0 ? 'signed in, before any turn' : `after ${done} turn${done === 1 ? '' : 's'}`;
    if (soon) {
      console.error(`measure: ${AFTER_TURN_MS / 1000} s after turn ${done}: the program ${soon.program.pssAll.toFixed(0)} MB ` +
        `(voice model ${soon.program.pss['voice model'].toFixed(0)} MB)` + (soon.floor ? `, the floor ${soon.floor.pssAll.toFixed(0)} MB` : ''));
    }
    console.error(`measure: ${label}: the program ${program.cpuAll.toFixed(1)} %, ${program.pssAll.toFixed(0)} MB` +
      (bare ? `; the floor ${bare.cpuAll.toFixed(1)} %, ${bare.pssAll.toFixed(0)} MB` : ''));
    if (process.env.ULO_MEASURE_MAPS === '1') {
      for (const p of processTree(ulo.child.pid)) {
        const maps = pssByMapping(p).map(([n, kb]) => `${(kb / 1024).toFixed(1)} ${n}`).join('; ');
        console.error(`measure:   ${roleOf(p, ulo.child.pid)} ${p}: ${maps}`);
      }
      // Beside the floor, role by role: PSS program / floor (private program / floor) in MB.
      if (floor) {
        const mine = mappingsByRole(ulo.child.pid);
        const theirs = mappingsByRole(floor.pid);
        const mb = (kb) => (kb / 1024).toFixed(1);
        for (const role of mine.keys()) {
          const rows = mappingDifference(mine.get(role), theirs.get(role))
            .map(([n, a, b]) => `${n} ${mb(a.pss)} / ${mb(b.pss)} (${mb(a.own)} / ${mb(b.own)})`);
          console.error(`measure:   ${role} beside the floor: ${rows.join('; ')}`);
        }
      }
    }
  };

  const toCapture = [];
  const toFrame = [];
  const toSound = [];
  let failed = 0;
  let failedInARow = 0;
  const phrase = speech('What is on my calendar today?', w.dir);
  if (checkpoints.has(0)) await measureIdle(0);
  const soakFrom = ulo.mark();
  for (let i = 1; i <= turns; i++) {
    const since = ulo.mark();
    let restAt;
    try {
      const n = control.log({ kind: 'ws' }).filter((c) => c.path === '/loop' && c.opened).length;
      const pressed = await pressTimed(w.env, 'alt+space');
      const cap = await ulo.waitFor(/capture running/, { since, timeout: 15000 });
      const saying = w.desktop.say(phrase);
      const conn = await eventually('the link', () => control.log({ kind: 'ws' }).filter((c) => c.path === '/loop' && c.opened)[n], { timeout: 15000 });
      const frame = await eventually('the first frame', () => conn.up.find((u) => u.binary !== undefined), { timeout: 15000 });
      const spokeEnd = await saying;
      // A reply the sink did not catch costs that one figure, not the whole table, and not the
      // soak's pace either: the watch ends soon after the program is at rest again.
      let played = false;
      const hearing = firstSoundFrom(w.desktop, { over: () => played }).catch(() => NaN);
      // The next key comes only once this reply has played and the program is at rest.
      restAt = (await backAtRest(ulo, since)).at;
      await sleep(500); // what the recording's buffer still holds of the reply's end
      played = true;
      const heard = await hearing;
      await sleep(1000);
      failedInARow = 0;
      // The first turn warms the speech cache of the peer; the next `rounds` are timed.
      if (i >= 2 && i <= rounds + 1) {
        toCapture.push(lineTime(cap.text) - pressed);
        toFrame.push(frame.at - pressed);
        toSound.push(heard - spokeEnd);
      }
    } catch (err) {
      // One turn the desktop drivers missed does not end the soak; a program that stopped
      // answering does.
      failed += 1;
      failedInARow += 1;
      console.error(`measure: turn ${i} failed: ${err.message.split('\n')[0]}`);
      if (failedInARow >= 3) throw err;
      restAt = (await backAtRest(ulo, since).catch(() => null))?.at;
      await sleep(3000);
    }
    if (checkpoints.has(i)) await measureIdle(i, restAt);
  }
  const cutOff = repliesCutOff(ulo.lines.slice(soakFrom));
  const show = (name, xs, goal) => {
    const s = stats(xs);
    rows.push([name, s ? `median ${Math.round(s.median)} ms, worst ${Math.round(s.worst)} ms (${s.n} turns)` : 'not measured', goal]);
  };
  show('key press to capture running', toCapture, atMost(KEY_TO_CAPTURE_MS, ' ms'));
  show('key press to first audio frame at the server', toFrame, `median ${atMost(KEY_TO_FIRST_FRAME_MEDIAN_MS, ' ms')}`);
  show('end of speech to the reply\'s first sound', toSound, '');
  rows.push(['whole turns', `${turns}${failed ? `, ${failed} of them failed` : ''}`, '']);
  rows.push(['replies cut off', String(cutOff), 'none']);
  if (cutOff) process.exitCode = 1;
  rows.push(['idle CPU and PSS below', `CPU over ${idleSeconds} s with nothing happening, PSS at the end of them`, '']);
  for (const c of costs) {
    const label = c.done === 0 ? 'before turns' : `after ${c.done}`;
    if (c.soon?.floor) rows.push(...memoryRows(`${AFTER_TURN_MS / 1000} s after turn ${c.done}`, c.soon.program, c.soon.floor));
    else if (c.soon) rows.push([`PSS ${AFTER_TURN_MS / 1000} s after turn ${c.done}: the program`, `${c.soon.program.pssAll.toFixed(0)} MB`, '']);
    if (c.floor) rows.push(...costRows(label, c.program, c.floor));
    else rows.push([`idle CPU ${label}: the program`, `${c.program.cpuAll.toFixed(1)} % of one core`, ''], [`PSS ${label}: the program`, `${c.program.pssAll.toFixed(0)} MB`, '']);
    rows.push([`page frame script ${label}`, c.frameMs ? `${c.frameMs} ms on average over 1000 idle frames` : 'not reported', atMost(PAGE_FRAME_SCRIPT_MS, ' ms')]);
  }
} finally {
  await stopChild(floor);
  await user.stop();
  await w.close();
}
printTable(rows);
