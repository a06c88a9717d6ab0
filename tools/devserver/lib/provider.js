// The identity provider: oidc-provider laid out like a ZITADEL instance (its endpoint paths and its
// logout-done page), with development accounts, the program's public native client (PKCE S256,
// loopback redirects on any port, offline_access), a confidential client through which the
// server introspects tokens, revocation and end-session, and a login form that works without
// scripts, so that a scripted browser completes it with plain form posts.
import http from 'node:http';
import https from 'node:https';
import { generateKeyPairSync, timingSafeEqual, createHash } from 'node:crypto';
import Provider from 'oidc-provider';
import { HttpError, readBody, sendError, sendText, hostForUrl, randomSecret, answerBadRequests, listen } from './util.js';

const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ({
  '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
}[c]));

const page = (title, body) => `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${esc(title)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font:16px system-ui,sans-serif;max-width:360px;margin:60px auto;padding:0 20px}
input,button{font:inherit;display:block;width:100%;margin:8px 0;padding:8px;box-sizing:border-box}
.error{color:#b00020}</style></head><body>${body}</body></html>`;

// The provider's state lives in memory for the life of the process, as a test peer's should; each
// provider gets its own maps. With a state folder every change is written to its file as well,
// and the next start reads back what has not expired.
function memoryAdapter(state = null) {
  const FILE = 'provider-store.json';
  const stores = new Map();
  if (state) {
    const now = Date.now();
    for (const [name, items] of Object.entries(state.read(FILE, {}) ?? {})) {
      const map = new Map();
      for (const [id, item] of Object.entries(items ?? {})) {
        const expires = item?.expires ?? Infinity;
        if (item && typeof item.payload === 'object' && expires > now) map.set(id, { payload: item.payload, expires });
      }
      stores.set(name, map);
    }
  }
  const changed = () => {
    if (!state) return;
    const now = Date.now();
    const out = {};
    for (const [name, items] of stores) {
      out[name] = {};
      for (const [id, item] of items) {
        if (item.expires > now) out[name][id] = { payload: item.payload, expires: Number.isFinite(item.expires) ? item.expires : null };
      }
    }
    state.write(FILE, out);
  };
  return class MemoryAdapter {
    constructor(name) {
      if (!stores.has(name)) stores.set(name, new Map());
      this.items = stores.get(name);
    }

    async upsert(id, payload, expiresIn) {
      this.items.set(id, { payload: structuredClone(payload), expires: expiresIn ? Date.now() + expiresIn * 1000 : Infinity });
      changed();
    }

    async find(id) {
      const item = this.items.get(id);
      if (!item) return undefined;
      if (item.expires <= Date.now()) {
        this.items.delete(id);
        return undefined;
      }
      return structuredClone(item.payload);
    }

    async findByUid(uid) {
      for (const [id, item] of this.items) if (item.payload.uid === uid) return this.find(id);
      return undefined;
    }

    async findByUserCode(userCode) {
      for (const [id, item] of this.items) if (item.payload.userCode === userCode) return this.find(id);
      return undefined;
    }

    async consume(id) {
      const item = this.items.get(id);
      if (item) item.payload.consumed = Math.floor(Date.now() / 1000);
      changed();
    }

    async destroy(id) {
      this.items.delete(id);
      changed();
    }

    async revokeByGrantId(grantId) {
      for (const items of stores.values()) {
        for (const [id, item] of items) if (item.payload.grantId === grantId) items.delete(id);
      }
      changed();
    }
  };
}

export const LOGIN_PREFIX = '/ui/v2/login';
export const LOGOUT_DONE_PATH = `${LOGIN_PREFIX}/logout/done`;

function sameSecret(a, b) {
  const ha = createHash('sha256').update(String(a)).digest();
  const hb = createHash('sha256').update(String(b)).digest();
  return timingSafeEqual(ha, hb);
}

export async function startProvider({
  host = '127.0.0.1', port = 8081, tls = null, log = () => {}, clientId, accounts,
  settings, record = () => {}, state = null,
}) {
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }) : http.createServer();
  await listen(server, port, host);
  const scheme = tls ? 'https' : 'http';
  const issuer = `${scheme}://${hostForUrl(host)}:${server.address().port}`;

  // Kept in the state folder when there is one, so that what was issued before stays valid.
  const makeKeys = () => {
    const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
    return {
      signingKey: { ...privateKey.export({ format: 'jwk' }), kid: randomSecret(8), alg: 'RS256', use: 'sig' },
      cookieKeys: [randomSecret(32)],
    };
  };
  const { signingKey, cookieKeys } = state ? state.kept('provider-keys.json', makeKeys) : makeKeys();
  const introspector = { clientId: 'tolvex-server', clientSecret: randomSecret(24) };

  const findAccountBySub = (sub) => [...accounts.values()].find((a) => a.sub === sub);

  const provider = new Provider(issuer, {
    adapter: memoryAdapter(state),
    clients: [
      {
        client_id: clientId,
        application_type: 'native',
        token_endpoint_auth_method: 'none',
        redirect_uris: ['http://127.0.0.1/callback', 'http://[::1]/callback', 'http://localhost/callback'],
        post_logout_redirect_uris: [`${issuer}${LOGOUT_DONE_PATH}`],
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
      },
      {
        client_id: introspector.clientId,
        client_secret: introspector.clientSecret,
        token_endpoint_auth_method: 'client_secret_basic',
        grant_types: [],
        response_types: [],
        redirect_uris: [],
      },
    ],
    scopes: ['openid', 'email', 'offline_access'],
    claims: { openid: ['sub'], email: ['email', 'email_verified'] },
    // The program reads "sub" and "email" from the ID token itself.
    conformIdTokenClaims: false,
    findAccount: async (_ctx, sub) => {
      const account = findAccountBySub(sub);
      if (!account) return undefined;
      return { accountId: sub, claims: async () => ({ sub, email: account.email, email_verified: true }) };
    },
    features: {
      devInteractions: { enabled: false },
      // Only the server's own client may introspect; the program revokes only its own tokens.
      introspection: { enabled: true, allowedPolicy: async (_ctx, client) => client.clientId === introspector.clientId },
      revocation: { enabled: true, allowedPolicy: async (_ctx, client, token) => token.clientId === client.clientId },
      rpInitiatedLogout: {
        enabled: true,
        logoutSource: async (ctx, form) => {
          ctx.body = page('Sign out', `<h1>Sign out of the Drel account?</h1>${form}
<button type="submit" form="op.logoutForm" value="yes" name="logout">Yes, sign me out</button>
<button type="submit" form="op.logoutForm">No, stay signed in</button>`);
        },
        postLogoutSuccessSource: async (ctx) => {
          ctx.body = page('Signed out', '<h1>You are signed out.</h1>');
        },
      },
    },
    // The program is a native client; no web page calls the provider across origins.
    clientBasedCORS: () => false,
    interactions: { url: (_ctx, interaction) => `${LOGIN_PREFIX}/interaction/${interaction.uid}` },
    cookies: { keys: cookieKeys },
    jwks: { keys: [signingKey] },
    ttl: {
      AccessToken: () => settings.accessTtl,
      RefreshToken: () => settings.refreshTtl,
      IdToken: () => settings.idTtl,
      AuthorizationCode: 120,
      Interaction: 3600,
      Session: 14 * 24 * 3600,
      Grant: 14 * 24 * 3600,
    },
    routes: {
      authorization: '/oauth/v2/authorize',
      token: '/oauth/v2/token',
      revocation: '/oauth/v2/revoke',
      introspection: '/oauth/v2/introspect',
      end_session: '/oidc/v1/end_session',
      userinfo: '/oidc/v1/userinfo',
      jwks: '/oauth/v2/keys',
    },
    renderError: async (ctx, out) => {
      ctx.type = 'html';
      ctx.body = page('Sign-in error', `<h1>Something went wrong</h1><pre>${esc(JSON.stringify(out, null, 2))}</pre>`);
    },
  });
  provider.proxy = false;

  const ev = (name, extra = {}) => record({ kind: 'provider', event: name, ...extra });
  provider.on('grant.success', (ctx) => ev('token', { grant_type: ctx.oidc.params.grant_type, ok: true }));
  provider.on('grant.error', (ctx, err) => ev('token', { grant_type: ctx.oidc.params?.grant_type, ok: false, error: err.error ?? err.message }));
  provider.on('revocation.error', (ctx, err) => ev('revocation_error', { error: err.error ?? err.message }));
  provider.on('grant.revoked', () => ev('grant_revoked'));
  provider.on('end_session.success', () => ev('end_session', { ok: true }));
  provider.on('end_session.error', (ctx, err) => ev('end_session', { ok: false, error: err.error ?? err.message }));
  provider.on('authorization.error', (ctx, err) => ev('authorization', { ok: false, error: err.error ?? err.message }));
  provider.on('introspection.error', (ctx, err) => ev('introspection', { ok: false, error: err.error ?? err.message }));
  provider.on('server_error', (ctx, err) => log(`provider error: ${err.stack ?? err}`));

  const providerCallback = provider.callback();

  const loginForm = (uid, message = '') => page('Sign in', `<h1>Sign in to the Drel account</h1>
${message ? `<p class="error">${esc(message)}</p>` : ''}
<form method="post" action="${LOGIN_PREFIX}/interaction/${esc(uid)}/login">
<input type="text" name="login" placeholder="email" autofocus>
<input type="password" name="password" placeholder="password">
<button type="submit">Sign in</button>
</form>
<form method="post" action="${LOGIN_PREFIX}/interaction/${esc(uid)}/abort"><button type="submit">Cancel</button></form>`);

  async function finishConsent(req, res, details) {
    if (settings.consent === 'deny') {
      ev('consent', { granted: false });
      await provider.interactionFinished(req, res, { error: 'access_denied', error_description: 'consent refused' }, { mergeWithLastSubmission: false });
      return;
    }
    const { prompt, params, session, grantId } = details;
    const grant = grantId
      ? await provider.Grant.find(grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    if (prompt.details.missingOIDCScope) grant.addOIDCScope(prompt.details.missingOIDCScope.join(' '));
    if (prompt.details.missingOIDCClaims) grant.addOIDCClaims(prompt.details.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(prompt.details.missingResourceScopes ?? {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const saved = await grant.save();
    ev('consent', { granted: true });
    await provider.interactionFinished(req, res, { consent: { grantId: saved } }, { mergeWithLastSubmission: true });
  }

  async function interaction(req, res, url) {
    const m = /^\/ui\/v2\/login\/interaction\/([A-Za-z0-9_-]+)(\/login|\/abort)?$/.exec(url.pathname);
    if (!m) throw new HttpError(404, 'not found');
    let details;
    try {
      details = await provider.interactionDetails(req, res);
    } catch {
      throw new HttpError(400, 'this sign-in has expired or is unknown; start again from the program');
    }
    if (details.uid !== m[1]) throw new HttpError(400, 'this sign-in belongs to another browser session');
    const action = m[2];
    if (!action) {
      if (req.method !== 'GET') throw new HttpError(405, 'method not allowed');
      if (details.prompt.name === 'consent') {
        await finishConsent(req, res, details);
        return;
      }
      sendText(res, 200, loginForm(details.uid), 'text/html; charset=utf-8', { 'cache-control': 'no-store' });
      return;
    }
    if (req.method !== 'POST') throw new HttpError(405, 'method not allowed');
    if (action === '/abort') {
      ev('login', { ok: false, cancelled: true });
      await provider.interactionFinished(req, res, { error: 'access_denied', error_description: 'the user cancelled the sign-in' }, { mergeWithLastSubmission: false });
      return;
    }
    const form = new URLSearchParams((await readBody(req, 64 * 1024)).toString('utf8'));
    const login = (form.get('login') ?? '').trim().toLowerCase();
    const account = accounts.get(login);
    if (details.prompt.name !== 'login') throw new HttpError(400, 'this sign-in does not ask for a login now');
    if (!account || !sameSecret(form.get('password') ?? '', account.password)) {
      ev('login', { ok: false, login });
      sendText(res, 200, loginForm(details.uid, 'Wrong email or password.'), 'text/html; charset=utf-8', { 'cache-control': 'no-store' });
      return;
    }
    ev('login', { ok: true, login, sub: account.sub });
    await provider.interactionFinished(req, res, { login: { accountId: account.sub } }, { mergeWithLastSubmission: false });
  }

  server.on('request', async (req, res) => {
    let url;
    try {
      url = new URL(req.url, issuer);
    } catch {
      sendText(res, 400, 'bad request');
      return;
    }
    try {
      if (url.pathname === LOGOUT_DONE_PATH) {
        ev('logout_done');
        sendText(res, 200, page('Signed out', '<h1>You are signed out of the Drel account.</h1><p>You can close this tab.</p>'), 'text/html; charset=utf-8');
        return;
      }
      if (url.pathname.startsWith(`${LOGIN_PREFIX}/`)) {
        await interaction(req, res, url);
        return;
      }
      if (url.pathname === '/oauth/v2/authorize' && req.method === 'GET') {
        ev('authorize', { scope: url.searchParams.get('scope'), redirect_uri: url.searchParams.get('redirect_uri') });
        // Like ZITADEL, hand out a refresh token for offline_access without prompt=consent
        // (oidc-provider drops offline_access otherwise); consent is granted by the interaction.
        const scope = url.searchParams.get('scope') ?? '';
        if (scope.split(' ').includes('offline_access') && !url.searchParams.has('prompt')) {
          url.searchParams.set('prompt', 'consent');
          req.url = url.pathname + url.search;
        }
      }
      if (url.pathname === '/oauth/v2/revoke') {
        res.on('finish', () => ev('revocation', { ok: res.statusCode === 200, status: res.statusCode }));
      }
      providerCallback(req, res);
    } catch (err) {
      if (!(err instanceof HttpError)) log(`provider: ${err.stack ?? err}`);
      sendError(res, err);
    }
  });
  answerBadRequests(server);

  return {
    issuer,
    provider,
    server,
    introspector,
    introspectionUrl: `${issuer}/oauth/v2/introspect`,
    close: () => new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections?.();
    }),
  };
}

export function makeAccounts(list) {
  const map = new Map();
  for (const a of list) {
    map.set(a.email.toLowerCase(), { email: a.email, password: a.password, sub: a.sub ?? newSub() });
  }
  return map;
}

let subCounter = 0;
// 18 decimal digits, like the subjects of the real provider.
export function newSub() {
  subCounter += 1;
  return `3${String(Date.now()).slice(-10)}${String(subCounter).padStart(7, '0')}`.slice(0, 18);
}

