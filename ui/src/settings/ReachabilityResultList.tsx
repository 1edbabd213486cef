// The lines of a reachability report, grouped by source when it names
// several (unless asked for one plain list), each with its advice and, for an unreachable TMDB API host, the
// offer to switch to the other host.

import { palette } from '../client';
import type { ReachabilityResult } from '../client';
import type { Strings } from '../i18n';
import { groupBySource, reachabilityAdvice, switchTarget } from './derive';

export interface ReachabilityResultListProps {
  results: readonly ReachabilityResult[];
  providerTexts: Strings['settings']['metadataProviders'];
  setupTexts: Strings['settings']['networkSetup'];
  /** The TMDB API host in use, and the switch; left out where no switch is offered. */
  tmdbHost?: string;
  switchBusy?: boolean;
  onSwitchHost?: (host: string) => void;
  /** One plain list whatever sources the report names (a plugin provider's report). */
  ungrouped?: boolean;
}

function ResultLine({ result, report, props }: { result: ReachabilityResult; report: readonly ReachabilityResult[]; props: ReachabilityResultListProps }) {
  const { providerTexts: texts, setupTexts } = props;
  const advice = reachabilityAdvice(setupTexts, result);
  const target = props.onSwitchHost && props.tmdbHost !== undefined ? switchTarget(result, report, props.tmdbHost) : null;
  return (
    <li data-testid="reachability-result" data-result-id={result.id} style={{ display: 'flex', gap: 8, padding: '4px 0', borderTop: `1px solid ${palette.borderSubtle}` }}>
      <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 2, fontSize: 12 }}>
        <span>{result.label}</span>
        <span title={result.url} style={{ color: palette.fg3, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
          {result.url}
        </span>
        {result.status !== null && result.status !== undefined ? <span>{texts.httpStatus(result.status)}</span> : null}
        {result.error ? <span style={{ color: palette.err }}>{result.error}</span> : null}
        {advice ? <span data-testid="reachability-advice" style={{ color: palette.fg2 }}>{advice}</span> : null}
      </div>
      <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'flex-end', gap: 4, fontSize: 12 }}>
        <span data-testid="reachability-state" style={{ color: result.reachable ? palette.accent : palette.err }}>
          {result.reachable ? texts.reachable : texts.unreachable}
        </span>
        {target ? (
          <button type="button" data-testid="reachability-switch" disabled={props.switchBusy} onClick={() => props.onSwitchHost?.(target)}>
            {setupTexts.switchTmdbHost(target)}
          </button>
        ) : null}
      </div>
    </li>
  );
}

export function ReachabilityResultList(props: ReachabilityResultListProps) {
  const groups = props.ungrouped ? [] : groupBySource(props.results);
  const list = (results: readonly ReachabilityResult[]) => (
    <ul style={{ listStyle: 'none', margin: 0, padding: 0 }}>
      {results.map((r, i) => (
        <ResultLine key={`${r.id}-${i}`} result={r} report={props.results} props={props} />
      ))}
    </ul>
  );
  if (groups.length <= 1) return <div data-testid="reachability-results">{list(props.results)}</div>;
  return (
    <div data-testid="reachability-results" style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
      {groups.map((g) => (
        <div key={g.source} data-testid="reachability-group">
          <div style={{ fontSize: 12, fontWeight: 600 }}>{props.providerTexts.reachabilityGroup(g.source)}</div>
          {list(g.results)}
        </div>
      ))}
    </div>
  );
}
