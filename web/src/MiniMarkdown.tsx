// A small markdown subset for the page's boxes. Every input character ends up as
// text inside React elements: nothing from the text is ever read as markup, and no
// link is ever made.
import { Fragment, type ReactNode } from 'react';

export interface MdSpan {
  text: string;
  code?: true;
  bold?: true;
  italic?: true;
}

export interface ListSlot {
  marker?: string;
  cols: number;
}

export type MdBlock =
  | { kind: 'p'; lines: MdSpan[][] }
  | { kind: 'ul'; items: MdSpan[][]; slots?: ListSlot[] }
  | { kind: 'ol'; items: MdSpan[][]; slots?: ListSlot[] }
  | { kind: 'h'; level: number; spans: MdSpan[] }
  | { kind: 'pre'; info: string; text: string }
  | { kind: 'fold'; title: MdSpan[]; body: MdBlock[] };

const BULLET = /^[-*•]\s+(.*)$/;
const NUMBERED = /^(\d+[.)])\s+(.*)$/;
const HEADING = /^(#{1,6})\s+(.*)$/;
const FOLD_START = /^\+\+\+\s+(.+)$/;
const FENCE_START = /^(`{3,})([^\s`]*)$/;
const FENCE_END = /^\s*(`+)\s*$/;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const WHITE = /\s/;

/** The whole code point that ends just before position i, or '' at the start. */
function charBefore(s: string, i: number): string {
  if (i <= 0) return '';
  const lo = s.charCodeAt(i - 1);
  if (lo >= 0xdc00 && lo <= 0xdfff && i >= 2) {
    const hi = s.charCodeAt(i - 2);
    if (hi >= 0xd800 && hi <= 0xdbff) return s.slice(i - 2, i);
  }
  return s[i - 1];
}

/** The whole code point that starts at position i, or '' past the end. */
function charAt(s: string, i: number): string {
  if (i >= s.length) return '';
  const cp = s.codePointAt(i)!;
  return String.fromCodePoint(cp);
}

function isLetterOrDigit(c: string): boolean {
  return c !== '' && LETTER_OR_DIGIT.test(c);
}

function isWhite(c: string | undefined): boolean {
  return c !== undefined && c !== '' && WHITE.test(c);
}

export function splitLines(text: string, doc: boolean): string[] {
  if (!doc) return text.split('\n').map((l) => l.trim());
  return text
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .map((l) => (l.trim() === '' ? '' : l));
}

function fenceStart(line: string): number {
  const m = FENCE_START.exec(line);
  return m ? m[1].length : 0;
}

function isFenceEnd(line: string, ticks: number): boolean {
  const m = FENCE_END.exec(line);
  return m !== null && m[1].length >= ticks;
}

/** Index of the fence end for a fence opened at `from`, or lines.length when there is none. */
function fenceClose(lines: string[], from: number, ticks: number): number {
  for (let j = from + 1; j < lines.length; j++) if (isFenceEnd(lines[j], ticks)) return j;
  return lines.length;
}

/** Index of the "+++" that closes a fold opened at `from`, or lines.length. */
function foldClose(lines: string[], from: number): number {
  let depth = 0;
  for (let j = from + 1; j < lines.length; j++) {
    const ticks = fenceStart(lines[j]);
    if (ticks > 0) {
      j = fenceClose(lines, j, ticks);
      continue;
    }
    if (FOLD_START.test(lines[j])) depth += 1;
    else if (lines[j].trim() === '+++') {
      if (depth === 0) return j;
      depth -= 1;
    }
  }
  return lines.length;
}

function columns(indent: string): number {
  let cols = 0;
  for (const c of indent) cols += c === '\t' ? 4 : 1;
  return cols;
}

interface Pass {
  blocks: MdBlock[];
  cont: boolean;
}

function addLine(pass: Pass, line: string, doc: boolean): void {
  if (line === '') {
    pass.cont = false;
    return;
  }
  const indent = doc ? /^\s*/.exec(line)![0] : '';
  const body = line.slice(indent.length);
  const last = pass.blocks[pass.blocks.length - 1];

  const bullet = BULLET.exec(body);
  const numbered = bullet ? null : NUMBERED.exec(body);
  if (bullet || numbered) {
    const kind = bullet ? 'ul' : 'ol';
    const itemText = bullet ? bullet[1] : numbered![2];
    let list: Extract<MdBlock, { kind: 'ul' | 'ol' }>;
    if (pass.cont && last && last.kind === kind) list = last as typeof list;
    else {
      list = doc ? { kind, items: [], slots: [] } : { kind, items: [] };
      pass.blocks.push(list);
    }
    list.items.push(parseSpans(itemText, doc));
    if (doc) {
      const slot: ListSlot = { cols: columns(indent) };
      if (numbered) slot.marker = numbered[1];
      list.slots!.push(slot);
    }
    pass.cont = true;
    return;
  }

  const heading = HEADING.exec(body);
  if (heading && (!doc || indent === '')) {
    const spans = parseSpans(heading[2], doc);
    if (doc) pass.blocks.push({ kind: 'h', level: heading[1].length, spans });
    else pass.blocks.push({ kind: 'p', lines: [spans.map((s) => ({ ...s, bold: true as const }))] });
    pass.cont = false;
    return;
  }

  const spans = parseSpans(line, doc);
  if (pass.cont && last && last.kind === 'p') last.lines.push(spans);
  else pass.blocks.push({ kind: 'p', lines: [spans] });
  pass.cont = true;
}

/** Blocks of already split lines. */
export function parseBlocks(lines: string[], doc: boolean): MdBlock[] {
  const pass: Pass = { blocks: [], cont: false };
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (doc) {
      const m = FENCE_START.exec(line);
      if (m) {
        const end = fenceClose(lines, i, m[1].length);
        pass.blocks.push({ kind: 'pre', info: m[2], text: lines.slice(i + 1, end).join('\n') });
        pass.cont = false;
        i = end + 1;
        continue;
      }
      const fold = FOLD_START.exec(line);
      if (fold) {
        const end = foldClose(lines, i);
        pass.blocks.push({
          kind: 'fold',
          title: parseSpans(fold[1], true),
          body: parseBlocks(lines.slice(i + 1, end), true),
        });
        pass.cont = false;
        i = end + 1;
        continue;
      }
    }
    addLine(pass, line, doc);
    i += 1;
  }
  return pass.blocks;
}

const MD_LINK = /^\[[^\]\n]*\]\([^)\s]*\)/;
const ANGLE_LINK = /^<https?:[^\s>]*>/;
const BARE_LINK = /^https?:\/\/\S+/;

/** Length of the link form that starts at i (document mode), or 0. */
export function linkAt(line: string, i: number): number {
  const rest = line.slice(i);
  const c = line[i];
  let m: RegExpExecArray | null = null;
  if (c === '[') m = MD_LINK.exec(rest);
  else if (c === '<') m = ANGLE_LINK.exec(rest);
  else if (c === 'h' && !isLetterOrDigit(charBefore(line, i))) m = BARE_LINK.exec(rest);
  return m ? m[0].length : 0;
}

type RuleResult = { run: MdSpan; next: number } | { copy: string; next: number } | null;

function codeRule(line: string, i: number, doc: boolean): RuleResult {
  if (!doc) {
    const j = line.indexOf('`', i + 1);
    if (j < 0) return { run: { text: line.slice(i + 1), code: true }, next: line.length };
    return { run: { text: line.slice(i + 1, j), code: true }, next: j + 1 };
  }
  if (line[i - 1] === '`' || line[i + 1] === '`') return null;
  const j = line.indexOf('`', i + 1);
  if (j < 0 || line[j + 1] === '`') return null;
  return { run: { text: line.slice(i + 1, j), code: true }, next: j + 1 };
}

function boldRule(line: string, i: number, doc: boolean): RuleResult {
  if (!doc) {
    const j = line.indexOf('**', i + 2);
    if (j < 0) return { run: { text: line.slice(i + 2), bold: true }, next: line.length };
    return { run: { text: line.slice(i + 2, j), bold: true }, next: j + 2 };
  }
  if (i + 2 >= line.length || isWhite(line[i + 2])) return { copy: '**', next: i + 2 };
  for (let j = i + 3; j < line.length - 1; j++) {
    if (line[j] === '*' && line[j + 1] === '*' && !isWhite(line[j - 1])) {
      return { run: { text: line.slice(i + 2, j), bold: true }, next: j + 2 };
    }
  }
  return { copy: '**', next: i + 2 };
}

export function canOpenEmphasis(line: string, i: number, doc: boolean): boolean {
  const mark = line[i];
  if (i + 1 >= line.length || isWhite(line[i + 1])) return false;
  if (mark === '_') {
    if (doc) return false;
    if (isLetterOrDigit(charBefore(line, i))) return false;
  }
  return true;
}

export function findEmphasisClose(line: string, i: number, doc: boolean): number {
  const mark = line[i];
  for (let j = i + 2; j < line.length; j++) {
    if (line[j] !== mark || isWhite(line[j - 1])) continue;
    if (mark === '_' && isLetterOrDigit(charAt(line, j + 1))) continue;
    if (doc && (line[j - 1] === mark || line[j + 1] === mark)) continue;
    return j;
  }
  return -1;
}

function italicRule(line: string, i: number, doc: boolean): RuleResult {
  if (!canOpenEmphasis(line, i, doc)) return null;
  const j = findEmphasisClose(line, i, doc);
  if (j >= 0) return { run: { text: line.slice(i + 1, j), italic: true }, next: j + 1 };
  if (!doc && line[i] === '*') return { run: { text: line.slice(i + 1), italic: true }, next: line.length };
  return null;
}

/** Inline runs of one line. */
export function parseSpans(line: string, doc: boolean): MdSpan[] {
  const out: MdSpan[] = [];
  let buf = '';
  const flush = () => {
    if (buf !== '') out.push({ text: buf });
    buf = '';
  };
  let i = 0;
  while (i < line.length) {
    const c = line[i];
    if (doc && (c === '[' || c === '<' || c === 'h')) {
      const n = linkAt(line, i);
      if (n > 0) {
        buf += line.slice(i, i + n);
        i += n;
        continue;
      }
    }
    let result: RuleResult = null;
    let tried = true;
    if (c === '`') result = codeRule(line, i, doc);
    else if (c === '*' && line[i + 1] === '*') result = boldRule(line, i, doc);
    else if (c === '*' || c === '_') result = italicRule(line, i, doc);
    else tried = false;
    if (tried && result) {
      if ('run' in result) {
        flush();
        if (result.run.text !== '') out.push(result.run);
      } else buf += result.copy;
      i = result.next;
      continue;
    }
    buf += c;
    i += 1;
  }
  flush();
  return out;
}

export function parseMarkdown(text: string, doc: boolean): MdBlock[] {
  return parseBlocks(splitLines(text, doc), doc);
}

function spanView(span: MdSpan, key: number): ReactNode {
  if (span.code) return <code key={key}>{span.text}</code>;
  if (span.bold) return <strong key={key}>{span.text}</strong>;
  if (span.italic) return <em key={key}>{span.text}</em>;
  return <Fragment key={key}>{span.text}</Fragment>;
}

function spansView(spans: MdSpan[]): ReactNode[] {
  return spans.map(spanView);
}

function itemView(spans: MdSpan[], slot: ListSlot | undefined, key: number): ReactNode {
  const style = slot && slot.cols > 0 ? { marginLeft: `${Math.min(slot.cols, 8) * 0.5}em` } : undefined;
  return (
    <li key={key} style={style}>
      {slot?.marker !== undefined && <span className="md-marker">{slot.marker}</span>}
      {spansView(spans)}
    </li>
  );
}

export function MdBlockView({ block }: { block: MdBlock }): ReactNode {
  switch (block.kind) {
    case 'p':
      return (
        <p>
          {block.lines.map((line, k) => (
            <Fragment key={k}>
              {k > 0 && <br />}
              {spansView(line)}
            </Fragment>
          ))}
        </p>
      );
    case 'ul':
      return <ul>{block.items.map((item, k) => itemView(item, block.slots?.[k], k))}</ul>;
    case 'ol':
      return (
        <ol className={block.slots ? 'md-ol' : undefined}>
          {block.items.map((item, k) => itemView(item, block.slots?.[k], k))}
        </ol>
      );
    case 'h':
      return <div className={`md-h md-h${block.level}`}>{spansView(block.spans)}</div>;
    case 'pre':
      return (
        <pre className="md-pre">
          {block.info !== '' && <span className="md-lang">{block.info}</span>}
          <code>{block.text}</code>
        </pre>
      );
    case 'fold':
      return (
        <div className="md-fold">
          <div className="md-fold-title">{spansView(block.title)}</div>
          {block.body.map((b, k) => (
            <MdBlockView key={k} block={b} />
          ))}
        </div>
      );
  }
}

/** The elements of the text's blocks, in order. Line mode unless `doc`. */
export function MiniMarkdown(text: string, doc = false): ReactNode[] {
  return parseMarkdown(text, doc).map((block, k) => <MdBlockView key={k} block={block} />);
}
