// The records the page exchanges with the core, as they travel over the
// command bridge (snake_case keys; optional members are left out when absent).

export type MediaKind = 'movie' | 'tv_episode' | { custom: { kind_id: string } };
export type ExternalIdKind = 'imdb' | 'tmdb' | 'tvdb';

export interface CandidateEpisode {
  number: number;
  title: string;
}

export interface Candidate {
  id: string;
  provider_id: string;
  provider_name: string;
  external_id: string;
  title: string;
  premiered: string;
  runtime: string;
  director: string;
  studio: string;
  maker: string;
  label: string;
  actors: string[];
  tags: string[];
  sample_urls: string[];
  cover_url: string;
  poster_url?: string;
  confidence: number;
  poster_hue: number;
  media_kind: MediaKind;
  plot?: string;
  mpaa_rating?: string;
  year?: number;
  season?: number;
  episode?: number;
  show_title?: string;
  episode_title?: string;
  tmdb_id?: number;
  show_tmdb_id?: number;
  imdb_id?: string;
  show_imdb_id?: string;
  episodes?: CandidateEpisode[];
}

export type DetectedQuery =
  | { kind: 'movie'; title: string; year: number }
  | { kind: 'tv'; show: string; season: number; episode: number }
  | { kind: 'untyped'; query: string }
  | { kind: 'custom'; kind_id: string; fields: Record<string, string> };

export interface IdLookupRequest {
  id_kind: ExternalIdKind;
  id: string;
  target_kind: MediaKind;
  detected_query: DetectedQuery | null;
  active_tab_kind_id: string;
}

export type QueueStatus = 'untagged' | 'matched' | 'tagged' | 'scanning' | 'error';

export interface QueueItem {
  id: string;
  src_paths: string[];
  filename: string;
  bytes: string;
  duration: string;
  added_ago: string;
  detected_query?: DetectedQuery;
  detected_label?: string;
  status: QueueStatus;
  picked_id: string | null;
  candidates: Candidate[];
  error?: string;
  applied_metadata?: Candidate;
}

export type ProviderErrorKind =
  | 'NotFound'
  | 'RateLimited'
  | 'NetworkTimeout'
  | 'Forbidden'
  | 'ParseError'
  | 'UnsupportedIdKind'
  | 'WrongMediaKind'
  | 'MissingEpisodeContext'
  | 'Other';

export interface ProviderError {
  kind: ProviderErrorKind;
  message: string;
}

export interface ProviderInfo {
  id: string;
  display_name: string;
  supported_kinds: string[];
  supported_external_ids: ExternalIdKind[];
}

export type GroupingStrategy = 'folder' | 'show-then-season' | 'flat';

export interface MediaKindInfo {
  id: string;
  display_name: string;
  default_provider_id: string | null;
  default_grouping_strategy: GroupingStrategy;
}

// Output profiles.
export type ArtworkKind = 'poster' | 'fanart' | 'clearlogo' | 'banner' | 'thumb';
export type NfoFieldName =
  | 'title'
  | 'year'
  | 'premiered'
  | 'runtime'
  | 'plot'
  | 'mpaa'
  | 'director'
  | 'studio'
  | 'actors'
  | 'tags'
  | 'season'
  | 'episode'
  | 'show_title'
  | 'tmdb_id'
  | 'imdb_id';

export interface Profile {
  id: string;
  display_name: string;
  naming: {
    movie_video: string;
    tv_episode_video: string;
    plugin_kind_overrides: Record<string, string>;
  };
  sidecars: {
    movie_nfo: string;
    tv_episode_nfo: string;
    tv_show_nfo: string | null;
    season_nfo: string | null;
    movie_artwork: Partial<Record<ArtworkKind, string>>;
    show_artwork: Partial<Record<ArtworkKind, string>>;
    season_artwork: Partial<Record<ArtworkKind, string>>;
    episode_artwork: Partial<Record<ArtworkKind, string>>;
  };
  nfo: {
    included: NfoFieldName[];
    emit_season_nfo: boolean;
    emit_show_nfo: boolean;
  };
  artwork: {
    item: ArtworkKind[];
    show: ArtworkKind[];
    season: ArtworkKind[];
    episode: ArtworkKind[];
  };
}

export interface PluginKindFilenameTemplateSettings {
  folder_template: string;
  basename_template: string;
}

// Apply.
export type SidecarKind =
  | 'movie_nfo'
  | 'tv_show_nfo'
  | 'tv_episode_nfo'
  | 'poster'
  | 'fanart'
  | 'show_poster'
  | 'show_fanart'
  | 'season_nfo'
  | 'season_poster'
  | 'season_fanart';

export interface SidecarPlan {
  kind: SidecarKind;
  path: string;
  write_policy: 'create_new' | 'skip_if_exists';
}

export interface TvLikeEpisodePreviewEntry {
  src_path: string;
  episode: number;
  title: string;
  destination_hint: string;
}

export interface LayoutPreview {
  kind: 'tv_like_episodes';
  show_title: string;
  season: number;
  entries: TvLikeEpisodePreviewEntry[];
  note?: string;
}

export interface ApplyPlan {
  provider_id: string;
  provider_name: string;
  base_name: string;
  video_renames: [string, string][];
  sidecars: SidecarPlan[];
  dirs_to_create: string[];
  has_cover: boolean;
  cover_url: string;
  cross_volume: boolean;
  conflicts: string[];
  preview?: LayoutPreview;
}

export interface DirDiffEntry {
  name: string;
  status: 'unchanged' | 'removed' | 'added';
}

export interface DirDiff {
  dir: string;
  entries: DirDiffEntry[];
  truncated: boolean;
  total_before: number;
}

export interface AppliedReport {
  base_name: string;
  nfo_path: string;
  images: string[];
  renamed: string[];
  journal_warning?: string;
  record_id?: string;
}

/** What a re-tag (`manual_edit_rename`) did: the new apply, and the user's own files it kept. */
export interface RetagReport extends AppliedReport {
  /** Sidecars the user had changed, kept as copies beside the new layout, each where it now is. */
  kept_user_files?: string[];
}

export interface BatchApplyItem {
  item_id: string;
  src_paths: string[];
  out_dir: null;
  candidate: Candidate;
  scanned_kind_id: string | null;
  profile_id: string | null;
}

export type BatchApplyResult =
  | { outcome: 'applied'; item_id: string; report: AppliedReport }
  | { outcome: 'failed'; item_id: string; reason: string };

export interface BatchApplyReport {
  batch_id: string;
  items: BatchApplyResult[];
  succeeded: number;
  failed: number;
}

// Undo.
export interface UndoRecord {
  id: string;
  applied_at: string;
  provider_id: string;
  provider_name: string;
  candidate_title: string;
  base_name: string;
  video_renames: [string, string][];
  sidecars: string[];
  batch_id: string | null;
  scanned_kind_id: string | null;
  sidecar_ref_schema_version?: number;
}

export interface UndoRecoveryStatus {
  id: string;
  state: 'ready' | 'partial' | 'blocked';
  reason?: string;
  missing_known_locations: number;
  occupied_original_paths: number;
  already_restored_paths: number;
}

/** A history read since the records a reader holds: see listUndoHistorySince. */
export interface UndoHistoryChanges extends UndoHistory {
  order: Array<[id: string, tag: string]>;
}

export interface UndoHistory {
  records: UndoRecord[];
  health: {
    unreadable_entries: number;
    unreadable_records: number;
    corrupt_records: number;
    // Operations cut short that the start-up check could not settle, and
    // the lines it reported about them.
    interrupted_operations: number;
    interrupted_problems: string[];
  };
  stats: { journal_entry_count: number; max_records: number };
  recovery_statuses: UndoRecoveryStatus[];
}

export interface UndoReport {
  id: string;
  fully_undone: boolean;
  restored_videos: string[];
  restore_failures: { orig_src: string; current_dst: string; reason: string }[];
  deleted_sidecars: string[];
  sidecar_failures: { path: string; reason: string }[];
  removed_dirs: string[];
  kept_non_empty_dirs: string[];
}

export type BatchUndoResult =
  | { outcome: 'undone'; record_id: string; report: UndoReport }
  | { outcome: 'failed'; record_id: string; candidate_title: string; reason: string };

export interface BatchUndoReport {
  batch_id: string;
  items: BatchUndoResult[];
  fully_undone: boolean;
}

// Replace and manual edits.
export type ReplaceFieldName = NfoFieldName;

export interface ImageSelection {
  poster: boolean;
  fanart: boolean;
}

export type SelectionPolicy =
  | { mode: 'replace_all' }
  | { mode: 'selected_fields'; fields: ReplaceFieldName[]; images: ImageSelection }
  | { mode: 'fill_missing_only'; images: ImageSelection };

export interface ReplaceGate {
  kind:
    | 'allowed'
    | 'invalid_candidate'
    | 'image_host_not_allowed'
    | 'unsupported_media_kind'
    | 'invalid_source_path'
    | 'video_missing'
    | 'multi_part_unsupported'
    | 'selective_policy_not_supported_for_kind'
    | 'on_disk_nfo_changed_since_modal_open';
}

export interface StaleRemovalCandidate {
  path: string;
  app_managed: boolean;
}

export interface ReplacePlan {
  gate: ReplaceGate;
  gate_reason: string | null;
  eligible_targets: string[];
  effective_targets: string[];
  targets: string[];
  stale_removal_candidates: StaleRemovalCandidate[];
  unowned_target_conflicts: string[];
  ownership_unavailable: boolean;
  provider_id: string;
  provider_name: string;
}

export interface ReplaceReport {
  overwritten: string[];
  removed_stale_sidecars: string[];
  /** Null under replace_all. */
  field_outcomes?: Partial<Record<ReplaceFieldName, 'written' | 'unchanged' | 'skipped' | 'preserved'>> | null;
}

export interface TvSharedRefreshItem {
  src_paths: string[];
  candidate: Candidate;
}

export interface TvSharedRefreshPlan {
  targets: string[];
  profile_name: string;
}

export interface TvSharedRefreshReport {
  overwritten: string[];
}

// Settings, network and updates.
export type ProxyMode = 'system' | 'none' | 'custom';

export interface NetworkProxyInfo {
  mode: ProxyMode;
  url: string | null;
  plugin_restart_error: string | null;
}

export interface ReachabilityResult {
  id: string;
  label: string;
  url: string;
  source: string;
  reachable: boolean;
  status: number | null;
  error: string | null;
}

export type ApiKeySource = 'settings' | 'env' | 'none';

export interface UpdateCheckResult {
  status: 'update_available' | 'up_to_date' | 'unavailable';
  current_version: string;
  latest_version: string | null;
  published_at: string | null;
  release_notes: string[];
  download_url: string | null;
  error: string | null;
}

// Plugins.
export interface PluginKindSettingDecl {
  id: string;
  type: string;
  label: string;
  description: string;
  default: string;
  options: { value: string; label?: string }[];
}

export interface InstalledPluginInfo {
  plugin_id: string;
  display_name: string;
  version: string;
  settings_schema: { kind_settings?: Record<string, unknown[]> } & Record<string, unknown> | null;
  providers: {
    id: string;
    display_name: string;
    supported_kinds: string[];
    reachability_hosts: string[];
  }[];
  media_kinds: {
    id: string;
    display_name: string;
    default_provider_id: string;
    filename_template?: PluginKindFilenameTemplateSettings;
  }[];
}

export interface ManifestPreview {
  token: string;
  plugin_id: string;
  version: string;
  display_name: string;
  description: string | null;
  provider_ids: string[];
  allowed_hosts: string[];
  // Hosts it may fetch over plain HTTP (absent from older cores).
  allow_http_hosts?: string[];
  static_header_names: string[];
  binary_path: string;
  already_installed: boolean;
}

export interface InstallReport {
  plugin_id: string;
  version: string;
  display_name: string;
  provider_ids: string[];
  allowed_hosts: string[];
  // Hosts it may fetch over plain HTTP (absent from older cores).
  allow_http_hosts?: string[];
  static_header_names: string[];
  install_path: string;
}

// Feedback.
export type FeedbackCategory = 'bug' | 'feature_request' | 'provider' | 'ui' | 'other';

export interface FeedbackFormInput {
  trigger: 'manual';
  category: FeedbackCategory;
  entry_point: 'feedback_panel';
  user_description: string;
  user_email: string;
  include_diagnostics: boolean;
  client_request_id: string;
}

export interface FeedbackSubmitReply {
  ticket_id: string;
  idempotent?: boolean;
}

/** How submit_feedback fails. */
export interface FeedbackError {
  code: string;
  message: string;
  retry_after_sec?: number;
}

export interface FeedbackHistoryEntry {
  ticket_id: string;
  submitted_at: number;
  description_preview: string;
  category: FeedbackCategory | null;
}

// Events.
export interface ApplyBatchProgress {
  completed: number;
  total: number;
}

export interface UndoProgressEvent {
  copied: number;
  total: number;
}
