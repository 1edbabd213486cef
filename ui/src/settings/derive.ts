// Values the settings dialog derives from what it read: the provider options
// and effective defaults, the key-test label, the proxy label, the advice of
// a reachability result and its host-switch offer.

import type { ApiKeySource, MediaKindInfo, ProviderInfo, ProxyMode, ReachabilityResult } from '../client';
import type { Strings } from '../i18n';
import { TMDB_API_HOST_ALTERNATE, TMDB_API_HOST_PRIMARY } from './tmdbHosts';

/** A key source as the dialog holds it: null while loading, "disabled" when the reads failed. */
export type KeySourceState = ApiKeySource | 'disabled' | null;

export const providersFor = (providers: readonly ProviderInfo[], kindId: string) =>
  providers.filter((p) => p.supported_kinds.includes(kindId));

/** The kind's selector is shown when the kind is listed and offers two providers or more. */
export const showsSelector = (kinds: readonly MediaKindInfo[], options: readonly ProviderInfo[], kindId: string) =>
  kinds.some((k) => k.id === kindId) && options.length >= 2;

/** The stored default, else the kind's own default, else the first option, else empty. */
export function effectiveDefault(
  stored: string | null,
  kinds: readonly MediaKindInfo[],
  options: readonly ProviderInfo[],
  kindId: string,
): string {
  return stored || kinds.find((k) => k.id === kindId)?.default_provider_id || options[0]?.id || '';
}

export const typedKeyCounts = (typed: string) => typed.trim() !== '';
export const keyConfigured = (source: KeySourceState) => source === 'settings' || source === 'env';
export const keyTestPossible = (typed: string, source: KeySourceState) =>
  typedKeyCounts(typed) || keyConfigured(source);

export function keyTestLabel(
  labels: Strings['settings']['metadataProviders']['testLabels'],
  testing: boolean,
  typed: string,
  source: KeySourceState,
): string {
  if (testing) return labels.testing;
  if (typedKeyCounts(typed)) return labels.test;
  if (source === 'settings') return labels.testSaved;
  if (source === 'env') return labels.testCurrent;
  return labels.test;
}

export const proxyTestPossible = (tmdbSource: KeySourceState) => tmdbSource !== null && tmdbSource !== 'disabled';

export function proxyModeLabel(texts: Strings['settings']['networkProxy'], mode: ProxyMode | string): string {
  if (mode === 'custom') return texts.modeCustom;
  if (mode === 'none') return texts.modeNone;
  return texts.modeSystem;
}

const BUILT_IN_SOURCES = new Set(['tmdb', 'omdb', 'tvmaze']);

/** The advice line of one result, or null: the first rule that holds. */
export function reachabilityAdvice(texts: Strings['settings']['networkSetup'], result: ReachabilityResult): string | null {
  if (result.status === 429) return texts.adviceRateLimited;
  if (result.status === 401 || result.status === 403) return texts.adviceAuth;
  if (result.reachable) return null;
  if (result.id === 'tmdb-api-primary') return texts.adviceTmdbPrimary;
  if (result.id === 'tmdb-api-fallback') return texts.adviceTmdbFallback;
  if (result.id === 'tmdb-images') return texts.adviceTmdbImages;
  const error = (result.error ?? '').toLowerCase();
  if (error.includes('timeout') || error.includes('connect')) return texts.adviceTimeout;
  if (!BUILT_IN_SOURCES.has(result.source)) return texts.advicePlugin;
  return texts.adviceGeneric;
}

const HOST_OF_ID: Record<string, string> = {
  'tmdb-api-primary': TMDB_API_HOST_PRIMARY,
  'tmdb-api-fallback': TMDB_API_HOST_ALTERNATE,
};
const OTHER_ID: Record<string, string> = {
  'tmdb-api-primary': 'tmdb-api-fallback',
  'tmdb-api-fallback': 'tmdb-api-primary',
};

/**
 * The host an unreachable TMDB API line offers to switch to: only when its
 * host is the current one and the other host's line of the same report is
 * reachable. Null otherwise.
 */
export function switchTarget(
  result: ReachabilityResult,
  report: readonly ReachabilityResult[],
  currentHost: string,
): string | null {
  if (result.reachable || result.source !== 'tmdb') return null;
  const host = Object.prototype.hasOwnProperty.call(HOST_OF_ID, result.id) ? HOST_OF_ID[result.id] : null;
  if (host === null || host !== currentHost) return null;
  const otherId = OTHER_ID[result.id];
  const other = report.find((r) => r.id === otherId);
  return other?.reachable ? HOST_OF_ID[otherId] : null;
}

/** Results grouped by source, the groups in the order of their first result. */
export function groupBySource(results: readonly ReachabilityResult[]): { source: string; results: ReachabilityResult[] }[] {
  const groups: { source: string; results: ReachabilityResult[] }[] = [];
  for (const result of results) {
    let group = groups.find((g) => g.source === result.source);
    if (!group) {
      group = { source: result.source, results: [] };
      groups.push(group);
    }
    group.results.push(result);
  }
  return groups;
}
