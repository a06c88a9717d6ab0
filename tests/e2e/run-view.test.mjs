// make run's terminal view (scripts/run-view.mjs): what a person sees of the program's output, and
// the run's log that keeps all of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { RunView, signInPending } from '../../scripts/run-view.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.resolve(here, '../../scripts/run-view.mjs');

const at = (t, level, text, target = 'ulo_lib') => `2026-12-18T${t}.123 ${level} [${target}] ${text}`;
const info = (t, text) => at(t, 'info', text);

// A first start and one conversation turn, as the program logs them (trimmed of repeats).
const FIRST_RUN = [
  info('08:19:37', 'ulo 0.4.45 starting'),
  info('08:19:38', 'start-up: analytics'),
  info('08:19:38', 'start-up: ready'),
  info('08:19:38', 'opening the Drel account sign-in in the browser'),
  info('08:19:38', 'page loaded in main: ulo://localhost/index.html'),
  info('08:19:38', 'no session to ask the box for'),
  info('08:19:50', 'signed in; access token for 3600 s'),
  info('08:19:50', 'dev mode: true'),
  info('08:19:56', '[webview] frame script: 0.793 ms on average over 1000 idle frames'),
  info('08:19:58', 'effect Ulo(Idle)'),
  info('08:19:58', 'effect Line("")'),
  info('08:19:59', 'effect OpenStream'),
  info('08:19:59', 'effect StartCapture'),
  at('08:19:59', 'info', 'capture device Virtual microphone 44100 Hz 2 ch I16', 'ulo_lib::audio'),
  info('08:19:59', 'capture running'),
  info('08:19:59', 'effect Ulo(Listening)'),
  info('08:19:59', 'effect Line("")'),
  at('08:20:01', 'info', 'voice gate open', 'ulo_lib::gate'),
  info('08:20:01', 'effect Line("Hello")'),
  at('08:20:03', 'info', 'the speaker finished', 'ulo_lib::gate'),
  info('08:20:03', 'effect Line("Hello there.")'),
  info('08:20:03', 'effect StopCapture'),
  info('08:20:03', 'effect Ulo(Thinking)'),
  info('08:20:03', 'effect Ulo(Acting)'),
  info('08:20:03', 'effect Line("Thinking it over")'),
  info('08:20:03', 'effect Panel(Acting("Thinking it over"))'),
  info('08:20:03', 'effect Ulo(Speaking)'),
  info('08:20:03', 'effect Line("Hello from the Tolvex")'),
  info('08:20:03', 'effect Panel(Reply("Hello from the Tolvex"))'),
  info('08:20:03', 'effect Ulo(Speaking)'),
  info('08:20:03', 'effect Panel(Reply("Hello from the Tolvex development server."))'),
  info('08:20:03', 'effect CloseStream'),
  info('08:20:06', 'effect Ulo(Idle)'),
  info('08:20:06', 'effect Line("Hello from the Tolvex development server.")'),
  info('08:20:06', 'effect AskPending'),
  info('08:20:06', 'nothing pending (204 No Content)'),
  info('08:20:14', 'effect Ulo(Idle)'),
  info('08:20:14', 'effect Line("")'),
  info('08:20:14', 'quit on SIGTERM'),
  info('08:20:14', 'ulo ends with status 0'),
];

const viewOf = (lines, opts) => {
  const view = new RunView(opts);
  return [...lines.flatMap((l) => view.take(l)), ...view.flush()];
};

test('a first start and a turn: one line for each thing that happened', () => {
  assert.deepEqual(viewOf(FIRST_RUN, { account: 'dev@tolvex.test with the password pw1' }), [
    '08:19:37 ulo 0.4.45 starting',
    '08:19:38 opening the Drel account sign-in in the browser',
    'ulo run: sign in as dev@tolvex.test with the password pw1',
    '08:19:50 signed in; access token for 3600 s',
    '08:19:59 listening',
    '08:20:03 heard: "Hello there."',
    '08:20:03 working: "Thinking it over"',
    '08:20:03 reply: "Hello from the Tolvex development server."',
    '08:20:06 idle',
    '08:20:14 quit on SIGTERM',
    '08:20:14 ulo ends with status 0',
  ]);
});

test('what else reaches the terminal, and what does not', async (t) => {
  const cases = [
    { name: 'warnings and errors, with their level and target', lines: [at('09:00:00', 'warn', 'asking for the box: timed out'), at('09:00:01', 'error', 'link: refused', 'ulo_lib::link')],
      want: ['09:00:00 warn [ulo_lib] asking for the box: timed out', '09:00:01 error [ulo_lib::link] link: refused'] },
    { name: 'a library\'s line on stderr as it is; empty lines not', lines: ['(ulo:123): Gtk-WARNING **: no theme', ''], want: ['(ulo:123): Gtk-WARNING **: no theme'] },
    { name: 'a warning shows the words heard so far before it', lines: [info('09:00:00', 'effect Ulo(Listening)'), info('09:00:01', 'effect Line("Buy milk")'), at('09:00:02', 'warn', 'link dropped')],
      want: ['09:00:00 listening', '09:00:01 heard: "Buy milk"', '09:00:02 warn [ulo_lib] link dropped'] },
    { name: 'a mode change, an update, a saved file', lines: [info('09:00:00', 'mode Dictate'), info('09:00:01', 'update 0.5.0 available, downloading'), info('09:00:02', 'update 0.5.0 installed'), info('09:00:03', "a task's file saved: r.txt (5 bytes)")],
      want: ['09:00:00 mode Dictate', '09:00:01 update 0.5.0 available, downloading', '09:00:02 update 0.5.0 installed', "09:00:03 a task's file saved: r.txt (5 bytes)"] },
    { name: 'dictation: what is typed, once per insert', lines: [info('09:00:00', 'effect Ulo(Listening)'), info('09:00:01', 'effect Line("Dear Anna")'), info('09:00:02', 'effect Insert(21 chars)'), info('09:00:05', 'effect Insert(21 chars)')],
      want: ['09:00:00 listening', '09:00:01 heard: "Dear Anna"', '09:00:02 typed 21 characters', '09:00:05 typed 21 characters'] },
    { name: 'a box that waits for the user; long texts by their size', lines: [info('09:00:00', 'effect Ulo(Listening)'), info('09:00:01', 'effect Line(97 chars)'), info('09:00:02', 'effect Ulo(Thinking)'), info('09:00:03', 'effect Panel(Needs("Send the mail to Anna?"))'), info('09:00:04', 'effect Panel(Reply(120 chars))'), info('09:00:05', 'effect Ulo(Idle)')],
      want: ['09:00:00 listening', '09:00:01 heard: (97 characters)', '09:00:03 needs you: "Send the mail to Anna?"', '09:00:04 reply: (120 characters)', '09:00:05 idle'] },
    { name: 'a note grows, shown once', lines: [info('09:00:00', 'effect Ulo(Listening)'), info('09:00:01', 'effect Draft("Note line 1.")'), info('09:00:03', 'effect Draft("Note line 1.\\nNote line 2.")'), info('09:00:04', 'effect Ulo(Thinking)')],
      want: ['09:00:00 listening', '09:00:03 note: "Note line 1.\\nNote line 2."'] },
    { name: 'quoted texts keep their escapes', lines: [info('09:00:00', 'effect Ulo(Listening)'), info('09:00:01', 'effect Line("say \\"hi\\" \\\\ then")'), info('09:00:02', 'effect Ulo(Idle)')],
      want: ['09:00:00 listening', '09:00:01 heard: "say \\"hi\\" \\\\ then"', '09:00:02 idle'] },
    { name: 'no account: nothing is printed for the sign-in', lines: [info('09:00:00', 'opening the Drel account sign-in in the browser')], want: ['09:00:00 opening the Drel account sign-in in the browser'] },
  ];
  for (const c of cases) await t.test(c.name, () => assert.deepEqual(viewOf(c.lines), c.want));
});

test('ULO_RUN_VERBOSE: every line as it is, and the account where it is needed', () => {
  const got = viewOf(FIRST_RUN, { verbose: true, account: 'a@b with the password p' });
  const at3 = FIRST_RUN.indexOf(info('08:19:38', 'opening the Drel account sign-in in the browser'));
  assert.deepEqual(got, [...FIRST_RUN.slice(0, at3 + 1), 'ulo run: sign in as a@b with the password p', ...FIRST_RUN.slice(at3 + 1)]);
});

test('a sign-in is pending from the browser\'s opening until the program has signed in', async (t) => {
  const opened = info('08:00:00', 'opening the Drel account sign-in in the browser');
  const signed = info('08:00:10', 'signed in; access token for 3600 s');
  const cases = [
    { name: 'signed in from the stored token', lines: [signed], want: false },
    { name: 'the browser opened, never signed in', lines: [opened], want: true },
    { name: 'signed in in the browser', lines: [opened, signed], want: false },
    { name: 'signed out and opened again', lines: [opened, signed, info('08:01:00', 'signing out'), opened], want: true },
    { name: 'the text inside another line does not count', lines: ['x opening the Drel account sign-in in the browser'], want: false },
  ];
  for (const c of cases) await t.test(c.name, () => assert.equal(signInPending(c.lines.join('\n')), c.want));
});

// The view as make run starts it: every byte goes to the log; a signal to the run's group does
// not end it before the program's last lines; a caption held while nothing moves is shown.
test('the view process keeps the whole output and ends when its input closes', { timeout: 20000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ulo-run-view-'));
  try {
    const log = path.join(dir, 'ulo.log');
    const child = spawn(process.execPath, [script, log], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ULO_RUN_VERBOSE: '' } });
    let shown = '';
    child.stdout.on('data', (d) => {
      shown += d;
    });
    const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const until = async (what, fn) => {
      const end = Date.now() + 10000;
      while (!fn()) {
        if (Date.now() > end) throw new Error(`${what}; shown: ${JSON.stringify(shown)}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    child.stdin.write(`${info('10:00:00', 'effect Ulo(Listening)')}\n${info('10:00:01', 'effect Line("Hel')}`);
    await until('listening shown', () => shown.includes('10:00:00 listening\n'));
    child.stdin.write('lo there.")\n');
    // Nothing moves the turn on: the words heard show after the quiet spell.
    await until('the words heard shown after a quiet spell', () => shown.includes('10:00:01 heard: "Hello there."\n'));
    child.kill('SIGINT');
    child.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 200));
    child.stdin.end(`${info('10:00:09', 'ulo ends with status 0')}\n\u00e4\n`);
    assert.deepEqual(await ended, { code: 0, signal: null });
    assert.equal(shown.split('\n').at(-3), '10:00:09 ulo ends with status 0', 'the last line after the signals');
    assert.equal(fs.readFileSync(log, 'utf8'), `${info('10:00:00', 'effect Ulo(Listening)')}\n${info('10:00:01', 'effect Line("Hello there.")')}\n`
      + `${info('10:00:09', 'ulo ends with status 0')}\n\u00e4\n`);
    assert.equal(fs.statSync(log).mode & 0o077, 0, 'only the user reads the log');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
