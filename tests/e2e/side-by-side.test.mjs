// Two worlds of the program on one machine at once, as when `make run` is started while `make test`
// runs: scripts/run's virtual desktop and an end-to-end world. Each must start an X server, a
// session bus, a sound server and peers of its own (none joins the other's), and each program then
// takes a spoken turn while the other takes one, its keys taken on its own display. Told the
// other's display, a run refuses to start rather than join it.
// With a network namespace (run.sh gives one), scripts/run gets another of its own, as a `make run`
// outside the test's namespace has, and both sets of peers use the default ports; without one the
// world's peers take free ports and the run's the defaults or, where those are held, free ones.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { makeWorld, top } from './lib/world.mjs';
import { speech, SINK_RATE } from './lib/desktop.mjs';
import { eventually } from './lib/program.mjs';
import { User } from './lib/user.mjs';
import { MakeRun } from './lib/make-run.mjs';

const exec = promisify(execFile);
const namespace = process.env.ULO_E2E_FIXED_PORTS === '1';
let world;
let run;
let dir;
let recorder;

after(async () => {
  recorder?.kill();
  await run?.stop().catch(() => {});
  await world?.close().catch(() => {});
  if (dir && process.env.ULO_E2E_KEEP !== '1') fs.rmSync(dir, { recursive: true, force: true });
});

// How much of the recording `file` (16-bit mono) is louder than a whisper, in samples.
function loudIn(file) {
  const buf = fs.readFileSync(file);
  let loud = 0;
  for (let i = 0; i + 1 < buf.length; i += 2) if (Math.abs(buf.readInt16LE(i)) > 1500) loud++;
  return loud;
}

test('make run\'s desktop and an end-to-end world side by side: each its own display, bus, sound and peers, each a spoken turn', { timeout: 300000 }, async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ulo-side-by-side-'));
  const build = process.env.ULO_E2E_BUILD ?? path.join(top, 'build/default');
  world = await makeWorld({ shots: path.join(build, 'e2e-shots/side-by-side') });
  const user = new User(world);
  world.program.start();

  // The run: a fresh home and run folder; its browser is the scripted one (the browser sign-in
  // itself is the first-run test's), signing in with a password given to its peers.
  const home = path.join(dir, 'home');
  const state = path.join(dir, 'state');
  fs.mkdirSync(home, { recursive: true });
  const password = 'side-by-side-password';
  const env = {
    ...process.env, HOME: home, ULO_RUN_STATE: state, ULO_RUN_PROGRAM: path.join(build, 'ulo'),
    PATH: `${path.join(top, 'tests/e2e/bin')}:${process.env.PATH}`,
    TOLVEX_DEV_PASSWORD: password, ULO_E2E_LOGIN: 'dev@tolvex.test', ULO_E2E_PASSWORD: password,
    ULO_E2E_BROWSER_LOG: path.join(dir, 'browser.log'),
  };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME',
    'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'PULSE_SERVER', 'ULO_VIRTUAL_DISPLAY', 'TOLVEX_SERVER', 'ZITADEL_ISSUER', 'ZITADEL_ULO_CLIENT_ID',
    'TOLVEX_DEV_SERVER_PORT', 'TOLVEX_DEV_PROVIDER_PORT', 'TOLVEX_DEV_SERVICE_PORT', 'TOLVEX_DEV_SIGNED_IN_PORT']) delete env[k];
  // Told the world's display, the run refuses it: it never joins an X server it did not start.
  const told = new MakeRun({ env: { ...env, ULO_VIRTUAL_DISPLAY: world.desktop.display, ULO_RUN_STATE: path.join(dir, 'told') }, isolated: namespace });
  const refused = await Promise.race([told.exit, sleep(60000).then(() => null)]);
  if (!refused) await told.stop().catch(() => {});
  assert.deepEqual(refused, { code: 1, signal: null }, `the run's output:\n${told.lines.join('\n')}`);
  assert.ok(told.find(new RegExp(`the display ${world.desktop.display} \\(ULO_VIRTUAL_DISPLAY\\) is taken`)), told.lines.join('\n'));
  assert.equal(told.find(/starting a virtual desktop/), null);

  run = new MakeRun({ env, isolated: namespace });
  const runDisplay = await run.display();
  await run.waitFor(/^\d\d:\d\d:\d\d signed in;/, { timeout: 90000, what: 'the run\'s program signed in' });
  await world.program.waitFor(/\] signed in/, { timeout: 90000, what: 'the world\'s program signed in' });

  // Nothing shared: the displays, the buses, the sound servers, the runs' peers.
  const runEnv = Object.fromEntries(fs.readFileSync(path.join(state, 'desktop.env'), 'utf8').trim().split('\n')
    .map((l) => l.split('=')).map(([k, ...v]) => [k, v.join('=').replace(/\\(.)/g, '$1')]));
  const ulo = run.uloPid();
  assert.ok(ulo, 'the program runs as the run\'s child');
  const uloEnv = Object.fromEntries(fs.readFileSync(`/proc/${ulo}/environ`, 'utf8').split('\0').filter(Boolean)
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  assert.notEqual(runDisplay, world.desktop.display, 'two displays');
  assert.equal(uloEnv.DISPLAY, runDisplay);
  assert.equal(runEnv.ULO_RUN_DISPLAY, runDisplay);
  assert.notEqual(uloEnv.DBUS_SESSION_BUS_ADDRESS, world.env.DBUS_SESSION_BUS_ADDRESS, 'two session buses');
  assert.notEqual(uloEnv.PULSE_SERVER, world.env.PULSE_SERVER, 'two sound servers');
  assert.notEqual(uloEnv.XDG_RUNTIME_DIR, world.env.XDG_RUNTIME_DIR, 'two runtime folders');
  // In namespaces of their own both use the default ports; side by side in one, two sets of ports.
  if (!namespace) assert.notEqual(uloEnv.TOLVEX_SERVER, world.env.TOLVEX_SERVER, 'two servers');
  for (const [name, d] of [['run', runDisplay], ['world', world.desktop.display]]) {
    execFileSync('import', ['-display', d, '-window', 'root', path.join(build, 'e2e-shots/side-by-side', `${name}-signed-in.png`)], { stdio: 'ignore', timeout: 10000 });
  }

  // A turn in each at the same time: the listen key on each display, speech into each microphone
  // (the README's scripts/say for the run), the caption, the reply, back to idle.
  const runSpeaker = path.join(dir, 'run-speaker.raw');
  recorder = spawn('parec', ['-d', 'speaker.monitor', '--format=s16le', `--rate=${SINK_RATE}`, '--channels=1', '--latency-msec=20'],
    { env: { ...env, PULSE_SERVER: runEnv.PULSE_SERVER, PULSE_COOKIE: runEnv.PULSE_COOKIE }, stdio: ['ignore', fs.openSync(runSpeaker, 'w'), 'ignore'] });
  const worldFrom = world.desktop.sinkBytes();
  await sleep(2000);
  const runTurn = (async () => {
    const since = run.mark();
    await exec('xdotool', ['key', '--clearmodifiers', 'alt+space'], { env: { ...env, DISPLAY: runDisplay }, timeout: 10000 });
    await run.waitFor(/^\d\d:\d\d:\d\d listening$/, { since, what: 'the run\'s microphone listens' });
    await exec('bash', [path.join(top, 'scripts/say'), 'Hello there'], { env, timeout: 30000 });
    await run.waitFor(/ heard: "Hello there/, { since, timeout: 30000, what: 'the run\'s caption' });
    await run.waitFor(/ reply: "Hello from the Tolvex development server\."$/, { since, timeout: 30000, what: 'the run\'s reply' });
    await run.waitFor(/^\d\d:\d\d:\d\d idle$/, { since, timeout: 60000, what: 'the run back to idle' });
  })();
  const worldTurn = (async () => {
    const since = world.program.mark();
    await user.key('alt+space');
    await world.program.waitFor(/capture running/, { since, what: 'the world\'s microphone listens' });
    await world.desktop.say(speech('Hello there.', world.dir));
    await world.program.waitFor(/effect Line\("Hello there/, { since, timeout: 30000, what: 'the world\'s caption' });
    await world.program.waitFor(/effect Panel\(Reply\(/, { since, timeout: 30000, what: 'the world\'s reply' });
    await world.program.waitFor(/effect Ulo\(Idle\)/, { since, timeout: 60000, what: 'the world back to idle' });
  })();
  await Promise.all([runTurn, worldTurn]);
  // Each program took its keys on its own display: neither found them held by the other.
  for (const lines of [run.log(), world.program.lines.map((l) => l.text)]) {
    assert.deepEqual(lines.filter((l) => /held by another program|not registered/.test(l)), []);
  }
  // Each reply on its own speaker (played into one sound server, one speaker would have both).
  await eventually('the run\'s reply heard on its speaker', () => loudIn(runSpeaker) > SINK_RATE * 0.2, { timeout: 15000 });
  await eventually('the world\'s reply heard on its speaker', () => world.desktop.soundAfter(worldFrom) > SINK_RATE * 0.2, { timeout: 15000 });
  recorder.kill();
  for (const [name, d] of [['run', runDisplay], ['world', world.desktop.display]]) {
    execFileSync('import', ['-display', d, '-window', 'root', path.join(build, 'e2e-shots/side-by-side', `${name}-replied.png`)], { stdio: 'ignore', timeout: 10000 });
  }

  const end = await run.stop();
  assert.deepEqual(end, { code: 0, signal: null }, `the run's output ends:\n${run.lines.slice(-15).join('\n')}`);
  // The world's desktop outlives the run's: the run stopped only what it started.
  execFileSync('xdpyinfo', ['-display', world.desktop.display], { stdio: 'ignore', timeout: 5000 });
  assert.equal(world.program.child.exitCode, null, 'the world\'s program still runs');
});
