// One-shot jobs handed to the assistant with the terminal tool only: /api/ai/task
// (ai_task_handlers.cpp). A job can take minutes; the server stops it after 180 s.

import { request, type JsonValue } from './client';

export type AITaskKind = 'check_tools' | 'update_tool' | 'install_tool';

export interface AITaskAnswer {
  status: 'ok';
  // The model's final text as it came.
  raw: string;
  // The JSON read from it, or {raw, error} when none could be read.
  result: JsonValue;
  tokens: number;
}

export const runAITask = (task: AITaskKind, tool = '', signal?: AbortSignal) =>
  request<AITaskAnswer>('/ai/task', { body: tool ? { task, tool } : { task }, signal });
