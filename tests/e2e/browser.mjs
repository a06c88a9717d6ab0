// A small scripted browser for the test desktop. It records every address it is asked to open
// (one JSON line in $ULO_E2E_BROWSER_LOG) and, like a user at the local identity provider:
// signs in with $ULO_E2E_LOGIN / $ULO_E2E_PASSWORD and follows the redirect to the program's
// loopback listener; confirms a sign-out page; loads any other page once.
import fs from 'node:fs';
import { Browser, readForm } from '../../tools/devserver/lib/browser.js';

const url = process.argv[2] ?? '';
const logFile = process.env.ULO_E2E_BROWSER_LOG;
const note = (rec) => {
  if (logFile) fs.appendFileSync(logFile, `${JSON.stringify({ at: Date.now(), url, ...rec })}\n`);
};

async function main() {
  const browser = new Browser();
  const target = new URL(url);
  const isLoopbackCallback = (loc) => /^http:\/\/127\.0\.0\.1:\d+\/callback\?/.test(loc);
  if (target.pathname.endsWith('/authorize')) {
    let page = await browser.follow(url, { stop: isLoopbackCallback });
    if (!page.stopped) {
      const form = readForm(page.text);
      if (!form) throw new Error(`no login form (status ${page.status})`);
      page = await browser.follow(new URL(form.action, page.url).href, {
        method: 'POST', form: { ...form.fields, login: process.env.ULO_E2E_LOGIN, password: process.env.ULO_E2E_PASSWORD },
        stop: isLoopbackCallback,
      });
    }
    if (!page.stopped) throw new Error(`the sign-in did not reach the callback (status ${page.status})`);
    // The program's listener answers the browser with its own page (or a redirect to one).
    const res = await fetch(page.stopped, { redirect: 'manual' });
    note({ kind: 'sign-in', callback: page.stopped.replace(/code=[^&]+/, 'code=…'), status: res.status });
    return;
  }
  const page = await browser.follow(url);
  const form = readForm(page.text, 'op.logoutForm');
  if (form) {
    const done = await browser.follow(new URL(form.action, page.url).href, { method: 'POST', form: { ...form.fields, logout: 'yes' } });
    note({ kind: 'sign-out', status: done.status });
    return;
  }
  note({ kind: 'page', status: page.status });
}

main().catch((err) => {
  note({ kind: 'error', error: String(err?.message ?? err) });
  process.exit(1);
});
