// Start-up of the program beside the floor's (the bare web-view window of the same set-up), on
// the desktop and with the peers of the environment, by stage: start to the GL probe's answer, to
// the window made, to the page's load event and to the first pixels on the screen. One start of
// each first that is not counted (it fills the file caches, and the program's first start signs
// in), then ULO_MEASURE_STARTS starts of each (5), taken in turns; prints one table.
//   node tests/e2e/startup.mjs <ulo> <floor executable> <screen watcher>
// Run by scripts/measure.
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { printTable, stopChild } from './lib/cost.mjs';
import { eventually } from './lib/program.mjs';
import { collectLines, firstPaintAreas, screenSize, startupRows, timeFloorStart, timeProgramStart } from './lib/startup.mjs';

const [ulo, floorExe, probeExe] = process.argv.slice(2);
const starts = Math.max(1, Number(process.env.ULO_MEASURE_STARTS ?? 5));
const here = path.dirname(fileURLToPath(import.meta.url));
// The sign-in of the first start goes to the end-to-end suite's scripted browser, never to a
// real one on this desktop, and signs in as the peers' account: the counted starts are then a
// signed-in user's, with no browser starting beside them.
const env = {
  ...process.env,
  PATH: `${path.join(here, 'bin')}:${process.env.PATH}`,
  ULO_E2E_LOGIN: process.env.ULO_E2E_LOGIN ?? process.env.TOLVEX_DEVSERVER_LOGIN,
  ULO_E2E_PASSWORD: process.env.ULO_E2E_PASSWORD ?? process.env.TOLVEX_DEVSERVER_PASSWORD,
};
const areas = firstPaintAreas(screenSize(env));

let lastLines = [];
const signedIn = () => lastLines.some((l) => /\] signed in/.test(l.text));
function startProgram() {
  const child = spawn(ulo, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.on('error', () => {});
  const lines = collectLines(child);
  lastLines = lines;
  return { child, lines };
}

// The program quits in its own time (its links closed); it is gone, web processes and all, before
// the next start.
async function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  if (!(await Promise.race([gone.then(() => true), sleep(10000).then(() => false)]))) {
    child.kill('SIGKILL');
    await gone;
  }
}

const program = [];
const floor = [];
for (let i = 0; i <= starts; i++) {
  const f = await timeFloorStart({ floorExe, probeExe, env, area: areas.floor });
  await sleep(500);
  await stopChild(f.child);
  await sleep(500);
  // The first start signs in; it is over before the program is stopped.
  const p = await timeProgramStart({ start: startProgram, probeExe, env, area: areas.program });
  if (i === 0) {
    await eventually('the first start signed in', signedIn, { timeout: 30000, every: 250 }).catch(() => {});
    await sleep(1000);
  } else {
    await sleep(500);
  }
  await stopProgram(p.child);
  await sleep(500);
  if (i === 0) {
    if (!signedIn()) console.error('start-up: the first start did not sign in; every start will open the sign-in');
    continue;
  }
  floor.push(f);
  program.push(p);
  console.error(`start-up ${i}: the program ${p.probe} / ${p.window} / ${p.load} / ${p.pixels} ms, the bare window ${f.window} / ${f.load} / ${f.pixels} ms (GL probe / window / load / first pixels)`);
}
printTable(startupRows(program, floor));
