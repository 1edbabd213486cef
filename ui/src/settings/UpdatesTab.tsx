// The updates tab: a manual check of the published version manifest.

import { openUrl, palette } from '../client';
import type { Strings } from '../i18n';
import type { SettingsState } from './useSettingsState';
import { PAGE_VERSION } from './useSettingsState';
import { boxStyle, helpStyle, sectionStyle } from './ui';

export function UpdatesTab({ texts, state }: { texts: Strings['settings']['updates']; state: SettingsState['updates'] }) {
  const result = state.result;
  const version = result?.current_version || PAGE_VERSION;
  return (
    <section data-testid="settings-updates" style={sectionStyle}>
      <h3 style={{ margin: 0 }}>{texts.heading}</h3>
      <p style={helpStyle}>{texts.description}</p>
      <div style={boxStyle}>
        <strong>{texts.title}</strong>
        <span data-testid="update-current-version" style={{ fontSize: 12 }}>
          {texts.currentVersion(version)}
        </span>
        <div>
          <button type="button" data-testid="update-check" disabled={state.checking} onClick={() => void state.check()}>
            {state.checking ? texts.checking : texts.check}
          </button>
        </div>
      </div>
      {result ? (
        <div data-testid="update-result" data-status={result.status} style={{ display: 'flex', flexDirection: 'column', gap: 4, fontSize: 12 }}>
          {result.status === 'update_available' && result.latest_version ? (
            <>
              <strong data-testid="update-available">{texts.available(result.latest_version)}</strong>
              {result.published_at ? <span>{texts.published(result.published_at)}</span> : null}
              {result.release_notes.length > 0 ? (
                <ul data-testid="update-notes" style={{ margin: 0 }}>
                  {result.release_notes.map((note, i) => (
                    <li key={i}>{note}</li>
                  ))}
                </ul>
              ) : null}
              {result.download_url ? (
                <div>
                  <button type="button" data-testid="update-download" onClick={() => openUrl(result.download_url!).catch(() => {})}>
                    {texts.download}
                  </button>
                </div>
              ) : null}
            </>
          ) : null}
          {result.status === 'up_to_date' ? <span data-testid="update-up-to-date">{texts.upToDate(version)}</span> : null}
          {result.status === 'unavailable' ? (
            <span data-testid="update-unavailable" style={{ color: palette.err }}>
              {texts.unavailable(result.error || 'Unknown error')}
            </span>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
