// Dates and ages in the page's language. The core words a file's age in a
// fixed short form ("just now", "5m ago", "3h ago", "2d ago"); the page reads
// that form back and words it for the language of its table.

import type { Strings } from './en';

const AGE = /^(\d+)([mhd]) ago$/;
const UNITS = { m: 'minute', h: 'hour', d: 'day' } as const;

// One formatter per language, made on first use: a formatter holds the
// web view's locale data in native memory that its collector does not count,
// so one made for every card a long list draws piles up far beyond the list.
const ageFormats = new Map<string, Intl.RelativeTimeFormat>();
const dateTimeFormats = new Map<string, Intl.DateTimeFormat>();

function formatterOf<F>(cache: Map<string, F>, locale: string, make: () => F): F {
  let format = cache.get(locale);
  if (!format) {
    format = make();
    cache.set(locale, format);
  }
  return format;
}

/** A file's age in the table's language; a text of any other form is shown as the core wrote it. */
export function ageText(coreText: string, common: Strings['common']): string {
  if (coreText === 'just now') return common.justNow;
  const match = AGE.exec(coreText);
  if (!match) return coreText;
  const format = formatterOf(ageFormats, common.locale, () => new Intl.RelativeTimeFormat(common.locale, { numeric: 'always', style: 'narrow' }));
  return format.format(-Number(match[1]), UNITS[match[2] as keyof typeof UNITS]);
}

/** A moment in the table's language, date and time; a text that is no date is shown as it is. */
export function dateTimeText(text: string, common: Strings['common']): string {
  const time = Date.parse(text);
  if (Number.isNaN(time)) return text;
  const format = formatterOf(dateTimeFormats, common.locale, () => new Intl.DateTimeFormat(common.locale, { dateStyle: 'medium', timeStyle: 'short' }));
  return format.format(time);
}
