// The language ids, their normaliser, and the fetching of the Chinese
// tables. Kept apart from the tables themselves so that the page's first
// script can read the stored language without holding any table.

import type { Strings } from './en';

export type LanguageId = 'en' | 'zh-Hans' | 'zh-Hant';

/** "zh-Hans" and "zh-Hant" stay as they are; anything else (unknown, empty, absent) is "en". */
export function normaliseLanguage(value: unknown): LanguageId {
  return value === 'zh-Hans' || value === 'zh-Hant' ? value : 'en';
}

const LOADERS: Record<Exclude<LanguageId, 'en'>, () => Promise<Strings>> = {
  'zh-Hans': () => import('./zhHans').then((module) => module.zhHans),
  'zh-Hant': () => import('./zhHant').then((module) => module.zhHant),
};

const fetched: Partial<Record<LanguageId, Strings>> = {};

/** The table of a Chinese language once fetched; none for English and for a table not fetched yet. */
export function fetchedTable(id: LanguageId): Strings | undefined {
  return fetched[id];
}

/** Fetches the table of a Chinese language (once); resolves to none for English. */
export async function fetchTable(id: LanguageId): Promise<Strings | undefined> {
  if (id === 'en') return undefined;
  const known = fetched[id];
  if (known) return known;
  const table = await LOADERS[id]();
  fetched[id] = table;
  return table;
}
