// A scripted browser: fetch with a cookie jar and manual redirects, plus a form reader. It is all
// that the provider's pages need (they work without scripts), and it drives the sign-in for the
// tests and for the control interface's token minting.
import { createHash, randomBytes, randomUUID } from 'node:crypto';

export class CookieJar {
  constructor() {
    this.cookies = []; // { name, value, host, path }
  }

  store(url, setCookies) {
    const { hostname } = new URL(url);
    for (const line of setCookies) {
      const [pair, ...attrs] = line.split(';');
      const eq = pair.indexOf('=');
      if (eq <= 0) continue;
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      let path = '/';
      let expired = false;
      for (const a of attrs) {
        const [k, ...rest] = a.split('=');
        const key = k.trim().toLowerCase();
        const v = rest.join('=').trim();
        if (key === 'path' && v.startsWith('/')) path = v;
        if (key === 'max-age' && Number(v) <= 0) expired = true;
        if (key === 'expires' && Date.parse(v) <= Date.now()) expired = true;
      }
      this.cookies = this.cookies.filter((c) => !(c.name === name && c.path === path && c.host === hostname));
      if (!expired) this.cookies.push({ name, value, host: hostname, path });
    }
  }

  header(url) {
    const { hostname, pathname } = new URL(url);
    const matching = this.cookies.filter((c) => c.host === hostname
      && (pathname === c.path || pathname.startsWith(c.path.endsWith('/') ? c.path : `${c.path}/`)));
    matching.sort((a, b) => b.path.length - a.path.length);
    return matching.map((c) => `${c.name}=${c.value}`).join('; ');
  }
}

function decodeEntities(s) {
  return s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&#x27;/g, "'")
    .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

function attr(tag, name) {
  const m = new RegExp(`\\s${name}\\s*=\\s*("([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i').exec(tag);
  if (!m) return undefined;
  return decodeEntities(m[2] ?? m[3] ?? m[4]);
}

// The first form of a page (or the one with the given id): its action, method and the values of its
// hidden and filled inputs.
export function readForm(html, id) {
  const forms = [...html.matchAll(/<form\b[^>]*>/gi)];
  const start = forms.find((f) => id === undefined || attr(f[0], 'id') === id);
  if (!start) return null;
  const tag = start[0];
  const end = html.indexOf('</form>', start.index);
  const inner = html.slice(start.index + tag.length, end < 0 ? undefined : end);
  const fields = {};
  for (const m of inner.matchAll(/<input\b[^>]*>/gi)) {
    const name = attr(m[0], 'name');
    const type = (attr(m[0], 'type') ?? 'text').toLowerCase();
    if (!name || type === 'submit') continue;
    fields[name] = attr(m[0], 'value') ?? '';
  }
  return { action: attr(tag, 'action') ?? '', method: (attr(tag, 'method') ?? 'get').toLowerCase(), fields };
}

export class Browser {
  constructor() {
    this.jar = new CookieJar();
  }

  // One request, without following redirects.
  async request(url, { method = 'GET', form, headers = {} } = {}) {
    const h = { ...headers };
    const cookie = this.jar.header(url);
    if (cookie) h.cookie = cookie;
    let body;
    if (form) {
      body = new URLSearchParams(form).toString();
      h['content-type'] = 'application/x-www-form-urlencoded';
    }
    const res = await fetch(url, { method, headers: h, body, redirect: 'manual' });
    this.jar.store(url, res.headers.getSetCookie());
    const text = await res.text();
    const location = res.headers.get('location');
    return { status: res.status, url, text, location: location ? new URL(location, url).href : null, headers: res.headers };
  }

  // Follows redirects until one leaves for an address that `stop` accepts (returned unfetched),
  // or a page answers.
  async follow(url, { stop = () => false, max = 20, ...opts } = {}) {
    let res = await this.request(url, opts);
    for (let i = 0; i < max && res.location && res.status >= 300 && res.status < 400; i++) {
      if (stop(res.location)) return { ...res, stopped: res.location };
      res = await this.request(res.location);
    }
    return res;
  }
}

export function pkcePair() {
  const verifier = randomBytes(48).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  return { verifier, challenge };
}

// The client's authorization-code sign-in, as a browser and the program would do it: discovery,
// the authorization request with PKCE, the login form, the redirect to the loopback listener
// (not fetched: its code is read from the address) and the code exchange.
export async function signIn({
  issuer, clientId, login, password, browser = new Browser(), scope = 'openid email offline_access',
  redirectPort = 40000 + Math.floor(Math.random() * 20000), onLoginPage,
}) {
  const discovery = await (await fetch(`${issuer.replace(/\/+$/, '')}/.well-known/openid-configuration`)).json();
  const redirectUri = `http://127.0.0.1:${redirectPort}/callback`;
  const { verifier, challenge } = pkcePair();
  const state = randomUUID();
  const auth = new URL(discovery.authorization_endpoint);
  for (const [k, v] of [['client_id', clientId], ['response_type', 'code'], ['redirect_uri', redirectUri],
    ['scope', scope], ['code_challenge', challenge], ['code_challenge_method', 'S256'], ['state', state]]) {
    auth.searchParams.append(k, v);
  }
  const isCallback = (loc) => loc.startsWith(redirectUri);
  let page = await browser.follow(auth.href, { stop: isCallback });
  if (!page.stopped) {
    const form = readForm(page.text);
    if (!form) throw new Error(`no login form (status ${page.status}): ${page.text.slice(0, 200)}`);
    if (onLoginPage) await onLoginPage(page, form);
    const action = new URL(form.action, page.url).href;
    page = await browser.follow(action, {
      method: 'POST', form: { ...form.fields, login, password }, stop: isCallback,
    });
  }
  if (!page.stopped) throw new Error(`the sign-in did not reach the callback (status ${page.status}): ${page.text.slice(0, 300)}`);
  const callback = new URL(page.stopped);
  if (callback.searchParams.get('error')) {
    return { error: callback.searchParams.get('error'), callback: callback.href, discovery, browser };
  }
  if (callback.searchParams.get('state') !== state) throw new Error('the callback state does not match');
  const code = callback.searchParams.get('code');
  const res = await fetch(discovery.token_endpoint, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams([['grant_type', 'authorization_code'], ['client_id', clientId],
      ['redirect_uri', redirectUri], ['code', code], ['code_verifier', verifier]]).toString(),
  });
  const tokens = await res.json();
  if (res.status !== 200) throw new Error(`the code exchange was refused: ${res.status} ${JSON.stringify(tokens)}`);
  return { tokens, discovery, browser, redirectUri };
}

export function jwtPayload(token) {
  const seg = String(token).split('.')[1];
  return seg ? JSON.parse(Buffer.from(seg, 'base64url').toString('utf8')) : null;
}
