// Turning command failures into the texts the page shows.

import { en } from '../i18n/en';
import type { Strings } from '../i18n/en';
import type { ProviderError, ProviderErrorKind } from './types';

const PROVIDER_ERROR_KINDS: ReadonlySet<string> = new Set<ProviderErrorKind>([
  'NotFound',
  'RateLimited',
  'NetworkTimeout',
  'Forbidden',
  'ParseError',
  'UnsupportedIdKind',
  'WrongMediaKind',
  'MissingEpisodeContext',
  'Other',
]);

/**
 * The text of any failure value: a message string unchanged, the message of
 * an error-like object, otherwise its JSON form.
 */
export function failureText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (typeof value === 'object' && value !== null) {
    const message = (value as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  if (value === undefined) return '';
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

/** A provider error stays as it is; any other failure becomes kind "Other" with its text. */
export function normaliseProviderError(value: unknown): ProviderError {
  if (typeof value === 'object' && value !== null) {
    const { kind, message } = value as { kind?: unknown; message?: unknown };
    if (typeof kind === 'string' && typeof message === 'string' && PROVIDER_ERROR_KINDS.has(kind)) {
      return value as ProviderError;
    }
  }
  return { kind: 'Other', message: failureText(value) };
}

/**
 * The service whose API key a provider failure is about (missing or refused),
 * read from the core's hint marker as the texts below read it; else none.
 */
export function keyServiceOfFailure(error: ProviderError): 'tmdb' | 'omdb' | null {
  if (error.kind !== 'Forbidden') return null;
  const lowered = error.message.toLowerCase();
  if (lowered.includes('omdb_key_invalid') || lowered.includes('omdb_key_missing')) return 'omdb';
  if (lowered.includes('configure')) return 'tmdb';
  return null;
}

/** The text of a normalised provider failure, from the given section (English when none). */
export function providerErrorText(error: ProviderError, texts: Strings['providerError'] = en.providerError): string {
  switch (error.kind) {
    case 'NotFound':
      return texts.notFound;
    case 'RateLimited':
      return texts.rateLimited;
    case 'NetworkTimeout':
      return texts.networkTimeout;
    case 'Forbidden': {
      // The core ends actionable messages with "Hint marker: <marker>".
      const lowered = error.message.toLowerCase();
      if (lowered.includes('omdb_key_invalid')) return texts.forbiddenOmdbInvalid;
      if (lowered.includes('omdb_key_missing')) return texts.forbiddenOmdbConfigure;
      if (lowered.includes('configure')) return texts.forbiddenConfigure;
      return texts.forbidden;
    }
    case 'ParseError':
      return texts.parseError;
    case 'UnsupportedIdKind':
      return texts.unsupportedIdKind;
    case 'WrongMediaKind':
      return texts.wrongMediaKind;
    case 'MissingEpisodeContext':
      return texts.missingEpisodeContext;
    default:
      return error.message !== '' ? error.message : texts.otherFallback;
  }
}

/** The page's conversion of any provider-command failure into its display text. */
export function providerFailureText(value: unknown, texts?: Strings['providerError']): string {
  return providerErrorText(normaliseProviderError(value), texts);
}

/** Rewords a rejected path or file-name template as a sentence, keeping its field prefix. */
export function humaniseTemplateError(message: string): string {
  const cut = message.indexOf(': ');
  const prefix = cut >= 0 ? message.slice(0, cut + 2) : '';
  const rest = cut >= 0 ? message.slice(cut + 2) : message;
  const lowered = message.toLowerCase();
  if (lowered.includes('empty path segment')) {
    return `${prefix}one folder level in this template became empty. Remove an extra "/" or use a field that is never blank.`;
  }
  if (lowered.includes('dot path segment')) {
    return `${prefix}a folder level resolved to "." or ".." — remove it so the path can't escape the library folder.`;
  }
  if (lowered.includes('empty path')) {
    return `${prefix}this template produced an empty path. Add at least one field or text so it yields a filename.`;
  }
  if (lowered.includes('unclosed template token')) {
    return `${prefix}a token is missing its closing "}". Make sure every "{" has a matching "}".`;
  }
  if (lowered.includes('unknown template token')) {
    return `${prefix}${rest} — that field isn't recognized. Use one of the listed template fields.`;
  }
  if (lowered.includes('missing required token')) {
    return `${prefix}${rest} — add that field so files for this media kind get a stable, unique name.`;
  }
  if (lowered.includes('unsafe literal')) {
    return `${prefix}${rest} — that character isn't allowed in a path. Remove it.`;
  }
  return message;
}
