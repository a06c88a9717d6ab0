// The real program under test: started with the test desktop's environment and the local peers',
// its output kept in a file and in memory, so that a test can wait for a line to appear.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export class Program {
  constructor({ exe, env, dir }) {
    this.exe = exe;
    this.env = env;
    this.dir = dir;
    this.lines = [];
    this.child = null;
    this.logFile = path.join(dir, 'ulo.log');
    this.exits = [];
  }

  start(args = []) {
    const out = fs.createWriteStream(this.logFile, { flags: 'a' });
    const child = spawn(this.exe, args, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    this.startedAt = Date.now();
    let rest = '';
    const take = (d) => {
      out.write(d);
      rest += d;
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        this.lines.push({ at: Date.now(), text: rest.slice(0, nl) });
        rest = rest.slice(nl + 1);
      }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('exit', (code, signal) => this.exits.push({ at: Date.now(), code, signal }));
    return child;
  }

  // A mark to wait from: lines written after it.
  mark() {
    return this.lines.length;
  }

  find(re, since = 0) {
    for (let i = since; i < this.lines.length; i++) if (re.test(this.lines[i].text)) return { ...this.lines[i], index: i };
    return null;
  }

  all(re, since = 0) {
    return this.lines.slice(since).filter((l) => re.test(l.text));
  }

  // Waits until a line matching `re` is written after `since`; fails with the tail of the log.
  async waitFor(re, { since = 0, timeout = 30000, what } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const hit = this.find(re, since);
      if (hit) return hit;
      if (Date.now() > end) {
        const tail = this.lines.slice(-25).map((l) => l.text).join('\n');
        throw new Error(`${what ?? re}: not logged within ${timeout} ms; the log ends:\n${tail}`);
      }
      await sleep(25);
    }
  }

  async stop() {
    const c = this.child;
    if (!c || c.exitCode !== null || c.signalCode !== null) return;
    c.kill('SIGTERM');
    const gone = new Promise((r) => c.once('exit', r));
    if (await Promise.race([gone.then(() => true), sleep(5000).then(() => false)])) return;
    c.kill('SIGKILL');
    await gone;
  }
}

// Waits until `check()` gives something truthy; returns it.
export async function eventually(what, check, { timeout = 30000, every = 50 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`${what}: not seen within ${timeout} ms${last ? ` (${last.message})` : ''}`);
    await sleep(every);
  }
}
