// The server and its configuration: /api/info, /api/system, /api/config, /api/providers
// (server.cpp).

import { queryOptions } from '@tanstack/react-query';
import { request, requestVersioned, type StatusOk } from './client';

export interface Info {
  name: string;
  version: string;
  author: string;
  // True when sudo runs without a password.
  sudo: boolean;
}

// The host as the scan saw it.
export interface SystemInfo {
  os: string; // "linux", "darwin", "windows"
  os_name: string;
  arch: string;
  is_wsl: boolean;
  shell: string;
  terminal: string;
  package_manager: string;
}

export interface Preferences {
  editor: string;
  shell: string;
  theme: string;
  default_ai: string;
  auto_update: boolean;
  check_on_start: boolean;
  language: string;
  keyboard_layout: string;
}

export interface Profile {
  name: string;
  pseudo: string;
  email: string;
  languages: string[];
  preferences: Preferences;
}

export interface Bmad {
  installed: boolean;
  version: string;
  global: boolean;
}

// A saved SSH connection; the server answers a set password as "***" and keeps the stored
// one when "***" comes back.
export interface SSHConnection {
  name: string;
  host: string;
  port: number;
  user: string;
  password?: string;
  key_path?: string;
}

export interface TerminalConfig {
  custom_prompt: boolean;
  prompt_theme: string;
  ssh: SSHConnection[];
  font_size: number;
  font_family: string;
  theme: string;
}

export interface ConfigView {
  bmad: Bmad;
  profile: Profile;
  terminal: TerminalConfig;
  // Not in the answer's body: its ETag, the version a save based on it sends back.
  version?: string;
}

export interface ProviderView {
  name: string;
  model: string;
  base_url: string;
  active: boolean;
  // "***" when a key is set.
  api_key: '' | '***';
}

export const getInfo = (signal?: AbortSignal) => request<Info>('/info', { signal });

export const getSystem = (signal?: AbortSignal) => request<{ system: SystemInfo }>('/system', { signal });

export async function getConfig(signal?: AbortSignal): Promise<ConfigView> {
  const { data, version } = await requestVersioned<ConfigView>('/config', { signal });
  return version ? { ...data, version } : data;
}

export interface ProvidersView {
  providers: ProviderView[];
  // The configuration's version (the answer's ETag), as for ConfigView.
  version?: string;
}

export async function getProviders(signal?: AbortSignal): Promise<ProvidersView> {
  const { data, version } = await requestVersioned<ProvidersView>('/providers', { signal });
  return version ? { ...data, version } : data;
}

// Read by more than one screen.

// Asked again when the page comes back into view: the header says when the server is gone.
export const infoQuery = queryOptions({
  queryKey: ['info'],
  queryFn: ({ signal }) => getInfo(signal),
  refetchOnWindowFocus: true,
});

export const configQuery = queryOptions({ queryKey: ['config'], queryFn: ({ signal }) => getConfig(signal) });

export const providersQuery = queryOptions({ queryKey: ['providers'], queryFn: ({ signal }) => getProviders(signal) });

// Changes one provider; empty fields (and a key of "***") keep the stored values, and
// `active` true makes it the only active one.
export interface ProviderUpdate {
  name: string;
  api_key?: string;
  model?: string;
  base_url?: string;
  active?: boolean;
}

// With `ifMatch` the save is refused with 409 "changed elsewhere" when the configuration
// changed since that version; the answer's version is the new one.
export async function saveProvider(update: ProviderUpdate, signal?: AbortSignal, ifMatch?: string) {
  const { data, version } = await requestVersioned<StatusOk>('/config/provider', { method: 'PUT', body: update, signal, ifMatch });
  return { ...data, version };
}
