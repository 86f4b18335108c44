// The tools' approval policy (permission_handlers.cpp): the permissions section of
// config.yaml, its save, and the verdict for one command.

import { queryOptions } from '@tanstack/react-query';
import { request } from '../../../lib/api/client';

export type Decision = 'allow' | 'ask' | 'deny';

export interface PermissionRule {
  tool: string;
  pattern: string;
  decision: Decision;
}

export interface PermissionSettings {
  tools: Record<string, Decision>;
  rules: PermissionRule[];
  approval_timeout: number;
}

export interface Verdict {
  decision: Decision;
  rule: string;
  kind: 'command' | 'path' | 'host' | 'tool';
  subject: string;
  suggestion: string;
}

export const permissionsQuery = queryOptions({
  queryKey: ['config', 'permissions'],
  queryFn: ({ signal }) => request<PermissionSettings>('/config/permissions', { signal }),
});

// Refused whole (400, naming the rule and the position in its pattern) when a rule does not
// compile; nothing is written then.
export const savePermissions = (s: PermissionSettings) =>
  request<PermissionSettings>('/config/permissions', { method: 'PUT', body: s });

export const checkCommand = (command: string, tool = 'terminal') =>
  request<Verdict>('/config/permissions/check', { method: 'POST', body: { tool, command } });
