// The pure parts of the About, Privacy and Feedback dialogs: the attribution
// list and its filter, the feedback error texts, the support e-mail link, the
// report template, the history preview cut and the request id.

import type { Strings } from '../i18n/en';
import { failureText } from '../client';
import type { FeedbackCategory } from '../client';

/** Where the "mailto:" links of the support buttons go. */
export const SUPPORT_EMAIL = 'support@quillery.app';

/** The version of this page; the settings dialog's updates tab shows it. */
export const PAGE_VERSION = '1.0.4';

/** The TMDB hosts the core talks to by default. */
export const TMDB_API_HOST = 'api.themoviedb.org';
export const TMDB_IMAGE_HOST = 'image.tmdb.org';
export const TMDB_TERMS_URL = 'https://www.themoviedb.org/documentation/api/terms-of-use';
export const BLENDER_MOVIES_URL = 'https://studio.blender.org/films/';
export const CC_BY_3_URL = 'https://creativecommons.org/licenses/by/3.0/';

/** The names the credits quote as they are in every language. */
export const BLENDER_FILMS: readonly string[] = ['Big Buck Bunny', 'Tears of Steel', 'Sintel'];
export const CC_BY_3 = 'CC BY 3.0';
export const IJG = 'Independent JPEG Group';
/** The components the stack entry's name leads with. */
export const STACK_LEAD: readonly string[] = ['GTK', 'WebKitGTK', 'React'];
/** The open-source components and their licences (SPDX identifiers), as docs/ATTRIBUTION.md lists them. */
export const STACK_CREDITS: readonly string[] = [
  'GTK, GLib, libsoup, libsecret (LGPL-2.0+, LGPL-2.1+)',
  'WebKitGTK, JavaScriptCore (BSD-2-Clause, LGPL-2.0+)',
  'React, React DOM, scheduler (MIT)',
  'nlohmann/json, fmt, Brotli (MIT)',
  'tl-expected (CC0-1.0)',
  'OpenSSL (Apache-2.0)',
  'RE2, libzip (BSD-3-Clause)',
  'libjpeg-turbo (IJG, BSD-3-Clause, Zlib)',
  'libpng (libpng-2.0)',
  'libcurl (curl)',
  'ICU (Unicode-DFS-2016)',
  'Asio (BSL-1.0)',
  'libidn2 (LGPL-3.0+ OR GPL-2.0+)',
];

export type AttributionId = 'tmdb' | 'blender' | 'stack' | 'javbus' | 'dmm';

export interface AttributionEntry {
  id: AttributionId;
  /** The page the entry's link opens. */
  url?: string;
  /** Shown only when a provider with this id is registered. */
  requiresProvider?: string;
}

export const ATTRIBUTIONS: readonly AttributionEntry[] = [
  { id: 'tmdb', url: TMDB_TERMS_URL, requiresProvider: 'tmdb' },
  { id: 'blender', url: CC_BY_3_URL },
  { id: 'stack' },
  { id: 'javbus', requiresProvider: 'javbus' },
  { id: 'dmm', requiresProvider: 'dmm' },
];

/** What an entry shows, in the table's words. */
export interface AttributionText {
  name: string;
  notice: string;
  detail?: string;
  linkLabel?: string;
}

/** An entry's name, notice, detail line and link label in the table's words. */
export function attributionText(id: AttributionId, texts: Strings['about']['attributions']): AttributionText {
  switch (id) {
    case 'tmdb':
      return { ...texts.tmdb, detail: texts.tmdb.detail(TMDB_API_HOST, TMDB_IMAGE_HOST) };
    case 'blender':
      return {
        name: texts.blender.name,
        notice: texts.blender.notice(BLENDER_FILMS, CC_BY_3),
        detail: texts.blender.detail(BLENDER_MOVIES_URL),
        linkLabel: texts.blender.linkLabel(CC_BY_3),
      };
    case 'stack':
      return { name: texts.stack.name(STACK_LEAD), notice: texts.stack.notice(STACK_CREDITS, IJG) };
    case 'javbus':
    case 'dmm':
      return texts[id];
  }
}

/** The entries to show, in list order: unconditional ones and those whose provider is registered. */
export function visibleAttributions(
  providers: readonly { id: string }[],
  entries: readonly AttributionEntry[] = ATTRIBUTIONS,
): AttributionEntry[] {
  const ids = new Set(providers.map((p) => p.id));
  return entries.filter((e) => e.requiresProvider === undefined || ids.has(e.requiresProvider));
}

export const FEEDBACK_CATEGORIES: readonly FeedbackCategory[] = ['bug', 'feature_request', 'provider', 'ui', 'other'];

type FeedbackTexts = Strings['feedback'];

/** The text of a failed feedback command. The retry delay is never shown. */
export function feedbackErrorText(value: unknown, texts: FeedbackTexts): string {
  if (typeof value === 'object' && value !== null) {
    const { code, message } = value as { code?: unknown; message?: unknown };
    if (typeof code === 'string' && typeof message === 'string') {
      switch (code) {
        case 'rate_limited':
          return texts.rateLimitedError;
        case 'payload_too_large':
          return texts.payloadTooLargeError;
        case 'server_busy':
          return texts.serverBusyError;
        case 'network_error':
          return texts.networkError;
        case 'validation_failed':
          return texts.validationError;
        default:
          return texts.genericError(message);
      }
    }
  }
  return texts.genericError(failureText(value));
}

/** "mailto:" with subject and body encoded as URI components. */
export function mailtoLink(subject: string, body: string, address: string = SUPPORT_EMAIL): string {
  return `mailto:${address}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

/** The subject of the feedback dialog's e-mail: the category label, when there is one. */
export function feedbackSubject(label: string | undefined | null): string {
  return label ? `quillery ${label} feedback` : 'quillery feedback';
}

export const SUPPORT_SUBJECT = 'quillery support';

export const REPORT_TEMPLATE = [
  '## What happened?',
  '',
  '## What did you expect?',
  '',
  '## Category',
  'Apply / Replace / Compare / Provider search / Plugin / Other',
  '',
  '## Severity',
  'Blocking / Annoying / Question',
  '',
  '## App context',
  'Version:',
  'OS:',
  'Build channel:',
  'Provider:',
  'Profile:',
  '',
  '## Diagnostic export',
  'Attached separately if generated by the user.',
  '',
].join('\n');

export const PREVIEW_UNITS = 80;

/**
 * The history preview of a description: its first 80 UTF-16 units, never
 * ending inside a surrogate pair (a lone surrogate is not valid JSON text
 * for the core, which would refuse the whole history entry).
 */
export function descriptionPreview(trimmed: string, units: number = PREVIEW_UNITS): string {
  const cut = trimmed.slice(0, units);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

/** A random version-4 UUID; pseudo-random digits in the same pattern where crypto lacks it. */
export function newClientRequestId(
  crypto: { randomUUID?: () => string } | undefined = globalThis.crypto,
  random: () => number = Math.random,
): string {
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const hex = () => Math.floor(random() * 16).toString(16);
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) =>
    c === 'x' ? hex() : (8 + Math.floor(random() * 4)).toString(16),
  );
}
