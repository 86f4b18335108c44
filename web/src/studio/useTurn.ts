// One streamed assistant turn (Studio or shell assistant): gathers the events in a
// TurnBuilder, shows them at most once per frame, counts the coding agents running, and can
// be stopped.

import { useCallback, useEffect, useRef, useState } from 'react';
import type { StreamHandlers, StreamResult, ToolResultEvent } from '../api/stream';
import { TurnBuilder, type Segment } from './segments';

export interface AgentCount {
  crush: number;
  claude: number;
}

export type TurnOutcome =
  | { status: 'done' | 'cut'; message: string; tokens?: number }
  | { status: 'cancelled'; message: string }
  | { status: 'failed'; message: string; error: string };

export type Run = (handlers: StreamHandlers, signal: AbortSignal) => Promise<StreamResult>;

const AGENT_TOOLS: Record<string, keyof AgentCount> = { crush_run: 'crush', claude_run: 'claude' };

function errorText(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  return String(e);
}

export function useTurn(onSudo?: (result: ToolResultEvent) => void) {
  const [live, setLive] = useState<Segment[] | null>(null);
  const [agents, setAgents] = useState<AgentCount>({ crush: 0, claude: 0 });
  const controller = useRef<AbortController | null>(null);
  const frame = useRef(0);
  const onSudoRef = useRef(onSudo);
  onSudoRef.current = onSudo;

  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      controller.current?.abort();
    },
    [],
  );

  const start = useCallback(async (run: Run): Promise<TurnOutcome> => {
    const builder = new TurnBuilder();
    const ctl = new AbortController();
    controller.current = ctl;
    // Open agent calls by id.
    const open = new Map<string, keyof AgentCount>();
    const countAgents = () => {
      const c: AgentCount = { crush: 0, claude: 0 };
      for (const k of open.values()) c[k] += 1;
      setAgents(c);
    };
    let scheduled = false;
    const show = () => {
      if (scheduled) return;
      scheduled = true;
      frame.current = requestAnimationFrame(() => {
        scheduled = false;
        if (controller.current === ctl) setLive(builder.segments());
      });
    };
    setLive([]);
    const handlers: StreamHandlers = {
      onContent: (chunk) => {
        builder.content(chunk);
        show();
      },
      onToolCall: (call) => {
        builder.toolCall(call);
        const kind = AGENT_TOOLS[call.name];
        if (kind) {
          open.set(call.tool_call_id, kind);
          countAgents();
        }
        show();
      },
      onToolResult: (result) => {
        const seg = builder.toolResult(result);
        if (open.delete(result.tool_call_id)) countAgents();
        if (seg.sudo_blocked) onSudoRef.current?.(result);
        show();
      },
    };
    let outcome: TurnOutcome;
    try {
      const res = await run(handlers, ctl.signal);
      outcome = { status: res.done ? 'done' : 'cut', message: builder.message() };
      if (res.tokens !== undefined) outcome.tokens = res.tokens;
    } catch (e) {
      outcome = ctl.signal.aborted
        ? { status: 'cancelled', message: builder.message() }
        : { status: 'failed', message: builder.message(), error: errorText(e) };
    }
    if (controller.current === ctl) controller.current = null;
    cancelAnimationFrame(frame.current);
    open.clear();
    setAgents({ crush: 0, claude: 0 });
    setLive(null);
    return outcome;
  }, []);

  const stop = useCallback(() => controller.current?.abort(), []);

  return { live, agents, running: live !== null, start, stop };
}
