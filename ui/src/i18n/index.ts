// The page's languages, their tables and the normaliser every language id
// passes through before the page uses it.

import { en } from './en';
import type { Strings } from './en';
import { zhHans } from './zhHans';
import { zhHant } from './zhHant';

export type { Strings, PrivacySection } from './en';

export type LanguageId = 'en' | 'zh-Hans' | 'zh-Hant';

/** The languages in the order the settings offer them; each label is in its own script. */
export const LANGUAGES: readonly { id: LanguageId; label: string }[] = [
  { id: 'en', label: 'English' },
  { id: 'zh-Hans', label: '简体中文' },
  { id: 'zh-Hant', label: '繁體中文' },
];

const TABLES: Record<LanguageId, Strings> = {
  en,
  'zh-Hans': zhHans,
  'zh-Hant': zhHant,
};

/** "zh-Hans" and "zh-Hant" stay as they are; anything else (unknown, empty, absent) is "en". */
export function normaliseLanguage(value: unknown): LanguageId {
  return value === 'zh-Hans' || value === 'zh-Hant' ? value : 'en';
}

/** The table of a language id; an unknown id gets the English table. */
export function tableFor(language: unknown): Strings {
  return TABLES[normaliseLanguage(language)];
}

/** The label of a media kind: its table label when it has one, else its own display name. */
export function mediaKindLabel(
  top: Strings['top'],
  kind: { id: string; display_name: string },
): string {
  const labels = top.mediaKindLabels as Record<string, string | undefined>;
  return Object.prototype.hasOwnProperty.call(labels, kind.id) ? (labels[kind.id] as string) : kind.display_name;
}

export { en, zhHans, zhHant };
