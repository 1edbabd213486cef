import { describe, expect, it } from 'vitest';
import { LANGUAGES, en, loadTable, mediaKindLabel, normaliseLanguage, tableFor } from './index';
import { zhHans } from './zhHans';
import { zhHant } from './zhHant';
import type { Strings } from './index';

type Kind = 'text' | 'function' | 'list';
interface Leaf {
  path: string;
  kind: Kind;
  arity?: number;
  value: unknown;
}

/** Every leaf of a table in declaration order, with its kind. */
function leaves(table: unknown, prefix = ''): Leaf[] {
  const out: Leaf[] = [];
  for (const [key, value] of Object.entries(table as Record<string, unknown>)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === 'string') out.push({ path, kind: 'text', value });
    else if (typeof value === 'function') out.push({ path, kind: 'function', arity: value.length, value });
    else if (Array.isArray(value)) out.push({ path, kind: 'list', value });
    else out.push(...leaves(value, path));
  }
  return out;
}

const TABLES: [string, Strings][] = [
  ['en', en],
  ['zh-Hans', zhHans],
  ['zh-Hant', zhHant],
];

describe('string table structure', () => {
  const reference = leaves(en);

  it('has 781 keys: 574 texts, 206 text functions and one list', () => {
    expect(reference).toHaveLength(781);
    expect(reference.filter((l) => l.kind === 'text')).toHaveLength(574);
    expect(reference.filter((l) => l.kind === 'function')).toHaveLength(206);
    expect(reference.filter((l) => l.kind === 'list').map((l) => l.path)).toEqual(['privacy.sections']);
  });

  it('has the 21 sections in order', () => {
    expect(Object.keys(en)).toEqual([
      'top', 'common', 'providerError', 'app', 'matchAllProgress', 'detail', 'treeDiff',
      'applyConfirm', 'batchApply', 'replaceConfirm', 'compare', 'candidates', 'manualEdit',
      'queue', 'pluginInstall', 'undoProgress', 'undoHistory', 'settings', 'privacy', 'about',
      'feedback',
    ]);
  });

  it.each(TABLES.slice(1))('%s carries the same keys, in the same order, of the same kinds', (_id, table) => {
    const mine = leaves(table);
    expect(mine.map((l) => `${l.path}:${l.kind}:${l.arity ?? ''}`)).toEqual(
      reference.map((l) => `${l.path}:${l.kind}:${l.arity ?? ''}`),
    );
    expect((table.privacy.sections as unknown[]).length).toBe(en.privacy.sections.length);
  });

  it('never leaves a text empty', () => {
    for (const [id, table] of TABLES) {
      for (const leaf of leaves(table)) {
        if (leaf.kind === 'text') expect(leaf.value, `${id} ${leaf.path}`).not.toBe('');
      }
      for (const section of table.privacy.sections) {
        expect(section.heading && section.body, `${id} privacy section`).toBeTruthy();
      }
    }
  });
});

describe('Chinese tables are written in their own script', () => {
  const cjk = /[\u4e00-\u9fff]/;
  // Characters that exist only in one of the two scripts.
  const simplifiedOnly = /[设这为们视频网络择时载录项档该删钥务应库夹请无过发对]/;
  const traditionalOnly = /[設這為們視頻網絡擇時載錄項檔該刪鑰務應庫夾請無過發對]/;

  const texts = (table: Strings): string[] => [
    ...leaves(table).filter((l) => l.kind === 'text').map((l) => l.value as string),
    ...table.privacy.sections.flatMap((s) => [s.heading, s.body]),
  ];

  it('translates the prose keys rather than copying English', () => {
    for (const table of [zhHans, zhHant]) {
      const englishProse = leaves(en).filter((l) => l.kind === 'text' && /[a-z]{4,} [a-z]{3,}/.test(l.value as string));
      const zh = new Map(leaves(table).map((l) => [l.path, l.value]));
      for (const leaf of englishProse) {
        // Technical samples (addresses, placeholders) may stay as written.
        if (/https?:\/\/|@example/.test(leaf.value as string)) continue;
        expect(cjk.test(zh.get(leaf.path) as string), leaf.path).toBe(true);
      }
    }
  });

  it('keeps Simplified and Traditional characters apart', () => {
    for (const text of texts(zhHans)) expect(traditionalOnly.test(text), text).toBe(false);
    for (const text of texts(zhHant)) expect(simplifiedOnly.test(text), text).toBe(false);
  });
});

describe('language normaliser', () => {
  it.each([
    ['zh-Hans', 'zh-Hans'],
    ['zh-Hant', 'zh-Hant'],
    ['en', 'en'],
    ['fr', 'en'],
    ['zh-hans', 'en'],
    ['', 'en'],
    [null, 'en'],
    [undefined, 'en'],
    [42, 'en'],
  ])('%j becomes %j', (input, expected) => {
    expect(normaliseLanguage(input)).toBe(expected);
  });

  it('gives the English table for an unknown language, and for a Chinese one until it is loaded', async () => {
    expect(tableFor('fr')).toBe(en);
    expect(tableFor('zh-Hant')).toBe(en);
    expect(await loadTable('zh-Hant')).toBe(zhHant);
    expect(tableFor('zh-Hant')).toBe(zhHant);
    expect(tableFor('zh-Hans')).toBe(en);
    expect((await loadTable('zh-Hans')).top.settings).toBe('设置');
    expect(tableFor('zh-Hans')).toBe(zhHans);
    expect(await loadTable('fr')).toBe(en);
  });

  it('lists the three languages in order, each labelled in its own script', () => {
    expect(LANGUAGES).toEqual([
      { id: 'en', label: 'English' },
      { id: 'zh-Hans', label: '简体中文' },
      { id: 'zh-Hant', label: '繁體中文' },
    ]);
  });
});

describe('plurals and number formats', () => {
  it('drops the plural s for exactly one in English', () => {
    expect(en.app.undoRestoreFailed(1)).toBe(
      '1 video could not be restored (something changed at the original path)',
    );
    expect(en.app.undoRestoreFailed(0)).toBe(
      '0 videos could not be restored (something changed at the original path)',
    );
    expect(en.app.undoSidecarFailed(2)).toBe('2 sidecar files could not be deleted');
    expect(en.matchAllProgress.progress(1, 1)).toBe('1 of 1 item processed');
    expect(en.matchAllProgress.progress(1, 2)).toBe('1 of 2 items processed');
    expect(en.batchApply.title(1)).toBe('Apply 1 item');
    expect(en.batchApply.title(2)).toBe('Apply 2 items');
    expect(en.batchApply.conflictSummary(1)).toMatch(/^1 row has a conflict\. Use the Edit button/);
    expect(en.batchApply.conflictSummary(3)).toMatch(/^3 rows have a conflict\. /);
    expect(en.queue.grouping.itemCount(1)).toBe('1 item');
    expect(en.queue.grouping.itemCount(0)).toBe('0 items');
    expect(en.app.matchAllStoppedRateLimit('Match all', 1, ['2 matched'])).toBe(
      'Match all stopped — provider rate limit hit. 1 item not checked; retry later. (2 matched.)',
    );
    expect(en.app.matchAllStoppedRateLimit('Match all', 4, ['2 matched', '4 rate-limited'])).toBe(
      'Match all stopped — provider rate limit hit. 4 items not checked; retry later. (2 matched, 4 rate-limited.)',
    );
  });

  it('has no plural forms in Chinese', () => {
    for (const n of [0, 1, 2]) {
      expect(zhHans.app.undoSidecarFailed(n)).toBe(`${n} 个附属文件无法删除`);
      expect(zhHant.app.undoSidecarFailed(n)).toBe(`${n} 個附屬檔案無法刪除`);
      expect(zhHans.batchApply.title(n)).toBe(`应用 ${n} 个项目`);
      expect(zhHant.batchApply.title(n)).toBe(`套用 ${n} 個項目`);
    }
  });

  it('adds optional parts only when they apply', () => {
    expect(en.app.batchAppliedWithWarnings(3, 1, 1)).toBe(
      'Applied 3, but 1 item not persistently undoable. 1 failed.',
    );
    expect(en.app.batchAppliedWithWarnings(3, 2, 0)).toBe(
      'Applied 3, but 2 items not persistently undoable.',
    );
    expect(en.settings.networkProxy.testSucceeded()).toBe('Proxy test reached the probe endpoint.');
    expect(en.settings.networkProxy.testSucceeded(204)).toBe(
      'Proxy test reached the probe endpoint (HTTP 204).',
    );
    expect(en.undoHistory.recoveryUnavailableReason(0, 0)).toBe('');
    expect(en.undoHistory.recoveryUnavailableReason(2, 1)).toBe(
      '2 video file(s) are at neither the applied path nor the original path; 1 original path(s) are already occupied',
    );
    expect(en.undoHistory.recoveryUnavailableReason(0, 3)).toBe('3 original path(s) are already occupied');
  });

  it('formats rates, times and season numbers', () => {
    expect(en.matchAllProgress.rateLimit(0)).toBe('No rate limit');
    expect(en.matchAllProgress.rateLimit(250)).toBe('1 req / 250ms');
    expect(en.matchAllProgress.rateLimit(15000)).toBe('1 req / 15s');
    expect(en.matchAllProgress.rateLimit(1499)).toBe('1 req / 1s');
    expect(en.matchAllProgress.currentSpeed(4)).toBe('~4.0 req/s');
    expect(en.matchAllProgress.eta(200)).toBe('~1s remaining');
    expect(en.matchAllProgress.eta(2600)).toBe('~3s remaining');
    expect(en.matchAllProgress.coolingDown(15000)).toBe('Rate limited — cooling down for 15s…');
    expect(en.applyConfirm.tvLikePreviewSeason(3)).toBe('Season 03');
    expect(en.settings.metadataProviders.reachabilityGroup('omdb')).toBe('Movie — OMDb');
    expect(en.settings.metadataProviders.reachabilityGroup('my-plugin')).toBe('my-plugin');
  });

  it('quotes titles where the text asks for it', () => {
    expect(en.app.undoConfirm('Heat')).toBe(
      'Undo apply for "Heat"?\n\nFiles will be moved back to their original paths and sidecar files will be deleted.',
    );
    expect(en.app.batchUndoStoppedFailed(2, 'Heat', 'busy')).toBe('Batch undo stopped after 2: "Heat" — busy');
    expect(en.app.newerApplyDependencyReason('B', 'tvshow.nfo')).toBe(
      'Newer apply "B" lives under this record\'s directory tree — its files may rely on this record\'s metadata (e.g. tvshow.nfo). Undo "B" first, or undo it together if both belong to the same batch.',
    );
  });
});

describe('media kind labels', () => {
  it('uses the table label when there is one, else the display name', () => {
    expect(mediaKindLabel(en.top, { id: 'tv_episode', display_name: 'TV Episode' })).toBe('TV');
    expect(mediaKindLabel(zhHant.top, { id: 'movie', display_name: 'Movie' })).toBe('電影');
    expect(mediaKindLabel(en.top, { id: 'anime', display_name: 'Anime' })).toBe('Anime');
    expect(mediaKindLabel(en.top, { id: 'toString', display_name: 'Odd kind' })).toBe('Odd kind');
  });
});
