// Signed releases for the release feed: a tar.gz package of a program folder, signed with
// minisign. The secret key is the file named by --release-key (the development build makes one
// at configure time, its public half built into the program), else a key made at start in a
// temporary folder. Keys never leave this machine and are never written into the repository.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { HttpError } from './util.js';

const run = promisify(execFile);

export class ReleaseSigner {
  constructor({ keyFile = null, log = () => {} } = {}) {
    this.keyFile = keyFile;
    this.log = log;
    this.dir = null;
    this.secretKey = null;
    this.pubkey = null; // base64 of the public-key file, as the program's setting holds it
  }

  async init() {
    this.dir = await fs.mkdtemp(path.join(os.tmpdir(), 'tolvex-release-'));
    const pub = path.join(this.dir, 'release.pub');
    try {
      if (this.keyFile) {
        this.secretKey = path.resolve(this.keyFile);
        await run('minisign', ['-R', '-s', this.secretKey, '-p', pub]);
      } else {
        this.secretKey = path.join(this.dir, 'release.sec');
        await run('minisign', ['-G', '-W', '-p', pub, '-s', this.secretKey]);
      }
      this.pubkey = (await fs.readFile(pub)).toString('base64');
    } catch (err) {
      this.log(`release: no signing key (${err.message.split('\n')[0]}); signed releases are off`);
      this.secretKey = null;
    }
    return this;
  }

  ready() {
    return this.secretKey !== null;
  }

  // The base64 text of the minisign signature file of `bytes` (prehashed, or legacy).
  async sign(bytes, { trustedComment, legacy = false } = {}) {
    if (!this.ready()) throw new HttpError(503, 'the release feed has no signing key (is minisign installed?)');
    const work = await fs.mkdtemp(path.join(this.dir, 'sign-'));
    try {
      const file = path.join(work, 'package');
      await fs.writeFile(file, bytes);
      const args = ['-S', '-s', this.secretKey, '-m', file, '-x', `${file}.minisig`];
      if (legacy) args.push('-l');
      if (trustedComment !== undefined) args.push('-t', String(trustedComment));
      await run('minisign', args);
      return (await fs.readFile(`${file}.minisig`)).toString('base64');
    } finally {
      await fs.rm(work, { recursive: true, force: true });
    }
  }

  // A tar.gz of a folder made from `files`: { "relative/name": { text | base64, mode } }.
  async pack(files) {
    const work = await fs.mkdtemp(path.join(this.dir, 'pack-'));
    try {
      const root = path.join(work, 'root');
      await fs.mkdir(root);
      for (const [name, spec] of Object.entries(files)) {
        if (typeof name !== 'string' || name === '' || name.startsWith('/') || name.split('/').includes('..')) {
          throw new HttpError(400, `a package file name is a relative path inside the package: ${JSON.stringify(name)}`);
        }
        const data = spec?.base64 !== undefined ? Buffer.from(String(spec.base64), 'base64') : Buffer.from(String(spec?.text ?? ''), 'utf8');
        const target = path.join(root, name);
        await fs.mkdir(path.dirname(target), { recursive: true });
        await fs.writeFile(target, data, { mode: Number(spec?.mode ?? 0o644) });
      }
      const out = path.join(work, 'package.tar.gz');
      await run('tar', ['--owner=0', '--group=0', '--numeric-owner', '-czf', out, '-C', root, '.']);
      return await fs.readFile(out);
    } finally {
      await fs.rm(work, { recursive: true, force: true });
    }
  }

  async cleanup() {
    if (this.dir) await fs.rm(this.dir, { recursive: true, force: true });
  }
}

// The program of a development release: prints its version and arguments.
export function defaultReleaseFiles(version) {
  return {
    ulo: { text: `#!/bin/sh\necho "tolvex ${version} $*"\n`, mode: 0o755 },
  };
}
