// The dialog behind the About button: the notices of the outside services
// and content, what the program stores and sends, and Feedback & Support.

import { useState } from 'react';
import { onTabListKeyDown, palette, useDialogFocus } from '../client';
import type { Strings } from '../i18n/en';
import { attributionText, visibleAttributions } from './aboutModel';
import { Backdrop, CloseButton, buttonStyle, panelStyle } from './dialogFrame';
import { SupportPanel } from './SupportPanel';

export type InfoTab = 'about' | 'privacy' | 'feedback';
const INFO_TABS: readonly InfoTab[] = ['about', 'privacy', 'feedback'];

export interface InfoDialogProps {
  open: boolean;
  onClose: () => void;
  providers: readonly { id: string }[];
  about: Strings['about'];
  privacy: Strings['privacy'];
  feedback: Strings['feedback'];
  closeLabel: string;
}

export function InfoDialog(props: InfoDialogProps) {
  // Mounted only while open, so every opening starts on the About tab.
  return props.open ? <OpenInfoDialog {...props} /> : null;
}

function OpenInfoDialog({ onClose, providers, about, privacy, feedback, closeLabel }: InfoDialogProps) {
  const [tab, setTab] = useState<InfoTab>('about');
  const root = useDialogFocus<HTMLDivElement>(onClose);
  const titles: Record<InfoTab, string> = { about: about.title, privacy: privacy.title, feedback: feedback.title };
  const small = { fontSize: 12, color: palette.fg2 } as const;

  return (
    <Backdrop testId="info-backdrop" onClose={onClose} alignItems="flex-start">
      <div
        ref={root}
        role="dialog"
        aria-modal="true"
        aria-label={titles[tab]}
        data-testid="info-dialog"
        style={{
          ...panelStyle,
          width: 'min(640px, 90vw)',
          maxHeight: '85vh',
          marginTop: 'min(48px, 6vh)',
          display: 'flex',
          flexDirection: 'column',
        }}
      >
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', padding: '12px 16px 0' }}>
          <h2 data-testid="info-title" style={{ margin: 0, fontSize: 16 }}>
            {titles[tab]}
          </h2>
          <CloseButton onClick={onClose} label={closeLabel} testId="info-close" />
        </div>
        <div role="tablist" onKeyDown={(e) => onTabListKeyDown(e, INFO_TABS, setTab)} style={{ display: 'flex', gap: 6, padding: '10px 16px' }}>
          {INFO_TABS.map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={tab === t}
              tabIndex={tab === t ? 0 : -1}
              data-tab-id={t}
              data-testid={`info-tab-${t}`}
              style={{
                ...buttonStyle,
                ...(tab === t ? { background: palette.bgSel, borderColor: palette.accent } : {}),
              }}
              onClick={() => setTab(t)}
            >
              {titles[t]}
            </button>
          ))}
        </div>
        <div data-testid="info-content" style={{ overflowY: 'auto', padding: '0 16px 16px', fontSize: 13, lineHeight: 1.5 }}>
          {tab === 'about' && (
            <div data-testid="about-tab">
              <p>{about.intro}</p>
              {visibleAttributions(providers).map((entry) => {
                const text = attributionText(entry.id, about.attributions);
                return (
                  <section key={entry.id} data-testid={`attribution-${entry.id}`}>
                    <h3 style={{ fontSize: 14, marginBottom: 4 }}>{text.name}</h3>
                    <p style={{ margin: '4px 0' }}>{text.notice}</p>
                    {text.detail && <p style={small}>{text.detail}</p>}
                    {entry.url && text.linkLabel && (
                      <a href={entry.url} target="_blank" rel="noopener noreferrer" style={{ color: palette.accent }}>
                        {text.linkLabel} →
                      </a>
                    )}
                  </section>
                );
              })}
              <p style={small}>{about.footer}</p>
            </div>
          )}
          {tab === 'privacy' && (
            <div data-testid="privacy-tab">
              <p>{privacy.intro}</p>
              {privacy.sections.map((s) => (
                <section key={s.heading} data-testid="privacy-section">
                  <h3 style={{ fontSize: 14, marginBottom: 4 }}>{s.heading}</h3>
                  <p style={{ margin: '4px 0' }}>{s.body}</p>
                </section>
              ))}
              <p style={small}>{privacy.footer}</p>
            </div>
          )}
          {tab === 'feedback' && (
            <div data-testid="feedback-tab">
              <p>{feedback.intro}</p>
              <SupportPanel texts={feedback} />
            </div>
          )}
        </div>
      </div>
    </Backdrop>
  );
}
