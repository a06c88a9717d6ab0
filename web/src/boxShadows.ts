// The boxes' shadows as the round window paints them under the page. Painted in software, the
// window's web view lays each repaint over what it held, so a shadow of the page's own darkens
// wherever the ulo repaints beside it; one painted under the page never does. Such a window says so
// in its start script (`__ULO_SHELL_SHADOWS__`); the page then leaves its own out and tells the
// window, along with the boxes' areas, every box it shows with the shadow its style gives it
// (`--box-shadow`).
import type { Placement } from './PanelBox';

/** One shadow of a box as the window reads it: offset, blur, spread (px) and colour (red, green,
 *  blue 0-255, alpha 0-1). */
export interface NativeShadow {
  x: number;
  y: number;
  blur: number;
  spread: number;
  color: [number, number, number, number];
}
/** A box as the window reads it: its left edge, its top (or its bottom from the page's bottom),
 *  its size, its corners and its shadows; while it fades in or out, its opacity too (0-1, none
 *  for a box at rest): its shadows show with it, as CSS draws a box's shadow with its box. */
export interface NativeShadowBox {
  x: number;
  y?: number;
  bottom?: number;
  w: number;
  h: number;
  r: number;
  opacity?: number;
  shadows: NativeShadow[];
}

/** Whether the window paints the boxes' shadows under the page. */
export function shellPaintsShadows(): boolean {
  return typeof window !== 'undefined' && (window as { __ULO_SHELL_SHADOWS__?: unknown }).__ULO_SHELL_SHADOWS__ === true;
}

/** One CSS length in px ("18px", "-2.5px", "0"); null for any other. */
export function cssPx(text: string): number | null {
  const m = /^(-?(?:\d+\.?\d*|\.\d+))(px)?$/.exec(text.trim());
  if (!m) return null;
  const v = Number(m[1]);
  return m[2] || v === 0 ? v : null;
}

const clampByte = (v: number) => Math.min(255, Math.max(0, v));
const clampUnit = (v: number) => Math.min(1, Math.max(0, v));

/** A CSS colour (#rgb, #rgba, #rrggbb, #rrggbbaa, rgb(), rgba(), transparent) as red, green, blue
 *  (0-255) and alpha (0-1); null for any other. */
export function cssColour(text: string): [number, number, number, number] | null {
  const t = text.trim().toLowerCase();
  if (t === 'transparent') return [0, 0, 0, 0];
  const hex = /^#([0-9a-f]{3,8})$/.exec(t);
  if (hex) {
    let h = hex[1];
    if (h.length === 3 || h.length === 4) h = [...h].map((c) => c + c).join('');
    if (h.length !== 6 && h.length !== 8) return null;
    const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return [n(0), n(2), n(4), h.length === 8 ? n(6) / 255 : 1];
  }
  const fn = /^rgba?\((.*)\)$/.exec(t);
  if (!fn) return null;
  const parts = fn[1].split(/\s*[,/]\s*|\s+/).filter((p) => p !== '');
  if (parts.length !== 3 && parts.length !== 4) return null;
  const channel = (p: string) => (p.endsWith('%') ? (Number(p.slice(0, -1)) * 255) / 100 : Number(p));
  const rgb = parts.slice(0, 3).map(channel);
  const a = parts.length === 4 ? (parts[3].endsWith('%') ? Number(parts[3].slice(0, -1)) / 100 : Number(parts[3])) : 1;
  if (![...rgb, a].every(Number.isFinite)) return null;
  return [clampByte(rgb[0]), clampByte(rgb[1]), clampByte(rgb[2]), clampUnit(a)];
}

/** Splits at the commas and spaces outside parentheses. */
function split(text: string, by: ',' | ' '): string[] {
  const out: string[] = [];
  let depth = 0;
  let cur = '';
  for (const c of text) {
    if (c === '(') depth++;
    if (c === ')') depth = Math.max(0, depth - 1);
    const cut = depth === 0 && (by === ',' ? c === ',' : /\s/.test(c));
    if (cut) {
      if (cur.trim() !== '') out.push(cur.trim());
      cur = '';
    } else cur += c;
  }
  if (cur.trim() !== '') out.push(cur.trim());
  return out;
}

/** The shadows of a `box-shadow` value ("0 18px 44px #00000059, 0 2px 6px #0003"), the first on
 *  top as CSS draws them; inset shadows and any that does not read are left out. */
export function parseShadows(value: string): NativeShadow[] {
  const out: NativeShadow[] = [];
  if (value.trim() === 'none') return out;
  for (const one of split(value, ',')) {
    const lengths: number[] = [];
    let color: [number, number, number, number] | null = null;
    let ok = true;
    for (const token of split(one, ' ')) {
      const px = cssPx(token);
      if (px !== null && lengths.length < 4) lengths.push(px);
      else if (token === 'inset') ok = false;
      else if (color === null && (color = cssColour(token)) !== null) continue;
      else ok = false;
    }
    if (!ok || lengths.length < 2 || color === null) continue;
    const [x, y, blur = 0, spread = 0] = lengths;
    if (blur < 0) continue;
    out.push({ x, y, blur, spread, color });
  }
  return out;
}

/** Where a box is placed, read back from the inline style its placement gave it; null when it
 *  has none. */
export function placementOf(style: Pick<CSSStyleDeclaration, 'left' | 'top' | 'bottom' | 'width'>): Placement | null {
  const num = (v: string) => (v.endsWith('px') ? Number(v.slice(0, -2)) : NaN);
  const left = num(style.left);
  const width = num(style.width);
  const top = num(style.top);
  const bottom = num(style.bottom);
  if (!Number.isFinite(left) || !Number.isFinite(width)) return null;
  if (Number.isFinite(top)) return { left, width, top };
  if (Number.isFinite(bottom)) return { left, width, bottom };
  return null;
}

/** What the window is told of one box: its left edge and width as placed, its top (or its bottom
 *  from the page's bottom, for a box placed from there: the window keeps it there when the page's
 *  height changes), its height, its corners and its shadows. */
export function shadowBox(p: Placement, height: number, radius: number, shadows: NativeShadow[]): NativeShadowBox {
  const at = p.top !== undefined ? { y: p.top } : { bottom: p.bottom ?? 0 };
  return { x: p.left, ...at, w: p.width, h: height, r: radius, shadows };
}

/** Where a computed `transform` moves a box (its translation, px); none for "none" or any other. */
export function translationOf(transform: string): { x: number; y: number } {
  const m = /^matrix(3d)?\((.*)\)$/.exec(transform.trim());
  const parts = m ? m[2].split(',').map(Number) : [];
  const [x, y] = m?.[1] ? [parts[12], parts[13]] : [parts[4], parts[5]];
  return Number.isFinite(x) && Number.isFinite(y) ? { x, y } : { x: 0, y: 0 };
}

/** The opacity a box shows with: its own and that of each element around it up to `layer`, in
 *  thousandths (finer steps show nothing on the screen, and each new value is sent). */
export function shownOpacity(el: Element, layer: Element): number {
  let opacity = 1;
  for (let at: Element | null = el; at; at = at === layer ? null : at.parentElement) {
    const v = Number.parseFloat(getComputedStyle(at).opacity);
    if (Number.isFinite(v)) opacity *= Math.min(1, Math.max(0, v));
  }
  return Math.round(opacity * 1000) / 1000;
}

/** The shadows of the boxes in the layer `layer`: every box with a `--box-shadow`, a placement and
 *  some opacity, where it shows now (moved by its transform) and with the opacity it shows with
 *  (a box coming in or fading out). */
export function shownShadows(layer: HTMLElement): NativeShadowBox[] {
  const out: NativeShadowBox[] = [];
  for (const el of Array.from(layer.children)) {
    if (!(el instanceof HTMLElement)) continue;
    const css = getComputedStyle(el);
    const shadows = parseShadows(css.getPropertyValue('--box-shadow'));
    const place = placementOf(el.style);
    if (shadows.length === 0 || !place) continue;
    const height = el.getBoundingClientRect().height;
    if (!(height > 0)) continue;
    const opacity = shownOpacity(el, layer);
    if (!(opacity > 0)) continue;
    const move = translationOf(css.transform ?? '');
    const at: Placement =
      place.top !== undefined
        ? { ...place, left: place.left + move.x, top: place.top + move.y }
        : { ...place, left: place.left + move.x, bottom: (place.bottom ?? 0) - move.y };
    const box = shadowBox(at, height, Number.parseFloat(css.borderTopLeftRadius) || 0, shadows);
    out.push(opacity < 1 ? { ...box, opacity } : box);
  }
  return out;
}

/** Whether a box in `layer` is in an animation or transition of what its shadow follows (its
 *  opacity or its transform): while one is, the shadows are looked at every frame. */
export function boxesAnimate(layer: HTMLElement): boolean {
  for (const el of Array.from(layer.children)) {
    if (typeof el.getAnimations !== 'function') continue;
    for (const a of el.getAnimations()) {
      if (a.playState !== 'running') continue;
      const effect = a.effect as { getKeyframes?: () => Record<string, unknown>[] } | null;
      const frames = effect?.getKeyframes?.();
      if (!frames || frames.some((k) => 'opacity' in k || 'transform' in k || 'translate' in k || 'scale' in k)) return true;
    }
  }
  return false;
}
