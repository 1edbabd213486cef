// Edits of the custom output profile that keep its sidecar templates in step
// with its video templates, and the normalisation it gets before it is sent.

import type { ArtworkKind, NfoFieldName, Profile } from '../../client';

export const ARTWORK_KINDS: readonly ArtworkKind[] = ['poster', 'fanart', 'clearlogo', 'banner', 'thumb'];
export const NFO_FIELDS: readonly NfoFieldName[] = [
  'title',
  'year',
  'premiered',
  'runtime',
  'plot',
  'mpaa',
  'director',
  'studio',
  'actors',
  'tags',
  'season',
  'episode',
  'show_title',
  'tmdb_id',
  'imdb_id',
];
export const MOVIE_ARTWORK_CHOICES: readonly ArtworkKind[] = ['poster', 'fanart'];

export const DEFAULT_SHOW_NFO = 'TV Shows/{show_title}/tvshow.nfo';
export const DEFAULT_SEASON_NFO = 'TV Shows/{show_title}/Season {season:02}/season.nfo';

export const MOVIE_FIELDS = ['{title}', '{year}', '{tmdb_id}', '{imdb_id}', '{provider_id}'];
export const TV_EPISODE_FIELDS = [
  '{show_title}',
  '{season:02}',
  '{episode:02}',
  '{episode_title}',
  '{title}',
  '{year}',
  '{tmdb_id}',
  '{imdb_id}',
];
export const JOINERS = ['/', ' - ', ' ', ' (', ')', 'S', 'E'];

type ArtworkMap = Partial<Record<ArtworkKind, string>>;

/** The artwork template a movie template implies for one kind. */
export function movieArtworkTemplate(movieVideo: string, kind: ArtworkKind): string {
  const ext = kind === 'clearlogo' ? '.png' : '.jpg';
  const cut = movieVideo.lastIndexOf('/');
  return cut >= 0 ? `${movieVideo.slice(0, cut)}/${kind}${ext}` : `${movieVideo}-${kind}${ext}`;
}

export function episodeArtworkTemplate(episodeVideo: string, kind: ArtworkKind): string {
  return kind === 'thumb' ? `${episodeVideo}-thumb.jpg` : `${episodeVideo}-${kind}.jpg`;
}

const kindsOf = (map: ArtworkMap): ArtworkKind[] => ARTWORK_KINDS.filter((k) => Object.prototype.hasOwnProperty.call(map, k));

function rewrite(map: ArtworkMap, template: (kind: ArtworkKind) => string): ArtworkMap {
  const next: ArtworkMap = {};
  for (const kind of Object.keys(map) as ArtworkKind[]) next[kind] = template(kind);
  return next;
}

export function setMovieTemplate(profile: Profile, template: string): Profile {
  return {
    ...profile,
    naming: { ...profile.naming, movie_video: template },
    sidecars: {
      ...profile.sidecars,
      movie_nfo: `${template}.nfo`,
      movie_artwork: rewrite(profile.sidecars.movie_artwork, (k) => movieArtworkTemplate(template, k)),
    },
  };
}

export function setTvEpisodeTemplate(profile: Profile, template: string): Profile {
  return {
    ...profile,
    naming: { ...profile.naming, tv_episode_video: template },
    sidecars: {
      ...profile.sidecars,
      tv_episode_nfo: `${template}.nfo`,
      episode_artwork: rewrite(profile.sidecars.episode_artwork, (k) => episodeArtworkTemplate(template, k)),
    },
  };
}

export function setShowNfo(profile: Profile, on: boolean): Profile {
  return {
    ...profile,
    nfo: { ...profile.nfo, emit_show_nfo: on },
    sidecars: { ...profile.sidecars, tv_show_nfo: on ? profile.sidecars.tv_show_nfo || DEFAULT_SHOW_NFO : null },
  };
}

export function setSeasonNfo(profile: Profile, on: boolean): Profile {
  return {
    ...profile,
    nfo: { ...profile.nfo, emit_season_nfo: on },
    sidecars: { ...profile.sidecars, season_nfo: on ? profile.sidecars.season_nfo || DEFAULT_SEASON_NFO : null },
  };
}

export function setNfoField(profile: Profile, field: NfoFieldName, on: boolean): Profile {
  const rest = profile.nfo.included.filter((f) => f !== field);
  return { ...profile, nfo: { ...profile.nfo, included: on ? [...rest, field] : rest } };
}

export function setMovieArtwork(profile: Profile, kind: ArtworkKind, on: boolean): Profile {
  const map: ArtworkMap = { ...profile.sidecars.movie_artwork };
  if (on) map[kind] = map[kind] || movieArtworkTemplate(profile.naming.movie_video, kind);
  else delete map[kind];
  return {
    ...profile,
    sidecars: { ...profile.sidecars, movie_artwork: map },
    artwork: { ...profile.artwork, item: kindsOf(map) },
  };
}

/** The custom profile as it is sent: movie artwork limited to poster and fanart, artwork lists rebuilt. */
export function normaliseCustomProfile(profile: Profile): Profile {
  const movie: ArtworkMap = {};
  for (const kind of MOVIE_ARTWORK_CHOICES) {
    const template = profile.sidecars.movie_artwork[kind];
    if (template) movie[kind] = template;
  }
  return {
    ...profile,
    sidecars: { ...profile.sidecars, movie_artwork: movie },
    artwork: {
      item: kindsOf(movie),
      show: kindsOf(profile.sidecars.show_artwork),
      season: kindsOf(profile.sidecars.season_artwork),
      episode: kindsOf(profile.sidecars.episode_artwork),
    },
  };
}
