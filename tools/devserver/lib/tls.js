// A throwaway test CA and a loopback server certificate, made with openssl at start in a private
// temporary folder. The CA's key is deleted once the server certificate is signed.
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export async function makeTestCa() {
  const dir = await mkdtemp(join(tmpdir(), 'tolvex-devserver-ca-'));
  const f = (n) => join(dir, n);
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('ca.key'), '-out', f('ca.pem'),
    '-days', '3', '-subj', '/CN=Tolvex development CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  await run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('server.key'), '-out', f('server.csr'),
    '-subj', '/CN=127.0.0.1']);
  await writeFile(f('ext.cnf'), 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n'
    + 'extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n');
  await run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-out', f('server.pem'), '-days', '3', '-extfile', f('ext.cnf')]);
  await rm(f('ca.key'));
  return {
    dir,
    caFile: f('ca.pem'),
    ca: await readFile(f('ca.pem')),
    key: await readFile(f('server.key')),
    cert: await readFile(f('server.pem')),
    cleanup: () => rm(dir, { recursive: true, force: true }),
  };
}
