// The contracts other tests and scripts rely on: cli.js's first JSON line, and start.sh's
// export lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';

const here = dirname(dirname(fileURLToPath(import.meta.url)));

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let buf = '';
    stream.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(buf.slice(0, nl));
    });
    stream.on('end', () => reject(new Error(`no line on stdout: ${buf}`)));
  });
}

test('cli.js --ports=0 --print-json: one JSON line with the addresses, stops when stdin closes', async () => {
  const child = spawn(process.execPath, [join(here, 'cli.js'), '--ports=0', '--print-json', '--stdin-lifeline', '--quiet', '--speech=tone'], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  try {
    const info = JSON.parse(await firstLine(child.stdout));
    assert.equal(info.pid, child.pid);
    for (const k of ['server', 'issuer', 'analytics', 'control']) assert.match(info[k], /^http:\/\/127\.0\.0\.1:\d+/, k);
    assert.match(info.ws, /^ws:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(info.feed, `${info.analytics}/releases/latest.json`);
    assert.deepEqual(Object.keys(info.env).sort(), ['TOLVEX_ANALYTICS_URL', 'TOLVEX_SERVER', 'TOLVEX_UPDATE_FEED', 'ZITADEL_ISSUER', 'ZITADEL_ULO_CLIENT_ID']);
    assert.equal(info.env.TOLVEX_SERVER, info.ws);
    assert.equal(info.login, 'dev@tolvex.test');
    assert.ok(info.password.length >= 12);
    const tokens = await (await fetch(`${info.control}/token`, { method: 'POST' })).json();
    const dev = await fetch(`${info.server}/dev`, { headers: { authorization: `Bearer ${tokens.access_token}` } });
    assert.equal(dev.status, 200);
    child.stdin.end();
    const [code] = await once(child, 'exit');
    assert.equal(code, 0);
  } finally {
    child.kill();
  }
});

test('start.sh --background prints export lines, and the pid it names stops the peers', async () => {
  const { stdout } = await promisify(execFile)('bash', [join(here, 'start.sh'), '--background', '--ports=0', '--speech=tone'], { timeout: 30000 });
  const env = Object.fromEntries([...stdout.matchAll(/^export ([A-Z_]+)='([^']*)'$|^export ([A-Z_]+)=(\d+)$/gm)]
    .map((m) => [m[1] ?? m[3], m[2] ?? m[4]]));
  const pid = Number(env.TOLVEX_DEVSERVER_PID);
  try {
    for (const k of ['TOLVEX_SERVER', 'ZITADEL_ISSUER', 'ZITADEL_ULO_CLIENT_ID', 'TOLVEX_ANALYTICS_URL', 'TOLVEX_UPDATE_FEED']) {
      assert.ok(env[k], `${k} is exported`);
    }
    const discovery = await fetch(`${env.ZITADEL_ISSUER}/.well-known/openid-configuration`);
    assert.equal(discovery.status, 200);
    assert.match(stdout, /^# sign in as dev@tolvex\.test with the password \S+$/m);
  } finally {
    process.kill(pid, 'SIGTERM');
  }
  for (let i = 0; i < 50; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('the devserver did not stop on SIGTERM');
});

const exportsOf = (stdout) => Object.fromEntries([...stdout.matchAll(/^export ([A-Z_]+)='([^']*)'$|^export ([A-Z_]+)=(\d+)$/gm)]
  .map((m) => [m[1] ?? m[3], m[2] ?? m[4]]));

// Each case: start.sh --background with or without a state folder, then --stop; what is left.
for (const withState of [true, false]) {
  test(`start.sh --background ${withState ? 'with' : 'without'} a state folder: the password is exported, and --stop leaves ${withState ? 'only the state' : 'no temporary folder'}`, async () => {
    const { mkdtempSync, existsSync, readdirSync, rmSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const tmp = mkdtempSync(join(tmpdir(), 'devserver-cli-test-'));
    const state = join(tmp, 'state');
    const args = [join(here, 'start.sh'), '--background', '--ports=0', '--speech=tone', ...(withState ? [`--state=${state}`] : [])];
    const run = promisify(execFile);
    try {
      const { stdout } = await run('bash', args, { timeout: 30000, env: { ...process.env, TMPDIR: tmp } });
      const env = exportsOf(stdout);
      assert.ok(env.TOLVEX_DEVSERVER_PASSWORD.length >= 12);
      assert.equal(env.TOLVEX_DEVSERVER_LOGIN, 'dev@tolvex.test');
      assert.match(env.TOLVEX_DEVSERVER_SIGNED_IN, /^https:\/\/127\.0\.0\.1:\d+\/signed-in$/);
      if (withState) {
        assert.equal(env.TOLVEX_DEVSERVER_STATE, state);
        assert.equal(env.TOLVEX_DEVSERVER_LOG, join(state, 'log'));
        assert.equal(existsSync(join(state, 'env')), false, 'the export lines are not left in a file');
      }
      await run('bash', [join(here, 'start.sh'), '--stop'], { timeout: 30000, env: { ...process.env, ...env, TMPDIR: tmp } });
      assert.deepEqual(readdirSync(tmp), withState ? ['state'] : []);
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  });
}
