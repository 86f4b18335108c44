// Changes to the configuration: preferences, profile, providers and their key check, terminal
// settings, the prompt theme and the reset (settings_handlers.cpp).

import { request, requestVersioned, type StatusOk } from './client';
import type { Preferences, Profile } from './system';

// Saving a provider is `saveProvider` in system.ts, beside the provider list.
export { saveProvider, type ProviderUpdate } from './system';

// Empty values keep the stored ones.
export interface PreferencesUpdate {
  language?: string;
  keyboard_layout?: string;
}

export const savePreferences = (prefs: PreferencesUpdate, signal?: AbortSignal) =>
  request<StatusOk>('/preferences', { method: 'PUT', body: prefs, signal });

// Any part of the profile: objects are merged into the stored profile, other values replace.
export type ProfileUpdate = Partial<Omit<Profile, 'preferences'>> & { preferences?: Partial<Preferences> };

// With `ifMatch` (the version the form was based on) the save is refused with 409 "changed
// elsewhere" when the configuration changed since; the answer's version is the new one.
export async function saveProfile(profile: ProfileUpdate, signal?: AbortSignal, ifMatch?: string) {
  const { data, version } = await requestVersioned<StatusOk>('/config/profile', {
    method: 'PUT',
    body: profile,
    signal,
    ifMatch,
  });
  return { ...data, version };
}

// A key check: one tiny chat request to the provider. "***" stands for the stored key; empty
// fields take the stored provider's. Fails with 401 "invalid_api_key" when the key is refused,
// 502 when the provider cannot be reached or answers otherwise.
export interface ProviderCheck {
  name: string;
  api_key: string;
  model?: string;
  base_url?: string;
}

export const validateProvider = (check: ProviderCheck, signal?: AbortSignal) =>
  request<{ status: 'valid' }>('/providers/validate', {
    method: 'POST',
    body: { model: '', base_url: '', ...check },
    signal,
  });

export interface TerminalThemeEntry {
  id: string;
  name: string;
}

export const getTerminalThemes = (signal?: AbortSignal) =>
  request<{ themes: TerminalThemeEntry[] }>('/terminal/themes', { signal });

// A size outside 1..72 and empty texts keep the stored values.
export interface TerminalSettings {
  font_size: number;
  font_family: string;
  theme: string;
}

export const saveTerminalSettings = (settings: TerminalSettings, signal?: AbortSignal) =>
  request<StatusOk & { theme: Record<string, string> }>('/terminal/settings', {
    method: 'PUT',
    body: settings,
    signal,
  });

export const applyPromptTheme = (theme: string, signal?: AbortSignal) =>
  request<StatusOk & { config: string }>('/starship/apply-theme', { method: 'POST', body: { theme }, signal });

// Deletes config.yaml: every key, the profile and the SSH connections are gone.
export const resetConfig = (signal?: AbortSignal) =>
  request<StatusOk>('/config/reset', { method: 'POST', signal });
