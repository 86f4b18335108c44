// Reader of the server's event streams: lines of `data: <json>` separated by line feeds. The
// chat and shell assistants' events are read by readEventStream; other streams (a workflow's
// run) take the events as they come from readDataEvents.

import { endApproval, receiveApproval, type ApprovalEnd, type ApprovalRequest } from '../approvals';

// The events of the chat and shell assistants' streams, as the chat engine writes them.

export interface ToolCallEvent {
  tool_call_id: string;
  name: string;
  // The arguments' JSON text as the model wrote it (may be malformed).
  args: string;
}

// A tool's extras (sudo_blocked, command) ride along with the three keys of the result.
export interface ToolResultEvent {
  tool_call_id: string;
  content: string;
  is_error: boolean;
  sudo_blocked?: 'true';
  command?: string;
  // An MCP tool's stored images, one name a line.
  images?: string;
}

// An attached image that the model could not be shown, and the server's reason.
export interface ImageErrorEvent {
  filename: string;
  error: string;
}

export interface StreamEvent {
  error?: string;
  // The server writes the text "true".
  done?: 'true' | true;
  // With `done`: the turn was stopped (POST …/stop) and what it had produced was kept.
  stopped?: boolean;
  // Before the turn's own events: the attached images that were not described.
  image_errors?: ImageErrorEvent[];
  // The shell assistant's conversation size, with `done`.
  tokens?: number;
  content?: string;
  thinking_start?: boolean;
  thinking?: string;
  thinking_end?: boolean;
  tool_call?: ToolCallEvent;
  tool_result?: ToolResultEvent;
  // A tool call the approval policy holds, and the end of that wait.
  approval_request?: ApprovalRequest;
  approval_end?: ApprovalEnd;
}

export interface StreamHandlers {
  // Called with each piece of answer text and the whole text so far.
  onContent?(chunk: string, text: string): void;
  onThinkingStart?(): void;
  onThinking?(chunk: string): void;
  onThinkingEnd?(): void;
  onToolCall?(call: ToolCallEvent): void;
  onToolResult?(result: ToolResultEvent): void;
  onImageErrors?(errors: ImageErrorEvent[]): void;
}

export interface StreamResult {
  text: string;
  // False when the stream ended without a `done` event.
  done: boolean;
  // The turn was stopped on the server's side.
  stopped?: boolean;
  tokens?: number;
}

const PREFIX = 'data: ';

// Parses one line; null for lines that carry no event.
export function parseEventLine(line: string): StreamEvent | null {
  if (line.endsWith('\r')) line = line.slice(0, -1);
  if (!line.startsWith(PREFIX)) return null;
  try {
    const value: unknown = JSON.parse(line.slice(PREFIX.length));
    return value !== null && typeof value === 'object' && !Array.isArray(value)
      ? (value as StreamEvent)
      : null;
  } catch {
    return null;
  }
}

export class StreamError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'StreamError';
  }
}

// Reads the `data:` events of a stream in order, each handed to onEvent as the object it
// carries, until the body ends or onEvent returns true (the stream's last event); true in that
// case. An exception of onEvent ends the reading as the server ending the stream does: the
// rest of the body is then read, not cancelled, which the browser would report as a failed
// request. The reader is cancelled only when the reading itself failed (an abort).
export async function readDataEvents(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: Record<string, unknown>) => boolean | void,
): Promise<boolean> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let ended = false;

  const take = (line: string): boolean => {
    const ev = parseEventLine(line);
    if (!ev) return false;
    try {
      return onEvent(ev as Record<string, unknown>) === true;
    } catch (err) {
      ended = true;
      throw err;
    }
  };
  const drain = (final: boolean): boolean => {
    let nl: number;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (take(line)) return true;
    }
    if (final && buffer) {
      const line = buffer;
      buffer = '';
      return take(line);
    }
    return false;
  };

  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) {
        ended = true;
        buffer += decoder.decode();
        return drain(true);
      }
      buffer += decoder.decode(value, { stream: true });
      if (drain(false)) {
        ended = true;
        return true;
      }
    }
  } finally {
    if (ended) {
      void (async () => {
        try {
          while (!(await reader.read()).done);
        } catch {
          // the page went away
        }
      })();
    } else {
      reader.cancel().catch(() => {});
    }
  }
}

// Reads the stream to its end or to its `done` event. An `error` event rejects with its message;
// a stream that ends without `done` resolves with the text received so far.
export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  handlers: StreamHandlers = {},
): Promise<StreamResult> {
  let text = '';
  let result: StreamResult | null = null;
  await readDataEvents(body, (value) => {
    const ev = value as StreamEvent;
    if (ev.error) throw new StreamError(ev.error);
    if (ev.done) {
      const end: StreamResult = { text, done: true };
      if (ev.stopped === true) end.stopped = true;
      if (typeof ev.tokens === 'number') end.tokens = ev.tokens;
      result = end;
      return true;
    }
    if (Array.isArray(ev.image_errors)) {
      handlers.onImageErrors?.(ev.image_errors.filter((e) => e && typeof e.filename === 'string' && typeof e.error === 'string'));
    } else if (ev.content) {
      text += ev.content;
      handlers.onContent?.(ev.content, text);
    } else if (ev.thinking_start) {
      handlers.onThinkingStart?.();
    } else if (ev.thinking) {
      handlers.onThinking?.(ev.thinking);
    } else if (ev.thinking_end) {
      handlers.onThinkingEnd?.();
    } else if (ev.tool_call) {
      handlers.onToolCall?.(ev.tool_call);
    } else if (ev.tool_result) {
      handlers.onToolResult?.(ev.tool_result);
    } else if (ev.approval_request) {
      receiveApproval(ev.approval_request);
    } else if (ev.approval_end) {
      endApproval(ev.approval_end);
    }
    return false;
  });
  return result ?? { text, done: false };
}
