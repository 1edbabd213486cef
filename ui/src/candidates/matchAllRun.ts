// The match-all walk: items searched one by one, paced by the tab's default
// provider, cooled down after a rate limit and stopped after the fourth rate
// limit in a row. The walk reads the current library through `lookup` and
// knows nothing of React, so tests drive it with fake timers.

/** What one search of an item gave. */
export type SearchOutcome = 'matched' | 'no_results' | 'no_provider' | 'error' | 'rate_limited' | 'superseded';

export interface MatchAllProgress {
  total: number;
  processed: number;
  currentId: string | null;
  currentFilename: string | null;
  matched: number;
  errored: number;
  rateLimited: number;
  superseded: number;
  consecutiveRateLimited: number;
  /** 0 when not cooling down. */
  coolingDownMs: number;
  pacingMs: number;
  /** Time of the first processed item, 0 before. */
  startedAt: number;
  providerId: string | null;
}

export interface MatchAllSummary {
  matchedIds: string[];
  errored: number;
  rateLimited: number;
  superseded: number;
  skippedChanged: number;
  /** Items left unvisited when the run stopped on rate limits. */
  notVisited: number;
}

/** Minimum interval between two match-all requests, by the tab's default provider. */
const PACING_MS: Record<string, number> = {
  tmdb: 250,
  tvmaze: 250,
  omdb: 1000,
  dmm: 1000,
  javbus: 2000,
  anilist_adult: 1000,
  jikan_adult: 1000,
  anidb_adult: 15000,
};
const DEFAULT_PACING_MS = 500;

export function pacingFor(providerId: string | null | undefined): number {
  return providerId && Object.prototype.hasOwnProperty.call(PACING_MS, providerId)
    ? PACING_MS[providerId]
    : DEFAULT_PACING_MS;
}

/** Cool-downs after the first, second and third rate limit in a row; the fourth stops the run. */
export const COOL_DOWNS_MS = [5000, 15000, 30000] as const;

export interface MatchAllItem {
  id: string;
  filename: string;
}

export interface MatchAllRunOptions<I extends MatchAllItem> {
  ids: readonly string[];
  pacingMs: number;
  providerId: string | null;
  /** The item as the current library has it, or null when it is gone or no longer needs a match. */
  lookup: (id: string) => I | null;
  search: (item: I) => Promise<SearchOutcome>;
  report: (progress: MatchAllProgress) => void;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

export async function runMatchAll<I extends MatchAllItem>(o: MatchAllRunOptions<I>): Promise<MatchAllSummary> {
  const progress: MatchAllProgress = {
    total: o.ids.length,
    processed: 0,
    currentId: o.ids[0] ?? null,
    currentFilename: null,
    matched: 0,
    errored: 0,
    rateLimited: 0,
    superseded: 0,
    consecutiveRateLimited: 0,
    coolingDownMs: 0,
    pacingMs: o.pacingMs,
    startedAt: 0,
    providerId: o.providerId,
  };
  const summary: MatchAllSummary = {
    matchedIds: [],
    errored: 0,
    rateLimited: 0,
    superseded: 0,
    skippedChanged: 0,
    notVisited: 0,
  };
  const report = () => o.report({ ...progress });
  report();
  // The send time of the previous request; null right after a cool-down,
  // so the next item goes out without a pacing wait.
  let lastSentAt: number | null = null;

  for (let index = 0; index < o.ids.length; index++) {
    const item = o.lookup(o.ids[index]);
    if (!item) {
      summary.skippedChanged++;
      continue;
    }
    if (progress.startedAt === 0) progress.startedAt = o.now();
    progress.currentId = item.id;
    progress.currentFilename = item.filename;
    progress.coolingDownMs = 0;
    report();
    if (o.pacingMs > 0 && lastSentAt !== null) {
      const wait = lastSentAt + o.pacingMs - o.now();
      if (wait > 0) await o.sleep(wait);
    }
    lastSentAt = o.now();
    const outcome = await o.search(item);
    // An item counts as processed once its search has finished.
    progress.processed++;

    if (outcome === 'rate_limited') {
      progress.rateLimited++;
      summary.rateLimited++;
      const before = progress.consecutiveRateLimited;
      progress.consecutiveRateLimited++;
      if (before >= COOL_DOWNS_MS.length) {
        summary.notVisited = o.ids.length - index - 1;
        report();
        break;
      }
      progress.coolingDownMs = COOL_DOWNS_MS[before];
      report();
      await o.sleep(COOL_DOWNS_MS[before]);
      progress.coolingDownMs = 0;
      lastSentAt = null;
      report();
      continue;
    }
    progress.consecutiveRateLimited = 0;
    if (outcome === 'matched') {
      progress.matched++;
      summary.matchedIds.push(item.id);
    } else if (outcome === 'superseded') {
      progress.superseded++;
      summary.superseded++;
    } else {
      progress.errored++;
      summary.errored++;
    }
    report();
  }
  return summary;
}

/** The dialog's speed and time left, in requests per second and milliseconds. */
export interface MatchAllSpeed {
  perSecond: number | null;
  remainingMs: number | null;
  estimated: boolean;
}

export function matchAllSpeed(p: MatchAllProgress, now: number): MatchAllSpeed {
  if (p.coolingDownMs > 0) return { perSecond: null, remainingMs: null, estimated: false };
  if (p.processed >= p.total) return { perSecond: 0, remainingMs: 0, estimated: false };
  const elapsed = now - p.startedAt;
  if (p.startedAt > 0 && p.processed > 0 && elapsed >= 1000) {
    const perSecond = p.processed / (elapsed / 1000);
    return { perSecond, remainingMs: ((p.total - p.processed) / perSecond) * 1000, estimated: false };
  }
  const perSecond = p.pacingMs > 0 ? 1000 / p.pacingMs : 0;
  return {
    perSecond,
    remainingMs: perSecond > 0 ? ((p.total - p.processed) / perSecond) * 1000 : null,
    estimated: true,
  };
}
