// The idle cost of a running program beside the floor window's, started here on the same display:
//   node tests/e2e/idle-cost.mjs <pid> <floor executable> [seconds=30] [label]
// Run by scripts/measure.
import { costRows, printTable, sampleIdle, startFloor, stopChild } from './lib/cost.mjs';
import { setTimeout as sleep } from 'node:timers/promises';

const [pid, floorExe, seconds = '30', label = 'at start'] = process.argv.slice(2);
const floor = await startFloor(floorExe, process.env);
try {
  await sleep(5000);
  const [program, bare] = await sampleIdle([{ name: 'program', pid: Number(pid) }, { name: 'floor', pid: floor.pid }], Number(seconds));
  printTable(costRows(label, program, bare));
} finally {
  await stopChild(floor);
}
