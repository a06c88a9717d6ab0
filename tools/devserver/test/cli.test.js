// The contracts other tests and scripts rely on: cli.js's first JSON line, and start.sh's
// export lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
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

test('start.sh --background prints export lines, and the pid it names stops the peers', async (t) => {
  const { mkdtempSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  // Stopped by its pid rather than --stop, a start without a state folder leaves its log folder
  // in the temporary folder: this one is the test's own.
  const tmp = mkdtempSync(join(tmpdir(), 'devserver-cli-test-'));
  t.after(() => rmSync(tmp, { recursive: true, force: true }));
  const { stdout } = await promisify(execFile)('bash', [join(here, 'start.sh'), '--background', '--ports=0', '--speech=tone'],
    { timeout: 30000, env: { ...process.env, TMPDIR: tmp } });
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

// start.sh's ports, in a network namespace of the test's own (root only), where the default ports
// are free unless the test holds them: a default that is held gives way to a free port, a port
// the caller named does not; a start on a state folder whose daemon still runs reuses that one,
// and no other devserver is ever joined.
const inNamespace = (() => {
  try {
    execFileSync('unshare', ['-n', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
test('start.sh --background: held default ports give way to free ones, named ones fail, a running daemon of the same state is reused', { skip: !inNamespace && 'needs a network namespace of its own (unshare -n, as root)', timeout: 90000 }, async () => {
  const { mkdtempSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const tmp = mkdtempSync(join(tmpdir(), 'devserver-ports-test-'));
  // Each start's stdout, stderr and status between marker lines, read back below.
  const script = `
    ip link set lo up
    node -e 'require("net").createServer().listen(8081, "127.0.0.1", () => console.log("held"))' >"$T/held" &
    holder=$!
    for _ in $(seq 100); do grep -q held "$T/held" && break; sleep 0.05; done
    start() { # name, then env assignments and arguments
      local name=$1; shift
      env "$@" >"$T/$name.out" 2>"$T/$name.err"
      echo $? >"$T/$name.rc"
    }
    start held bash "$SH" --background --speech=tone --state="$T/a"
    start named TOLVEX_DEV_PROVIDER_PORT=8081 bash "$SH" --background --speech=tone --state="$T/b"
    start again bash "$SH" --background --speech=tone --state="$T/a"
    start other bash "$SH" --background --speech=tone --state="$T/c"
    for n in held other; do
      (eval "$(grep '^export' "$T/$n.out")" && bash "$SH" --stop)
    done
    kill $holder
  `;
  try {
    await promisify(execFile)('unshare', ['-n', 'bash', '-c', script], { timeout: 80000, env: { ...process.env, T: tmp, SH: join(here, 'start.sh') } });
    const { readFileSync } = await import('node:fs');
    const result = (name) => ({
      env: exportsOf(readFileSync(join(tmp, `${name}.out`), 'utf8')),
      err: readFileSync(join(tmp, `${name}.err`), 'utf8'),
      rc: Number(readFileSync(join(tmp, `${name}.rc`), 'utf8')),
    });
    const port = (url) => Number(new URL(url.replace(/^ws/, 'http')).port);
    const held = result('held');
    assert.equal(held.rc, 0, held.err);
    assert.equal(port(held.env.TOLVEX_SERVER), 8080);
    assert.equal(port(held.env.TOLVEX_ANALYTICS_URL), 8082);
    assert.equal(port(held.env.TOLVEX_DEVSERVER_SIGNED_IN), 8083);
    const provider = port(held.env.ZITADEL_ISSUER);
    assert.ok(![8080, 8081, 8082, 8083].includes(provider), `the provider took a free port (${provider})`);
    assert.match(held.err, new RegExp(`the default port 8081 \\(provider\\) is taken; using ${provider}`));
    assert.doesNotMatch(held.err, /8080|8082|8083/);

    const named = result('named');
    assert.notEqual(named.rc, 0);
    assert.match(named.err, /127\.0\.0\.1:8081 is taken/);

    const again = result('again');
    assert.equal(again.rc, 0, again.err);
    assert.equal(again.env.TOLVEX_DEVSERVER_PID, held.env.TOLVEX_DEVSERVER_PID, 'the daemon of the same state is reused');

    const other = result('other');
    assert.equal(other.rc, 0, other.err);
    assert.notEqual(other.env.TOLVEX_DEVSERVER_PID, held.env.TOLVEX_DEVSERVER_PID, 'another state gets a devserver of its own');
    const theirs = [held.env.TOLVEX_SERVER, held.env.ZITADEL_ISSUER, held.env.TOLVEX_ANALYTICS_URL, held.env.TOLVEX_DEVSERVER_SIGNED_IN].map(port);
    for (const url of [other.env.TOLVEX_SERVER, other.env.ZITADEL_ISSUER, other.env.TOLVEX_ANALYTICS_URL, other.env.TOLVEX_DEVSERVER_SIGNED_IN]) {
      assert.ok(!theirs.includes(port(url)) && port(url) !== 8081, `${url} is a port of its own`);
    }
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
});
