// Tokens consumed per provider and the providers' quotas: /api/providers/consumption and
// /api/providers/quota (usage_handlers.cpp).

import { request, type JsonValue } from './client';

export interface ConsumptionEntry {
  date: string; // local calendar date, YYYY-MM-DD
  tokens: number;
  requests: number;
}

export interface ProviderConsumption {
  name: string;
  daily: ConsumptionEntry[]; // the last days, oldest first
  total_tokens: number;
  total_requests: number;
}

// MiniMax: the plan's counters; the model name and weekly counts as the provider wrote them.
export interface MiniMaxQuotaModel {
  model: JsonValue;
  used: number;
  total: number;
  remaining: number;
  weekly_used: JsonValue;
  weekly_total: JsonValue;
}

export interface ZaiQuotaModel {
  model: string;
  used: number;
  total: number;
  remaining: number;
}

// MiMo: the models the key may use.
export interface MiMoModels {
  available: number;
  models: { model: string }[];
}

export type QuotaData = { models: MiniMaxQuotaModel[] } | { models: ZaiQuotaModel[] } | MiMoModels;

export interface ProviderQuota {
  name: string;
  active: boolean;
  healthy: boolean;
  data?: QuotaData;
  error?: string;
}

// Keyed by provider name.
export const providersConsumption = (signal?: AbortSignal) =>
  request<{ providers: Record<string, ProviderConsumption> }>('/providers/consumption', { signal });

// One entry per configured provider, in configuration order; each may call the provider.
export const providersQuota = (signal?: AbortSignal) =>
  request<{ providers: ProviderQuota[] }>('/providers/quota', { signal });
