// The page's one way to the core: `invoke` by command name, one wrapper per
// command the page sends, and `listen` for the two progress events.
//
// Nothing here logs: several commands carry API keys, proxy URLs or e-mail
// addresses in their arguments.

import * as bridge from '../bridge';
import type {
  ApiKeySource,
  AppliedReport,
  RetagReport,
  ApplyBatchProgress,
  ApplyPlan,
  BatchApplyItem,
  BatchApplyReport,
  BatchUndoReport,
  Candidate,
  DetectedQuery,
  DirDiff,
  FeedbackFormInput,
  FeedbackHistoryEntry,
  FeedbackSubmitReply,
  IdLookupRequest,
  InstallReport,
  InstalledPluginInfo,
  ManifestPreview,
  MediaKindInfo,
  NetworkProxyInfo,
  PluginKindFilenameTemplateSettings,
  Profile,
  ProviderInfo,
  ProxyMode,
  QueueItem,
  ReachabilityResult,
  ReplacePlan,
  ReplaceReport,
  SelectionPolicy,
  TvSharedRefreshItem,
  TvSharedRefreshPlan,
  TvSharedRefreshReport,
  UndoHistory,
  UndoHistoryChanges,
  UndoProgressEvent,
  UndoRecord,
  UndoReport,
  UpdateCheckResult,
} from './types';

/**
 * Sends a command to the core. Rejects with the failure value exactly as the
 * core sent it (a message string, a provider error object, or the feedback
 * service's coded error object).
 */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return bridge.invoke<T>(command, args);
}

export type EventName = 'apply-batch-progress' | 'undo-progress';

export interface CoreEvent<T> {
  event: string;
  payload: T;
}

/** Subscribes to a core event; resolves to the function that stops listening. */
export function listen(
  event: 'apply-batch-progress',
  handler: (e: CoreEvent<ApplyBatchProgress>) => void,
): Promise<() => void>;
export function listen(
  event: 'undo-progress',
  handler: (e: CoreEvent<UndoProgressEvent>) => void,
): Promise<() => void>;
export function listen<T>(event: EventName, handler: (e: CoreEvent<T>) => void): Promise<() => void> {
  return bridge.listen<T>(event, handler);
}

/** An absent optional argument travels as JSON null, never left out. */
const orNull = <T>(value: T | null | undefined): T | null => (value === undefined ? null : value);

// Library scan and media kinds.
export const scanFolder = (path: string) => invoke<QueueItem[]>('scan_folder', { path });
export const listMediaKinds = () => invoke<MediaKindInfo[]>('list_media_kinds');
export const getMediaKindDefaultProvider = (kindId: string) =>
  invoke<string | null>('get_media_kind_default_provider', { kindId });
export const setMediaKindDefaultProvider = (kindId: string, providerId: string) =>
  invoke<string>('set_media_kind_default_provider', { kindId, providerId });
export const checkSidecarPresence = (paths: string[]) =>
  invoke<{ present: Record<string, boolean> }>('check_sidecar_presence', { request: { paths } });

// Providers.
export const listProviders = () => invoke<ProviderInfo[]>('list_providers');
export const suggestProvider = (query: DetectedQuery) =>
  invoke<ProviderInfo | null>('suggest_provider', { query });
export const searchProvider = (providerId: string, query: DetectedQuery) =>
  invoke<Candidate[]>('search_provider', { providerId, query });
export const lookupProviderById = (providerId: string, request: IdLookupRequest) =>
  invoke<Candidate>('lookup_provider_by_id', { providerId, request });
export const enrichCandidate = (candidate: Candidate) =>
  invoke<Candidate>('enrich_candidate', { candidate });

// Apply.
export const previewApply = (srcPaths: string[], candidate: Candidate, profileId?: string | null) =>
  invoke<ApplyPlan>('preview_apply', { srcPaths, outDir: null, candidate, profileId: orNull(profileId) });
export const diffApply = (plan: ApplyPlan) => invoke<DirDiff[]>('diff_apply', { plan });
export const applyMatch = (
  srcPaths: string[],
  candidate: Candidate,
  scannedKindId?: string | null,
  profileId?: string | null,
) =>
  invoke<AppliedReport>('apply_match', {
    srcPaths,
    outDir: null,
    candidate,
    scannedKindId: orNull(scannedKindId),
    profileId: orNull(profileId),
  });
export const applyBatch = (items: BatchApplyItem[]) => invoke<BatchApplyReport>('apply_batch', { items });

// Replace and manual edits. A policy the caller leaves out is not sent at all.
function replaceArgs(
  srcPaths: string[],
  candidate: Candidate,
  policy: SelectionPolicy | undefined,
  profileId: string | null | undefined,
): Record<string, unknown> {
  const args: Record<string, unknown> = { srcPaths, candidate };
  if (policy !== undefined) args.policy = policy;
  args.profileId = orNull(profileId);
  return args;
}
export const previewReplaceSidecars = (
  srcPaths: string[],
  candidate: Candidate,
  policy?: SelectionPolicy,
  profileId?: string | null,
) => invoke<ReplacePlan>('preview_replace_sidecars', replaceArgs(srcPaths, candidate, policy, profileId));
export const applyReplaceSidecars = (
  srcPaths: string[],
  candidate: Candidate,
  policy?: SelectionPolicy,
  profileId?: string | null,
) => invoke<ReplaceReport>('apply_replace_sidecars', replaceArgs(srcPaths, candidate, policy, profileId));
export const applyManualMetadata = (
  srcPaths: string[],
  candidate: Candidate,
  profileId?: string | null,
  scannedKindId?: string | null,
) =>
  invoke<ReplaceReport>('apply_manual_metadata', {
    srcPaths,
    candidate,
    profileId: orNull(profileId),
    scannedKindId: orNull(scannedKindId),
  });
export const manualEditRename = (
  srcPaths: string[],
  candidate: Candidate,
  undoRecordId: string,
  detectedQuery?: DetectedQuery | null,
  scannedKindId?: string | null,
  profileId?: string | null,
) =>
  invoke<RetagReport>('manual_edit_rename', {
    srcPaths,
    candidate,
    undoRecordId,
    detectedQuery: orNull(detectedQuery),
    scannedKindId: orNull(scannedKindId),
    profileId: orNull(profileId),
  });
export const previewTvSharedSidecars = (items: TvSharedRefreshItem[], profileId?: string | null) =>
  invoke<TvSharedRefreshPlan>('preview_tv_shared_sidecars', { items, profileId: orNull(profileId) });
export const applyTvSharedSidecars = (items: TvSharedRefreshItem[], profileId?: string | null) =>
  invoke<TvSharedRefreshReport>('apply_tv_shared_sidecars', { items, profileId: orNull(profileId) });

// Undo.
export const listUndoRecords = () => invoke<UndoRecord[]>('list_undo_records');
/** With a limit, only the newest `limit` records (and their statuses); health and stats are the whole journal's. */
export const listUndoHistory = (limit?: number) =>
  limit === undefined ? invoke<UndoHistory>('list_undo_history') : invoke<UndoHistory>('list_undo_history', { limit });
/**
 * The whole history for a reader that holds the records up to `since` (its
 * newest id; "" for none): only the newer records in full, and every
 * record's id and tag in `order` (a record whose tag changed was written
 * again). Health and stats are the whole journal's; recovery statuses come
 * for the records whose status is not ready (a record without one is ready).
 */
export const listUndoHistorySince = (since: string) => invoke<UndoHistoryChanges>('list_undo_history', { since });
export const clearUndoHistory = () => invoke<number>('clear_undo_history');
export const undoApply = (id: string) => invoke<UndoReport>('undo_apply', { id });
export const undoBatch = (batchId: string) => invoke<BatchUndoReport>('undo_batch', { batchId });
export const lastBatchId = (scannedKindId?: string | null) =>
  invoke<string | null>('last_batch_id', { scannedKindId: orNull(scannedKindId) });

// Folders and view state.
export const listMediaFolders = () => invoke<Record<string, string>>('list_media_folders');
export const setMediaFolder = (kindId: string, path: string) =>
  invoke<Record<string, string>>('set_media_folder', { kindId, path });
export const listTabUiState = <S = unknown>() => invoke<Record<string, S>>('list_tab_ui_state');
export const setTabUiState = <S = unknown>(kindId: string, state: S) =>
  invoke<Record<string, S>>('set_tab_ui_state', { kindId, state });

// Output profiles.
export const listOutputProfiles = () => invoke<Profile[]>('list_output_profiles');
export const getAppDefaultProfileId = () => invoke<string>('get_app_default_profile_id');
export const setAppDefaultProfileId = (profileId: string) =>
  invoke<string>('set_app_default_profile_id', { profileId });
export const getCustomOutputProfile = () => invoke<Profile>('get_custom_output_profile');
export const setCustomOutputProfile = (profile: Profile) =>
  invoke<Profile>('set_custom_output_profile', { profile });
export const setOutputProfilePathOverride = (profileId: string, movieVideo: string, tvEpisodeVideo: string) =>
  invoke<Profile>('set_output_profile_path_override', { profileId, movieVideo, tvEpisodeVideo });
export const resetOutputProfilePathOverride = (profileId: string) =>
  invoke<Profile>('reset_output_profile_path_override', { profileId });
export const resetCustomOutputProfile = () => invoke<Profile>('reset_custom_output_profile');
export const getPluginKindFilenameTemplate = (kindId: string) =>
  invoke<PluginKindFilenameTemplateSettings>('get_plugin_kind_filename_template', { kindId });
export const setPluginKindFilenameTemplate = (kindId: string, settings: PluginKindFilenameTemplateSettings) =>
  invoke<PluginKindFilenameTemplateSettings>('set_plugin_kind_filename_template', { kindId, settings });

// Preferences.
export const listFastUndoPaths = () => invoke<string[]>('list_fast_undo_paths');
export const addFastUndoPath = (path: string) => invoke<string[]>('add_fast_undo_path', { path });
export const removeFastUndoPath = (path: string) => invoke<string[]>('remove_fast_undo_path', { path });
export const getSkipApplyConfirm = () => invoke<boolean>('get_skip_apply_confirm');
export const setSkipApplyConfirm = (value: boolean) => invoke<null>('set_skip_apply_confirm', { value });
export const getUiLanguage = () => invoke<string>('get_ui_language');
export const setUiLanguage = (language: string) => invoke<string>('set_ui_language', { language });

// API keys and the TMDB host.
export const setTmdbApiKey = (key: string) => invoke<boolean>('set_tmdb_api_key', { key });
export const clearTmdbApiKey = () => invoke<null>('clear_tmdb_api_key');
export const tmdbApiKeyStatus = () => invoke<ApiKeySource>('tmdb_api_key_status');
export const getTmdbApiBase = () => invoke<string>('get_tmdb_api_base');
export const setTmdbApiBase = (apiBase: string) => invoke<string>('set_tmdb_api_base', { apiBase });
export const testTmdbApiKey = (key: string) => invoke<null>('test_tmdb_api_key', { key });
export const testCurrentTmdbApiKey = () => invoke<null>('test_current_tmdb_api_key');
export const setOmdbApiKey = (key: string) => invoke<boolean>('set_omdb_api_key', { key });
export const clearOmdbApiKey = () => invoke<null>('clear_omdb_api_key');
export const omdbApiKeyStatus = () => invoke<ApiKeySource>('omdb_api_key_status');
export const testOmdbApiKey = (key: string) => invoke<null>('test_omdb_api_key', { key });
export const testCurrentOmdbApiKey = () => invoke<null>('test_current_omdb_api_key');

// Network.
export const getNetworkProxy = () => invoke<NetworkProxyInfo>('get_network_proxy');
export const setNetworkProxy = (mode: ProxyMode | '', url?: string | null) =>
  invoke<NetworkProxyInfo>('set_network_proxy', { mode, url: orNull(url) });
export const testNetworkProxy = (mode: ProxyMode | '', url?: string | null) =>
  invoke<ReachabilityResult>('test_network_proxy', { mode, url: orNull(url) });
export const providerReachabilityReport = () => invoke<ReachabilityResult[]>('provider_reachability_report');
export const pluginReachabilityReport = (pluginId: string, providerId: string) =>
  invoke<ReachabilityResult[]>('plugin_reachability_report', { pluginId, providerId });
export const checkForUpdates = () => invoke<UpdateCheckResult>('check_for_updates');

// Plugins.
/** Never fails: a failure comes back as null. */
export async function listInstalledPlugins(): Promise<InstalledPluginInfo[] | null> {
  try {
    return await invoke<InstalledPluginInfo[]>('list_installed_plugins');
  } catch {
    return null;
  }
}
export const preparePluginInstallFromUrl = (url: string) =>
  invoke<ManifestPreview>('prepare_plugin_install_from_url', { url });
export const preparePluginInstallFromLatestJson = (latestJsonUrl: string) =>
  invoke<ManifestPreview>('prepare_plugin_install_from_latest_json', { latestJsonUrl });
export const preparePluginInstallFromFile = (filePath: string) =>
  invoke<ManifestPreview>('prepare_plugin_install_from_file', { filePath });
export const confirmPluginInstall = (token: string, allowOverwrite = false) =>
  invoke<InstallReport>('confirm_plugin_install', { token, allowOverwrite });
export const cancelPluginInstall = (token: string) => invoke<null>('cancel_plugin_install', { token });
export const uninstallPlugin = (pluginId: string) => invoke<null>('uninstall_plugin', { pluginId });
export const restartApp = () => invoke<null>('restart_app');
export const getPluginDefaultProvider = (pluginId: string, kindId: string) =>
  invoke<string | null>('get_plugin_default_provider', { pluginId, kindId });
export const setPluginDefaultProvider = (pluginId: string, kindId: string, providerId: string) =>
  invoke<string>('set_plugin_default_provider', { pluginId, kindId, providerId });
export const getPluginKindSetting = (pluginId: string, kindId: string, settingId: string) =>
  invoke<string>('get_plugin_kind_setting', { pluginId, kindId, settingId });
export const setPluginKindSetting = (pluginId: string, kindId: string, settingId: string, value: string) =>
  invoke<string>('set_plugin_kind_setting', { pluginId, kindId, settingId, value });

// Feedback. export_diagnostics is sent only by exportDiagnostics (dialogs).
export const buildFeedbackPayload = (input: FeedbackFormInput) =>
  invoke<string>('build_feedback_payload', { input });
export const submitFeedback = (input: FeedbackFormInput) =>
  invoke<FeedbackSubmitReply>('submit_feedback', { input });
export const addFeedbackHistoryEntry = (entry: FeedbackHistoryEntry) =>
  invoke<null>('add_feedback_history_entry', { entry });
