// What a user does at the test desktop: keys and pointer through XTest (xdotool), the tray menu
// over D-Bus, a file dropped onto the ulo (XDND from a drag source of our own), a text field
// with the focus. Helpers of desk.py run with the system's Python (it has GTK's bindings).
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { eventually } from './program.mjs';

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);
const desk = path.resolve(here, '../desk.py');
const xdnd = path.resolve(here, '../xdnd.py');
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

export class User {
  constructor(world) {
    this.world = world;
    this.env = world.env;
    this.helpers = [];
  }

  xdotool(...args) {
    return run('xdotool', args, { env: this.env, timeout: 10000 });
  }

  // A key chord as xdotool names it ("alt+space", "alt+y").
  async key(chord) {
    await this.xdotool('key', '--clearmodifiers', chord);
  }

  async type(text) {
    await this.xdotool('type', '--delay', '30', text);
  }

  async move(x, y) {
    await this.xdotool('mousemove', String(Math.round(x)), String(Math.round(y)));
  }

  // Whether the X server has a window of process `pid` under the pointer: only then does a click
  // reach it (the program lets clicks through everywhere but over what it draws).
  async pointerOn(pid) {
    const { stdout } = await run(python, [xdnd, 'under', String(pid)], { env: this.env, timeout: 10000 });
    return stdout.trim() === 'yes';
  }

  async click(x, y) {
    await this.move(x, y);
    await sleep(120);
    await this.xdotool('click', '1');
  }

  // Starts one desk.py helper and waits for its "ready".
  async helper(args) {
    const child = spawn(python, [desk, ...args], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.helpers.push(child);
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    await eventually(`desk.py ${args[0]} ready`, () => {
      if (child.exitCode !== null) throw new Error(`ended: ${err.slice(-500)}`);
      return out.includes('ready');
    }, { timeout: 20000 });
    child.output = () => out;
    return child;
  }

  // The tray: a StatusNotifierWatcher of our own takes the icon's registration.
  async startTrayHost() {
    this.trayState = path.join(this.world.dir, 'tray-items');
    await this.helper(['watcher', this.trayState]);
  }

  trayItem() {
    try {
      const lines = fs.readFileSync(this.trayState, 'utf8').trim().split('\n').filter(Boolean);
      return lines.length ? lines.at(-1).split(' ') : null;
    } catch {
      return null;
    }
  }

  // The labels of the tray menu; with `click`, chooses that item.
  async trayMenu(click) {
    // The program's own connection and the indicator's object ("ulo"); the watcher's record of
    // the registration says the same once it came.
    const item = [`pid:${this.world.program.child.pid}`, '/org/ayatana/NotificationItem/ulo'];
    const args = [desk, 'menu', item[0], item[1]];
    if (click) args.push(click);
    const { stdout } = await run(python, args, { env: this.env, timeout: 15000 });
    return JSON.parse(stdout.trim().split('\n')[0]).map((c) => c[1]);
  }

  async trayChoose(label) {
    // The menu may still be the one before a sign-in or sign-out: wait for the label.
    await eventually(`tray item "${label}"`, async () => (await this.trayMenu()).includes(label), { timeout: 30000 });
    await this.trayMenu(label);
  }

  // A text field in a window of its own, with the focus; the clipboard starts as `clip`.
  async textField(clip) {
    const state = path.join(this.world.dir, 'field.json');
    const child = await this.helper(['field', state, clip]);
    const read = () => {
      try {
        return JSON.parse(fs.readFileSync(state, 'utf8'));
      } catch {
        return null;
      }
    };
    return { child, read, close: () => child.kill('SIGTERM') };
  }

  // Drops `file` onto the point (x, y) the way a file manager does: the pointer rests there (the
  // program lets the pointer in over the ulo), then xdnd.py, a drag source of our own, speaks
  // XDND to the window under it. Gives the source's steps ({"step": ...} objects).
  // With `pass`, the drag only passes over the point and leaves.
  async dropFile(file, x, y, { waitOver, pass = false } = {}) {
    await this.move(x, y);
    if (waitOver) await waitOver();
    const steps = [];
    try {
      const { stdout } = await run(python, [xdnd, ...(pass ? ['pass'] : []), file, String(Math.round(x)), String(Math.round(y)), '15'], { env: this.env, timeout: 30000 });
      for (const l of stdout.split('\n')) if (l.trim()) steps.push(JSON.parse(l));
    } catch (err) {
      for (const l of String(err.stdout ?? '').split('\n')) if (l.trim()) steps.push(JSON.parse(l));
      steps.push({ step: 'error', why: `${err.message.split('\n')[0]}: ${String(err.stderr ?? '').slice(-600)}` });
    }
    return steps;
  }

  async stop() {
    for (const c of this.helpers) if (c.exitCode === null) c.kill('SIGTERM');
  }
}

// The extended attribute that marks a downloaded file, or null.
export function originMark(file) {
  try {
    return execFileSync(python, ['-c', 'import os,sys; print(os.getxattr(sys.argv[1], "user.xdg.origin.url").decode())', file], { encoding: 'utf8' }).trim();
  } catch {
    return null;
  }
}

// Mean brightness (0..1) of a rectangle of a screenshot.
export function brightness(png, x, y, w, h) {
  try {
    const out = execFileSync('convert', [png, '-crop', `${Math.round(w)}x${Math.round(h)}+${Math.round(x)}+${Math.round(y)}`, '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' });
    return Number(out);
  } catch {
    return NaN;
  }
}
