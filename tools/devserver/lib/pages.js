// The server's web pages that the program opens in its own windows and in the browser.
const shell = (title, body, script = '') => `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${title}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body{font:15px system-ui,sans-serif;margin:0;padding:24px;color:#1c1b1f;background:#fafafa}
nav a{margin-right:16px} section{display:none} section.on{display:block}
li{margin:6px 0} .muted{color:#666}
.note time{color:#666;font-size:13px} .note p{margin:2px 0 12px}
</style></head><body>${body}${script ? `<script>${script}</script>` : ''}</body></html>`;

export const CONNECT_PAGE = shell('Tolvex', `
<nav><a href="#connections" id="to-connections">Connections</a><a href="#live" id="to-live">Live</a></nav>
<section id="connections"><h1>Connections</h1>
<ul><li>Mail <span class="muted">connected</span></li><li>Calendar <span class="muted">not connected</span></li></ul></section>
<section id="live"><h1>Live</h1><p class="muted">What the workers are doing shows here.</p><ul id="lines"></ul></section>`,
`function show(){var v=location.hash.slice(1)||'connections';
document.querySelectorAll('section').forEach(function(s){s.classList.toggle('on',s.id===v)});
document.title='Tolvex - '+v;}
window.addEventListener('hashchange',show);show();`);

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// The notes saved since the peers started, newest first.
export function notesPage(notes) {
  const items = [...notes].reverse().map((n) => `<li class="note" data-id="${escapeHtml(n.id ?? '')}">`
    + `<time datetime="${escapeHtml(n.saved)}">${escapeHtml(n.saved.slice(0, 16).replace('T', ' '))} UTC</time>`
    + `<p>${n.text ? escapeHtml(n.text).replace(/\n/g, '<br>') : '<span class="muted">(no words)</span>'}</p></li>`).join('');
  const intro = notes.length === 0
    ? '<p class="muted">Notes recorded with the ulo show here.</p>'
    : `<p class="muted">${notes.length} ${notes.length === 1 ? 'note' : 'notes'} recorded with the ulo since the local server started.</p>`;
  return shell('Tolvex — notes', `
<h1>Notes</h1>${intro}<ul id="notes">${items}</ul>`);
}

export const SIGNED_IN_PAGE = shell('Signed in to Tolvex', `
<h1>You are signed in to Tolvex.</h1><p>You can close this tab.</p><p class="muted" id="who"></p>`,
`var m=/sub=([^&]*)/.exec(location.hash);if(m){document.getElementById('who').textContent='Account '+decodeURIComponent(m[1]);}`);

export const INDEX_PAGE = shell('Tolvex development server', `
<h1>Tolvex development server</h1>
<ul><li><a href="/connect#connections">/connect#connections</a></li><li><a href="/connect#live">/connect#live</a></li>
<li><a href="/notes/page">/notes/page</a></li><li><a href="/signed-in">/signed-in</a></li>
<li><a href="/_control/log">/_control/log</a> (what the server received)</li></ul>`);
