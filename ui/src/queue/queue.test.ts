import { describe, expect, it } from 'vitest';
import type { MediaKindInfo } from '../client';
import { en } from '../i18n';
import {
  activeStrategy,
  collapsedGroups,
  defaultStrategy,
  groupQueue,
  itemInTab,
  offeredStrategies,
  showFromFileName,
  tvGroupingMigration,
} from './grouping';
import type { GroupedQueue } from './grouping';
import { groupCompleteness, missingCount, missingTooltip, presencePaths, expectedProfileSidecars } from './completeness';
import { joinPath, renderTemplate, stringHash } from './paths';
import { groupProfileFor, profileGroupForItem, profileShortName, profileSummary, resolveProfileId } from './profiles';
import { candidate, item, profile } from './fixtures';

const texts = en.queue.grouping;
const kinds = (...ids: string[]): MediaKindInfo[] =>
  ids.map((id) => ({ id, display_name: id, default_provider_id: null, default_grouping_strategy: 'folder' }));
const tv = (show: string, season: number, episode = 1) => ({ kind: 'tv' as const, show, season, episode });
const summary = (g: GroupedQueue) => g.groups.map((x) => [x.key, x.label, x.parent_key ?? null, x.items.map((i) => i.id), x.direct_items?.map((i) => i.id) ?? null]);

describe('template renderer', () => {
  const meta = { title: 'Alien: Director\'s Cut', year: 1979, show_title: 'The Show', season: 1, episode: 3, premiered: '1979-05-25' };
  it.each([
    ['{title} ({year})', 'Alien Director\'s Cut (1979)'],
    ['{show_title}/Season {season:02}/E{episode:02} ({season}x{episode})', 'The Show/Season 01/E03 (1x3)'],
    ['{unknown}{title}', 'Alien Director\'s Cut'],
    ['a\\b//./../{nothing}/c', 'a/b/c'],
    ['{nothing}', null],
    ['./..', null],
  ])('%s', (template, expected) => {
    expect(renderTemplate(template, meta)).toBe(expected);
  });

  it('keeps values from adding folders or forbidden characters, and trims them', () => {
    expect(renderTemplate('{title}', { title: ' ../../etc/passwd ' })).toBe('....etcpasswd');
    expect(renderTemplate('{title}', { title: 'a<b>c:"d|e?f*g\u0001h\\i' })).toBe('abcdefghi');
  });

  it('takes the year from premiered when there is none', () => {
    expect(renderTemplate('{year}', { premiered: '2010-07-16' })).toBe('2010');
    expect(renderTemplate('x{year}', { premiered: '' })).toBe('x');
    expect(renderTemplate('{season:02}{episode:02}', {})).toBe(null);
  });

  it('joins names to folders', () => {
    expect(joinPath('/', 'a')).toBe('/a');
    expect(joinPath('/lib//', 'a')).toBe('/lib/a');
    expect(joinPath('.', 'a')).toBe('./a');
  });

  it('hashes group keys as 32-bit integers', () => {
    expect(stringHash('abc')).toBe(96354);
    expect(stringHash('')).toBe(0);
    // Wraps and takes the absolute value.
    const long = 'folder:a/very/long/path/that/overflows';
    let h = 0;
    for (const ch of long) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
    expect(stringHash(long)).toBe(Math.abs(h));
    expect(Number.isInteger(stringHash(long)) && stringHash(long) >= 0).toBe(true);
  });
});

describe('folder grouping', () => {
  const lib = '/media/movies/';
  const items = [
    item('a', '/media/movies/Season 10/x.mkv'),
    item('b', '/media/movies/top.mkv'),
    item('c', '/media/movies/Season 2/deep/y.mkv'),
    item('d', null),
    item('e', '/elsewhere/z.mkv'),
    item('f', 'C:\\media\\w.mkv'),
    item('g', '/media/movies/Season 2/v.mkv'),
  ];
  const grouped = groupQueue(items, 'folder', lib, texts);

  it('groups by relative folder with every prefix, "(root)" first and natural order', () => {
    expect(summary(grouped)).toEqual([
      ['folder:.', '(root)', null, ['b'], ['b']],
      ['folder:__file_lost__', '(file lost)', null, ['d'], ['d']],
      ['folder:C:', 'C:', null, ['f'], []],
      ['folder:C:/media', 'media', 'folder:C:', ['f'], ['f']],
      ['folder:elsewhere', 'elsewhere', null, ['e'], ['e']],
      ['folder:Season 2', 'Season 2', null, ['c', 'g'], ['g']],
      ['folder:Season 2/deep', 'deep', 'folder:Season 2', ['c'], ['c']],
      ['folder:Season 10', 'Season 10', null, ['a'], ['a']],
    ]);
  });

  it('starts folder groups with sub-groups collapsed unless the user chose otherwise', () => {
    expect([...collapsedGroups(grouped, undefined)]).toEqual(['folder:C:', 'folder:Season 2']);
    expect([...collapsedGroups(grouped, { 'folder:Season 2': false, 'folder:.': true })]).toEqual(['folder:.', 'folder:C:']);
  });

  it.each([
    ['/', '/a/b/x.mkv', ['folder:a', 'folder:a/b']],
    ['/lib', '/lib/x.mkv', ['folder:.']],
    ['/lib', '/lib//x.mkv', ['folder:.']],
    ['/lib', '/lib/a//x.mkv', ['folder:a']],
    ['/lib', '/library/x.mkv', ['folder:library']],
    ['/lib', '/x.mkv', ['folder:/']],
    ['C:\\lib\\', 'C:\\lib\\a\\x.mkv', ['folder:a']],
  ])('under the tab folder %s, %s joins %j', (tabFolder, path, keys) => {
    expect(groupQueue([item('a', path)], 'folder', tabFolder, texts).groups.map((g) => g.key)).toEqual(keys);
  });

  it('keeps the previous grouping\'s group objects where a change left a group as it was', () => {
    const changed = items.map((i) => (i.id === 'g' ? { ...i, status: 'matched' as const } : i));
    const next = groupQueue(changed, 'folder', lib, texts, grouped);
    expect(summary(next)).toEqual(summary(grouped));
    const same = next.groups.filter((g, i) => g === grouped.groups[i]).map((g) => g.key);
    expect(same).toEqual(['folder:.', 'folder:__file_lost__', 'folder:C:', 'folder:C:/media', 'folder:elsewhere', 'folder:Season 2/deep', 'folder:Season 10']);
    expect(next.groups.find((g) => g.key === 'folder:Season 2')!.items[1]).toBe(changed[6]);
    // Another strategy, or other labels, share nothing.
    expect(groupQueue(changed, 'flat', lib, texts, grouped).groups[0]).not.toBe(grouped.groups[0]);
    const renamed = groupQueue(items, 'folder', lib, { ...texts, root: 'Root' }, grouped);
    expect(renamed.groups[0]).not.toBe(grouped.groups[0]);
    expect(renamed.groups[1]).toBe(grouped.groups[1]);
  });

  it('without a tab folder keeps each folder as it is', () => {
    const g = groupQueue([item('a', 'x.mkv'), item('b', '/y.mkv')], 'folder', null, texts);
    expect(summary(g).map((x) => x[0])).toEqual(['folder:.', 'folder:/']);
  });
});

describe('show grouping', () => {
  it('puts differently written names of one show into one group, Specials first, unknown season last', () => {
    const items = [
      item('a', '/tv/Show.Name.S01E02.mkv', { detected_query: tv('', 1) }),
      item('b', '/tv/show name 1x03.mkv', { detected_query: tv(' ', 1) }),
      item('c', '/tv/Show Name - s00e01.mkv', { detected_query: tv('', 0) }),
      item('d', '/tv/show_name_s02e01.mkv'),
      item('e', '/tv/x.mkv', { applied_metadata: candidate({ show_title: 'Ábc', season: 10, media_kind: 'tv_episode' }) }),
      item('f', '/tv/x2.mkv', { applied_metadata: candidate({ show_title: 'abc', season: 9, media_kind: 'tv_episode' }) }),
      item('g', '/tv/readme.mkv'),
    ];
    expect(summary(groupQueue(items, 'show-then-season', null, texts))).toEqual([
      ['show:__unknown_show__', '(unknown show)', null, ['g'], ['g']],
      ['show:ábc', 'Ábc', null, ['e'], []],
      ['show-season:ábc/season:10', 'Season 10', 'show:ábc', ['e'], null],
      ['show:abc', 'abc', null, ['f'], []],
      ['show-season:abc/season:09', 'Season 09', 'show:abc', ['f'], null],
      ['show:show name', 'Show Name', null, ['a', 'b', 'c', 'd'], []],
      ['show-season:show name/specials', 'Specials', 'show:show name', ['c'], null],
      ['show-season:show name/season:01', 'Season 01', 'show:show name', ['a', 'b'], null],
      ['show-season:show name/unknown', '(unknown season)', 'show:show name', ['d'], null],
    ]);
  });

  it.each([
    ['Show.Name.S01E02.mkv', 'Show Name'],
    ['The_Office-US - s3e101.avi', 'The Office US'],
    ['show name 1x03.mkv', 'show name'],
    ['S01E02.mkv', null],
    ['Movie (2010).mkv', null],
  ])('reads the show from %s', (name, show) => {
    expect(showFromFileName(name)).toBe(show);
  });

  it('the flat strategy holds every item in one group', () => {
    expect(summary(groupQueue([item('a', '/x.mkv')], 'flat', null, texts))).toEqual([['__flat__', 'All items', null, ['a'], null]]);
  });
});

describe('tab filter and strategies', () => {
  it.each([
    ['scanned kind decides alone', item('a', '/x', { scanned_kind_id: 'tv_episode' }), kinds('movie', 'tv_episode'), ['tv_episode']],
    ['movie query, movie kind exists', item('a', '/x', { scanned_kind_id: '', detected_query: { kind: 'movie', title: 't', year: 1 } }), kinds('movie', 'tv_episode'), ['movie']],
    ['movie query, no movie kind', item('a', '/x', { scanned_kind_id: '', detected_query: { kind: 'movie', title: 't', year: 1 } }), kinds('tv_episode', 'jav'), ['tv_episode', 'jav']],
    ['custom query of a known kind', item('a', '/x', { scanned_kind_id: '', detected_query: { kind: 'custom', kind_id: 'jav', fields: {} } }), kinds('movie', 'jav'), ['jav']],
    ['untyped query', item('a', '/x', { scanned_kind_id: '', detected_query: { kind: 'untyped', query: 'q' } }), kinds('movie', 'jav'), ['movie', 'jav']],
  ])('%s', (_name, it_, list, expected) => {
    expect(list.filter((k) => itemInTab(it_, k.id, list)).map((k) => k.id)).toEqual(expected);
  });

  const tvItem = item('a', '/x', { scanned_kind_id: 'anime', detected_query: tv('S', 1) });
  const plain = item('b', '/y', { scanned_kind_id: 'anime' });
  const anime: MediaKindInfo = { id: 'anime', display_name: 'Anime', default_provider_id: null, default_grouping_strategy: 'flat' };

  it('defaults plugin kinds whose items look like TV to show-then-season', () => {
    expect(defaultStrategy('anime', anime, [tvItem])).toBe('show-then-season');
    expect(defaultStrategy('anime', anime, [plain])).toBe('flat');
    expect(defaultStrategy('movie', null, [tvItem])).toBe('folder');
    expect(defaultStrategy('tv_episode', null, [])).toBe('show-then-season');
    expect(activeStrategy(null, null, { groupingStrategy: 'folder' }, [])).toBe('flat');
    expect(activeStrategy('anime', anime, { groupingStrategy: 'folder' }, [tvItem])).toBe('folder');
  });

  it('offers show / season only where it makes sense, and always the active strategy', () => {
    expect(offeredStrategies('movie', 'folder', 'folder', [plain])).toEqual(['folder', 'flat']);
    expect(offeredStrategies('anime', 'flat', 'flat', [tvItem])).toEqual(['show-then-season', 'folder', 'flat']);
    expect(offeredStrategies('tv_episode', 'folder', 'folder', [])).toEqual(['show-then-season', 'folder', 'flat']);
  });

  it('switches a TV-like plugin tab once, and never again after the user chose', () => {
    expect(tvGroupingMigration('anime', { groupingStrategy: 'folder', groupCollapse: { x: true } }, [tvItem])).toEqual({
      groupingStrategy: 'show-then-season',
      groupCollapse: {},
      appliedTvGroupingMigrated: true,
    });
    expect(tvGroupingMigration('anime', { groupingStrategy: 'folder', appliedTvGroupingMigrated: true }, [tvItem])).toBe(null);
    expect(tvGroupingMigration('anime', {}, [tvItem])).toBe(null);
    expect(tvGroupingMigration('anime', { groupingStrategy: 'folder' }, [plain])).toBe(null);
    expect(tvGroupingMigration('tv_episode', { groupingStrategy: 'folder' }, [tvItem])).toBe(null);
  });
});

describe('profile resolution', () => {
  const profiles = [profile('kodi-first'), profile('plex-first'), profile('custom', { display_name: 'My-First' })];
  it.each([
    ['group wins', 'custom', 'kodi-first', 'plex-first', 'custom'],
    ['unknown group falls to tab', 'gone', 'kodi-first', 'plex-first', 'kodi-first'],
    ['then app default', null, 'gone', 'custom', 'custom'],
    ['then plex-first', null, null, 'gone', 'plex-first'],
  ])('%s', (_n, group, tab, app, expected) => {
    expect(resolveProfileId(profiles, group, tab, app)).toBe(expected);
  });

  it('falls back to the first profile, else none', () => {
    expect(resolveProfileId([profile('kodi-first')], null, null, null)).toBe('kodi-first');
    expect(resolveProfileId([], 'plex-first', 'plex-first', 'plex-first')).toBe(null);
  });

  const items = [
    item('a', '/tv/A.S01E01.mkv', { detected_query: tv('Show', 1) }),
    item('b', '/tv/A.S02E01.mkv', { detected_query: tv('Show', 2) }),
  ];
  const grouped = groupQueue(items, 'show-then-season', null, texts);
  const byKey = new Map(grouped.groups.map((g) => [g.key, g]));

  it('walks up to the parent and matches show keys ignoring case', () => {
    expect(groupProfileFor('show-season:show/season:01', byKey, { 'show:show': 'kodi-first' })).toBe('kodi-first');
    expect(groupProfileFor('show-season:show/season:01', byKey, { 'SHOW-SEASON:Show/season:01': 'custom', 'show:show': 'kodi-first' })).toBe('custom');
    expect(groupProfileFor('folder:a', new Map(), { 'FOLDER:a': 'custom' })).toBe(null);
    expect(groupProfileFor('show:show', byKey, { constructor: 'x' })).toBe(null);
  });

  it('resolves an item inside a collapsed show from the show group', () => {
    const gp = { 'show-season:show/season:01': 'custom' };
    const open = profileGroupForItem(grouped, byKey, collapsedGroups(grouped, {}), 'a');
    expect(open?.key).toBe('show-season:show/season:01');
    expect(groupProfileFor(open!.key, byKey, gp)).toBe('custom');
    const closed = profileGroupForItem(grouped, byKey, collapsedGroups(grouped, { 'show:show': true }), 'a');
    expect(closed?.key).toBe('show:show');
    expect(groupProfileFor(closed!.key, byKey, gp)).toBe(null);
  });

  it('names profiles briefly and summarises them', () => {
    const names = en.queue.profileNames;
    expect(profiles.map((p) => profileShortName(p, names))).toEqual(['Kodi', 'Plex', 'Custom']);
    expect(profileShortName(profile('mine', { display_name: 'Mine-FIRST' }), names)).toBe('Mine');
    expect(profileShortName(null, names)).toBe('Default');
    expect(profileSummary(profiles[0], names)).toBe('season.nfo; show poster, fanart');
    const bare = profile('x', { nfo: { included: [], emit_season_nfo: false, emit_show_nfo: false } });
    bare.artwork.show = [];
    expect(profileSummary(bare, names)).toBe('no season.nfo; no show artwork');
  });
});

describe('completeness and presence', () => {
  const alien = item('m1', '/lib/Alien (1979)/Alien (1979).mkv', {
    status: 'tagged',
    applied_metadata: candidate({ year: 1979, tmdb_id: 348 }),
  });
  const noIds = item('m2', '/lib/Heat (1995)/Heat (1995).mkv', {
    status: 'tagged',
    applied_metadata: candidate({ title: 'Heat', year: 1995 }),
  });
  const counting = [
    alien,
    noIds,
    item('u', '/lib/u.mkv'),
    item('m', '/lib/m.mkv', { status: 'matched', candidates: [candidate()] }),
    item('m0', '/lib/m0.mkv', { status: 'matched' }),
    item('e', '/lib/e.mkv', { status: 'tagged', error: 'boom' }),
  ];
  const group = { key: 'folder:.', label: '(root)', items: counting };

  it('counts each item once and spots missing unique ids', () => {
    const c = groupCompleteness(group, null, {});
    expect([c.total, c.tagged, c.matched_unapplied, c.untagged, c.errored, c.missing_uniqueid]).toEqual([6, 2, 1, 2, 1, 1]);
    // Plugin kinds keep their own ids.
    const jav = groupCompleteness({ ...group, items: [{ ...noIds, scanned_kind_id: 'jav' }] }, null, {});
    expect(jav.missing_uniqueid).toBe(0);
  });

  it('without a profile a movie misses its poster only when both poster paths are absent', () => {
    const folderPoster = {
      '/lib/Alien (1979)/Alien (1979)-poster.jpg': false,
      '/lib/Alien (1979)/poster.jpg': true,
      '/lib/Alien (1979)/Alien (1979)-fanart.jpg': false,
      '/lib/Alien (1979)/fanart.jpg': false,
    };
    const c = groupCompleteness({ ...group, items: [alien] }, null, folderPoster);
    expect([c.missing_item_poster, c.missing_item_fanart]).toEqual([0, 1]);
    expect(missingTooltip(c, null, true, en.queue)).toBe('Missing fanart artwork: 1');
    // Multi-part movies drop the "-partN" of their stem.
    const parts = item('p', '/lib/X/x-part1.mkv', { src_paths: ['/lib/X/x-part1.mkv', '/lib/X/x-part2.mkv'], status: 'tagged', applied_metadata: candidate({ tmdb_id: 1 }) });
    expect(presencePaths([{ key: 'k', label: 'k', items: [parts] }], () => null)).toEqual([
      '/lib/X/fanart.jpg', '/lib/X/poster.jpg', '/lib/X/x-fanart.jpg', '/lib/X/x-poster.jpg',
    ]);
  });

  it('a profile gives the sidecars it writes beside the video, else the fallback paths', () => {
    const plex = profile('plex-first');
    expect(expectedProfileSidecars(alien, plex)).toEqual([
      '/lib/Alien (1979)/Alien (1979).nfo',
      '/lib/Alien (1979)/fanart.jpg',
      '/lib/Alien (1979)/poster.jpg',
    ]);
    const ep = item('t', '/tv/The Show/Season 01/The Show - S01E02.mkv', {
      status: 'tagged',
      applied_metadata: candidate({ show_title: 'The Show', season: 1, episode: 2, media_kind: 'tv_episode' }),
    });
    expect(expectedProfileSidecars(ep, plex)).toEqual([
      '/tv/The Show/Season 01/The Show - S01E02.nfo',
      '/tv/The Show/Season 01/season.nfo',
      '/tv/The Show/fanart.jpg',
      '/tv/The Show/poster.jpg',
      '/tv/The Show/season01-poster.jpg',
      '/tv/The Show/tvshow.nfo',
    ]);
    // Kodi-first names the specials' season art apart; other profiles do not.
    const special = item('s', '/tv/The Show/Season 00/The Show - S00E01.mkv', {
      status: 'tagged',
      applied_metadata: candidate({ show_title: 'The Show', season: 0, episode: 1, media_kind: 'tv_episode' }),
    });
    expect(expectedProfileSidecars(special, profile('kodi-first'))).toContain('/tv/The Show/season-specials-poster.jpg');
    expect(expectedProfileSidecars(special, plex)).toContain('/tv/The Show/season00-poster.jpg');
    // A file not laid out by the profile falls back to the artwork beside it / the show folder.
    const loose = { ...alien, src_paths: ['/lib/loose.mkv'] };
    expect(expectedProfileSidecars(loose, plex)).toEqual([
      '/lib/loose-poster.jpg', '/lib/poster.jpg', '/lib/loose-fanart.jpg', '/lib/fanart.jpg',
    ]);
    const looseEp = { ...ep, src_paths: ['/tv/Other/S1/e.mkv'] };
    expect(expectedProfileSidecars(looseEp, plex)).toEqual(['/tv/Other/tvshow.nfo', '/tv/Other/poster.jpg', '/tv/Other/fanart.jpg']);
    // A video at the library root itself.
    expect(expectedProfileSidecars({ ...alien, src_paths: ['Alien (1979)/Alien (1979).mkv'] }, plex)[0]).toBe('./Alien (1979)/Alien (1979).nfo');
  });

  it('lists six absent sidecars and how many more in the tooltip', () => {
    const plex = profile('plex-first');
    const movies = ['A', 'B', 'C'].map((t, i) =>
      item(`x${i}`, `/lib/${t} (2000)/${t} (2000).mkv`, { status: 'tagged', applied_metadata: candidate({ title: t, year: 2000, imdb_id: 'tt1' }) }),
    );
    const g = { key: 'folder:.', label: 'x', items: movies };
    const paths = presencePaths([g], () => plex);
    expect(paths).toHaveLength(9);
    const absent = Object.fromEntries(paths.map((p) => [p, false]));
    const c = groupCompleteness(g, plex, absent);
    expect(missingCount(c, true, true)).toBe(9);
    expect(missingTooltip(c, 'plex-first', true, en.queue).split('\n')).toEqual([
      'Missing sidecars for plex-first:',
      ...paths.slice(0, 6),
      '...and 3 more',
    ]);
    // Paths the map does not hold count as present.
    expect(groupCompleteness(g, plex, {}).missing_profile_sidecars).toBe(0);
  });

  it('counts missing show files without a profile on top-level groups only', () => {
    const ep = item('t', '/tv/Show/Season 01/e.mkv', {
      status: 'tagged',
      applied_metadata: candidate({ show_title: 'Show', season: 1, media_kind: 'tv_episode', tmdb_id: 7 }),
    });
    const presence = { '/tv/Show/tvshow.nfo': false, '/tv/Show/poster.jpg': true, '/tv/Show/fanart.jpg': false };
    const c = groupCompleteness({ key: 'show:show', label: 'Show', items: [ep] }, null, presence);
    expect(c.missing_show_assets).toEqual({ tvshow_nfo: true, show_poster: false, show_fanart: true });
    expect(missingCount(c, false, true)).toBe(2);
    expect(missingCount(c, false, false)).toBe(0);
    expect(missingTooltip(c, null, true, en.queue)).toBe('Missing tvshow.nfo\nMissing show fanart.jpg');
    expect(missingTooltip(groupCompleteness({ key: 'k', label: 'k', items: [] }, null, {}), null, true, en.queue)).toBe(
      'Missing expected sidecars',
    );
  });
});
