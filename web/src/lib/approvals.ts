// The approvals a streamed turn waits for (`approval_request` events), by the tool call they
// hold, until their `approval_end`. While the page is hidden, the tab's title counts them and
// a browser notification says that something waits.

import { useSyncExternalStore } from 'react';
import { request, type StatusOk } from './api/client';

export interface ApprovalRequest {
  id: string;
  tool_call_id: string;
  tool: string;
  kind: 'command' | 'path' | 'host' | 'tool';
  subject: string;
  rule: string;
  // A pattern to allow from now on ("git push *"); empty when none fits.
  suggestion: string;
  args: string;
  timeout_seconds: number;
}

export interface ApprovalEnd {
  id: string;
  decision: 'allow' | 'deny';
  by: string;
}

export type Remember = 'once' | 'conversation' | 'always';

const pending = new Map<string, ApprovalRequest>(); // by tool call id
const listeners = new Set<() => void>();
let version = 0;
let baseTitle: string | null = null;

function changed() {
  version++;
  for (const l of listeners) l();
  showCount();
}

function showCount() {
  if (typeof document === 'undefined') return;
  if (baseTitle === null) baseTitle = document.title.replace(/^\(\d+\) /, '');
  const n = pending.size;
  document.title = document.hidden && n > 0 ? `(${n}) ${baseTitle}` : baseTitle;
}

if (typeof document !== 'undefined') document.addEventListener('visibilitychange', showCount);

function notify(req: ApprovalRequest, text: (req: ApprovalRequest) => string) {
  if (typeof document === 'undefined' || !document.hidden) return;
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  try {
    new Notification(text(req), { tag: `orvex-approval-${req.id}` });
  } catch {
    // notifications refused by the browser
  }
}

// The text of the notification; the console sets it in the user's language.
let notificationText = (req: ApprovalRequest) => `${req.tool}: ${req.subject}`;
export function setNotificationText(f: (req: ApprovalRequest) => string) {
  notificationText = f;
}

export function receiveApproval(req: ApprovalRequest) {
  if (!req || typeof req.id !== 'string' || typeof req.tool_call_id !== 'string') return;
  pending.set(req.tool_call_id, req);
  changed();
  notify(req, notificationText);
}

export function endApproval(end: ApprovalEnd) {
  if (!end || typeof end.id !== 'string') return;
  for (const [k, v] of pending) if (v.id === end.id) pending.delete(k);
  changed();
}

export function pendingApprovals(): number {
  return pending.size;
}

const subscribe = (l: () => void) => {
  listeners.add(l);
  return () => {
    listeners.delete(l);
  };
};

// The approval that holds this tool call, while it waits.
export function useApprovalFor(toolCallId: string): ApprovalRequest | undefined {
  useSyncExternalStore(subscribe, () => version);
  return pending.get(toolCallId);
}

export function answerApproval(id: string, decision: 'allow' | 'deny', remember: Remember, pattern?: string) {
  return request<StatusOk>(`/chat/approve/${encodeURIComponent(id)}`, {
    method: 'POST',
    body: { decision, remember, ...(pattern ? { pattern } : {}) },
  });
}

// Asked once, from a click, so that a hidden page can tell about the next approval.
export function askNotificationPermission() {
  if (typeof Notification !== 'undefined' && Notification.permission === 'default') {
    void Notification.requestPermission().catch(() => {});
  }
}
