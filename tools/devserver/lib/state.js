// A state folder that outlives the peers (`make run` keeps one per user, in
// ~/.local/state/app.tolvex.ulo/dev-peers/peers): the development account and its password, the
// identity provider's keys and what it issued (grants, refresh and access tokens), the
// workspace's files and the signed-in page's certificate. With it
// a program that signed in once signs in again from its stored refresh token after the peers
// restart, and the password stays the one printed before. Without one the peers forget everything
// when they stop, as test peers should.
import fs from 'node:fs';
import path from 'node:path';

export class StateFolder {
  constructor(dir) {
    this.dir = path.resolve(dir);
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    // It holds a password and live tokens: the owner's only.
    fs.chmodSync(this.dir, 0o700);
  }

  file(name) {
    return path.join(this.dir, name);
  }

  // A JSON file's content, or `fallback` when it is missing or unreadable (a broken file is set
  // aside, never silently reused).
  read(name, fallback = null) {
    const f = this.file(name);
    let text;
    try {
      text = fs.readFileSync(f, 'utf8');
    } catch {
      return fallback;
    }
    try {
      return JSON.parse(text);
    } catch {
      fs.renameSync(f, `${f}.broken`);
      return fallback;
    }
  }

  // Written whole under another name, then renamed over the old file: a stop in the middle
  // leaves the old content, never half of the new.
  write(name, value) {
    const f = this.file(name);
    fs.mkdirSync(path.dirname(f), { recursive: true, mode: 0o700 });
    const part = `${f}.part`;
    fs.writeFileSync(part, `${JSON.stringify(value)}\n`, { mode: 0o600 });
    fs.renameSync(part, f);
  }

  writeBytes(name, bytes) {
    const f = this.file(name);
    fs.mkdirSync(path.dirname(f), { recursive: true, mode: 0o700 });
    fs.writeFileSync(f, bytes, { mode: 0o600 });
  }

  // The development account: the stored one when its login is the one asked for and no other
  // password is given; otherwise the given (or a new) password, stored for the next start.
  account({ login, password, sub, newPassword }) {
    const stored = this.read('account.json');
    const same = stored && typeof stored.login === 'string' && stored.login.toLowerCase() === login.toLowerCase();
    if (same && typeof stored.password === 'string' && (password === undefined || password === stored.password)) {
      return { email: stored.login, password: stored.password, sub: stored.sub ?? sub };
    }
    const account = { email: login, password: password ?? newPassword(), sub };
    this.write('account.json', { login: account.email, password: account.password, sub: account.sub });
    return account;
  }

  // Values made once and kept (the provider's signing and cookie keys).
  kept(name, make) {
    const stored = this.read(name);
    if (stored !== null) return stored;
    const value = make();
    this.write(name, value);
    return value;
  }
}
