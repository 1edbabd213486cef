// The output tab's state: the profile list, the default id, the custom
// profile's working copy and its saved snapshot, and the operations on them.

import { useCallback, useRef, useState } from 'react';
import * as client from '../../client';
import type { Profile } from '../../client';
import type { Strings } from '../../i18n';
import { normaliseCustomProfile } from './profileEdits';

export interface OutputController {
  profiles: Profile[];
  defaultProfileId: string | null;
  customProfile: Profile | null;
  selectedProfile: Profile | null;
  dirty: boolean;
  profileBusy: boolean;
  customBusy: boolean;
  error: string | null;
  notice: string | null;
  load: () => Promise<void>;
  chooseDefault: (profileId: string) => Promise<void>;
  editCustom: (edit: (profile: Profile) => Profile) => void;
  saveCustom: () => Promise<void>;
  resetCustom: () => Promise<void>;
  savePathOverride: (profile: Profile, movieVideo: string, tvEpisodeVideo: string) => Promise<void>;
  resetPathOverride: (profile: Profile) => Promise<void>;
}

/** The profile the default id names, else the custom profile when the id is "custom", else none. */
export function selectedProfileOf(
  profiles: readonly Profile[],
  defaultId: string | null,
  custom: Profile | null,
): Profile | null {
  return profiles.find((p) => p.id === defaultId) ?? (defaultId === 'custom' ? custom : null);
}

export function useOutputController(textsRef: { readonly current: Strings['settings']['output'] }): OutputController {
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [defaultProfileId, setDefaultProfileId] = useState<string | null>(null);
  const [customProfile, setCustomProfile] = useState<Profile | null>(null);
  const [snapshot, setSnapshot] = useState<string | null>(null);
  const [profileBusy, setProfileBusy] = useState(false);
  const [customBusy, setCustomBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const customRef = useRef<Profile | null>(null);
  customRef.current = customProfile;
  const t = () => textsRef.current;

  const storeCustom = (profile: Profile) => {
    setCustomProfile(profile);
    setSnapshot(JSON.stringify(profile));
  };

  const load = useCallback(async () => {
    setError(null);
    try {
      const [list, defaultId, custom] = await Promise.all([
        client.listOutputProfiles(),
        client.getAppDefaultProfileId(),
        client.getCustomOutputProfile(),
      ]);
      setProfiles(Array.isArray(list) ? list : []);
      setDefaultProfileId(defaultId ?? null);
      storeCustom(custom);
      setNotice(null);
    } catch (e) {
      setProfiles([]);
      setDefaultProfileId(null);
      setCustomProfile(null);
      setSnapshot(null);
      setError(t().loadFailed(client.failureText(e)));
    }
  }, []);

  /** Reads the list again after a save; a failed read keeps the list and says so. */
  const reloadList = async () => {
    try {
      const list = await client.listOutputProfiles();
      setProfiles(Array.isArray(list) ? list : []);
    } catch (e) {
      setError(t().loadFailed(client.failureText(e)));
    }
  };

  const chooseDefault = async (profileId: string) => {
    setProfileBusy(true);
    setError(null);
    setNotice(null);
    try {
      setDefaultProfileId(await client.setAppDefaultProfileId(profileId));
    } catch (e) {
      setError(t().saveFailed(client.failureText(e)));
      setDefaultProfileId(await client.getAppDefaultProfileId().catch(() => null));
    } finally {
      setProfileBusy(false);
    }
  };

  const editCustom = (edit: (profile: Profile) => Profile) => {
    const current = customRef.current;
    if (!current) return;
    const next = edit(current);
    customRef.current = next;
    setCustomProfile(next);
    setNotice(null);
  };

  const saveCustom = async () => {
    const current = customRef.current;
    if (!current) return;
    setCustomBusy(true);
    setError(null);
    setNotice(null);
    try {
      storeCustom(await client.setCustomOutputProfile(normaliseCustomProfile(current)));
      await reloadList();
      setNotice(t().savedCustom);
    } catch (e) {
      setError(t().saveCustomFailed(client.humaniseTemplateError(client.failureText(e))));
    } finally {
      setCustomBusy(false);
    }
  };

  const resetCustom = async () => {
    setCustomBusy(true);
    setError(null);
    setNotice(null);
    try {
      storeCustom(await client.resetCustomOutputProfile());
      await reloadList();
      setNotice(t().resetCustom);
    } catch (e) {
      setError(t().resetCustomFailed(client.failureText(e)));
    } finally {
      setCustomBusy(false);
    }
  };

  const replaceInList = (profile: Profile) =>
    setProfiles((list) => list.map((p) => (p.id === profile.id ? profile : p)));

  const savePathOverride = async (profile: Profile, movieVideo: string, tvEpisodeVideo: string) => {
    setProfileBusy(true);
    setError(null);
    setNotice(null);
    try {
      const stored = await client.setOutputProfilePathOverride(profile.id, movieVideo, tvEpisodeVideo);
      replaceInList(stored);
      setNotice(t().savedPathOverride(stored.display_name || profile.display_name));
    } catch (e) {
      setError(t().savePathOverrideFailed(client.humaniseTemplateError(client.failureText(e))));
    } finally {
      setProfileBusy(false);
    }
  };

  const resetPathOverride = async (profile: Profile) => {
    setProfileBusy(true);
    setError(null);
    setNotice(null);
    try {
      const stored = await client.resetOutputProfilePathOverride(profile.id);
      replaceInList(stored);
      setNotice(t().resetPathOverrideNotice(stored.display_name || profile.display_name));
    } catch (e) {
      setError(t().resetPathOverrideFailed(client.failureText(e)));
    } finally {
      setProfileBusy(false);
    }
  };

  return {
    profiles,
    defaultProfileId,
    customProfile,
    selectedProfile: selectedProfileOf(profiles, defaultProfileId, customProfile),
    dirty: customProfile !== null && JSON.stringify(customProfile) !== snapshot,
    profileBusy,
    customBusy,
    error,
    notice,
    load,
    chooseDefault,
    editCustom,
    saveCustom,
    resetCustom,
    savePathOverride,
    resetPathOverride,
  };
}
