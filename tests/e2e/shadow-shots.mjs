// Pictures of the boxes' shadows over a white window (the real program on a desktop of its own,
// against the local peers): the reply panel, the confirmation box and the draft box, each with
// the ulo at its start in the bottom-right corner, in the middle of the screen and near the top
// (the box below it), the mean grey of the rows between the box and the ulo after a few seconds
// and after a minute (a dark band that builds up shows as a falling figure), and the program's CPU
// (its processes together, % of one core) over the first 10 s of that minute.
//   node tests/e2e/shadow-shots.mjs <folder> [seconds=60] [spots=corner,middle,top]
// The folder is made afresh; ULO_E2E_BUILD names another build. Run by hand; it takes some minutes.
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeWorld } from './lib/world.mjs';
import { eventually } from './lib/program.mjs';
import { User, brightness } from './lib/user.mjs';
import { cpuTicks, processTree } from './lib/cost.mjs';

const [out, secondsArg = '60', spotsArg = 'corner,middle,top'] = process.argv.slice(2);
if (!out) {
  console.error('usage: node tests/e2e/shadow-shots.mjs <folder> [seconds]');
  process.exit(2);
}
const seconds = Number(secondsArg);
process.env.ULO_E2E_LIGHT = '1';
const w = await makeWorld({ shots: path.resolve(out) });
const user = new User(w);
const ulo = w.program;
const control = w.peers.control;
const rows = [];

const SPHERE = /sphere ([\d.-]+),([\d.-]+) r ([\d.]+)/;
// Where the page drew the ulo: the cursor loop logs the sphere it was told of as the pointer
// comes onto the ulo near `guess`.
async function where(guess) {
  for (const [x, y] of [guess, [1180, 620], [1200, 640]]) {
    const since = ulo.mark();
    await user.move(x, y);
    await sleep(250);
    await user.move(1279, 0);
    await sleep(200);
    // The first report: resting longer, the pointer opens the mode balls and the circle grows.
    const l = ulo.all(SPHERE, since).at(0);
    const m = l && SPHERE.exec(l.text);
    if (m && +m[3] > 0) return { x: +m[1], y: +m[2], r: +m[3] / 1.4 };
  }
  throw new Error('the ulo was not found');
}

// Drags the ulo to (x, y) in small steps, and lets it settle there.
async function dragTo(g, x, y) {
  await user.move(g.x, g.y);
  await eventually('the pointer on the ulo', () => user.pointerOn(ulo.child.pid), { timeout: 5000 });
  await user.xdotool('mousedown', '1');
  const n = 40;
  for (let i = 1; i <= n; i++) {
    await user.move(g.x + ((x - g.x) * i) / n, g.y + ((y - g.y) * i) / n);
    await sleep(20);
  }
  await sleep(300);
  await user.xdotool('mouseup', '1');
  await user.move(1279, 0);
  await sleep(1500);
}

const BOX = /confirmation box at (-?[\d.]+),(-?[\d.]+) ([\d.]+)x([\d.]+)/;
const lines = [
  { id: 1, name: 'Mail to Anna', description: 'needs you', need: 'Send the mail to Anna?', unread: 0 },
  { id: 2, name: 'Notes', description: 'working', last: 'Writing the summary', unread: 2 },
];

const boxes = {
  // The panel with worker lines: it stays while a line needs the user.
  async panel() {
    control.told({ steps: [{ type: 'lines', lines }] });
    await sleep(2500);
    return async () => {
      control.told({ steps: [{ type: 'lines', lines: [] }] });
      await sleep(9000);
    };
  },
  // The action the server holds, asked for when a task of the watch socket waits on the user.
  async gate() {
    const since = ulo.mark();
    control.setPending({ action: { tool: 'mail', target: 'anna@example.com', text: 'Lunch is at noon. See you there.', editable: true, line: 'Mail to Anna' } });
    control.told({ steps: [{ type: 'task', state: 'waiting', text: 'Mail to Anna' }] });
    await ulo.waitFor(BOX, { since, timeout: 20000, what: 'the confirmation box' });
    await sleep(2500);
    return async () => {
      control.setPending({ action: null });
      const off = ulo.mark();
      await user.key('alt+c');
      control.told({ steps: [{ type: 'task', state: 'done', text: '' }] });
      await ulo.waitFor(/gate answered|effect Ulo\(Idle\)/, { since: off, timeout: 20000, what: 'the box answered' }).catch(() => {});
      await sleep(9000);
    };
  },
  // A note in record mode: the draft shows while the ulo listens (its bars move beside the box).
  async draft() {
    let since = ulo.mark();
    await user.key('alt+r');
    await ulo.waitFor(/mode Record/, { since, what: 'record mode' });
    const text = 'Buy milk, bread and coffee on the way home, and call the plumber about the kitchen tap before Friday.';
    control.queueTurn({ mode: 'record', steps: [{ type: 'draft', text }, { wait: 'end' }, { type: 'finished' }] });
    since = ulo.mark();
    await user.key('alt+space');
    await ulo.waitFor(/effect (ShowDraft|Draft)/, { since, timeout: 30000, what: 'the draft shown' });
    await sleep(2500);
    return async () => {
      since = ulo.mark();
      await user.key('alt+space');
      await ulo.waitFor(/effect Ulo\(Idle\)/, { since, timeout: 30000, what: 'the note ended' }).catch(() => {});
      await user.key('alt+n');
      await sleep(23000);
    };
  },
};

// The program's CPU over `ms`, % of one core: its own process and the web view's together.
async function cpuOver(ms) {
  const pids = processTree(ulo.child.pid);
  const ticks = () => pids.reduce((sum, p) => sum + (cpuTicks(p) || 0), 0);
  const t0 = ticks();
  await sleep(ms);
  return ((ticks() - t0) / 100 / (ms / 1000)) * 100;
}

// The rows between the box and the ulo (the box goes below it when there is room, as the page
// places it), in the ulo's columns and beside them.
function bandRect(g) {
  const below = 720 - 16 - (g.y + g.r + 18) >= 360;
  const y = below ? g.y + g.r + 4 : g.y - g.r - 16;
  return { x: Math.round(g.x - 2 * g.r), y: Math.round(y), w: Math.round(4 * g.r), h: 12 };
}

try {
  await ulo.start();
  await ulo.waitFor(/signed in/, { timeout: 90000, what: 'signed in' });
  await sleep(3000);
  let g = await where([1187, 653]);
  const spots = [['corner', null], ['middle', [640, 360]], ['top', [640, 120]]].filter(([name]) => spotsArg.split(',').includes(name));
  for (const [spot, to] of spots) {
    if (to) {
      await dragTo(g, ...to);
      g = await where(to);
    }
    for (const [name, show] of Object.entries(boxes)) {
      const hide = await show();
      const first = w.shot(`${spot}-${name}`);
      const band = bandRect(g);
      const grey0 = brightness(first, band.x, band.y, band.w, band.h);
      let grey1 = NaN;
      let cpu = NaN;
      if (seconds > 0) {
        const first = Math.min(10, seconds);
        cpu = await cpuOver(first * 1000);
        await sleep((seconds - first) * 1000);
        const later = w.shot(`${spot}-${name}-after-${seconds}s`);
        grey1 = brightness(later, band.x, band.y, band.w, band.h);
      }
      rows.push({ spot, box: name, ulo: `${Math.round(g.x)},${Math.round(g.y)}`, band: `${band.w}x${band.h}+${band.x}+${band.y}`, grey0: grey0.toFixed(4), [`grey${seconds}s`]: grey1.toFixed(4), cpu: cpu.toFixed(1) });
      console.log(JSON.stringify(rows.at(-1)));
      await hide();
    }
  }
} finally {
  fs.writeFileSync(path.join(path.resolve(out), 'grey.json'), JSON.stringify(rows, null, 1));
  await w.close();
}
