// The right-hand pane: the detail candidate's cover, poster, plot, facts,
// tags, episodes and samples, and the apply footer.

import type { ReactNode } from 'react';
import type { Candidate } from '../client';
import { fontMono, imageUrl, palette, PosterTile } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem } from '../pageTypes';
import { ConfidenceBar } from './ConfidenceBar';
import { pad2, runtimeMinutes, sameCandidate, shownExternalId } from './itemState';

export interface DetailPaneProps {
  item: LibraryItem;
  candidate: Candidate;
  texts: Strings['detail'];
  /** Starts the apply of this candidate; without it the button is disabled. */
  onApply?: (candidate: Candidate) => void;
  applyDisabled?: boolean;
  /** Opens the compare dialog; shown for items with applied metadata. */
  onCompare?: () => void;
  /** The undo of this item's apply, when an undo record moved its video. */
  undo?: { disabled: boolean; title?: string; running: boolean; run: () => void };
}

/** The IMDb title page of an id. */
export const imdbTitleUrl = (id: string) => `https://www.imdb.com/title/${encodeURIComponent(id)}/`;

/** True when the candidate is the item's applied one. */
export function isAppliedCandidate(item: LibraryItem, c: Candidate): boolean {
  if (item.picked_id !== null && c.id === item.picked_id) return true;
  return item.status === 'tagged' && !!item.applied_metadata && sameCandidate(item.applied_metadata, c);
}

const button = (disabled: boolean) => ({
  width: '100%',
  padding: '8px 12px',
  borderRadius: 5,
  border: `1px solid ${palette.border}`,
  background: disabled ? palette.bgPanel : palette.accentDim,
  color: palette.fg,
  fontSize: 13,
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.6 : 1,
});

export function DetailPane({ item, candidate: c, texts: t, onApply, applyDisabled, onCompare, undo }: DetailPaneProps) {
  const l = t.labels;
  const episode = c.media_kind === 'tv_episode';
  const minutes = runtimeMinutes(c);
  const rows: [string, ReactNode][] = [];
  const add = (label: string, value: ReactNode | undefined | null | false) => {
    if (value !== undefined && value !== null && value !== false && value !== '') rows.push([label, value]);
  };
  const link = (id: string) => (
    <a href={imdbTitleUrl(id)} target="_blank" rel="noopener noreferrer" style={{ color: palette.accent }}>
      {id}
    </a>
  );
  const id = shownExternalId(c);
  add(l.id, id);
  add(l.show, episode && c.show_title);
  add(l.episode, episode && c.season != null && c.episode != null && `S${pad2(c.season)}E${pad2(c.episode)}`);
  add(l.releaseDate, c.premiered);
  add(l.runtime, minutes !== null && t.runtimeMinutes(minutes));
  add(l.director, c.director);
  add(l.studio, c.studio);
  add(l.maker, c.maker);
  add(l.label, c.label);
  add(l.cast, c.actors.join(', '));
  add(l.rating, c.mpaa_rating);
  add(l.imdb, c.imdb_id && link(c.imdb_id));
  add(l.showImdb, episode && c.show_imdb_id && link(c.show_imdb_id));
  rows.push([l.match, <ConfidenceBar confidence={c.confidence} />]);

  const applied = isAppliedCandidate(item, c);
  const cover = imageUrl(c.cover_url, null, c.provider_id);
  const episodes = [...(c.episodes ?? [])].sort((a, b) => a.number - b.number).slice(0, 12);
  const heading = { fontSize: 11, color: palette.fg3, textTransform: 'uppercase' as const, margin: '14px 0 6px' };

  return (
    <aside
      data-testid="detail-pane"
      style={{ width: 320, flex: 'none', display: 'flex', flexDirection: 'column', minHeight: 0, borderLeft: `1px solid ${palette.border}`, background: palette.bgRaised }}
    >
      <div style={{ flex: 1, minHeight: 0, overflowY: 'auto' }}>
        {cover ? (
          <div
            data-testid="detail-cover"
            style={{ width: '100%', aspectRatio: '3 / 2', backgroundImage: `url("${cover.replace(/["\\]/g, '\\$&')}")`, backgroundSize: 'cover', backgroundPosition: 'center' }}
          />
        ) : (
          <div
            data-testid="detail-cover"
            style={{
              width: '100%',
              aspectRatio: '3 / 2',
              // The text stands at the top: the poster below overlaps the cover's bottom edge.
              display: 'flex',
              alignItems: 'flex-start',
              padding: 8,
              boxSizing: 'border-box',
              background: `linear-gradient(135deg, oklch(0.45 0.12 ${c.poster_hue}), oklch(0.22 0.06 ${c.poster_hue}))`,
              fontFamily: fontMono,
              fontSize: 10,
              color: 'rgba(255,255,255,0.75)',
            }}
          >
            {t.coverPlaceholder(c.poster_hue)}
          </div>
        )}
        <div style={{ padding: '0 16px 16px' }}>
          <div style={{ display: 'flex', gap: 12, marginTop: -40, alignItems: 'flex-end' }}>
            <PosterTile candidate={c} width={70} height={100} />
            <div style={{ minWidth: 0 }}>
              <div style={{ fontSize: 11, color: palette.fg3 }}>{[c.provider_name, id].filter(Boolean).join(' · ')}</div>
              <div data-testid="detail-title" style={{ fontSize: 16, fontWeight: 600 }}>{c.title || id}</div>
            </div>
          </div>
          {c.plot ? (
            <p
              data-testid="detail-plot"
              style={{ fontSize: 12, color: palette.fg2, lineHeight: 1.5, display: '-webkit-box', WebkitLineClamp: 6, WebkitBoxOrient: 'vertical', overflow: 'hidden' }}
            >
              {c.plot}
            </p>
          ) : null}
          <dl data-testid="detail-facts" style={{ display: 'grid', gridTemplateColumns: 'auto 1fr', gap: '4px 12px', fontSize: 12, margin: '12px 0 0' }}>
            {rows.map(([label, value]) => (
              <div key={label} data-testid="detail-fact" data-label={label} style={{ display: 'contents' }}>
                <dt style={{ color: palette.fg3 }}>{label}</dt>
                <dd style={{ margin: 0, color: palette.fg, minWidth: 0, overflowWrap: 'anywhere' }}>{value}</dd>
              </div>
            ))}
          </dl>
          {c.tags.length > 0 ? (
            <>
              <div style={heading}>{l.tags}</div>
              <div style={{ display: 'flex', flexWrap: 'wrap', gap: 4 }}>
                {c.tags.map((tag) => (
                  <span key={tag} style={{ fontSize: 11, padding: '1px 6px', borderRadius: 3, background: palette.bgHover, color: palette.fg2 }}>
                    {tag}
                  </span>
                ))}
              </div>
            </>
          ) : null}
          {episodes.length > 0 ? (
            <>
              <div style={heading}>{l.episodes}</div>
              {episodes.map((e) => (
                <div key={e.number} data-testid="detail-episode" style={{ display: 'flex', gap: 8, fontSize: 12 }}>
                  <span title={t.episodeNumber(e.number)} style={{ fontFamily: fontMono, color: palette.fg3 }}>{pad2(e.number)}</span>
                  <span>{e.title}</span>
                </div>
              ))}
            </>
          ) : null}
          {item.kept_user_files && item.kept_user_files.length > 0 ? (
            <div data-testid="detail-kept-files">
              <div style={heading}>{t.keptUserFiles}</div>
              {item.kept_user_files.map((path) => (
                <div key={path} data-testid="detail-kept-file" style={{ fontSize: 11, fontFamily: fontMono, color: palette.fg2, overflowWrap: 'anywhere' }}>
                  {path}
                </div>
              ))}
            </div>
          ) : null}
          {c.sample_urls.length > 0 ? (
            <>
              <div style={heading}>{l.samples}</div>
              <div style={{ display: 'grid', gridTemplateColumns: 'repeat(3, 1fr)', gap: 4 }}>
                {c.sample_urls.map((url) => (
                  <div
                    key={url}
                    style={{ aspectRatio: '16 / 10', backgroundImage: `url("${imageUrl(url, null, c.provider_id).replace(/["\\]/g, '\\$&')}")`, backgroundSize: 'cover', backgroundPosition: 'center', borderRadius: 2 }}
                  />
                ))}
              </div>
            </>
          ) : null}
        </div>
      </div>
      <footer style={{ padding: 12, borderTop: `1px solid ${palette.border}`, display: 'flex', flexDirection: 'column', gap: 6 }}>
        {item.status === 'error' && item.error ? (
          <div data-testid="detail-error" style={{ fontSize: 12, color: palette.err, overflowWrap: 'anywhere' }}>
            {item.error}
          </div>
        ) : null}
        <button
          type="button"
          data-testid="detail-apply"
          disabled={applied || !onApply || applyDisabled}
          style={button(applied || !onApply || !!applyDisabled)}
          onClick={() => onApply?.(c)}
        >
          {applied ? t.applied : t.applyThisMatch}
        </button>
        {item.applied_metadata ? (
          <button type="button" data-testid="detail-compare" disabled={!onCompare} style={button(!onCompare)} onClick={onCompare}>
            {t.compareWithApplied}
          </button>
        ) : null}
        {applied && undo ? (
          <button type="button" data-testid="detail-undo" disabled={undo.disabled} title={undo.title} style={button(undo.disabled)} onClick={undo.run}>
            {undo.running ? t.undoing : t.undoThisApply}
          </button>
        ) : null}
        <div style={{ fontSize: 10, color: palette.fg3, textAlign: 'center' }}>{t.operationSummary}</div>
      </footer>
    </aside>
  );
}
