// The page's first request: the stored language, read (and its table
// fetched) before the page is first drawn. This module is part of the page's
// first, small script, so it holds no table and no view: the request goes out
// while the rest of the page is still being fetched, the first frame is
// already in the page's language, and the root takes the result over instead
// of asking again.

import { invoke } from '../bridge';
import { fetchTable, normaliseLanguage } from '../i18n/languages';
import type { LanguageId } from '../i18n/languages';

/** Reads the stored language and fetches its table; any failure gives English. */
export async function readStoredLanguage(): Promise<LanguageId> {
  let id: LanguageId;
  try {
    id = normaliseLanguage(await invoke<string>('get_ui_language'));
  } catch {
    return 'en';
  }
  try {
    await fetchTable(id);
    return id;
  } catch {
    return 'en';
  }
}

export interface StartupLanguageRead {
  read: Promise<LanguageId>;
  /** The language once the read has finished. */
  settled: LanguageId | null;
}

let startupRead: StartupLanguageRead | null = null;

/** Starts the start-up read once; resolves to the language the page starts in. */
export function beginStartupLanguageRead(): Promise<LanguageId> {
  if (!startupRead) {
    const started: StartupLanguageRead = { read: readStoredLanguage(), settled: null };
    void started.read.then((id) => {
      started.settled = id;
    });
    startupRead = started;
  }
  return startupRead.read;
}

/** Hands the start-up read to the page's root, once; null when none was started. */
export function takeStartupLanguageRead(): StartupLanguageRead | null {
  const taken = startupRead;
  startupRead = null;
  return taken;
}
