// The control interface for tests and demos: the same operations as a JavaScript object and as
// JSON over HTTP under "/_control/" on the server's address (loopback callers only).
import {
  HttpError, readBody, parseJsonBody, sendJson, sendEmpty,
} from './util.js';
import { MODES, checkSteps } from './store.js';
import { toldSteps } from './turns.js';
import { signIn } from './browser.js';
import { newSub } from './provider.js';
import { defaultReleaseFiles } from './release.js';

const statusOf = (value, what) => {
  const n = Number(value);
  if (!Number.isInteger(n) || n < 100 || n > 599) throw new HttpError(400, `${what} must be an HTTP status`);
  return n;
};

export class Control {
  constructor({ store, settings, accounts, info }) {
    this.store = store;
    this.settings = settings;
    this.accounts = accounts;
    this.info = info; // filled by startPeers: urls, env, the server and provider handles
  }

  // Everything received, optionally of one kind ("ws", "http", "page", "analytics", "feed",
  // "provider") and after a sequence number.
  log({ kind, since, path } = {}) {
    return this.store.log({ kind, since: since === undefined ? 0 : Number(since), path });
  }

  connections({ path } = {}) {
    return this.store.log({ kind: 'ws', path }).filter((c) => c.opened);
  }

  pcm(id) {
    return this.info.server.pcmOf(id);
  }

  reset() {
    this.store.reset();
    this.info.server.clearPcm();
  }

  // The next conversation link (of the given mode, when one is named) runs these steps instead
  // of the built-in turn; a sticky script serves every following link too.
  queueTurn({ mode, steps, sticky = false, autoMeeting = true } = {}) {
    let m;
    if (mode !== undefined) {
      m = MODES.get(mode);
      if (!m) throw new HttpError(400, `unknown mode ${JSON.stringify(mode)}`);
    }
    this.store.turnQueue.push({ path: '/loop', mode: m, steps: checkSteps(steps), sticky: Boolean(sticky), autoMeeting: autoMeeting !== false });
    return { queued: this.store.turnQueue.length };
  }

  // A told reply (or any steps) on the watch socket: at once on every open one, else on the next.
  told({ text, speak = true, steps } = {}) {
    let s;
    if (steps !== undefined) s = checkSteps(steps);
    else if (typeof text === 'string') s = toldSteps(text, { speak });
    else throw new HttpError(400, 'give a "text" or "steps"');
    return this.info.server.watchSend(s);
  }

  // The next `count` dials of the path are refused with the status (and body), or answered
  // without a protocol ("none") or with a protocol the client did not offer ("other").
  refuse({ path = '/loop', status, body, count = 1, protocol } = {}) {
    if (!['/loop', '/watch', '*'].includes(path)) throw new HttpError(400, 'path must be "/loop", "/watch" or "*"');
    if (protocol !== undefined && protocol !== 'none' && protocol !== 'other') throw new HttpError(400, 'protocol must be "none" or "other"');
    if (protocol === undefined) statusOf(status, 'status');
    this.store.refusals.push({
      path, status: protocol === undefined ? Number(status) : undefined, body, protocol, count: Math.max(1, Number(count) || 1),
    });
    return { refusals: this.store.refusals.length };
  }

  // Ends open connections: without a close frame (a dropped TCP connection), or with `code`.
  drop({ path, id, code, reason, stall } = {}) {
    return {
      dropped: this.info.server.drop({
        path, id, code: code === undefined ? undefined : Number(code), reason, stall: Number(stall) || 0,
      }),
    };
  }

  // What GET /pending answers: the waiting action (null for none: 204), the actions that follow
  // it after each answer, or a forced status; and the replies to a yes and a no.
  setPending({ action, queue, status, replies } = {}) {
    if (action !== undefined || queue !== undefined) this.store.setPending(action ?? null, queue ?? []);
    if (status !== undefined) this.store.pending.status = status === null ? null : statusOf(status, 'status');
    if (replies !== undefined) Object.assign(this.store.pending.replies, replies);
    return { action: this.store.pending.action, queue: this.store.pending.queue, status: this.store.pending.status };
  }

  // A one-off answer to the next POST /pending: a status, and a body when given (else the normal
  // answer for 200, an error body otherwise).
  queueAnswer({ status = 200, body } = {}) {
    this.store.answers.push({ status: statusOf(status, 'status'), body });
    return { queued: this.store.answers.length };
  }

  setDev({ dev, status } = {}) {
    if (dev !== undefined) this.store.devFlag.dev = Boolean(dev);
    if (status !== undefined) this.store.devFlag.status = statusOf(status, 'status');
    return { ...this.store.devFlag };
  }

  setGrant({ status } = {}) {
    this.store.grant.status = statusOf(status, 'status');
    return { ...this.store.grant };
  }

  // Forces the upload's answer (null: back to the real one). A text body is sent as it is.
  setUpload({ status, body } = {}) {
    this.store.upload = status === null || status === undefined
      ? { status: null, body: undefined }
      : { status: statusOf(status, 'status'), body };
    return { ...this.store.upload };
  }

  setAnalytics({ status } = {}) {
    this.store.analytics.status = statusOf(status, 'status');
    return { ...this.store.analytics };
  }

  // What "/releases/latest.json" answers: a status and a JSON body (a text body is sent as it is);
  // with `count`, only for that many requests, then 204 again (an offer a restarted program
  // must not see a second time).
  setFeed({ status = 200, body, count } = {}) {
    if (count !== undefined && count !== null && !(Number.isInteger(count) && count > 0)) {
      throw new HttpError(400, 'count is a whole number above 0');
    }
    this.store.feed = { status: statusOf(status, 'status'), body, count: count ?? null };
    return { status: this.store.feed.status, count: this.store.feed.count };
  }

  putPackage(name, bytes) {
    if (typeof name !== 'string' || !/^[A-Za-z0-9._+-]{1,200}$/.test(name)) throw new HttpError(400, 'a package name is letters, digits and ._+-');
    this.store.packages.set(name, Buffer.from(bytes));
    return { url: this.info.service.packageUrl(name), bytes: bytes.length };
  }

  // A signed release: packs `files` (default: a program "ulo" that prints its version) as a
  // tar.gz, signs it with the release key (prehashed, or legacy with `legacy`), serves it, and
  // makes the feed offer it under `key` (platform form) or as the flat form.
  async release({ version, files, notes, pub_date: pubDate, legacy = false, trustedComment, key = 'linux-x86_64', form = 'platforms', signature, count } = {}) {
    if (typeof version !== 'string' || !/^v*\d+\.\d+\.\d+([-+][0-9A-Za-z.+-]*)?$/.test(version)) {
      throw new HttpError(400, 'a release needs a "version" such as "0.2.0"');
    }
    if (form !== 'platforms' && form !== 'flat') throw new HttpError(400, 'form is "platforms" or "flat"');
    const signer = this.info.releaseSigner;
    const bytes = await signer.pack(files ?? defaultReleaseFiles(version.replace(/^v+/, '')));
    const sig = signature ?? await signer.sign(bytes, {
      legacy: Boolean(legacy),
      trustedComment: trustedComment ?? `timestamp:${Math.floor(Date.now() / 1000)}\tfile:tolvex-${version}.tar.gz`,
    });
    const { url } = this.putPackage(`tolvex-${version}-linux-x86_64.tar.gz`, bytes);
    const body = { version };
    if (notes !== undefined) body.notes = notes;
    if (pubDate !== undefined) body.pub_date = pubDate;
    if (form === 'platforms') body.platforms = { [key]: { url, signature: sig } };
    else Object.assign(body, { url, signature: sig });
    this.setFeed({ status: 200, body, count });
    return { url, signature: sig, bytes: bytes.length, feed: body, pubkey: signer.pubkey };
  }

  // Token lifetimes in seconds and whether consent is granted ("auto") or refused ("deny").
  setProvider({ accessTtl, refreshTtl, idTtl, consent } = {}) {
    const secs = (v, what) => {
      const n = Number(v);
      if (!Number.isInteger(n) || n < 1) throw new HttpError(400, `${what} must be whole seconds`);
      return n;
    };
    if (accessTtl !== undefined) this.settings.accessTtl = secs(accessTtl, 'accessTtl');
    if (refreshTtl !== undefined) this.settings.refreshTtl = secs(refreshTtl, 'refreshTtl');
    if (idTtl !== undefined) this.settings.idTtl = secs(idTtl, 'idTtl');
    if (consent !== undefined) {
      if (consent !== 'auto' && consent !== 'deny') throw new HttpError(400, 'consent is "auto" or "deny"');
      this.settings.consent = consent;
    }
    const { accessTtl: a, refreshTtl: r, idTtl: i, consent: c } = this.settings;
    return { accessTtl: a, refreshTtl: r, idTtl: i, consent: c };
  }

  addAccount({ email, password } = {}) {
    if (typeof email !== 'string' || !email.includes('@')) throw new HttpError(400, 'an account needs an email');
    if (typeof password !== 'string' || password.length < 8) throw new HttpError(400, 'a password has at least 8 characters');
    const key = email.toLowerCase();
    const existing = this.accounts.get(key);
    const account = { email, password, sub: existing?.sub ?? newSub() };
    this.accounts.set(key, account);
    return { email, sub: account.sub };
  }

  // Real tokens for tests that need a signed-in client without a browser: the whole sign-in,
  // done by the scripted browser against the provider.
  async mintTokens({ login, password, scope } = {}) {
    const dev = this.info.devAccount;
    const out = await signIn({
      issuer: this.info.issuer,
      clientId: this.info.clientId,
      login: login ?? dev.email,
      password: password ?? dev.password,
      scope,
    });
    if (out.error) throw new HttpError(403, `the sign-in ended with ${out.error}`);
    return out.tokens;
  }

  // ---- HTTP ------------------------------------------------------------------------------------

  async http(req, res, url) {
    const p = url.pathname.replace(/\/+$/, '');
    const q = Object.fromEntries(url.searchParams);
    const json = async () => {
      const raw = await readBody(req, 4 << 20);
      return raw.length === 0 ? {} : parseJsonBody(raw);
    };
    const route = `${req.method} ${p}`;
    const ok = (v) => sendJson(res, 200, v);
    let m;
    if (route === 'GET /_control' || route === 'GET /_control/info') return ok(this.publicInfo());
    if (route === 'GET /_control/log') return ok(this.log(q));
    if (route === 'GET /_control/connections') return ok(this.connections(q));
    if ((m = /^GET \/_control\/connections\/([0-9a-f-]{36})\/pcm$/.exec(route))) {
      const buf = this.pcm(m[1]);
      if (!buf) throw new HttpError(404, 'no audio kept for that connection');
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': buf.length });
      res.end(buf);
      return undefined;
    }
    if (route === 'POST /_control/reset') {
      this.reset();
      return sendEmpty(res, 204);
    }
    if (route === 'POST /_control/turn') return ok(this.queueTurn(await json()));
    if (route === 'POST /_control/told') return ok(this.told(await json()));
    if (route === 'POST /_control/refuse') return ok(this.refuse(await json()));
    if (route === 'POST /_control/drop') return ok(this.drop(await json()));
    if (route === 'PUT /_control/pending') return ok(this.setPending(await json()));
    if (route === 'POST /_control/pending/answers') return ok(this.queueAnswer(await json()));
    if (route === 'PUT /_control/dev') return ok(this.setDev(await json()));
    if (route === 'PUT /_control/grant') return ok(this.setGrant(await json()));
    if (route === 'PUT /_control/upload') return ok(this.setUpload(await json()));
    if (route === 'PUT /_control/analytics') return ok(this.setAnalytics(await json()));
    if (route === 'PUT /_control/feed') return ok(this.setFeed(await json()));
    if ((m = /^PUT \/_control\/packages\/([^/]+)$/.exec(route))) {
      return ok(this.putPackage(decodeURIComponent(m[1]), await readBody(req, 256 << 20)));
    }
    if (route === 'POST /_control/release') return ok(await this.release(await json()));
    if (route === 'PUT /_control/provider') return ok(this.setProvider(await json()));
    if (route === 'POST /_control/accounts') return ok(this.addAccount(await json()));
    if (route === 'POST /_control/token') return ok(await this.mintTokens(await json()));
    throw new HttpError(404, `no control operation ${route}`, { error: 'not_found', detail: `no control operation ${route}` });
  }

  publicInfo() {
    const i = this.info;
    return {
      server: i.server.http, ws: i.server.ws, issuer: i.issuer, client_id: i.clientId,
      analytics: i.service.url, feed: i.service.feedUrl, control: `${i.server.http}/_control`,
      login: i.devAccount.email, password: i.devAccount.password, speech: i.speechMode, ca_file: i.caFile ?? null,
      release_pubkey: i.releaseSigner?.pubkey ?? null,
      signed_in: i.signedIn?.url ?? null, signed_in_spki: i.signedIn?.spki ?? null, state: i.state ?? null,
      env: i.env, pid: process.pid,
    };
  }
}

