// The identity provider, driven as the program and a browser drive it: discovery, the sign-in with
// PKCE and a loopback redirect, refresh, revocation and end-session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { peers, bearer } from './helpers.js';
import {
  Browser, signIn, readForm, jwtPayload, pkcePair,
} from '../index.js';

let p;
let discovery;
before(async () => {
  p = await peers();
  discovery = await (await fetch(`${p.urls.issuer}/.well-known/openid-configuration`)).json();
});
after(() => p.close());

const form = (url, pairs) => fetch(url, {
  method: 'POST',
  headers: { 'content-type': 'application/x-www-form-urlencoded' },
  body: new URLSearchParams(pairs).toString(),
});
const refreshWith = (rt) => form(discovery.token_endpoint, [['grant_type', 'refresh_token'], ['client_id', p.clientId], ['refresh_token', rt]]);
const devWith = (at) => fetch(`${p.urls.server}/dev`, { headers: bearer(at) });
const login = (opts = {}) => signIn({ issuer: p.urls.issuer, clientId: p.clientId, login: p.login, password: p.password, ...opts });

test('discovery names the endpoints the program uses', () => {
  assert.equal(discovery.issuer, p.urls.issuer);
  for (const k of ['authorization_endpoint', 'token_endpoint', 'revocation_endpoint', 'end_session_endpoint']) {
    assert.match(discovery[k], /^http:\/\/127\.0\.0\.1:\d+\//, k);
  }
  assert.ok(discovery.code_challenge_methods_supported.includes('S256'));
  assert.ok(discovery.scopes_supported.includes('offline_access'));
});

test('the full sign-in in a scripted browser gives tokens the server accepts', async () => {
  let loginPage;
  const out = await login({
    onLoginPage: (page) => {
      loginPage = page;
    },
  });
  assert.equal(loginPage.status, 200, 'a login form was shown');
  const { tokens } = out;
  assert.equal(typeof tokens.access_token, 'string');
  assert.equal(typeof tokens.refresh_token, 'string', 'offline_access gives a refresh token without prompt=consent');
  assert.ok(Number.isInteger(tokens.expires_in) && tokens.expires_in > 0);
  const claims = jwtPayload(tokens.id_token);
  assert.equal(claims.sub, '300000000000000100');
  assert.equal(claims.email, 'dev@tolvex.test');
  assert.equal(claims.aud, p.clientId);
  assert.equal((await devWith(tokens.access_token)).status, 200);

  // The browser keeps its session: the next sign-in goes straight back to the program.
  let shownAgain = false;
  const again = await login({
    browser: out.browser,
    onLoginPage: () => {
      shownAgain = true;
    },
  });
  assert.equal(shownAgain, false);
  assert.equal(typeof again.tokens.refresh_token, 'string');
});

test('a redirect on any loopback port is accepted; another host is not', async () => {
  for (const port of [1024, 65000]) {
    const { tokens } = await login({ redirectPort: port });
    assert.ok(tokens.access_token);
  }
  const auth = new URL(discovery.authorization_endpoint);
  const { challenge } = pkcePair();
  for (const [k, v] of Object.entries({
    client_id: p.clientId, response_type: 'code', redirect_uri: 'http://evil.example/callback', scope: 'openid', code_challenge: challenge, code_challenge_method: 'S256', state: 's',
  })) auth.searchParams.set(k, v);
  const res = await new Browser().request(auth.href);
  assert.equal(res.status, 400, 'an unregistered redirect is refused on the provider page, not redirected to');
});

test('PKCE is required and checked', async () => {
  const browser = new Browser();
  const redirect = 'http://127.0.0.1:50123/callback';
  const auth = new URL(discovery.authorization_endpoint);
  for (const [k, v] of Object.entries({ client_id: p.clientId, response_type: 'code', redirect_uri: redirect, scope: 'openid', state: 's' })) {
    auth.searchParams.set(k, v);
  }
  const page = await browser.follow(auth.href, { stop: (l) => l.startsWith(redirect) });
  assert.equal(new URL(page.stopped).searchParams.get('error'), 'invalid_request', 'no code_challenge');

  const out = await login({ redirectPort: 50124 });
  assert.ok(out.tokens);
  // A code exchanged with the wrong verifier fails: sign in again and swap the verifier.
  const b = new Browser();
  const { challenge } = pkcePair();
  const a2 = new URL(discovery.authorization_endpoint);
  const r2 = 'http://127.0.0.1:50125/callback';
  for (const [k, v] of Object.entries({
    client_id: p.clientId, response_type: 'code', redirect_uri: r2, scope: 'openid email', code_challenge: challenge, code_challenge_method: 'S256', state: 's2',
  })) a2.searchParams.set(k, v);
  const loginPage = await b.follow(a2.href, { stop: (l) => l.startsWith(r2) });
  const f = readForm(loginPage.text);
  const done = await b.follow(new URL(f.action, loginPage.url).href, { method: 'POST', form: { login: p.login, password: p.password }, stop: (l) => l.startsWith(r2) });
  const code = new URL(done.stopped).searchParams.get('code');
  const res = await form(discovery.token_endpoint, [['grant_type', 'authorization_code'], ['client_id', p.clientId], ['redirect_uri', r2], ['code', code], ['code_verifier', pkcePair().verifier]]);
  assert.equal(res.status, 400);
  assert.equal((await res.json()).error, 'invalid_grant');
});

test('a wrong password shows the form again; cancelling or refused consent ends in access_denied', async () => {
  const wrong = await login({ password: 'not-the-password' }).catch((e) => e);
  assert.match(String(wrong.message), /did not reach the callback/);
  const logins = p.control.log({ kind: 'provider' }).filter((r) => r.event === 'login' && !r.ok);
  assert.ok(logins.length >= 1);

  // Cancel: the login page's second form.
  const browser = new Browser();
  const redirect = 'http://127.0.0.1:50200/callback';
  const { challenge } = pkcePair();
  const auth = new URL(discovery.authorization_endpoint);
  for (const [k, v] of Object.entries({
    client_id: p.clientId, response_type: 'code', redirect_uri: redirect, scope: 'openid email offline_access', code_challenge: challenge, code_challenge_method: 'S256', state: 'c',
  })) auth.searchParams.set(k, v);
  const page = await browser.follow(auth.href);
  const cancelAction = [...page.text.matchAll(/action="([^"]*\/abort)"/g)][0][1];
  const cancelled = await browser.follow(new URL(cancelAction, page.url).href, { method: 'POST', form: {}, stop: (l) => l.startsWith(redirect) });
  assert.equal(new URL(cancelled.stopped).searchParams.get('error'), 'access_denied');

  p.control.setProvider({ consent: 'deny' });
  try {
    const denied = await login();
    assert.equal(denied.error, 'access_denied');
  } finally {
    p.control.setProvider({ consent: 'auto' });
  }
});

test('short lifetimes on request, refresh, and refresh-token rotation', async () => {
  p.control.setProvider({ accessTtl: 1 });
  let tokens;
  try {
    ({ tokens } = await login());
  } finally {
    p.control.setProvider({ accessTtl: 3600 });
  }
  assert.equal(tokens.expires_in, 1);
  await new Promise((r) => setTimeout(r, 2100));
  assert.equal((await devWith(tokens.access_token)).status, 401, 'an expired access token is refused');

  const res = await refreshWith(tokens.refresh_token);
  assert.equal(res.status, 200);
  const fresh = await res.json();
  assert.notEqual(fresh.access_token, tokens.access_token);
  assert.equal(typeof fresh.refresh_token, 'string');
  assert.equal(jwtPayload(fresh.id_token).sub, '300000000000000100');
  assert.equal((await devWith(fresh.access_token)).status, 200);

  const reused = await refreshWith(tokens.refresh_token);
  assert.equal(reused.status, 400, 'a rotated refresh token cannot be used again');
  assert.equal((await reused.json()).error, 'invalid_grant');
});

test('revocation of the refresh token ends the grant: refresh and the access token stop working', async () => {
  const { tokens } = await login();
  assert.equal((await devWith(tokens.access_token)).status, 200);
  const res = await form(discovery.revocation_endpoint, [['client_id', p.clientId], ['token', tokens.refresh_token]]);
  assert.equal(res.status, 200);
  assert.equal((await refreshWith(tokens.refresh_token)).status, 400);
  assert.equal((await devWith(tokens.access_token)).status, 401);
  assert.ok(p.control.log({ kind: 'provider' }).some((r) => r.event === 'revocation' && r.ok));
});

test('end-session signs the browser out and lands on the logout-done page', async () => {
  const out = await login();
  const { browser, tokens } = out;
  const done = `${p.urls.issuer}/ui/v2/login/logout/done`;
  const end = new URL(discovery.end_session_endpoint);
  end.searchParams.set('client_id', p.clientId);
  end.searchParams.set('post_logout_redirect_uri', done);
  end.searchParams.set('id_token_hint', tokens.id_token);
  const confirm = await browser.follow(end.href);
  assert.equal(confirm.status, 200);
  const f = readForm(confirm.text, 'op.logoutForm');
  assert.ok(f.fields.xsrf, 'the confirmation form carries its xsrf value');
  const landed = await browser.follow(new URL(f.action, confirm.url).href, { method: 'POST', form: { ...f.fields, logout: 'yes' } });
  assert.equal(landed.status, 200);
  assert.equal(landed.url, done);
  assert.match(landed.text, /signed out/i);

  let loginShown = false;
  await login({
    browser,
    onLoginPage: () => {
      loginShown = true;
    },
  });
  assert.equal(loginShown, true, 'after end-session the browser must sign in again');

  const bad = new URL(discovery.end_session_endpoint);
  bad.searchParams.set('client_id', p.clientId);
  bad.searchParams.set('post_logout_redirect_uri', 'http://evil.example/done');
  assert.equal((await new Browser().request(bad.href)).status, 400, 'only the registered logout address');
});
