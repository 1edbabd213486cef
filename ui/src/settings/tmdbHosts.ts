// The two TMDB API hosts the settings offer. They equal the host names of
// the core's default TMDB API addresses, the only values set_tmdb_api_base
// keeps apart (anything else reads as the primary host).

export const TMDB_API_HOST_PRIMARY = 'api.themoviedb.org';
export const TMDB_API_HOST_ALTERNATE = 'api.tmdb.org';
export const TMDB_WEBSITE_URL = 'https://www.themoviedb.org/';
