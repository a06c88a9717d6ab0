// One end-to-end world: the test desktop, the local peers and the program's environment (its own
// home, folders, and the opener pointed at the scripted browser).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPeers } from '../../../tools/devserver/index.js';
import { Desktop } from './desktop.mjs';
import { Program } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const top = path.resolve(here, '../../..');

// display: ":N" (ULO_E2E_DISPLAY), or null for a free one. fixedPorts: the peers at the ports
// built into the program, which only a network namespace of the run's own keeps free (run.sh sets
// ULO_E2E_FIXED_PORTS there); otherwise ports the system picks.
export async function makeWorld({
  display = process.env.ULO_E2E_DISPLAY || null,
  build = process.env.ULO_E2E_BUILD ?? path.join(top, 'build/default'),
  fixedPorts = process.env.ULO_E2E_FIXED_PORTS === '1',
  shots = path.join(build, 'e2e-shots'),
} = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ulo-e2e-'));
  fs.rmSync(shots, { recursive: true, force: true });
  fs.mkdirSync(shots, { recursive: true });
  const desktop = await new Desktop({ display, dir }).start();
  // The analytics receiver and the release feed sit at the addresses built into the program
  // (the run has a network namespace of its own, so these fixed ports are ours).
  const fixed = fixedPorts;
  const releaseKey = path.join(build, 'dev-update-key/key.sec');
  const peers = await startPeers({
    ports: fixed ? undefined : 0,
    serverPort: fixed ? 8080 : 0,
    providerPort: fixed ? 8081 : 0,
    servicePort: fixed ? 8082 : 0,
    speech: 'auto',
    quiet: true,
    releaseKey: fs.existsSync(releaseKey) ? releaseKey : null,
  });
  const home = path.join(dir, 'home');
  const config = path.join(home, '.config');
  const downloads = path.join(home, 'Downloads');
  for (const d of [config, downloads, path.join(home, '.local/state'), path.join(home, '.local/share')]) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  const browserLog = path.join(dir, 'browser.log');
  const env = {
    ...desktop.env,
    ...peers.env,
    HOME: home,
    XDG_CONFIG_HOME: config,
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    PATH: `${path.join(top, 'tests/e2e/bin')}:${process.env.PATH}`,
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    ULO_E2E_BROWSER_LOG: browserLog,
    ULO_E2E_LOGIN: peers.login ?? 'dev@tolvex.test',
    ULO_E2E_PASSWORD: peers.password,
    GDK_BACKEND: 'x11',
    // WebKit's sandbox needs user namespaces that a test machine may not give.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
  };
  delete env.WAYLAND_DISPLAY;
  const program = new Program({ exe: path.join(build, 'ulo'), env, dir });
  let n = 0;
  const world = {
    dir, shots, desktop, peers, program, env, home, downloads, browserLog, build,
    shot(name) {
      n += 1;
      const file = path.join(shots, `${String(n).padStart(2, '0')}-${name}.png`);
      desktop.screenshot(file);
      return file;
    },
    // A picture of the program's own window (its pixels as the program drew them, clear ones
    // black), apart from what the compositor made of them; null when it cannot be taken.
    windowShot(name, pid) {
      n += 1;
      const file = path.join(shots, `${String(n).padStart(2, '0')}-${name}.png`);
      let ids = [];
      try {
        ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { env: desktop.env, encoding: 'utf8' }).trim().split('\n');
      } catch {
        return null;
      }
      for (const id of ids) {
        try {
          execFileSync('import', ['-window', id, file], { env: desktop.env, stdio: 'ignore', timeout: 10000 });
          return file;
        } catch {
          // not one that can be read (a hidden helper window)
        }
      }
      return null;
    },
    browserVisits() {
      try {
        return fs.readFileSync(browserLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
      } catch {
        return [];
      }
    },
    async close() {
      await program.stop();
      await peers.close();
      await desktop.stop();
      if (process.env.ULO_E2E_KEEP !== '1') fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return world;
}
