// Small builders for the queue's tests.

import type { Candidate, Profile } from '../client';
import type { LibraryItem } from '../pageTypes';

export function item(id: string, path: string | null, extra: Partial<LibraryItem> = {}): LibraryItem {
  const src = path === null ? [] : [path];
  return {
    id,
    src_paths: src,
    filename: path ? path.slice(path.lastIndexOf('/') + 1) : '',
    bytes: '1 MB',
    duration: '1:00',
    added_ago: 'now',
    status: 'untagged',
    picked_id: null,
    candidates: [],
    scanned_kind_id: 'movie',
    ...extra,
  };
}

export function candidate(extra: Partial<Candidate> = {}): Candidate {
  return {
    id: 'c1',
    provider_id: 'tmdb',
    provider_name: 'TMDB',
    external_id: '1',
    title: 'Alien',
    premiered: '1979-05-25',
    runtime: '',
    director: '',
    studio: '',
    maker: '',
    label: '',
    actors: [],
    tags: [],
    sample_urls: [],
    cover_url: '',
    confidence: 1,
    poster_hue: 0,
    media_kind: 'movie',
    ...extra,
  };
}

export function profile(id: string, extra: Partial<Profile> = {}): Profile {
  return {
    id,
    display_name: id,
    naming: {
      movie_video: '{title} ({year})/{title} ({year})',
      tv_episode_video: '{show_title}/Season {season:02}/{show_title} - S{season:02}E{episode:02}',
      plugin_kind_overrides: {},
    },
    sidecars: {
      movie_nfo: '{title} ({year})/{title} ({year}).nfo',
      tv_episode_nfo: '{show_title}/Season {season:02}/{show_title} - S{season:02}E{episode:02}.nfo',
      tv_show_nfo: '{show_title}/tvshow.nfo',
      season_nfo: '{show_title}/Season {season:02}/season.nfo',
      movie_artwork: { poster: '{title} ({year})/poster.jpg', fanart: '{title} ({year})/fanart.jpg' },
      show_artwork: { poster: '{show_title}/poster.jpg', fanart: '{show_title}/fanart.jpg' },
      season_artwork: { poster: '{show_title}/season{season:02}-poster.jpg' },
      episode_artwork: {},
    },
    nfo: { included: [], emit_season_nfo: true, emit_show_nfo: true },
    artwork: { item: ['poster', 'fanart'], show: ['poster', 'fanart'], season: ['poster'], episode: [] },
    ...extra,
  };
}
