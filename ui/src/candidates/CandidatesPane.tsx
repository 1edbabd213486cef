// The middle pane for the selected item: its header, the search row with one
// button per provider, the identify-by-id row (or the pin card), and the
// candidate list.

import { useRef, useState } from 'react';
import type { CSSProperties, KeyboardEvent } from 'react';
import type { Candidate, ExternalIdKind, ProviderInfo } from '../client';
import { fontMono, palette, PosterTile } from '../client';
import { ageText } from '../i18n';
import type { Strings } from '../i18n';
import { dotColour } from '../queue/QueueRow';
import type { LibraryItem } from '../pageTypes';
import { ConfidenceBar } from './ConfidenceBar';
import { candidateHeading, runtimeMinutes, sameCandidate } from './itemState';

export interface CandidatesPaneProps {
  item: LibraryItem;
  texts: Strings['candidates'];
  common: Strings['common'];
  searchQuery: string;
  setSearchQuery: (text: string) => void;
  isSearching: boolean;
  onSearchSubmit: () => void;
  onProviderChange: (providerId: string) => void;
  onSkip: () => void;
  /** Every provider of the core (names and declared external ids). */
  providers: ProviderInfo[];
  /** The providers of the active tab. */
  visibleProviders: ProviderInfo[];
  providersLoaded: boolean;
  pluginProviderIds: readonly string[];
  activeProviderId: string | null;
  stickySelected: Candidate | null;
  lookupByIdLoading: boolean;
  pickCandidate: (candidateId: string) => void;
  hoverCandidate: (candidateId: string | null) => void;
  onLookupById: (idKind: ExternalIdKind, id: string) => void;
  onUnpin: () => void;
  /** Opens the manual edit of the item; the button is disabled without it. */
  onEditManually?: () => void;
}

export const chip = (active: boolean, disabled: boolean): CSSProperties => ({
  padding: '3px 10px',
  borderRadius: 4,
  border: `1px solid ${active ? palette.accent : palette.border}`,
  background: active ? palette.accentDim : palette.bgPanel,
  color: palette.fg,
  fontSize: 12,
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.45 : 1,
});

const input: CSSProperties = {
  flex: 1,
  minWidth: 0,
  padding: '5px 8px',
  borderRadius: 4,
  border: `1px solid ${palette.border}`,
  background: palette.bgPanel,
  color: palette.fg,
  fontSize: 13,
};

const ID_PLACEHOLDER: Record<ExternalIdKind, keyof Strings['candidates']> = {
  imdb: 'imdbPlaceholder',
  tvdb: 'tvdbPlaceholder',
  tmdb: 'tmdbPlaceholder',
};

export function CandidatesPane(p: CandidatesPaneProps) {
  const t = p.texts;
  const item = p.item;
  const tagged = item.status === 'tagged';
  // The chosen id kind belongs to the pane; the typed id belongs to the item
  // it was typed for, and is cleared when another item is selected, so that a
  // lookup never pins one file's id to the next.
  const [idKind, setIdKind] = useState<ExternalIdKind>('tmdb');
  const [idText, setIdText] = useState('');
  const [idTypedFor, setIdTypedFor] = useState(item.id);
  if (idTypedFor !== item.id) {
    setIdTypedFor(item.id);
    setIdText('');
  }
  // The row the arrow keys have reached: the list's Tab stop and its selected option.
  const [activeKey, setActiveKey] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);

  const providerName = (id: string | null | undefined) =>
    (id ? p.providers.find((x) => x.id === id)?.display_name : undefined) ?? null;
  const active = p.activeProviderId ? p.providers.find((x) => x.id === p.activeProviderId) ?? null : null;
  const showIdentify =
    !tagged && active !== null && !p.pluginProviderIds.includes(active.id) && active.supported_external_ids.length > 0;

  const meta = [item.duration, item.bytes, `${t.added} ${ageText(item.added_ago, p.common)}`].filter(Boolean).join(' · ');
  const lookupDisabled = idText.trim() === '' || p.lookupByIdLoading || (idKind === 'tvdb' && !item.detected_query);
  const sendLookup = () => {
    if (idText.trim() !== '') p.onLookupById(idKind, idText.trim());
  };

  const pin = item.pinned_match;
  const first = item.candidates[0];
  const sticky = p.stickySelected;
  const pickedOther = sticky !== null && (!first || !sameCandidate(sticky, first)) && sticky.id !== item.picked_id;

  const keys = item.candidates.map(rowKey);
  const fallbackKey =
    (sticky ? item.candidates.find((c) => sameCandidate(sticky, c)) : undefined) ??
    (item.picked_id !== null ? item.candidates.find((c) => c.id === item.picked_id) : undefined) ??
    first;
  const currentKey = activeKey !== null && keys.includes(activeKey) ? activeKey : fallbackKey ? rowKey(fallbackKey) : null;
  const onListKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (keys.length === 0 || !(e.target as HTMLElement).closest('[data-testid="candidate-row"]')) return;
    const at = currentKey ? keys.indexOf(currentKey) : -1;
    let next: number;
    if (e.key === 'ArrowDown') next = Math.min(at + 1, keys.length - 1);
    else if (e.key === 'ArrowUp') next = Math.max(at - 1, 0);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = keys.length - 1;
    else return;
    e.preventDefault();
    setActiveKey(keys[next]);
    // The detail pane shows the reached candidate, as it does the hovered one.
    p.hoverCandidate(item.candidates[next].id);
    listRef.current?.querySelectorAll<HTMLElement>('[data-testid="candidate-row"]')[next]?.focus();
  };

  return (
    <section
      data-testid="candidates-pane"
      style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', minHeight: 0, background: palette.bg }}
    >
      <header
        style={{ padding: '12px 16px', borderBottom: `1px solid ${palette.border}`, display: 'flex', flexWrap: 'wrap', gap: 10, alignItems: 'flex-start' }}
      >
        <span style={{ flex: 'none', marginTop: 5, width: 8, height: 8, borderRadius: '50%', background: dotColour(item.status) }} />
        {/* The buttons go to a line of their own before the file name gets too narrow. */}
        <div style={{ flex: '1 1 160px', minWidth: 0 }}>
          <div data-testid="candidates-file" title={item.filename} style={{ fontFamily: fontMono, fontSize: 13, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            {item.filename}
          </div>
          <div data-testid="candidates-meta" style={{ fontSize: 11, color: palette.fg3, marginTop: 2 }}>
            {meta}
            {item.error ? <span style={{ color: palette.err }}>{` · ${item.error}`}</span> : null}
          </div>
        </div>
        {!tagged ? (
          <button type="button" data-testid="candidates-skip" style={chip(false, false)} onClick={p.onSkip}>
            {t.skip}
          </button>
        ) : null}
        <button
          type="button"
          data-testid="candidates-edit-manually"
          style={chip(false, !p.onEditManually)}
          disabled={!p.onEditManually}
          onClick={p.onEditManually}
        >
          {t.editManually}
        </button>
      </header>

      <div style={{ padding: '10px 16px', display: 'flex', gap: 8, alignItems: 'center', flexWrap: 'wrap', borderBottom: `1px solid ${palette.borderSubtle}` }}>
        <input
          data-testid="candidates-search"
          type="search"
          aria-label={t.searchPlaceholder}
          style={{ ...input, minWidth: 160 }}
          value={p.searchQuery !== '' ? p.searchQuery : (item.detected_label ?? '')}
          placeholder={t.searchPlaceholder}
          onChange={(e) => p.setSearchQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              p.onSearchSubmit();
            }
          }}
        />
        {p.visibleProviders.length === 0 ? (
          <span data-testid="candidates-no-providers" style={chip(false, true)}>
            {p.providersLoaded ? t.noProvidersForTab : t.loadingProviders}
          </span>
        ) : (
          p.visibleProviders.map((provider) => {
            const isActive = provider.id === p.activeProviderId;
            return (
              <button
                key={provider.id}
                type="button"
                data-testid={`candidates-provider-${provider.id}`}
                aria-pressed={isActive}
                disabled={tagged}
                title={tagged ? t.providerLockedTitle : undefined}
                style={chip(isActive, tagged)}
                onClick={() => {
                  if (!isActive) p.onProviderChange(provider.id);
                }}
              >
                {provider.display_name}
              </button>
            );
          })
        )}
      </div>

      {showIdentify ? (
        pin ? (
          <div data-testid="pin-card" style={{ padding: '8px 16px', display: 'flex', gap: 10, alignItems: 'center', borderBottom: `1px solid ${palette.borderSubtle}` }}>
            <PosterTile candidate={pin.candidate} width={32} height={48} />
            <div style={{ flex: 1, minWidth: 0 }}>
              <div data-testid="pin-title" style={{ fontSize: 13 }}>{pin.candidate.title || pin.candidate.external_id}</div>
              <div data-testid="pin-via" style={{ fontSize: 11, color: palette.fg3 }}>
                {`${t.pinnedVia} ${pin.id_kind.toUpperCase()}:${pin.id} · ${providerName(pin.resolved_via_provider_id) ?? pin.resolved_via_provider_id}`}
              </div>
            </div>
            <button type="button" data-testid="pin-unpin" style={chip(false, false)} onClick={p.onUnpin}>
              {t.unpin}
            </button>
          </div>
        ) : (
          <div
            data-testid="identify-row"
            style={{ padding: '8px 16px', display: 'flex', flexWrap: 'wrap', gap: 8, alignItems: 'center', borderBottom: `1px solid ${palette.borderSubtle}` }}
          >
            <span style={{ fontSize: 11, color: palette.fg3 }}>{t.identifyBy}</span>
            {active!.supported_external_ids.map((kind) => (
              <button
                key={kind}
                type="button"
                data-testid={`identify-kind-${kind}`}
                aria-pressed={kind === idKind}
                style={chip(kind === idKind, false)}
                onClick={() => setIdKind(kind)}
              >
                {kind.toUpperCase()}
              </button>
            ))}
            <input
              data-testid="identify-input"
              // Wide enough for the whole placeholder; the row wraps instead.
              style={{ ...input, minWidth: 190 }}
              value={idText}
              aria-label={t[ID_PLACEHOLDER[idKind]] as string}
              placeholder={t[ID_PLACEHOLDER[idKind]] as string}
              onChange={(e) => setIdText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  sendLookup();
                }
              }}
            />
            <button
              type="button"
              data-testid="identify-lookup"
              disabled={lookupDisabled}
              title={idKind === 'tvdb' && !item.detected_query ? t.tvdbNeedsContext : undefined}
              style={chip(false, lookupDisabled)}
              onClick={sendLookup}
            >
              {p.lookupByIdLoading ? t.loadingDots : t.lookup}
            </button>
          </div>
        )
      ) : null}

      <div
        ref={listRef}
        role="listbox"
        aria-label={item.filename}
        data-testid="candidates-list"
        onKeyDown={onListKeyDown}
        style={{ flex: 1, minHeight: 0, overflowY: 'auto' }}
      >
        {p.isSearching ? (
          <div data-testid="candidates-status" style={{ padding: 24, display: 'flex', gap: 8, alignItems: 'center', justifyContent: 'center', color: palette.fg2, fontSize: 13 }}>
            <span
              style={{ width: 12, height: 12, borderRadius: '50%', border: `2px solid ${palette.fg3}`, borderTopColor: palette.accent, animation: 'spin 0.9s linear infinite' }}
            />
            {t.searchingProvider(providerName(p.activeProviderId) ?? t.providerFallback)}
          </div>
        ) : item.candidates.length === 0 ? (
          <div data-testid="candidates-status" style={{ padding: 24, textAlign: 'center', color: palette.fg3, fontSize: 13 }}>
            {item.error || t.noMatchesYet}
          </div>
        ) : (
          item.candidates.map((c, index) => {
            const applied = item.picked_id !== null && c.id === item.picked_id;
            const picked = sticky !== null && sameCandidate(sticky, c);
            const top = index === 0 && !applied && !pickedOther;
            return (
              <CandidateRow
                key={rowKey(c)}
                candidate={c}
                active={rowKey(c) === currentKey}
                texts={t}
                applied={applied}
                picked={picked}
                top={top}
                onHover={p.hoverCandidate}
                onPick={(id) => {
                  setActiveKey(rowKey(c));
                  p.pickCandidate(id);
                }}
              />
            );
          })
        )}
      </div>
    </section>
  );
}

/** One line, cut with an ellipsis; the whole text is the element's title. */
const cut: CSSProperties = { display: 'block', minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };

const rowKey = (c: Candidate) => `${c.provider_id}:${c.id}`;

interface CandidateRowProps {
  candidate: Candidate;
  /** The row the arrow keys reached: the list's Tab stop. */
  active: boolean;
  texts: Strings['candidates'];
  applied: boolean;
  picked: boolean;
  top: boolean;
  onHover: (candidateId: string | null) => void;
  onPick: (candidateId: string) => void;
}

function CandidateRow({ candidate: c, active, texts: t, applied, picked, top, onHover, onPick }: CandidateRowProps) {
  const episodeWithShow = c.media_kind === 'tv_episode' && !!c.show_title;
  const beside = [episodeWithShow ? c.episode_title : undefined, c.external_id, c.premiered].filter(Boolean).join(' · ');
  const minutes = runtimeMinutes(c);
  const facts = [minutes !== null ? t.runtimeMinutes(minutes) : '', c.studio, c.actors.join(' · ')].filter(Boolean).join(' · ');
  const bar = applied
    ? `3px solid ${palette.accent}`
    : picked
      ? `3px solid ${palette.accentDim}`
      : top
        ? `3px dashed ${palette.accentDim}`
        : '3px solid transparent';
  const badge: CSSProperties = { fontSize: 9, fontWeight: 700, padding: '1px 5px', borderRadius: 3, flex: 'none', whiteSpace: 'nowrap' };
  const source = `${c.provider_name} · ${c.id}`;
  return (
    <div
      role="option"
      aria-selected={active}
      tabIndex={active ? 0 : -1}
      data-testid="candidate-row"
      data-candidate-id={c.id}
      data-picked={picked ? '1' : undefined}
      onMouseEnter={() => onHover(c.id)}
      onMouseLeave={() => onHover(null)}
      onClick={() => onPick(c.id)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onPick(c.id);
        }
      }}
      style={{
        display: 'flex',
        gap: 12,
        padding: '10px 16px',
        cursor: 'pointer',
        borderLeft: bar,
        borderBottom: `1px solid ${palette.borderSubtle}`,
        background: applied || picked ? palette.bgSel : 'transparent',
      }}
    >
      <PosterTile candidate={c} width={56} height={84} />
      <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 3 }}>
        {/* The title wraps; the badges follow it and wrap below it when the row is narrow. */}
        <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'baseline', columnGap: 8, rowGap: 2, minWidth: 0 }}>
          <span data-testid="candidate-title" style={{ fontSize: 14, color: palette.fg, minWidth: 0, overflowWrap: 'anywhere' }}>
            {candidateHeading(c)}
          </span>
          {applied ? (
            <span data-testid="candidate-badge-applied" style={{ ...badge, background: palette.accent, color: palette.bg }}>
              {t.appliedBadge}
            </span>
          ) : null}
          {top ? (
            <span data-testid="candidate-badge-top" title={t.topMatchTitle} style={{ ...badge, border: `1px dashed ${palette.accentDim}`, color: palette.fg2 }}>
              {t.topMatchBadge}
            </span>
          ) : null}
        </div>
        {beside ? (
          <span data-testid="candidate-beside" title={beside} style={{ ...cut, fontSize: 11, color: palette.fg3 }}>
            {beside}
          </span>
        ) : null}
        {facts ? <div data-testid="candidate-facts" style={{ fontSize: 12, color: palette.fg2, overflowWrap: 'anywhere' }}>{facts}</div> : null}
        {c.tags.length > 0 ? (
          <div style={{ fontSize: 11, color: palette.fg3, display: '-webkit-box', WebkitLineClamp: 2, WebkitBoxOrient: 'vertical', overflow: 'hidden' }}>
            {c.tags.join(' · ')}
          </div>
        ) : null}
        {/* Under the text, so a narrow list leaves the text its width. */}
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, minWidth: 0 }}>
          <span style={{ flex: 'none' }}>
            <ConfidenceBar confidence={c.confidence} />
          </span>
          <span data-testid="candidate-source" title={source} style={{ ...cut, flex: 1, fontSize: 10, color: palette.fg3, fontFamily: fontMono }}>
            {source}
          </span>
        </div>
      </div>
    </div>
  );
}
