// Path text helpers of the queue and the page's own rendering of path
// templates (the core renders the real layout; the page only needs to know
// which sidecar files to expect).

import type { Candidate } from '../client';

/** Backslashes read as slashes. */
export const slashes = (path: string): string => path.replace(/\\/g, '/');

/** The folder of a path: the part before the last "/", "." without one, "/" for a top-level name. */
export function folderOf(path: string): string {
  const p = slashes(path);
  const cut = p.lastIndexOf('/');
  if (cut < 0) return '.';
  if (cut === 0) return '/';
  return p.slice(0, cut);
}

/** The last segment of a path. */
export function baseName(path: string): string {
  const p = slashes(path);
  return p.slice(p.lastIndexOf('/') + 1);
}

/** A file name without its last extension. */
export function stripExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

/** A name joined to a folder: "/name" at the root, else the folder without trailing slashes, "/" and the name. */
export function joinPath(folder: string, name: string): string {
  if (folder === '/') return `/${name}`;
  return `${folder.replace(/\/+$/, '')}/${name}`;
}

// Characters that never reach a rendered value: < > : " \ | ? * and control characters.
// eslint-disable-next-line no-control-regex
const UNSAFE_VALUE_CHARS = /[<>:"\\|?*\u0000-\u001f/]/g;

const pad2 = (n: number) => String(n).padStart(2, '0');

type TemplateMetadata = Partial<
  Pick<Candidate, 'title' | 'year' | 'premiered' | 'show_title' | 'season' | 'episode'>
>;

function fieldValue(name: string, meta: TemplateMetadata): string {
  const num = (n: number | undefined, padded: boolean) =>
    typeof n === 'number' && Number.isFinite(n) ? (padded ? pad2(n) : String(n)) : '';
  switch (name) {
    case 'title':
      return meta.title ?? '';
    case 'year':
      if (typeof meta.year === 'number' && Number.isFinite(meta.year)) return String(meta.year);
      return /\d{4}/.exec(meta.premiered ?? '')?.[0] ?? '';
    case 'show_title':
      return meta.show_title ?? '';
    case 'season':
      return num(meta.season, false);
    case 'season:02':
      return num(meta.season, true);
    case 'episode':
      return num(meta.episode, false);
    case 'episode:02':
      return num(meta.episode, true);
    default:
      return '';
  }
}

/**
 * Renders a path template with an item's metadata. Values lose the characters
 * a file name cannot hold and every slash (so a title never adds a folder);
 * empty, "." and ".." segments are dropped. Null when nothing is left.
 */
export function renderTemplate(template: string, meta: TemplateMetadata): string | null {
  const filled = template.replace(/\{([^{}]*)\}/g, (_, name: string) =>
    fieldValue(name, meta).replace(UNSAFE_VALUE_CHARS, '').trim(),
  );
  const segments = slashes(filled)
    .split('/')
    .filter((s) => s !== '' && s !== '.' && s !== '..');
  return segments.length > 0 ? segments.join('/') : null;
}

/** The 32-bit string hash of the group element ids (h = h * 31 + code unit, wrapping). */
export function stringHash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return Math.abs(h);
}

/** Natural, case- and accent-insensitive ordering. */
export const naturalCompare = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }).compare;
