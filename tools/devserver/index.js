// Local peers of the program for development and tests: the Tolvex server, the identity provider,
// the analytics receiver and the release feed. `startPeers` starts them all on loopback and
// returns their addresses, the environment the program needs and the control object.
import { Store } from './lib/store.js';
import { Speech } from './lib/speech.js';
import { startProvider, makeAccounts } from './lib/provider.js';
import { startServer } from './lib/server.js';
import { startService } from './lib/service.js';
import { Control } from './lib/control.js';
import { makeTestCa } from './lib/tls.js';
import { ReleaseSigner } from './lib/release.js';
import { isLoopbackHost, makeLogger, randomSecret } from './lib/util.js';
import { StateFolder } from './lib/state.js';
import { startSignedInPage } from './lib/signed_in.js';

export const DEFAULT_CLIENT_ID = '300000000000000001';
export const DEFAULT_LOGIN = 'dev@tolvex.test';

function introspectionVerifier({ url, introspector, clientId }) {
  const basic = Buffer.from(`${encodeURIComponent(introspector.clientId)}:${encodeURIComponent(introspector.clientSecret)}`).toString('base64');
  return async (token) => {
    if (!token) return { ok: false, reason: 'no token' };
    let answer;
    try {
      const res = await fetch(url, {
        method: 'POST',
        headers: { authorization: `Basic ${basic}`, 'content-type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ token, token_type_hint: 'access_token' }).toString(),
        signal: AbortSignal.timeout(10000),
      });
      // A 400 is the provider's "not a token it knows"; anything else is the provider failing.
      if (res.status === 400) return { ok: false, reason: 'the token is not one the identity provider issued' };
      if (res.status !== 200) return { ok: false, status: 503, reason: `the identity provider answered ${res.status}` };
      answer = await res.json();
    } catch (err) {
      return { ok: false, status: 503, reason: `the identity provider could not be asked: ${err.message}` };
    }
    if (answer.active !== true) return { ok: false, reason: 'the token is not active' };
    if (answer.client_id !== clientId) return { ok: false, reason: 'the token was not issued to the program' };
    if (answer.token_type !== 'Bearer') return { ok: false, reason: 'not an access token' };
    return { ok: true, sub: answer.sub, exp: answer.exp, scope: answer.scope };
  };
}

export async function startPeers(options = {}) {
  const {
    host = '127.0.0.1',
    ports,
    tls = false,
    clientId = DEFAULT_CLIENT_ID,
    login = DEFAULT_LOGIN,
    // No built-in password: a fresh one for every start unless the caller gives one (or the
    // state folder keeps one).
    password: givenPassword,
    accessTtl = 3600,
    refreshTtl = 30 * 24 * 3600,
    idTtl = 3600,
    consent = 'auto',
    speech: speechMode = 'auto',
    dev = true,
    quiet = false,
    releaseKey = null,
    state: stateDir = null,
    signedInPort = null,
  } = options;
  const serverPort = options.serverPort ?? ports ?? 8080;
  const providerPort = options.providerPort ?? ports ?? 8081;
  const servicePort = options.servicePort ?? ports ?? 8082;
  for (const [name, v] of [['accessTtl', accessTtl], ['refreshTtl', refreshTtl], ['idTtl', idTtl]]) {
    if (!Number.isInteger(v) || v < 1) throw new Error(`${name} is a whole number of seconds, at least 1`);
  }
  if (consent !== 'auto' && consent !== 'deny') throw new Error('consent is "auto" or "deny"');
  if (speechMode !== 'auto' && speechMode !== 'tone') throw new Error('speech is "auto" or "tone"');
  if (givenPassword !== undefined && (typeof givenPassword !== 'string' || givenPassword.length < 8)) {
    throw new Error('the password has at least 8 characters');
  }
  if (signedInPort !== null && !(Number.isInteger(signedInPort) && signedInPort >= 0 && signedInPort <= 65535)) {
    throw new Error('the signed-in page\'s port is a whole number up to 65535');
  }
  if (!isLoopbackHost(host)) throw new Error(`the peers listen on loopback only, not on ${host}`);
  if (!/^\d{1,40}$/.test(String(clientId))) throw new Error('the client id is decimal digits');
  const log = options.log ?? makeLogger('peers', quiet);

  const state = stateDir ? new StateFolder(stateDir) : null;
  const store = new Store({ dev });
  if (state) store.workspace = state.read('workspace.json', []) ?? [];
  const settings = { accessTtl, refreshTtl, idTtl, consent };
  const DEV_SUB = '300000000000000100';
  const kept = state?.account({ login, password: givenPassword, sub: DEV_SUB, newPassword: () => randomSecret(12) });
  const password = kept?.password ?? givenPassword ?? randomSecret(12);
  const devAccount = { email: kept?.email ?? login, password };
  const accounts = makeAccounts([{ ...devAccount, sub: kept?.sub ?? DEV_SUB }]);
  const speech = new Speech({ mode: speechMode, log });
  const ca = tls ? await makeTestCa() : null;
  const releaseSigner = await new ReleaseSigner({ keyFile: releaseKey, log }).init();

  const started = [];
  try {
    const provider = await startProvider({
      host, port: providerPort, log, clientId, accounts, settings, record: (r) => store.add(r), state,
    });
    started.push(provider);
    const verify = introspectionVerifier({ url: provider.introspectionUrl, introspector: provider.introspector, clientId });
    const info = { issuer: provider.issuer, clientId, devAccount, speechMode, caFile: ca?.caFile, releaseSigner };
    const control = new Control({ store, settings, accounts, info });
    const server = await startServer({ host, port: serverPort, tls: ca, store, speech, verify, log, control, state });
    started.push(server);
    const service = await startService({ host, port: servicePort, tls: ca, store, log });
    started.push(service);
    const signedIn = signedInPort === null ? null : await startSignedInPage({ host, port: signedInPort, state, store });
    if (signedIn) started.push(signedIn);
    Object.assign(info, { server, service, signedIn, state: state?.dir ?? null });
    const env = {
      TOLVEX_SERVER: server.ws,
      ZITADEL_ISSUER: provider.issuer,
      ZITADEL_ULO_CLIENT_ID: clientId,
      TOLVEX_ANALYTICS_URL: service.url,
      TOLVEX_UPDATE_FEED: service.feedUrl,
      ...(ca ? { TOLVEX_DEV_CA_FILE: ca.caFile } : {}),
    };
    info.env = env;
    let closed = false;
    return {
      urls: {
        server: server.http, ws: server.ws, issuer: provider.issuer, analytics: service.url,
        feed: service.feedUrl, control: `${server.http}/_control`, signedIn: signedIn?.url ?? null,
      },
      signedInCert: signedIn?.cert ?? null,
      env,
      clientId,
      login,
      password,
      caFile: ca?.caFile ?? null,
      ca: ca?.ca ?? null,
      control,
      store,
      settings,
      info: () => control.publicInfo(),
      async close() {
        if (closed) return;
        closed = true;
        await Promise.all(started.map((s) => s.close()));
        await ca?.cleanup();
        await releaseSigner.cleanup();
      },
    };
  } catch (err) {
    await Promise.all(started.map((s) => s.close()));
    await ca?.cleanup();
    await releaseSigner.cleanup();
    throw err;
  }
}

export { signIn, Browser, readForm, jwtPayload, pkcePair } from './lib/browser.js';
export { SPEECH_RATE } from './lib/speech.js';
