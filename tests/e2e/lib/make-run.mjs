// One start of scripts/run (what `make run` starts once its build is done), its output kept line
// by line. `isolated` runs it in a network namespace of its own, as on a machine where nothing
// else holds the peers' default ports.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { eventually } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const top = path.resolve(here, '../../..');

export class MakeRun {
  constructor({ env, isolated = false }) {
    this.lines = [];
    this.logFile = path.join(env.ULO_RUN_STATE ?? path.join(top, 'build/dev-run'), 'ulo.log');
    const script = path.join(top, 'scripts/run');
    this.child = isolated
      ? spawn('unshare', ['-n', 'bash', '-c', 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec bash "$0"', script], { cwd: top, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
      : spawn('bash', [script], { cwd: top, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    this.exit = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    let rest = '';
    const take = (d) => {
      rest += d;
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        this.lines.push(rest.slice(0, nl));
        rest = rest.slice(nl + 1);
      }
    };
    this.child.stdout.on('data', take);
    this.child.stderr.on('data', take);
  }

  // The program's whole output, which the run keeps in its log (the terminal shows a view of it).
  log() {
    try {
      return fs.readFileSync(this.logFile, 'utf8').split('\n');
    } catch {
      return [];
    }
  }

  async waitForLog(re, { timeout = 30000, what } = {}) {
    return eventually(what ?? String(re), () => this.log().find((l) => re.test(l)) ?? null, { timeout });
  }

  mark() {
    return this.lines.length;
  }

  find(re, since = 0) {
    return this.lines.slice(since).find((l) => re.test(l)) ?? null;
  }

  async waitFor(re, { since = 0, timeout = 30000, what } = {}) {
    try {
      return await eventually(what ?? String(re), () => this.find(re, since), { timeout });
    } catch (err) {
      throw new Error(`${err.message}; the run's output ends:\n${this.lines.slice(-30).join('\n')}`);
    }
  }

  // The display of the virtual desktop the run started, as it printed it.
  async display() {
    const line = await this.waitFor(/starting a virtual desktop \(Xvfb :\d+ /, { timeout: 60000, what: 'the virtual desktop' });
    return /\(Xvfb (:\d+) /.exec(line)[1];
  }

  // The program: the run's child named ulo.
  uloPid() {
    const out = execFileSync('ps', ['-o', 'pid=,comm=', '--ppid', String(this.child.pid)], { encoding: 'utf8' });
    const line = out.split('\n').find((l) => /^\s*\d+ ulo$/.test(l));
    return line ? Number(line.trim().split(/\s+/)[0]) : null;
  }

  // Ctrl+C as a signal to the run (at a terminal it reaches the run's waiter instead of make).
  // `group`: to the run's whole process group, as a supervisor without a terminal sends it; the
  // run is started in a group of its own for that.
  async stop({ group = false } = {}) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exit;
    if (group) process.kill(-this.child.pid, 'SIGINT');
    else this.child.kill('SIGINT');
    const done = await Promise.race([this.exit, sleep(30000).then(() => null)]);
    if (!done) {
      this.child.kill('SIGKILL');
      throw new Error(`the run did not end within 30 s of Ctrl+C; its output ends:\n${this.lines.slice(-30).join('\n')}`);
    }
    return done;
  }
}
