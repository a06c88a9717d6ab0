// What a program costs while nothing happens, process by process (its own UI process, the web
// view's web and network processes, and the voice model's helper while one runs): CPU over a
// stretch of idle time from /proc/PID/stat, and the proportional set size from
// /proc/PID/smaps_rollup. The floor beside it is the bare web-view window
// (tests/host/floor_window.cpp) on the same desktop, measured over the same seconds, so the two
// figures meet the same load of the machine.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { IDLE_CPU_RATIO, PSS_MARGIN_MB, atMost } from './goals.mjs';

const HZ = 100; // USER_HZ: Linux reports /proc ticks in hundredths of a second

// The children of every thread of `pid`: a process started from a worker thread is that thread's
// child, not the main thread's.
export function childrenOf(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out; // gone
  }
  for (const t of tasks) {
    try {
      for (const c of fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean)) out.push(Number(c));
    } catch {
      // the thread ended meanwhile
    }
  }
  return out;
}

// `pid` and every descendant of it, each once.
export function processTree(pid) {
  const out = [];
  const seen = new Set();
  const walk = (p) => {
    if (seen.has(p)) return;
    seen.add(p);
    out.push(p);
    for (const c of childrenOf(p)) walk(c);
  };
  walk(pid);
  return out;
}

// Which one a process is: the web view's helpers and the voice model's helper by their names, the
// root itself as UI.
export function roleOf(pid, root) {
  if (pid === root) return 'UI';
  let name = '';
  try {
    name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    // gone
  }
  if (/^WebKitWebProc/.test(name)) return 'web';
  if (/^WebKitNetwork/.test(name)) return 'network';
  if (/^ulo-voice-mode/.test(name)) return 'voice model';
  return 'other';
}

export function cpuTicks(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return NaN;
  }
}

function rollup(pid, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

export function pssKb(pid) {
  return rollup(pid, 'Pss');
}

// Pages no other process shares. PSS also moves when other processes on the machine map the same
// libraries (the floor, other WebKit programs): what a process itself holds on to shows here.
export function privateKb(pid) {
  return rollup(pid, 'Private_Clean') + rollup(pid, 'Private_Dirty');
}

const ROLES = ['UI', 'web', 'network', 'voice model', 'other'];

const sumOf = (o) => Object.values(o).reduce((s, v) => s + v, 0);

// PSS and private memory of every process of the tree now, per role and in all, in MB.
export function memoryNow(root) {
  const pss = Object.fromEntries(ROLES.map((r) => [r, 0]));
  const own = Object.fromEntries(ROLES.map((r) => [r, 0]));
  const pids = processTree(root);
  for (const p of pids) {
    const role = roleOf(p, root);
    pss[role] += pssKb(p) / 1024;
    own[role] += privateKb(p) / 1024;
  }
  return { pss, own, pssAll: sumOf(pss), ownAll: sumOf(own), processes: pids.length };
}

// Samples every named tree over the same `seconds`: per role and in all, CPU as % of one core and
// PSS in MB at the end. A process that was not there at both ends counts for nothing.
export async function sampleIdle(trees, seconds) {
  const start = trees.map(({ pid }) => new Map(processTree(pid).map((p) => [p, cpuTicks(p)])));
  await sleep(seconds * 1000);
  return trees.map(({ name, pid }, i) => {
    const cpu = Object.fromEntries(ROLES.map((r) => [r, 0]));
    for (const p of processTree(pid)) {
      const a = start[i].get(p);
      const b = cpuTicks(p);
      if (Number.isFinite(a) && Number.isFinite(b)) cpu[roleOf(p, pid)] += (100 * (b - a)) / HZ / seconds;
    }
    return { name, cpu, cpuAll: sumOf(cpu), ...memoryNow(pid) };
  });
}

// The roles of a tree with their figures; those of `always` even at 0 (the program's voice model
// helper, so that a reader sees it was looked for when none runs).
const byRole = (o, unit, digits, always = []) =>
  ROLES.filter((r) => ['UI', 'web', 'network', ...always].includes(r) || o[r] > 0)
    .map((r) => `${r} ${o[r].toFixed(digits)}${unit}`)
    .join(', ');
const HELPER = ['voice model'];

// Rows for the memory alone (a point with no CPU stretch): the program, the floor, the difference.
export function memoryRows(label, program, floor) {
  return [
    [`PSS ${label}: the program`, `${program.pssAll.toFixed(0)} MB (${byRole(program.pss, ' MB', 0, HELPER)})`, ''],
    [`PSS ${label}: the floor`, `${floor.pssAll.toFixed(0)} MB (${byRole(floor.pss, ' MB', 0)})`, ''],
    [`PSS ${label}: program - floor`, `${(program.pssAll - floor.pssAll).toFixed(0)} MB`, atMost(PSS_MARGIN_MB, ' MB')],
  ];
}

// Table rows for one measurement of the program beside the floor: [what, measured, goal].
export function costRows(label, program, floor) {
  const rows = [
    [`idle CPU ${label}: the program`, `${program.cpuAll.toFixed(1)} % of one core (${byRole(program.cpu, ' %', 1, HELPER)})`, ''],
    [`idle CPU ${label}: the floor`, `${floor.cpuAll.toFixed(1)} % of one core (${byRole(floor.cpu, ' %', 1)})`, ''],
    [`idle CPU ${label}: program / floor`, floor.cpuAll > 0 ? `${(program.cpuAll / floor.cpuAll).toFixed(2)}x` : 'no floor', atMost(IDLE_CPU_RATIO, 'x')],
    ...memoryRows(label, program, floor),
    [`private memory ${label}: the program`, `${program.ownAll.toFixed(0)} MB (${byRole(program.own, ' MB', 0, HELPER)})`, ''],
    [`private memory ${label}: the floor`, `${floor.ownAll.toFixed(0)} MB (${byRole(floor.own, ' MB', 0)})`, ''],
  ];
  return rows;
}

// Starts the floor window with `env` (its display and session bus); resolves once its page is
// up, with the child process.
export async function startFloor(exe, env, { timeout = 60000 } = {}) {
  const child = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.on('error', () => {});
  let text = '';
  child.stderr.on('data', () => {});
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`the floor window did not come up within ${timeout} ms`)), timeout);
    child.stdout.on('data', (d) => {
      text += d;
      if (text.includes('floor drawn')) {
        clearTimeout(t);
        resolve();
      }
    });
    child.on('exit', (code) => {
      clearTimeout(t);
      reject(new Error(`the floor window ended (${code})`));
    });
  });
  return child;
}

export async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  if (await Promise.race([gone.then(() => true), sleep(5000).then(() => false)])) return;
  child.kill('SIGKILL');
  await gone;
}

export function printTable(rows) {
  const width = Math.max(...rows.map((r) => r[0].length));
  const width2 = Math.max(...rows.map((r) => r[1].length));
  console.log(`${'what'.padEnd(width)}  ${'measured'.padEnd(width2)}  goal`);
  for (const [k, v, g] of rows) console.log(`${k.padEnd(width)}  ${v.padEnd(width2)}  ${g}`);
}

// Where a process's memory lies: PSS in kB by mapping (file name, [heap], [anon] ...), largest
// first. For finding what a turn leaves behind (ULO_MEASURE_MAPS=1 prints it at every point).
export function pssByMapping(pid, top = 12) {
  let text = '';
  try {
    text = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return [];
  }
  const sums = new Map();
  let name = '?';
  for (const line of text.split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      name = head[1] || '[anon]';
      continue;
    }
    const m = /^Pss:\s+(\d+)/.exec(line);
    if (m) sums.set(name, (sums.get(name) ?? 0) + Number(m[1]));
  }
  return [...sums.entries()].sort((a, b) => b[1] - a[1]).slice(0, top);
}

// Memory by mapping, summed over the processes of each role of a tree: role -> name -> { pss,
// own } in kB (own: private). Libraries go by file name without their version, so the program's
// and the floor's line up.
export function mappingsByRole(root) {
  const out = new Map();
  for (const pid of processTree(root)) {
    let text = '';
    try {
      text = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
    } catch {
      continue;
    }
    const role = roleOf(pid, root);
    if (!out.has(role)) out.set(role, new Map());
    const sums = out.get(role);
    let entry = null;
    for (const line of text.split('\n')) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) {
        const name = (head[1] || '[anon]').replace(/^.*\//, '').replace(/\.so[.0-9]*$/, '.so');
        if (!sums.has(name)) sums.set(name, { pss: 0, own: 0 });
        entry = sums.get(name);
        continue;
      }
      const m = /^(Pss|Private_Clean|Private_Dirty):\s+(\d+)/.exec(line);
      if (m && entry) entry[m[1] === 'Pss' ? 'pss' : 'own'] += Number(m[2]);
    }
  }
  return out;
}

// Where a role's memory differs from the floor's most: [name, program, floor] by PSS, largest
// difference first (for finding what the program holds above the floor).
export function mappingDifference(program, floor, top = 10) {
  const none = { pss: 0, own: 0 };
  const names = new Set([...(program?.keys() ?? []), ...(floor?.keys() ?? [])]);
  return [...names]
    .map((n) => [n, program?.get(n) ?? none, floor?.get(n) ?? none])
    .sort((a, b) => Math.abs(b[1].pss - b[2].pss) - Math.abs(a[1].pss - a[2].pss))
    .slice(0, top);
}
