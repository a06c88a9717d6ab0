// A strict multipart/form-data reader for the workspace upload: whatever does not follow the
// format is refused with 400 rather than guessed at.
import { HttpError } from './util.js';

export function boundaryOf(contentType) {
  if (typeof contentType !== 'string') return null;
  const [type, ...params] = contentType.split(';');
  if (type.trim().toLowerCase() !== 'multipart/form-data') return null;
  for (const p of params) {
    const eq = p.indexOf('=');
    if (eq < 0) continue;
    if (p.slice(0, eq).trim().toLowerCase() !== 'boundary') continue;
    let v = p.slice(eq + 1).trim();
    if (v.startsWith('"') && v.endsWith('"') && v.length >= 2) v = v.slice(1, -1);
    if (v.length === 0 || v.length > 200) return null;
    return v;
  }
  return null;
}

function parseDisposition(value) {
  // form-data; name="file"; filename="a.txt"
  const out = {};
  const re = /;\s*([A-Za-z*]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]*))/g;
  const head = value.split(';')[0].trim().toLowerCase();
  out.type = head;
  let m;
  while ((m = re.exec(value)) !== null) {
    const key = m[1].toLowerCase();
    const raw = m[2] !== undefined ? m[2].replace(/\\(.)/g, '$1') : m[3].trim();
    if (key === 'filename*') {
      const star = /^([^']*)'[^']*'(.*)$/.exec(raw);
      try {
        out.filename = decodeURIComponent(star ? star[2] : raw);
      } catch {
        throw new HttpError(400, 'a part has a badly encoded filename*');
      }
    } else if (key === 'filename' && out.filename === undefined) {
      out.filename = raw;
    } else if (key === 'name') {
      out.name = raw;
    }
  }
  return out;
}

export function parseMultipart(body, boundary) {
  const delim = Buffer.from(`--${boundary}`);
  const parts = [];
  let pos = body.indexOf(delim);
  if (pos < 0) throw new HttpError(400, 'the body holds no multipart boundary');
  for (;;) {
    pos += delim.length;
    if (body.subarray(pos, pos + 2).toString() === '--') return parts; // closing delimiter
    if (body.subarray(pos, pos + 2).toString() !== '\r\n') throw new HttpError(400, 'a boundary line is malformed');
    pos += 2;
    const headEnd = body.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) throw new HttpError(400, 'a part has no end of headers');
    const headers = {};
    for (const line of body.subarray(pos, headEnd).toString('utf8').split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon <= 0) throw new HttpError(400, 'a part header is malformed');
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const dataStart = headEnd + 4;
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), dataStart);
    if (next < 0) throw new HttpError(400, 'a part is not closed by a boundary');
    const disposition = headers['content-disposition'];
    if (!disposition) throw new HttpError(400, 'a part has no Content-Disposition');
    const d = parseDisposition(disposition);
    if (d.type !== 'form-data' || d.name === undefined) throw new HttpError(400, 'a part is not a form-data field');
    parts.push({
      name: d.name,
      filename: d.filename,
      contentType: headers['content-type'] ?? 'text/plain',
      data: body.subarray(dataStart, next),
    });
    pos = next + 2;
  }
}
