#!/usr/bin/env node
// Starts every peer and prints where they are. See README.md for the flags and the output.

// Standard output carries only what this program prints for its caller; libraries' notices go to
// standard error.
console.log = console.error;
console.info = console.error;

const USAGE = `usage: node cli.js [options]
  --ports=N              every port at once (0: the system picks free ports)
  --server-port=N        the Tolvex server (default 8080; env TOLVEX_DEV_SERVER_PORT)
  --provider-port=N      the identity provider (default 8081; env TOLVEX_DEV_PROVIDER_PORT)
  --service-port=N       analytics and release feed (default 8082; env TOLVEX_DEV_SERVICE_PORT)
  --signed-in-port=N     the https signed-in page (default 8083; env TOLVEX_DEV_SIGNED_IN_PORT)
  --host=ADDR            a loopback address (default 127.0.0.1)
  --login=EMAIL          the development account (default dev@tolvex.test)
  --password=TEXT        its password (env TOLVEX_DEV_PASSWORD; default: the state folder's, or a
                         new one each start)
  --state=DIR            keep the account, its password, what the provider issued and the
                         workspace in DIR across starts (env TOLVEX_DEV_STATE)
  --client-id=DIGITS     the program's client id at the provider
  --access-ttl=S         access token lifetime in seconds (env TOLVEX_DEV_ACCESS_TTL; 3600)
  --refresh-ttl=S        refresh token lifetime (env TOLVEX_DEV_REFRESH_TTL; 30 days)
  --id-ttl=S             ID token lifetime (3600)
  --consent=auto|deny    grant consent, or refuse it (the sign-in then ends in access_denied)
  --speech=auto|tone     espeak-ng speech (falls back to a tone), or always the tone
  --dev=true|false       what GET /dev answers (default true)
  --tls                  https/wss for the server and the service, with a test CA made at start
  --print-json           first line of stdout: one JSON object with the addresses (see README)
  --print-env            stdout: export lines for a shell, then "# ready"
  --stdin-lifeline       stop when standard input closes (for test fixtures)
  --attach=URL           print the export lines of the devserver that already runs at URL and
                         exit (1 when none answers there)
  --release-key=PATH     the minisign secret key that signs releases (env TOLVEX_DEV_RELEASE_KEY;
                         default: a key made at start)
  --quiet                no log lines on stderr`;

function parseArgs(argv) {
  const out = {};
  for (const a of argv) {
    const m = /^--([a-z-]+)(?:=(.*))?$/.exec(a);
    if (!m) throw new Error(`unknown argument ${a}`);
    out[m[1]] = m[2] ?? true;
  }
  return out;
}

function num(v, name, max = 65535) {
  if (v === undefined || v === '') return undefined;
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0 || n > max) throw new Error(`--${name} takes a whole number up to ${max}`);
  return n;
}
const TTL_MAX = 10 * 365 * 24 * 3600;

const shellQuote = (v) => `'${String(v).replace(/'/g, "'\\''")}'`;

function exportLines(info) {
  const lines = Object.entries(info.env).map(([k, v]) => `export ${k}=${shellQuote(v)}`);
  lines.push(`export TOLVEX_DEVSERVER_PID=${info.pid}`);
  lines.push(`export TOLVEX_DEVSERVER_CONTROL=${shellQuote(info.control)}`);
  if (info.signed_in) lines.push(`export TOLVEX_DEVSERVER_SIGNED_IN=${shellQuote(info.signed_in)}`, `export TOLVEX_DEVSERVER_SIGNED_IN_SPKI=${shellQuote(info.signed_in_spki)}`);
  if (info.state) lines.push(`export TOLVEX_DEVSERVER_STATE=${shellQuote(info.state)}`);
  lines.push(`export TOLVEX_DEVSERVER_LOGIN=${shellQuote(info.login)}`, `export TOLVEX_DEVSERVER_PASSWORD=${shellQuote(info.password)}`);
  lines.push(`# sign in as ${info.login} with the password ${info.password}`);
  lines.push(`# server ${info.server}  provider ${info.issuer}  analytics/feed ${info.analytics}`);
  return lines;
}

async function attach(url) {
  try {
    const res = await fetch(`${url.replace(/\/+$/, '')}/_control/info`, { signal: AbortSignal.timeout(1500) });
    const info = await res.json();
    if (!info.env || !info.pid) throw new Error('not a devserver');
    process.stdout.write(`${exportLines(info).join('\n')}\n`);
    process.stderr.write(`# reusing the devserver that already runs (pid ${info.pid}); sign in as ${info.login} with the password ${info.password}\n`);
    process.exit(0);
  } catch {
    process.exit(1);
  }
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  if (args.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  if (typeof args.attach === 'string') {
    await attach(args.attach);
    return;
  }
  const env = process.env;
  const known = new Set(['ports', 'server-port', 'provider-port', 'service-port', 'host', 'login', 'password', 'client-id',
    'access-ttl', 'refresh-ttl', 'id-ttl', 'consent', 'speech', 'dev', 'tls', 'print-json', 'print-env', 'stdin-lifeline', 'quiet',
    'attach', 'release-key', 'signed-in-port', 'state']);
  for (const k of Object.keys(args)) {
    if (!known.has(k)) {
      process.stderr.write(`unknown option --${k}\n${USAGE}\n`);
      process.exit(2);
    }
  }
  let peers;
  try {
    const { startPeers } = await import('./index.js');
    peers = await startPeers({
      host: args.host ?? '127.0.0.1',
      ports: num(args.ports, 'ports'),
      serverPort: num(args['server-port'] ?? env.TOLVEX_DEV_SERVER_PORT, 'server-port'),
      providerPort: num(args['provider-port'] ?? env.TOLVEX_DEV_PROVIDER_PORT, 'provider-port'),
      servicePort: num(args['service-port'] ?? env.TOLVEX_DEV_SERVICE_PORT, 'service-port'),
      login: args.login,
      password: args.password ?? (env.TOLVEX_DEV_PASSWORD || undefined),
      clientId: args['client-id'],
      accessTtl: num(args['access-ttl'] ?? env.TOLVEX_DEV_ACCESS_TTL, 'access-ttl', TTL_MAX),
      refreshTtl: num(args['refresh-ttl'] ?? env.TOLVEX_DEV_REFRESH_TTL, 'refresh-ttl', TTL_MAX),
      idTtl: num(args['id-ttl'], 'id-ttl', TTL_MAX),
      consent: args.consent,
      speech: args.speech ?? env.TOLVEX_DEV_SPEECH,
      dev: args.dev === undefined ? undefined : args.dev !== 'false',
      tls: Boolean(args.tls),
      quiet: Boolean(args.quiet),
      releaseKey: (typeof args['release-key'] === 'string' ? args['release-key'] : env.TOLVEX_DEV_RELEASE_KEY) || null,
      signedInPort: num(args['signed-in-port'] ?? env.TOLVEX_DEV_SIGNED_IN_PORT, 'signed-in-port') ?? num(args.ports, 'ports') ?? 8083,
      state: (typeof args.state === 'string' ? args.state : env.TOLVEX_DEV_STATE) || null,
    });
  } catch (err) {
    process.stderr.write(`devserver: could not start: ${err.message}\n`);
    process.exit(1);
  }

  const info = peers.info();
  if (args['print-json']) {
    process.stdout.write(`${JSON.stringify(info)}\n`);
  } else {
    const lines = exportLines(info);
    lines.push('# ready');
    process.stdout.write(`${lines.join('\n')}\n`);
  }

  let stopping = false;
  const stop = async (why) => {
    if (stopping) return;
    stopping = true;
    if (!args.quiet) process.stderr.write(`[devserver] stopping (${why})\n`);
    const force = setTimeout(() => process.exit(0), 3000);
    force.unref();
    await peers.close().catch(() => {});
    process.exit(0);
  };
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGHUP', () => stop('SIGHUP'));
  if (args['stdin-lifeline']) {
    process.stdin.on('end', () => stop('standard input closed'));
    process.stdin.on('close', () => stop('standard input closed'));
    process.stdin.resume();
  }
  // A fault in one exchange must not take the peers down for everyone else.
  process.on('uncaughtException', (err) => process.stderr.write(`[devserver] uncaught: ${err.stack ?? err}\n`));
  process.on('unhandledRejection', (err) => process.stderr.write(`[devserver] unhandled: ${err?.stack ?? err}\n`));
}

main();
