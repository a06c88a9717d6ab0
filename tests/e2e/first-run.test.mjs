// The first run as a new user meets it: scripts/run (what `make run` starts once its build is done)
// on a machine without a display, with a fresh home and a fresh run folder. As a user the test
// signs in in the browser the run opened (typing the account the run printed), opens the tray
// menu with a click on the icon, speaks into the virtual microphone with the README's command
// (scripts/say), sees the caption and hears the reply; Ctrl+C ends the run with status 0 and
// nothing of the run is left; a second run is signed in from the stored token without a browser,
// and so is a run from another clone (another run folder, the same home).
// The build's signed-in page and analytics sit at fixed loopback ports, so this needs the network
// namespace of its own that run.sh gives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { eventually } from './lib/program.mjs';
import { MakeRun } from './lib/make-run.mjs';

const exec = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const build = process.env.ULO_E2E_BUILD ?? path.join(top, 'build/default');
// The run's virtual desktop: on ULO_E2E_DISPLAY when that names one, else on the free display the
// run picks and prints.
let display = process.env.ULO_E2E_DISPLAY || null;
const skip = process.env.ULO_E2E_FIXED_PORTS !== '1'
  && 'the signed-in page and analytics must sit at the addresses built into the program (needs a network namespace)';

let dir;
let home;
let state;
let peersState;
let tmp;
let shots;
let shotCount = 0;
let env;
const runs = [];

// One start of scripts/run (in another run folder when given: another clone's); every one is
// ended at the end.
function startRun(runState) {
  const run = new MakeRun({ env: runState ? { ...env, ULO_RUN_STATE: runState } : env });
  runs.push(run);
  return run;
}

const desk = () => ({ ...env, DISPLAY: display });
const xdotool = (...args) => exec('xdotool', args, { env: desk(), timeout: 10000 });

function shot(name) {
  shotCount += 1;
  const file = path.join(shots, `first-run-${String(shotCount).padStart(2, '0')}-${name}.png`);
  try {
    execFileSync('import', ['-display', display, '-window', 'root', file], { stdio: 'ignore', timeout: 10000 });
  } catch {
    // no picture this time
  }
  return file;
}

// The README's picture, docs/ulo.png: the reply above the ulo and the tray menu open, the right
// part of the screen that holds both. Made again by a first run with ULO_E2E_README_PICTURE=1:
//   ULO_E2E_README_PICTURE=1 ULO_E2E_ONLY='first run' bash tests/e2e/run.sh build/default
// `tray` is the tray's geometry; the reply has just come.
async function readmePicture(ulo, tray) {
  await sleep(700);  // the panel drawn and the ulo's look settled
  const before = (await windowsOf({ pid: ulo })).length;
  await xdotool('mousemove', String(tray.X + tray.WIDTH - 12), String(tray.Y + Math.floor(tray.HEIGHT / 2)));
  await sleep(200);
  await xdotool('click', '1');
  await eventually('the tray menu open', async () => (await windowsOf({ pid: ulo })).length > before, { timeout: 10000 });
  await sleep(400);
  const full = shot('readme');
  const [w, h] = (await xdotool('getdisplaygeometry')).stdout.trim().split(/\s+/).map(Number);
  const width = 560;
  execFileSync('convert', [full, '-crop', `${width}x${h}+${w - width}+0`, '+repage', '-strip', path.join(top, 'docs/ulo.png')],
    { timeout: 20000 });
  await xdotool('key', 'Escape');
  await eventually('the tray menu closed', async () => (await windowsOf({ pid: ulo })).length === before, { timeout: 10000 });
}

async function windowsOf({ cls, pid }) {
  const args = ['search', '--onlyvisible', ...(cls ? ['--class', cls] : ['--pid', String(pid)])];
  try {
    const { stdout } = await xdotool(...args);
    return stdout.trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

async function windowName(id) {
  try {
    return (await xdotool('getwindowname', id)).stdout.trim();
  } catch {
    return '';
  }
}

// Processes whose command line names `text` (the run's folder): what the run left running.
function processesNaming(text) {
  const found = [];
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').replace(/\0/g, ' ');
      if (cmd.includes(text)) found.push(`${p} ${cmd.slice(0, 120)}`);
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

function displayUp() {
  try {
    execFileSync('xdpyinfo', ['-display', display], { stdio: 'ignore', timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}

// What a run must leave behind: its folder (the kept state), the program's own files in the
// home, nothing else; no process, no display, no temporary file.
async function leftNothing(run, runState = state) {
  await eventually('the virtual display gone', () => !displayUp(), { timeout: 10000 });
  assert.deepEqual(processesNaming(runState), [], 'no process of the run is left');
  assert.deepEqual(processesNaming(peersState), [], 'no process of the local peers is left');
  assert.deepEqual(fs.readdirSync(tmp), [], 'nothing is left in the temporary folder');
  // What the program keeps in the home (its web view's cache and data and the media framework's
  // registry too) is under the application's own name.
  for (const base of ['.cache', '.local/share', '.local/state', '.config']) {
    const d = path.join(home, base);
    const names = fs.existsSync(d) ? fs.readdirSync(d) : [];
    assert.deepEqual(names.filter((n) => n !== 'app.tolvex.ulo'), [], `~/${base} holds only app.tolvex.ulo`);
  }
  for (const f of ['.dbus', '.config/chromium', '.config/pulse', '.pki']) {
    assert.equal(fs.existsSync(path.join(home, f)), false, `nothing of the virtual desktop in ~/${f}`);
  }
  assert.equal(fs.existsSync(path.join(runState, 'runtime')), false, 'the runtime folder is removed');
  assert.equal(fs.existsSync(path.join(runState, 'desktop.env')), false, 'scripts/say knows the desktop is gone');
  assert.equal(fs.existsSync(path.join(runState, 'display')), false, 'make look knows the desktop is gone');
  assert.equal(fs.existsSync(path.join(runState, 'peers')), false, 'the peers\' state is the user\'s, not the run folder\'s');
  const out = run.lines.join('\n');
  // No warning for the sign-in that has not happened yet.
  for (const noise of [/unexpected operator/, /Trace\/breakpoint trap/, /Segmentation fault/, /\*\*\* \[/,
    /warning .*no session to ask the box for/]) {
    assert.doesNotMatch(out, noise);
  }
}

before(() => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ulo-first-run-'));
  home = path.join(dir, 'home');
  state = path.join(dir, 'state');
  // Where the local peers keep the account and what they issued, and the virtual desktop its keyring.
  peersState = path.join(home, '.local/state/app.tolvex.ulo/dev-peers');
  tmp = path.join(dir, 'tmp');
  for (const d of [home, tmp]) fs.mkdirSync(d, { recursive: true });
  shots = path.join(build, 'e2e-shots');
  fs.mkdirSync(shots, { recursive: true });
  env = { ...process.env, HOME: home, TMPDIR: tmp, ULO_RUN_STATE: state, ULO_RUN_PROGRAM: path.join(build, 'ulo') };
  if (display) env.ULO_VIRTUAL_DISPLAY = display;
  else delete env.ULO_VIRTUAL_DISPLAY;
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME',
    'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'PULSE_SERVER', 'TOLVEX_SERVER', 'ZITADEL_ISSUER', 'ZITADEL_ULO_CLIENT_ID']) delete env[k];
});

after(async () => {
  for (const r of runs) await r.stop().catch(() => {});
  if (dir && process.env.ULO_E2E_KEEP !== '1') fs.rmSync(dir, { recursive: true, force: true });
});

test('the first run: sign-in in the browser, the tray menu, speech into the virtual microphone, Ctrl+C, then a run without the browser', { timeout: 300000, skip }, async () => {
  const run = startRun();
  display = await run.display();
  // The run's first line names the log that keeps the program's whole output.
  assert.match(run.lines[0], /^ulo run: the program's whole log: \S+ulo\.log /);
  const account = await run.waitFor(/sign in as (\S+) with the password (\S+)/, { timeout: 60000, what: 'the account printed' });
  const [, login, password] = /sign in as (\S+) with the password (\S+)/.exec(account);
  // The account is printed once, when it is needed: right after the program opens the sign-in.
  const at = run.lines.indexOf(account);
  assert.ok(!run.lines.slice(0, at).some((l) => /sign in as/.test(l)), 'printed once, not among earlier lines');
  assert.match(run.lines[at - 1], /^\d\d:\d\d:\d\d opening the Drel account sign-in in the browser$/);
  assert.ok(run.find(/^\d\d:\d\d:\d\d ulo \S+ starting$/), 'the program started');

  // The browser the run opened, at the identity provider's form; the user types what was printed.
  const browser = await eventually('the sign-in form in the browser', async () => {
    for (const id of await windowsOf({ cls: 'chromium' })) if (/^Sign in/.test(await windowName(id))) return id;
    return null;
  }, { timeout: 60000 });
  await sleep(500);
  shot('sign-in-form');
  await xdotool('windowactivate', '--sync', browser).catch(() => {});
  await xdotool('type', '--delay', '25', login);
  await xdotool('key', 'Tab');
  await xdotool('type', '--delay', '25', password);
  await xdotool('key', 'Return');
  await run.waitFor(/^\d\d:\d\d:\d\d signed in;/, { timeout: 60000, what: 'signed in' });
  // The sign-in ends on the local signed-in page, not an error page.
  const title = await eventually('the signed-in page', async () => {
    const name = await windowName(browser);
    return /^Signed in to Tolvex/.test(name) ? name : null;
  }, { timeout: 20000 }).catch(async () => `not the signed-in page: "${await windowName(browser)}"`);
  shot('signed-in-page');
  assert.match(title, /^Signed in to Tolvex/);
  const control = 'http://127.0.0.1:8080/_control';
  const pages = await (await fetch(`${control}/log?kind=page`)).json();
  assert.ok(pages.some((r) => r.path === '/signed-in' && r.secure), 'the browser fetched the https signed-in page of the local peers');
  // Its work done, the run's browser is closed.
  await eventually('the browser closed after the sign-in', async () => (await windowsOf({ cls: 'chromium' })).length === 0,
    { timeout: 20000 });

  // make look: a screenshot of the whole virtual desktop, its path printed.
  const { stdout: looked } = await exec('bash', [path.join(top, 'scripts/look')], { env, timeout: 20000 });
  const png = fs.readFileSync(looked.trim());
  const [w, h] = (await xdotool('getdisplaygeometry')).stdout.trim().split(/\s+/).map(Number);
  assert.equal(png.subarray(1, 4).toString(), 'PNG', `${looked.trim()} is a PNG`);
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [w, h], 'the screenshot is of the whole screen');

  // The tray at the top right shows the icon; a click on it opens the menu.
  const ulo = run.uloPid();
  assert.ok(ulo, 'the program runs as the run\'s child');
  const [tray] = await windowsOf({ cls: 'trayer' });
  assert.ok(tray, 'a tray on the virtual desktop');
  const geo = (await xdotool('getwindowgeometry', '--shell', tray)).stdout;
  const g = Object.fromEntries(geo.trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
  assert.ok(g.WIDTH >= 16 && g.WIDTH < 200, `the tray holds the icon (${g.WIDTH} px wide)`);
  const before = (await windowsOf({ pid: ulo })).length;
  shot('tray-icon');
  await xdotool('mousemove', String(g.X + g.WIDTH - 12), String(g.Y + Math.floor(g.HEIGHT / 2)));
  await sleep(200);
  await xdotool('click', '1');
  await eventually('the tray menu open', async () => (await windowsOf({ pid: ulo })).length > before, { timeout: 10000 });
  await sleep(400);
  shot('tray-menu');
  await xdotool('key', 'Escape');
  await eventually('the tray menu closed', async () => (await windowsOf({ pid: ulo })).length === before, { timeout: 10000 });

  // Speaking: the listen key, then the README's command from "another terminal"; the speaker's
  // sound is recorded from the virtual desktop's sound server.
  const desktopEnv = Object.fromEntries(fs.readFileSync(path.join(state, 'desktop.env'), 'utf8').trim().split('\n')
    .map((l) => l.split('=')).map(([k, ...v]) => [k, v.join('=').replace(/\\(.)/g, '$1')]));
  const heard = path.join(dir, 'speaker.raw');
  const recorder = spawn('parec', ['-d', 'speaker.monitor', '--format=s16le', '--rate=24000', '--channels=1', '--latency-msec=20'],
    { env: { ...env, PULSE_SERVER: desktopEnv.PULSE_SERVER, PULSE_COOKIE: desktopEnv.PULSE_COOKIE }, stdio: ['ignore', fs.openSync(heard, 'w'), 'ignore'] });
  try {
    await sleep(2500);
    let since = run.mark();
    await xdotool('key', '--clearmodifiers', 'alt+space');
    await run.waitFor(/^\d\d:\d\d:\d\d listening$/, { since, what: 'the microphone listens' });
    shot('listening');
    const saying = exec('bash', [path.join(top, 'scripts/say'), 'Hello there'], { env, timeout: 30000 });
    // The caption while the words are still coming (the local server's first transcript), in the
    // program's whole output.
    await run.waitForLog(/effect Line\("Hello/, { timeout: 30000, what: 'the caption of what is said' });
    shot('caption');
    await saying;
    await run.waitFor(/ heard: "Hello there\."$/, { since, timeout: 30000, what: 'the caption of what was said' });
    await run.waitFor(/ reply: "Hello from the Tolvex development server\."$/, { since, timeout: 30000, what: 'the reply' });
    if (process.env.ULO_E2E_README_PICTURE === '1') await readmePicture(ulo, g);
    const turnFrom = since;
    since = run.mark();
    await run.waitFor(/^\d\d:\d\d:\d\d idle$/, { since, timeout: 30000, what: 'back to idle' });
    // The turn on the terminal: what happened, one line each, none of the program's own lines.
    const turn = run.lines.slice(turnFrom);
    assert.deepEqual(turn.filter((l) => !/^\d\d:\d\d:\d\d (listening|heard: .*|working: .*|reply: .*|idle)$/.test(l)), [],
      'only the turn\'s lines');
    await eventually('the reply heard', () => {
      const buf = fs.readFileSync(heard);
      let loud = 0;
      for (let i = 0; i + 1 < buf.length; i += 2) if (Math.abs(buf.readInt16LE(i)) > 1500) loud++;
      return loud > 24000 * 0.2;
    }, { timeout: 15000 });
    shot('replied');
  } finally {
    recorder.kill();
  }

  // Ctrl+C: the program ends in order, the run with status 0, and nothing is left.
  const end = await run.stop();
  assert.deepEqual(end, { code: 0, signal: null }, `the run's output ends:\n${run.lines.slice(-15).join('\n')}`);
  const summary = run.lines.slice(run.lines.findIndex((l) => /ulo run: ulo ended with status 0/.test(l)));
  assert.ok(!summary.some((l) => /sign in as/.test(l)), 'signed in: no account in the closing summary');
  assert.ok(summary.some((l) => /^ulo run: the program's whole log: /.test(l)), 'the whole log named at the end');
  const wholeLog = run.log();
  assert.ok(wholeLog.some((l) => /info \[ulo_lib\] effect Ulo\(Listening\)/.test(l)), 'the whole output in the run\'s log');
  assert.ok(!run.lines.some((l) => /\] (effect |start-up: )/.test(l)), 'the terminal shows a view of it');
  await leftNothing(run);

  // The second run signs in from the stored token: no browser, the same account.
  const again = startRun();
  display = await again.display();
  await again.waitFor(/^\d\d:\d\d:\d\d signed in;/, { timeout: 60000, what: 'signed in from the stored token' });
  await sleep(3000);
  assert.equal(again.find(/opening the Drel account sign-in in the browser/), null, 'no browser sign-in');
  assert.equal(again.find(/sign in as/), null, 'no account printed: no sign-in is needed');
  const info = await (await fetch(`${control}/info`)).json();
  assert.deepEqual([info.login, info.password], [login, password], 'the same account and password');
  assert.deepEqual(await windowsOf({ cls: 'chromium' }), [], 'no browser window');
  shot('second-run');
  const end2 = await again.stop();
  assert.deepEqual(end2, { code: 0, signal: null });
  await leftNothing(again);
  assert.ok(fs.existsSync(path.join(peersState, 'peers/account.json')), 'the account is kept in the user\'s folder');
  await assert.rejects(exec('bash', [path.join(top, 'scripts/look')], { env, timeout: 20000 }),
    /no virtual desktop of make run is running/, 'make look says there is no desktop to look at');

  // Another clone (a run folder of its own, the same home): signed in from the stored token too.
  const otherClone = path.join(dir, 'other-clone-state');
  const third = startRun(otherClone);
  display = await third.display();
  await third.waitFor(/^\d\d:\d\d:\d\d signed in;/, { timeout: 60000, what: 'the other clone signed in from the stored token' });
  await sleep(3000);
  assert.equal(third.find(/opening the Drel account sign-in in the browser/), null, 'no browser sign-in in the other clone');
  assert.equal(third.find(/sign in as/), null, 'no account printed in the other clone');
  const info3 = await (await fetch(`${control}/info`)).json();
  assert.deepEqual([info3.login, info3.password], [login, password], 'the same account and password in the other clone');
  assert.deepEqual(await windowsOf({ cls: 'chromium' }), [], 'no browser window in the other clone');
  // This one is interrupted as a whole process group: the virtual desktop under the program
  // must outlive the signal, so the program still ends in order.
  const end3 = await third.stop({ group: true });
  assert.deepEqual(end3, { code: 0, signal: null });
  await leftNothing(third, otherClone);
});
