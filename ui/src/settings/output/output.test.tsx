import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useRef, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../bridge', () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  dialogOpen: vi.fn(),
  dialogSave: vi.fn(),
  dialogMessage: vi.fn(),
  openUrl: vi.fn(),
}));

import * as bridge from '../../bridge';
import type { Profile } from '../../client';
import { en } from '../../i18n';
import { profile } from '../../queue/fixtures';
import { OutputTab } from './OutputTab';
import * as edits from './profileEdits';
import { TemplatePalette } from './TemplatePalette';
import type { TemplateField } from './TemplatePalette';
import { useOutputController } from './useOutputController';

const core = vi.mocked(bridge);
const texts = en.settings.output;

class Failure {
  constructor(readonly value: unknown) {}
}
const fail = (value: unknown) => new Failure(value);
type Reply = unknown | ((args: Record<string, unknown>) => unknown);
function fakeCore(replies: Record<string, Reply>) {
  core.invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (!(command in replies)) throw `Command ${command} not found`;
    const reply = replies[command];
    const value = typeof reply === 'function' ? await (reply as (a: unknown) => unknown)(args ?? {}) : reply;
    if (value instanceof Failure) throw value.value;
    return value;
  });
}
const calls = (command: string) => core.invoke.mock.calls.filter((c) => c[0] === command);

const custom = (extra: Partial<Profile> = {}) => profile('custom', { display_name: 'Custom', ...extra });

beforeEach(() => vi.clearAllMocks());
afterEach(cleanup);

describe('custom profile edits', () => {
  it.each([
    ['Movies/{title} ({year})/{title}', { poster: 'x', clearlogo: 'y' }, { poster: 'Movies/{title} ({year})/poster.jpg', clearlogo: 'Movies/{title} ({year})/clearlogo.png' }],
    ['{title} ({year})', { poster: 'x', fanart: 'y' }, { poster: '{title} ({year})-poster.jpg', fanart: '{title} ({year})-fanart.jpg' }],
    ['{title}', { clearlogo: 'y' }, { clearlogo: '{title}-clearlogo.png' }],
    ['A/{title}', {}, {}],
  ])('movie template %j rewrites the NFO and every listed artwork', (template, before, after) => {
    const next = edits.setMovieTemplate(custom({ sidecars: { ...custom().sidecars, movie_artwork: before } }), template);
    expect(next.naming.movie_video).toBe(template);
    expect(next.sidecars.movie_nfo).toBe(`${template}.nfo`);
    expect(next.sidecars.movie_artwork).toEqual(after);
  });

  it('TV episode template rewrites the NFO, thumb as "-thumb.jpg"', () => {
    const start = custom({ sidecars: { ...custom().sidecars, episode_artwork: { thumb: 'x', poster: 'y' } } });
    const next = edits.setTvEpisodeTemplate(start, 'S/{show_title} S{season:02}E{episode:02}');
    expect(next.sidecars.tv_episode_nfo).toBe('S/{show_title} S{season:02}E{episode:02}.nfo');
    expect(next.sidecars.episode_artwork).toEqual({
      thumb: 'S/{show_title} S{season:02}E{episode:02}-thumb.jpg',
      poster: 'S/{show_title} S{season:02}E{episode:02}-poster.jpg',
    });
  });

  it('Season and Show NFO off send null; on again bring back the defaults', () => {
    const off = edits.setShowNfo(edits.setSeasonNfo(custom(), false), false);
    expect([off.sidecars.season_nfo, off.nfo.emit_season_nfo, off.sidecars.tv_show_nfo, off.nfo.emit_show_nfo]).toEqual([null, false, null, false]);
    const on = edits.setShowNfo(edits.setSeasonNfo(off, true), true);
    expect(on.sidecars.season_nfo).toBe('TV Shows/{show_title}/Season {season:02}/season.nfo');
    expect(on.sidecars.tv_show_nfo).toBe('TV Shows/{show_title}/tvshow.nfo');
    // Ticking keeps a template that is there.
    expect(edits.setSeasonNfo(custom(), true).sidecars.season_nfo).toBe(custom().sidecars.season_nfo);
  });

  it('movie artwork boxes keep or derive templates and rebuild the item list in kind order', () => {
    const base = edits.setMovieArtwork(
      edits.setMovieArtwork(custom({ naming: { ...custom().naming, movie_video: 'Movies/{title} ({year})/{title}' } }), 'poster', false),
      'fanart',
      false,
    );
    expect(base.artwork.item).toEqual([]);
    const fanart = edits.setMovieArtwork(base, 'fanart', true);
    const both = edits.setMovieArtwork(fanart, 'poster', true);
    expect(both.sidecars.movie_artwork).toEqual({ fanart: 'Movies/{title} ({year})/fanart.jpg', poster: 'Movies/{title} ({year})/poster.jpg' });
    expect(both.artwork.item).toEqual(['poster', 'fanart']);
    const noSlash = edits.setMovieArtwork(edits.setMovieTemplate(base, '{title}'), 'poster', true);
    expect(noSlash.sidecars.movie_artwork.poster).toBe('{title}-poster.jpg');
  });

  it('NFO fields are added once and removed', () => {
    const once = edits.setNfoField(edits.setNfoField(custom(), 'plot', true), 'plot', true);
    expect(once.nfo.included).toEqual(['plot']);
    expect(edits.setNfoField(once, 'plot', false).nfo.included).toEqual([]);
  });

  it('normalises before sending: poster and fanart with templates only, lists rebuilt in kind order', () => {
    const messy = custom({
      sidecars: {
        ...custom().sidecars,
        movie_artwork: { clearlogo: 'c.png', fanart: '', poster: 'p.jpg' },
        show_artwork: { fanart: 'f', poster: 'p' },
        season_artwork: {},
        episode_artwork: { thumb: 't' },
      },
      artwork: { item: ['clearlogo'], show: [], season: ['poster'], episode: [] },
    });
    const sent = edits.normaliseCustomProfile(messy);
    expect(sent.sidecars.movie_artwork).toEqual({ poster: 'p.jpg' });
    expect(sent.artwork).toEqual({ item: ['poster'], show: ['poster', 'fanart'], season: [], episode: ['thumb'] });
  });
});

function Tab({ copy = en }: { copy?: typeof en }) {
  const ref = useRef({ current: texts }).current;
  const controller = useOutputController(ref);
  const started = useRef(false);
  if (!started.current) {
    started.current = true;
    void controller.load();
  }
  return (
    <>
      <span data-testid="dirty">{String(controller.dirty)}</span>
      <OutputTab controller={controller} copy={copy} />
    </>
  );
}

const profilesCore = (extra: Record<string, Reply> = {}): Record<string, Reply> => ({
  list_output_profiles: [profile('plex-first', { display_name: 'Plex-first' }), custom()],
  get_app_default_profile_id: 'custom',
  get_custom_output_profile: custom(),
  ...extra,
});

describe('output tab', () => {
  it('saves the custom profile normalised even without changes, reloads the list and is clean again', async () => {
    const stored = custom({ naming: { ...custom().naming, movie_video: 'Stored/{title}' } });
    const setCustom = vi.fn(() => stored);
    fakeCore(profilesCore({ set_custom_output_profile: setCustom }));
    render(<Tab />);
    fireEvent.click(await screen.findByTestId('custom-save'));
    await waitFor(() => expect(screen.getByTestId('output-notice').textContent).toBe('Saved Custom profile.'));
    expect(setCustom).toHaveBeenCalledWith({ profile: edits.normaliseCustomProfile(custom()) });
    expect(calls('list_output_profiles')).toHaveLength(2);
    expect((screen.getByTestId('custom-movie-path') as HTMLInputElement).value).toBe('Stored/{title}');
    expect(screen.getByTestId('dirty').textContent).toBe('false');

    fireEvent.click(screen.getByTestId('custom-season-nfo'));
    expect(screen.getByTestId('dirty').textContent).toBe('true');
    expect(screen.queryByTestId('output-notice')).toBeNull();
  });

  it('a save whose list re-read fails still says it saved, and why the list is old', async () => {
    let lists = 0;
    fakeCore(
      profilesCore({
        set_custom_output_profile: custom(),
        list_output_profiles: () => (lists++ === 0 ? [custom()] : fail('settings.json unreadable')),
      }),
    );
    render(<Tab />);
    fireEvent.click(await screen.findByTestId('custom-save'));
    await waitFor(() => expect(screen.getByTestId('output-notice').textContent).toBe('Saved Custom profile.'));
    expect(screen.getByTestId('output-error').textContent).toBe('Could not load output profiles: settings.json unreadable');
    expect(screen.getByTestId('profile-summary')).toBeTruthy();
  });

  it('humanises a refused template', async () => {
    fakeCore(profilesCore({ set_custom_output_profile: fail('naming.movie_video: unclosed template token') }));
    render(<Tab />);
    fireEvent.click(await screen.findByTestId('custom-save'));
    expect((await screen.findByTestId('output-error')).textContent).toBe(
      'Could not save Custom profile: naming.movie_video: a token is missing its closing "}". Make sure every "{" has a matching "}".',
    );
  });

  it('the picker words its cards from the output texts; an empty season NFO template is "not configured"', async () => {
    const plex = profile('plex-first', { display_name: 'Plex-first' });
    plex.nfo.emit_season_nfo = false;
    plex.sidecars.season_nfo = '';
    plex.artwork.show = [];
    fakeCore(profilesCore({ list_output_profiles: [plex, custom()], get_app_default_profile_id: 'plex-first' }));
    const output = { ...en.settings.output, noSeasonNfo: 'output: no season', noShowArtwork: 'output: no show art' };
    render(<Tab copy={{ ...en, settings: { ...en.settings, output } }} />);
    const card = await screen.findByRole('radio', { name: 'Plex-first' });
    expect(card.getAttribute('title')).toBe('Plex-first: output: no season; output: no show art');
    expect(screen.getByTestId('summary-season-nfo').textContent).toContain('(not configured)');
  });

  it('an unknown default id shows no summary card and no editor', async () => {
    fakeCore(profilesCore({ get_app_default_profile_id: 'gone-first' }));
    render(<Tab />);
    await screen.findByTestId('profile-picker');
    expect(screen.queryByTestId('profile-summary')).toBeNull();
    expect(screen.queryByTestId('custom-editor')).toBeNull();
  });

  it('a failed default change reads the stored default again', async () => {
    let reads = 0;
    fakeCore(
      profilesCore({
        get_app_default_profile_id: () => (reads++ === 0 ? 'custom' : 'plex-first'),
        set_app_default_profile_id: fail('read-only settings'),
      }),
    );
    render(<Tab />);
    await screen.findByTestId('custom-editor');
    fireEvent.click(screen.getByRole('radio', { name: 'Plex-first' }));
    await waitFor(() => expect(screen.getByTestId('output-error').textContent).toBe('Could not save output profile: read-only settings'));
    expect(screen.getByRole('radio', { name: 'Plex-first' }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByTestId('profile-summary').getAttribute('data-profile-id')).toBe('plex-first');
    expect(screen.queryByTestId('custom-editor')).toBeNull();
  });

  it('saves and resets a built-in profile path override, replacing that profile only', async () => {
    const overridden = profile('plex-first', { display_name: 'Plex-first', naming: { ...custom().naming, movie_video: 'M/{title}' } });
    fakeCore(
      profilesCore({
        get_app_default_profile_id: 'plex-first',
        set_output_profile_path_override: overridden,
        reset_output_profile_path_override: fail('disk full'),
      }),
    );
    render(<Tab />);
    fireEvent.click(await screen.findByTestId('profile-edit-paths'));
    fireEvent.change(screen.getByTestId('override-movie-path'), { target: { value: 'M/{title}' } });
    fireEvent.click(screen.getByTestId('override-save'));
    await waitFor(() => expect(screen.getByTestId('output-notice').textContent).toBe('Saved path overrides for Plex-first.'));
    expect(calls('set_output_profile_path_override')[0][1]).toEqual({
      profileId: 'plex-first',
      movieVideo: 'M/{title}',
      tvEpisodeVideo: custom().naming.tv_episode_video,
    });
    expect(screen.getByTestId('summary-movie-path').textContent).toBe('M/{title}');
    expect(screen.queryByTestId('path-override-editor')).toBeNull();
    fireEvent.click(screen.getByTestId('profile-edit-paths'));
    fireEvent.click(screen.getByTestId('override-reset'));
    await waitFor(() => expect(screen.getByTestId('output-error').textContent).toBe('Could not reset path overrides: disk full'));
  });
});

/** Two template fields and a palette inserting into the first. */
function PaletteHarness() {
  const [a, setA] = useState('ab');
  const [b, setB] = useState('');
  const first: TemplateField = { ref: useRef<HTMLInputElement | null>(null), value: a, set: setA };
  const second: TemplateField = { ref: useRef<HTMLInputElement | null>(null), value: b, set: setB };
  return (
    <>
      <input data-testid="a" ref={first.ref} value={a} onChange={(e) => setA(e.target.value)} />
      <input data-testid="b" ref={second.ref} value={b} onChange={(e) => setB(e.target.value)} />
      <div data-testid="outside" />
      <TemplatePalette texts={texts} fields={['{title}']} target={first} group={[first, second]} testId="pal" />
    </>
  );
}

// jsdom has no pointer events: a mouse event with a pointer id stands in.
if (typeof window.PointerEvent === 'undefined') {
  class TestPointerEvent extends MouseEvent {
    readonly pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
    }
  }
  window.PointerEvent = TestPointerEvent as unknown as typeof PointerEvent;
}

describe('template palette', () => {
  const chip = () => screen.getByTestId('pal-field-0');
  const value = (id: string) => (screen.getByTestId(id) as HTMLInputElement).value;
  const nextFrame = () => act(() => new Promise((r) => requestAnimationFrame(() => r(null))));

  function drag(dx: number, over: HTMLElement | null, end: 'pointerUp' | 'pointerCancel' = 'pointerUp') {
    document.elementFromPoint = vi.fn(() => over);
    fireEvent.pointerDown(chip(), { button: 0, pointerId: 1, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { pointerId: 1, clientX: 10 + dx, clientY: 10 });
    fireEvent[end](window, { pointerId: 1, clientX: 10 + dx, clientY: 10 });
    // The browser's click after the release.
    fireEvent.click(chip());
  }

  it('a click appends without focus, and replaces the selection at the caret with focus', async () => {
    render(<PaletteHarness />);
    expect(chip().getAttribute('title')).toBe('Insert {title}');
    fireEvent.click(chip());
    expect(value('a')).toBe('ab{title}');
    await nextFrame();
    const a = screen.getByTestId('a') as HTMLInputElement;
    expect(document.activeElement).toBe(a);
    expect(a.selectionStart).toBe('ab{title}'.length);
    a.setSelectionRange(1, 2);
    fireEvent.click(chip());
    expect(value('a')).toBe('a{title}{title}');
    await nextFrame();
    expect(a.selectionStart).toBe(1 + '{title}'.length);
  });

  it.each([
    [5, 'b', { a: 'ab{title}', b: '' }],
    [6, 'b', { a: 'ab', b: '{title}' }],
    [6, 'outside', { a: 'ab', b: '' }],
  ])('a drag of %i px released over %s', (dx, over, expected) => {
    render(<PaletteHarness />);
    drag(dx, screen.getByTestId(over));
    // Under 6 px it is a plain click into the palette's own field; a drag swallows its click.
    expect({ a: value('a'), b: value('b') }).toEqual(expected);
  });

  it('a cancelled pointer ends the drag without inserting', () => {
    render(<PaletteHarness />);
    drag(20, screen.getByTestId('b'), 'pointerCancel');
    expect(value('b')).toBe('');
    expect(screen.queryByTestId('template-drag-ghost')).toBeNull();
    // The next release is no drop.
    fireEvent.pointerUp(window, { pointerId: 1, clientX: 30, clientY: 10 });
    expect(value('b')).toBe('');
  });

  it('shows a copy of the chip while dragging', () => {
    render(<PaletteHarness />);
    fireEvent.pointerDown(chip(), { button: 0, pointerId: 1, clientX: 0, clientY: 0 });
    fireEvent.pointerMove(window, { pointerId: 1, clientX: 3, clientY: 4 });
    expect(screen.queryByTestId('template-drag-ghost')).toBeNull();
    fireEvent.pointerMove(window, { pointerId: 1, clientX: 6, clientY: 8 });
    expect(screen.getByTestId('template-drag-ghost').textContent).toBe('{title}');
  });
});
