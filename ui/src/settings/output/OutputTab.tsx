// The output tab: the default output profile, the summary of what it writes,
// the video path overrides of a built-in profile and the custom profile editor.

import { useRef, useState } from 'react';
import type { CSSProperties, ReactNode } from 'react';
import { fontMono, palette } from '../../client';
import type { ArtworkKind, Profile } from '../../client';
import type { Strings } from '../../i18n';
import { ProfilePicker } from '../../queue/ProfilePicker';
import { profileFullName } from '../../queue/profiles';
import { ARTWORK_KINDS, MOVIE_ARTWORK_CHOICES, MOVIE_FIELDS, NFO_FIELDS, TV_EPISODE_FIELDS } from './profileEdits';
import * as edits from './profileEdits';
import { TemplatePalette } from './TemplatePalette';
import type { TemplateField } from './TemplatePalette';
import type { OutputController } from './useOutputController';
import { ErrorBox, Notice, sectionStyle, textInput } from '../ui';

type Texts = Strings['settings']['output'];
/** The artwork kinds in the page's words. */
type ArtworkNames = Strings['queue']['profileNames']['artworkKinds'];
/** The NFO fields in the page's words (the compare dialog names the same fields). */
type FieldNames = Strings['compare']['fieldLabels'];

function useTemplateField(value: string, set: (value: string) => void): TemplateField {
  const ref = useRef<HTMLInputElement | null>(null);
  return { ref, value, set };
}

export function TemplateInput({ label, field, testId, disabled, placeholder }: {
  label: string;
  field: TemplateField;
  testId: string;
  disabled?: boolean;
  placeholder?: string;
}) {
  return (
    <label style={{ display: 'flex', flexDirection: 'column', gap: 2, fontSize: 12, color: palette.fg2 }}>
      {label}
      <input
        ref={field.ref}
        data-testid={testId}
        value={field.value}
        placeholder={placeholder}
        disabled={disabled}
        spellCheck={false}
        style={{ ...textInput, fontFamily: fontMono }}
        onChange={(e) => field.set(e.target.value)}
      />
    </label>
  );
}

/** The movie and TV episode path fields of one view, each with its palette; a drag may drop into either. */
function VideoTemplateFields({ texts, movie, tv, prefix }: { texts: Texts; movie: TemplateField; tv: TemplateField; prefix: string }) {
  const group = [movie, tv];
  return (
    <>
      <TemplateInput label={texts.moviePath} field={movie} testId={`${prefix}-movie-path`} />
      <TemplatePalette texts={texts} fields={MOVIE_FIELDS} target={movie} group={group} testId={`${prefix}-movie-palette`} />
      <TemplateInput label={texts.tvEpisodePath} field={tv} testId={`${prefix}-tv-path`} />
      <TemplatePalette texts={texts} fields={TV_EPISODE_FIELDS} target={tv} group={group} testId={`${prefix}-tv-palette`} />
    </>
  );
}

const artworkLines = (map: Partial<Record<ArtworkKind, string>>, texts: Texts, kinds: ArtworkNames) => {
  const lines = ARTWORK_KINDS.filter((k) => map[k]).map((k) => `${kinds[k]}: ${map[k]}`);
  return lines.length > 0 ? lines : [texts.emptyTemplate];
};

function SummaryRow({ label, lines, testId }: { label: string; lines: string[]; testId: string }) {
  return (
    <div style={{ display: 'flex', gap: 8, fontSize: 12 }}>
      <span style={{ color: palette.fg2, minWidth: 120 }}>{label}</span>
      <span data-testid={testId} style={{ fontFamily: fontMono, whiteSpace: 'pre-wrap', wordBreak: 'break-all' }}>
        {lines.join('\n')}
      </span>
    </div>
  );
}

function PathOverrideEditor({ profile, texts, busy, onSave, onReset }: {
  profile: Profile;
  texts: Texts;
  busy: boolean;
  onSave: (movie: string, tv: string) => void;
  onReset: () => void;
}) {
  const [movie, setMovie] = useState(profile.naming.movie_video);
  const [tv, setTv] = useState(profile.naming.tv_episode_video);
  const movieField = useTemplateField(movie, setMovie);
  const tvField = useTemplateField(tv, setTv);
  return (
    <div data-testid="path-override-editor" style={{ display: 'flex', flexDirection: 'column', gap: 8, marginTop: 8 }}>
      <div style={{ fontSize: 12, color: palette.fg2 }}>{texts.presetPathOverrideHint}</div>
      <VideoTemplateFields texts={texts} movie={movieField} tv={tvField} prefix="override" />
      <div style={{ display: 'flex', gap: 8 }}>
        <button type="button" data-testid="override-save" disabled={busy} onClick={() => onSave(movie, tv)}>
          {texts.savePathOverride}
        </button>
        <button type="button" data-testid="override-reset" disabled={busy} onClick={onReset}>
          {texts.resetPathOverride}
        </button>
      </div>
    </div>
  );
}

export function ProfileSummaryCard({ profile, profileName, texts, artworkKinds, busy, controller }: {
  profile: Profile;
  /** The profile's name in the page's words. */
  profileName: string;
  texts: Texts;
  artworkKinds: ArtworkNames;
  busy: boolean;
  controller: OutputController;
}) {
  const [editing, setEditing] = useState(false);
  const builtIn = profile.id !== 'custom';
  const value = (text: string | null | undefined, empty = texts.emptyTemplate) => [text ? text : empty];
  return (
    <div data-testid="profile-summary" data-profile-id={profile.id} style={card}>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
        <strong data-testid="profile-summary-title">{texts.profileTemplateSummary(profileName)}</strong>
        {builtIn ? (
          <button type="button" data-testid="profile-edit-paths" disabled={busy} onClick={() => setEditing(!editing)}>
            {editing ? texts.cancelPathEdit : texts.editPresetPaths}
          </button>
        ) : null}
      </div>
      <SummaryRow label={texts.moviePath} lines={value(profile.naming.movie_video)} testId="summary-movie-path" />
      <SummaryRow label={texts.tvEpisodePath} lines={value(profile.naming.tv_episode_video)} testId="summary-tv-path" />
      <SummaryRow label={texts.movieNfoTemplate} lines={value(profile.sidecars.movie_nfo)} testId="summary-movie-nfo" />
      <SummaryRow
        label={texts.seasonNfoTemplate}
        lines={profile.sidecars.season_nfo == null ? [texts.disabledTemplate] : value(profile.sidecars.season_nfo)}
        testId="summary-season-nfo"
      />
      <SummaryRow label={texts.movieArtworkTemplates} lines={artworkLines(profile.sidecars.movie_artwork, texts, artworkKinds)} testId="summary-movie-artwork" />
      <SummaryRow label={texts.seasonArtworkTemplates} lines={artworkLines(profile.sidecars.season_artwork, texts, artworkKinds)} testId="summary-season-artwork" />
      <SummaryRow label={texts.episodeArtworkTemplates} lines={artworkLines(profile.sidecars.episode_artwork, texts, artworkKinds)} testId="summary-episode-artwork" />
      {builtIn && editing ? (
        <PathOverrideEditor
          profile={profile}
          texts={texts}
          busy={busy}
          onSave={(movie, tv) => {
            setEditing(false);
            void controller.savePathOverride(profile, movie, tv);
          }}
          onReset={() => {
            setEditing(false);
            void controller.resetPathOverride(profile);
          }}
        />
      ) : null}
    </div>
  );
}

function Check({ label, checked, onChange, disabled, testId }: {
  label: ReactNode;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  testId: string;
}) {
  return (
    <label style={{ display: 'inline-flex', alignItems: 'center', gap: 4, fontSize: 12 }}>
      <input type="checkbox" data-testid={testId} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

function CustomEditor({ profile, texts, artworkKinds, fieldNames, controller }: {
  profile: Profile;
  texts: Texts;
  artworkKinds: ArtworkNames;
  fieldNames: FieldNames;
  controller: OutputController;
}) {
  const edit = controller.editCustom;
  const movieField = useTemplateField(profile.naming.movie_video, (v) => edit((p) => edits.setMovieTemplate(p, v)));
  const tvField = useTemplateField(profile.naming.tv_episode_video, (v) => edit((p) => edits.setTvEpisodeTemplate(p, v)));
  const busy = controller.customBusy;
  return (
    <div data-testid="custom-editor" style={{ ...card, gap: 8 }}>
      <strong>{texts.customHeading}</strong>
      <div style={{ fontSize: 12, color: palette.fg2 }}>{texts.customEditorScope}</div>
      <VideoTemplateFields texts={texts} movie={movieField} tv={tvField} prefix="custom" />
      <div style={{ display: 'flex', gap: 12 }}>
        <Check label={texts.showNfo} testId="custom-show-nfo" checked={profile.nfo.emit_show_nfo} onChange={(on) => edit((p) => edits.setShowNfo(p, on))} />
        <Check label={texts.seasonNfo} testId="custom-season-nfo" checked={profile.nfo.emit_season_nfo} onChange={(on) => edit((p) => edits.setSeasonNfo(p, on))} />
      </div>
      <div style={{ fontSize: 12, color: palette.fg2 }}>{texts.nfoFields}</div>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8 }}>
        {NFO_FIELDS.map((field) => (
          <Check
            key={field}
            label={fieldNames[field]}
            testId={`custom-nfo-field-${field}`}
            checked={profile.nfo.included.includes(field)}
            disabled={field === 'title'}
            onChange={(on) => edit((p) => edits.setNfoField(p, field, on))}
          />
        ))}
      </div>
      <div style={{ fontSize: 12, color: palette.fg2 }}>{texts.artwork}</div>
      <div style={{ display: 'flex', gap: 12 }}>
        {MOVIE_ARTWORK_CHOICES.map((kind) => (
          <Check
            key={kind}
            label={texts.movieArtwork(artworkKinds[kind])}
            testId={`custom-movie-artwork-${kind}`}
            checked={!!profile.sidecars.movie_artwork[kind]}
            onChange={(on) => edit((p) => edits.setMovieArtwork(p, kind, on))}
          />
        ))}
      </div>
      <div style={{ display: 'flex', gap: 8 }}>
        <button type="button" data-testid="custom-save" disabled={busy} onClick={() => void controller.saveCustom()}>
          {busy ? texts.saving : texts.saveCustom}
        </button>
        <button type="button" data-testid="custom-reset" disabled={busy} onClick={() => void controller.resetCustom()}>
          {texts.reset}
        </button>
      </div>
    </div>
  );
}

const card: CSSProperties = {
  display: 'flex',
  flexDirection: 'column',
  gap: 4,
  padding: 10,
  borderRadius: 6,
  border: `1px solid ${palette.border}`,
  background: palette.bgPanel,
};

export function OutputTab({ controller, copy }: { controller: OutputController; copy: Strings }) {
  const texts = copy.settings.output;
  const { profiles, selectedProfile, customProfile, defaultProfileId } = controller;
  return (
    <section data-testid="settings-output" style={sectionStyle}>
      <h3 style={{ margin: 0 }}>{texts.heading}</h3>
      <div style={{ fontSize: 12, color: palette.fg2 }}>{texts.description}</div>
      <ErrorBox text={controller.error} testId="output-error" />
      {profiles.length > 0 ? (
        <ProfilePicker
          profiles={profiles}
          value={defaultProfileId}
          names={{
            // The tab's own words; the Custom profile's short name is the queue's.
            custom: copy.queue.profileNames.custom,
            serverFirst: copy.queue.profileNames.serverFirst,
            default: texts.defaultProfile,
            defaultTitle: texts.defaultProfileTitle,
            defaultInheritTitle: texts.defaultProfileInheritTitle,
            noSeasonNfo: texts.noSeasonNfo,
            showArtwork: texts.showArtwork,
            noShowArtwork: texts.noShowArtwork,
            artworkKinds: copy.queue.profileNames.artworkKinds,
          }}
          ariaLabel={texts.profileAria}
          disabled={controller.profileBusy}
          onChange={(id) => {
            if (id && !controller.profileBusy) void controller.chooseDefault(id);
          }}
        />
      ) : null}
      {selectedProfile ? (
        <ProfileSummaryCard
          profile={selectedProfile}
          profileName={profileFullName(selectedProfile, copy.queue.profileNames)}
          texts={texts} artworkKinds={copy.queue.profileNames.artworkKinds} busy={controller.profileBusy} controller={controller} />
      ) : null}
      <Notice text={controller.notice} testId="output-notice" />
      {defaultProfileId === 'custom' && customProfile ? (
        <CustomEditor
          profile={customProfile}
          texts={texts}
          artworkKinds={copy.queue.profileNames.artworkKinds}
          fieldNames={copy.compare.fieldLabels}
          controller={controller}
        />
      ) : null}
    </section>
  );
}
