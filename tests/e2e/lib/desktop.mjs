// The desktop of one end-to-end run: a virtual X display with openbox and a compositor, a session
// bus, and a sound server of its own with a virtual microphone (fed from a FIFO, paced in real
// time, silence when nothing is said) and a null sink whose monitor is recorded to a file.
// The display is the first free one, or the one the caller names (which must then be free): never
// an X server that was already there. Every process started here is stopped by its
// pid in `stop()`.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const MIC_RATE = 16000;
export const SINK_RATE = 24000;

async function until(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`${what}: not ready after ${timeoutMs} ms`);
    await sleep(50);
  }
}

function quiet(cmd, args, env) {
  try {
    execFileSync(cmd, args, { env, stdio: 'ignore', timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}

// Xvfb on display number `n`, once it answers (null when it ends first: the number was taken).
// Not with -displayfd: Xvfb then takes no lock file, and the lock is what shows a display in use
// in another network namespace, whose socket cannot be seen from here.
async function tryXvfb(n, logFile) {
  const fd = fs.openSync(logFile, 'a');
  const child = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x720x24', '-nolisten', 'tcp'], { stdio: ['ignore', fd, fd] });
  fs.closeSync(fd);
  let ended = false;
  child.on('exit', () => { ended = true; });
  child.on('error', () => { ended = true; });
  // The server that answers is this one when the display's lock names it.
  const locked = () => {
    try {
      return Number(fs.readFileSync(`/tmp/.X${n}-lock`, 'utf8').trim()) === child.pid;
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 150 && !ended; i++) {
    await sleep(100);
    if (!ended && locked() && quiet('xdpyinfo', ['-display', `:${n}`], process.env)) return child;
  }
  if (!ended) child.kill('SIGKILL');
  return null;
}

// Xvfb on `display` (":N"), or on the first free display when none is named (free: no X server's
// lock file or socket in /tmp). Resolves with { child, display }.
export async function startXvfb(display, logFile) {
  if (display) {
    if (!/^:\d+$/.test(display)) throw new Error(`a display is named ":N", not "${display}"`);
    const child = await tryXvfb(Number(display.slice(1)), logFile);
    if (child) return { child, display };
    throw new Error(`the display ${display} is taken (Xvfb could not start there; its log: ${logFile}): name a free one in ULO_E2E_DISPLAY or leave it unset`);
  }
  for (let n = 0; n < 1000; n++) {
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const child = await tryXvfb(n, logFile);
    if (child) return { child, display: `:${n}` };
    // Taken between the look and the start (another world starting at the same moment): the next.
    if (!/already active|already running/.test(fs.readFileSync(logFile, 'utf8'))) break;
  }
  throw new Error(`Xvfb did not start on a free display; its log: ${logFile}`);
}

export class Desktop {
  // display: ":N" to start the X server there, or null for a free one.
  constructor({ display = null, dir }) {
    this.display = display;
    this.dir = dir;
    this.procs = [];
    this.env = { ...process.env };
    delete this.env.WAYLAND_DISPLAY;
    this.speechQueue = [];
    this.stopping = false;
  }

  started(name, child) {
    child.on('error', () => {});
    this.procs.push({ name, child });
    return child;
  }

  async start() {
    const { env, dir } = this;
    const log = (n) => fs.openSync(path.join(dir, `${n}.log`), 'a');
    // The display.
    const x = await startXvfb(this.display, path.join(dir, 'xvfb.log'));
    this.started('Xvfb', x.child);
    this.display = x.display;
    env.DISPLAY = x.display;
    // A window manager that takes no keys or buttons of its own, and a compositor for real
    // transparency in the screenshots; their files go into the run's folder, never the home.
    const obrc = path.join(dir, 'openbox-rc.xml');
    fs.writeFileSync(obrc, '<?xml version="1.0" encoding="UTF-8"?>\n<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard></keyboard><mouse></mouse></openbox_config>\n');
    const own = { ...env, XDG_CACHE_HOME: path.join(dir, 'wm-cache'), XDG_CONFIG_HOME: path.join(dir, 'wm-config') };
    this.started('openbox', spawn('openbox', ['--config-file', obrc], { env: own, stdio: ['ignore', log('openbox'), log('openbox')] }));
    this.started('picom', spawn('picom', ['--config', '/dev/null', '--backend', 'xrender', '--no-fading-openclose'], { env: own, stdio: ['ignore', log('picom'), log('picom')] }));
    await until('the window manager', () => /_NET_SUPPORTING_WM_CHECK\(WINDOW\)/.test(execFileSync('xprop', ['-root', '-display', this.display], { encoding: 'utf8' })));
    // ULO_E2E_LIGHT=1: a white window behind everything, to see the boxes' shadows in the shots.
    if (process.env.ULO_E2E_LIGHT === '1') {
      const desk = path.join(path.dirname(new URL(import.meta.url).pathname), '../desk.py');
      const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
      this.started('backdrop', spawn(python, [desk, 'backdrop'], { env, stdio: 'ignore' }));
    }

    // A session bus of our own, with no services to start on demand: no keyring daemon appears
    // by itself, so the run does not depend on what the machine has installed.
    const busConf = path.join(dir, 'bus.conf');
    fs.writeFileSync(busConf, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
`);
    const bus = this.started('dbus-daemon', spawn('dbus-daemon', ['--config-file', busConf, '--nofork', '--print-address=1', '--nopidfile'], { stdio: ['ignore', 'pipe', log('dbus')] }));
    env.DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve, reject) => {
      let text = '';
      bus.stdout.on('data', (d) => {
        text += d;
        const nl = text.indexOf('\n');
        if (nl >= 0) resolve(text.slice(0, nl).trim());
      });
      bus.on('exit', () => reject(new Error('dbus-daemon ended')));
    });

    // The sound server: its own runtime folder, socket and configuration.
    const run = path.join(dir, 'run');
    fs.mkdirSync(path.join(run, 'pulse'), { recursive: true, mode: 0o700 });
    fs.chmodSync(run, 0o700);
    this.micFifo = path.join(dir, 'mic.fifo');
    const socket = path.join(run, 'pulse', 'native');
    fs.writeFileSync(path.join(dir, 'client.conf'), 'autospawn = no\n');
    fs.writeFileSync(path.join(dir, 'ulo.pa'), [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      `load-module module-pipe-source source_name=mic file=${this.micFifo} format=s16le rate=${MIC_RATE} channels=1 source_properties="device.description='Desk microphone'"`,
      'load-module module-null-sink sink_name=speaker sink_properties="device.description=\'Desk speaker\'"',
      'set-default-source mic',
      'set-default-sink speaker',
      '',
    ].join('\n'));
    Object.assign(env, {
      XDG_RUNTIME_DIR: run,
      PULSE_SERVER: `unix:${socket}`,
      PULSE_CLIENTCONFIG: path.join(dir, 'client.conf'),
      PULSE_STATE_PATH: path.join(dir, 'pulse-state'),
    });
    const pulseEnv = { ...env, HOME: path.join(dir, 'pulse-home') };
    fs.mkdirSync(pulseEnv.HOME, { recursive: true });
    this.started('pulseaudio', spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '-F', path.join(dir, 'ulo.pa'),
      `--log-target=file:${path.join(dir, 'pulse.log')}`], { env: pulseEnv, stdio: ['ignore', 'ignore', log('pulse')] }));
    await until('the sound server', () => quiet('pactl', ['info'], env) && fs.existsSync(this.micFifo));
    this.feedMicrophone();
    // Everything played to the speaker, as 16-bit mono at the sink's rate.
    this.sinkFile = path.join(dir, 'speaker.raw');
    const rec = fs.openSync(this.sinkFile, 'w');
    this.started('parec', spawn('parec', ['-d', 'speaker.monitor', '--format=s16le', `--rate=${SINK_RATE}`, '--channels=1', '--latency-msec=20'],
      { env, stdio: ['ignore', rec, log('parec')] }));
    return this;
  }

  // The microphone: what is said goes in as 20 ms pieces in real time, followed by a second of
  // silence; between utterances nothing is written (the source then gives silence itself), so no
  // stale sound waits in the pipe. Writes never block the test.
  feedMicrophone() {
    const piece = (MIC_RATE / 50) * 2;
    const fd = fs.openSync(this.micFifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
    this.micFd = fd;
    let next = Date.now();
    const tick = () => {
      if (this.stopping) return;
      const cur = this.speechQueue[0];
      if (cur) {
        const out = Buffer.alloc(piece);
        cur.bytes.copy(out, 0, cur.off, Math.min(cur.off + piece, cur.bytes.length));
        let wrote = false;
        try {
          wrote = fs.writeSync(fd, out) === piece;
        } catch {
          // full (the source is behind): the same piece again at the next tick
        }
        if (wrote) {
          if (cur.off + piece >= cur.speechEnd && !cur.spoke) {
            cur.spoke = true;
            cur.said(Date.now());
          }
          cur.off += piece;
          if (cur.off >= cur.bytes.length) this.speechQueue.shift();
        }
      }
      next += 20;
      if (next < Date.now() - 200) next = Date.now();
      setTimeout(tick, Math.max(0, next - Date.now()));
    };
    tick();
  }

  // Says `bytes` (16-bit mono at MIC_RATE) into the microphone, then `silence` seconds of quiet;
  // resolves with the time the last piece of speech went in.
  say(bytes, { silence = 1.5 } = {}) {
    const tail = Buffer.alloc(Math.round(silence * MIC_RATE) * 2);
    return new Promise((said) => this.speechQueue.push({ bytes: Buffer.concat([bytes, tail]), speechEnd: bytes.length, off: 0, said }));
  }

  sinkBytes() {
    try {
      return fs.statSync(this.sinkFile).size;
    } catch {
      return 0;
    }
  }

  // Whether something louder than a whisper was played after byte `from` of the recording.
  soundAfter(from, threshold = 1500) {
    const buf = fs.readFileSync(this.sinkFile);
    let loud = 0;
    for (let i = from - (from % 2); i + 1 < buf.length; i += 2) {
      if (Math.abs(buf.readInt16LE(i)) > threshold) loud++;
    }
    return loud;
  }

  // Byte offset of the first loud sample after `from`, or -1.
  firstSoundAfter(from, threshold = 1500) {
    const buf = fs.readFileSync(this.sinkFile);
    for (let i = from - (from % 2); i + 1 < buf.length; i += 2) {
      if (Math.abs(buf.readInt16LE(i)) > threshold) return i;
    }
    return -1;
  }

  // A picture of the whole screen.
  screenshot(file) {
    try {
      execFileSync('import', ['-display', this.display, '-window', 'root', file], { env: this.env, stdio: 'ignore', timeout: 10000 });
      return true;
    } catch {
      return false;
    }
  }

  async stop() {
    this.stopping = true;
    for (const { child } of [...this.procs].reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const gone = new Promise((r) => child.once('exit', r));
        const t = sleep(3000).then(() => child.kill('SIGKILL'));
        await Promise.race([gone, t]);
      }
    }
    if (this.micFd !== undefined) {
      try {
        fs.closeSync(this.micFd);
      } catch {
        // closed already
      }
    }
  }
}

// Speech synthesised with espeak-ng, as 16-bit mono at the microphone's rate.
export function speech(text, dir) {
  const wav = path.join(dir, `say-${Date.now()}.wav`);
  const raw = `${wav}.raw`;
  // Pointed at no sound server: its audio library would otherwise leave a folder in /tmp and a
  // link to it in the home folder.
  execFileSync('espeak-ng', ['-s', '150', '-w', wav, text], { stdio: 'ignore', env: { ...process.env, PULSE_SERVER: 'unix:/nonexistent' } });
  execFileSync('sox', [wav, '-r', String(MIC_RATE), '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw], { stdio: 'ignore' });
  const bytes = fs.readFileSync(raw);
  fs.rmSync(wav, { force: true });
  fs.rmSync(raw, { force: true });
  return bytes;
}
