import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

// Every export of the bridge becomes a mock; the fake core answers invoke.
vi.mock('../bridge');

import * as bridge from '../bridge';
import { profileNameForCandidate } from '../apply/appliedItem';
import type { Candidate, Profile, UndoRecord } from '../client';
import { App } from '../App';
import { ProfilePicker } from '../queue/ProfilePicker';
import { profileFullName } from '../queue/profiles';
import { fakeCore } from '../testing/fakeCore';
import type { UndoController } from '../undo/undoController';
import { UndoHistoryDialog } from '../undo/UndoHistoryDialog';
import { ageText, dateTimeText, en, mediaKindLabel } from './index';
import { zhHans } from './zhHans';
import { zhHant } from './zhHant';

// The English words the page itself used to write whatever the language.
const PAGE_ENGLISH = ['Click + to add a folder', 'just now', 'ago', 'Custom', 'Plex-first', 'movie', 'Mar', 'PM', 'AM'];

const noPageEnglish = (text: string) => PAGE_ENGLISH.filter((word) => text.includes(word));

afterEach(cleanup);

describe('texts the page writes in Chinese', () => {
  it('the empty main area asks for a folder in the page language', async () => {
    fakeCore(vi.mocked(bridge).invoke, {
      get_skip_apply_confirm: false,
      get_ui_language: 'zh-Hans',
      list_installed_plugins: [],
      list_providers: [],
      list_media_kinds: [{ id: 'movie', display_name: 'Movie', default_provider_id: null, default_grouping_strategy: 'folder' }],
      list_tab_ui_state: {},
      list_output_profiles: [],
      get_app_default_profile_id: 'plex-first',
      list_fast_undo_paths: [],
      list_media_folders: {},
    });
    render(<App />);
    await waitFor(() => expect(screen.getByTestId('main-empty').textContent).toBe(zhHans.app.addFolderHint));
    expect(noPageEnglish(document.body.textContent ?? '')).toEqual([]);
  });

  it('history cards name the kind and date the apply in the page language', () => {
    const record = (id: string, kind: string | null): UndoRecord => ({
      id,
      applied_at: '2026-03-04T15:06:07Z',
      provider_id: 'tmdb',
      provider_name: 'TMDB',
      candidate_title: `Title ${id}`,
      base_name: 'b',
      video_renames: [['/in/a.mkv', '/out/a.mkv']],
      sidecars: [],
      batch_id: null,
      scanned_kind_id: kind,
    });
    const undo = {
      undoRecords: [record('r1', 'movie'), record('r2', 'tv_episode'), record('r3', null)],
      undoHealth: { unreadable_entries: 0, unreadable_records: 0, corrupt_records: 0, interrupted_operations: 0, interrupted_problems: [] },
      undoStats: { journal_entry_count: 3, max_records: 5000 },
      undoRecoveryStatuses: [],
      undoHistoryGetRecoveryStatus: () => ({ state: 'ready', label: '就绪' }),
      undoHistoryGetUnsafeReason: () => null,
      undoHistoryClear: vi.fn(),
    } as unknown as UndoController;
    render(
      <UndoHistoryDialog
        undo={undo}
        texts={zhHans.undoHistory}
        common={zhHans.common}
        kindLabel={(id) => mediaKindLabel(zhHans.top, { id, display_name: id })}
        closeLabel={zhHans.common.close}
        busy={false}
        onClose={() => {}}
      />,
    );
    const text = screen.getByRole('dialog').textContent ?? '';
    expect(text).toContain(zhHans.top.mediaKindLabels.movie);
    expect(text).toContain(zhHans.top.mediaKindLabels.tv_episode);
    expect(text).toContain(zhHans.undoHistory.legacyKind);
    expect(text).toContain('2026年3月4日');
    expect(noPageEnglish(text.replace(/\/in\/a\.mkv|\/out\/a\.mkv|TMDB|Title r\d/g, ''))).toEqual([]);
  });

  it('profile cards and the summary title use the page words for the built-in profiles', () => {
    const profile = (id: string, display_name: string) => ({ id, display_name, nfo: { emit_season_nfo: true }, artwork: { show: [] } }) as unknown as Profile;
    const profiles = [profile('plex-first', 'Plex-first'), profile('custom', 'Custom'), profile('mine-first', 'Mine-first')];
    render(<ProfilePicker profiles={profiles} value="custom" onChange={() => {}} names={zhHans.queue.profileNames} />);
    const cards = screen.getAllByRole('radio');
    expect(cards.map((c) => c.textContent)).toEqual(['Plex', '自定义', 'Mine']);
    expect(cards.map((c) => c.getAttribute('aria-label'))).toEqual(['Plex 优先', '自定义', 'Mine-first']);
    expect(noPageEnglish(screen.getByTestId('profile-picker').outerHTML)).toEqual([]);
    expect(zhHans.settings.output.profileTemplateSummary(profileFullName(profiles[0], zhHans.queue.profileNames))).toBe('Plex 优先 模板');
    expect(profileFullName(profiles[0], en.queue.profileNames)).toBe('Plex-first');
    // The profile named with an apply's plan.
    const movie = { media_kind: 'movie' } as Candidate;
    expect(profileNameForCandidate(profiles, 'custom', movie, zhHans.queue.profileNames)).toBe('自定义');
    expect(profileNameForCandidate(profiles, 'plex-first', movie, zhHans.queue.profileNames)).toBe('Plex 优先');
  });
});

describe('ages and dates follow the table language', () => {
  it.each([
    ['just now', 'just now', '刚刚', '剛剛'],
    ['1m ago', '1m ago', '1分钟前', '1 分鐘前'],
    ['3h ago', '3h ago', '3小时前', '3 小時前'],
    ['12d ago', '12d ago', '12天前', '12 天前'],
    ['—', '—', '—', '—'],
  ])('the core age %j', (core, english, simplified, traditional) => {
    expect([en, zhHans, zhHant].map((table) => ageText(core, table.common))).toEqual([english, simplified, traditional]);
  });

  it('dates a moment for each language and leaves a text that is no date', () => {
    const at = '2026-03-04T15:06:07Z';
    expect(dateTimeText(at, en.common)).toMatch(/^Mar 4, 2026/);
    expect(dateTimeText(at, zhHans.common)).toMatch(/^2026年3月4日/);
    expect(dateTimeText('yesterday-ish', zhHans.common)).toBe('yesterday-ish');
  });
});
