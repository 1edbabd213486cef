// The page's languages, their tables and the normaliser every language id
// passes through before the page uses it. The English table is part of the
// page's script; a Chinese table is fetched and parsed only once its language
// is chosen (loadTable).

import { en } from './en';
import type { Strings } from './en';
import { fetchTable, fetchedTable, normaliseLanguage } from './languages';
import type { LanguageId } from './languages';

export type { Strings, PrivacySection } from './en';

export type { LanguageId } from './languages';
export { normaliseLanguage };

/** The languages in the order the settings offer them; each label is in its own script. */
export const LANGUAGES: readonly { id: LanguageId; label: string }[] = [
  { id: 'en', label: 'English' },
  { id: 'zh-Hans', label: '简体中文' },
  { id: 'zh-Hant', label: '繁體中文' },
];

/** The table of a language id once loaded; an unknown id, or one whose table is not loaded yet, gets English. */
export function tableFor(language: unknown): Strings {
  return fetchedTable(normaliseLanguage(language)) ?? en;
}

/** Loads the table of a language id (an unknown id gets English) and resolves to it. */
export async function loadTable(language: unknown): Promise<Strings> {
  return (await fetchTable(normaliseLanguage(language))) ?? en;
}

/** The label of a media kind: its table label when it has one, else its own display name. */
export function mediaKindLabel(
  top: Strings['top'],
  kind: { id: string; display_name: string },
): string {
  const labels = top.mediaKindLabels as Record<string, string | undefined>;
  return Object.prototype.hasOwnProperty.call(labels, kind.id) ? (labels[kind.id] as string) : kind.display_name;
}

export { en };
export { ageText, dateTimeText } from './format';
