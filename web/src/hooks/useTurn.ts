// One streamed assistant turn (Studio or shell assistant): gathers the events in a
// TurnBuilder, shows them at most once per frame, counts the coding agents running, and can
// be stopped. Stop asks the server to stop the turn (its model call and tools end there) and
// reads the stream to its end, so that the feed shows what the server keeps; only when the
// server cannot be asked, or does not end the stream, is the request itself given up.

import { startTransition, useCallback, useEffect, useRef, useState } from 'react';
import type { ImageErrorEvent, StreamHandlers, StreamResult, ToolResultEvent } from '../lib/api/stream';
import { Chunker, type ChunkView } from '../lib/conversation/chunks';
import { feedKey } from '../lib/conversation/feed';
import { TurnBuilder } from '../lib/conversation/segments';

export interface AgentCount {
  crush: number;
  claude: number;
  mcp: number; // MCP tool calls running
}

interface Ended {
  // The feed key the turn was shown under: the answer kept in the feed takes it over, so that
  // it is not drawn anew.
  key: string;
  message: string;
  view: ChunkView;
  // What the model sent as its reasoning, when it sent any (not stored by the server).
  thinking?: string;
}

export type TurnOutcome = Ended &
  (
    | { status: 'done' | 'cut' | 'stopped'; tokens?: number }
    | { status: 'cancelled' }
    | { status: 'failed'; error: unknown }
  );

export type Run = (handlers: StreamHandlers, signal: AbortSignal) => Promise<StreamResult>;

export interface LiveTurn {
  key: string;
  view: ChunkView;
  thinking?: string;
}

const SHOW_EVERY_MS = 100;
// How long a stopped turn's stream may take to end before the request is given up.
export const STOP_GRACE_MS = 10_000;
const STOP_TRIES = 5;
const STOP_RETRY_MS = 300;

export interface TurnOptions {
  onSudo?: (result: ToolResultEvent) => void;
  onImageErrors?: (errors: ImageErrorEvent[]) => void;
  // Asks the server to stop the assistant's turns in progress; answers how many it stopped.
  stopOnServer?: () => Promise<{ stopped?: number } | undefined>;
}

const AGENT_TOOLS: Record<string, keyof AgentCount> = { crush_run: 'crush', claude_run: 'claude' };
const agentKind = (name: string): keyof AgentCount | undefined => (name.startsWith('mcp__') ? 'mcp' : AGENT_TOOLS[name]);

export function useTurn(options: TurnOptions = {}) {
  const [live, setLive] = useState<LiveTurn | null>(null);
  const [agents, setAgents] = useState<AgentCount>({ crush: 0, claude: 0, mcp: 0 });
  const [stopping, setStopping] = useState(false);
  const controller = useRef<AbortController | null>(null);
  const frame = useRef(0);
  const grace = useRef(0);
  const opts = useRef(options);
  opts.current = options;

  useEffect(
    () => () => {
      window.clearTimeout(frame.current);
      window.clearTimeout(grace.current);
      controller.current?.abort();
    },
    [],
  );

  // Runs the turn; `commit` receives the outcome in the same update that ends the live view.
  const start = useCallback(async (run: Run, commit: (outcome: TurnOutcome) => void): Promise<TurnOutcome> => {
    const builder = new TurnBuilder();
    let thinking: string | undefined;
    const chunker = new Chunker();
    const key = feedKey();
    const ctl = new AbortController();
    controller.current = ctl;
    // Open agent calls by id.
    const open = new Map<string, keyof AgentCount>();
    const countAgents = () => {
      const c: AgentCount = { crush: 0, claude: 0, mcp: 0 };
      for (const k of open.values()) c[k] += 1;
      setAgents(c);
    };
    // At most one redraw per SHOW_EVERY_MS: each costs a layout of the feed, and a fast
    // stream brings many events per frame.
    let scheduled = false;
    let last = 0;
    const show = () => {
      if (scheduled) return;
      scheduled = true;
      const wait = Math.max(0, last + SHOW_EVERY_MS - performance.now());
      frame.current = window.setTimeout(() => {
        requestAnimationFrame(() => {
          scheduled = false;
          last = performance.now();
          // A transition: React draws it in slices and yields to the page between them.
          if (controller.current === ctl) startTransition(() => setLive({ key, view: chunker.view(builder.segments()), thinking }));
        });
      }, wait);
    };
    setLive({ key, view: { chunks: [], tail: [] } });
    const handlers: StreamHandlers = {
      onThinkingStart: () => {
        thinking ??= '';
        show();
      },
      onThinking: (chunk) => {
        thinking = (thinking ?? '') + chunk;
        show();
      },
      onThinkingEnd: () => show(),
      onContent: (chunk) => {
        builder.content(chunk);
        show();
      },
      onToolCall: (call) => {
        builder.toolCall(call);
        const kind = agentKind(call.name);
        if (kind) {
          open.set(call.tool_call_id, kind);
          countAgents();
        }
        show();
      },
      onToolResult: (result) => {
        const seg = builder.toolResult(result);
        if (open.delete(result.tool_call_id)) countAgents();
        if (seg.sudo_blocked) opts.current.onSudo?.(result);
        show();
      },
      onImageErrors: (errors) => opts.current.onImageErrors?.(errors),
    };
    let outcome: TurnOutcome;
    const ended = () => ({
      key,
      message: builder.message(),
      view: chunker.view(builder.segments(), true),
      ...(thinking ? { thinking } : {}),
    });
    try {
      const res = await run(handlers, ctl.signal);
      outcome = { ...ended(), status: res.stopped ? 'stopped' : res.done ? 'done' : 'cut' };
      if (res.tokens !== undefined) outcome.tokens = res.tokens;
    } catch (e) {
      outcome = ctl.signal.aborted ? { ...ended(), status: 'cancelled' } : { ...ended(), status: 'failed', error: e };
    }
    if (controller.current === ctl) controller.current = null;
    window.clearTimeout(frame.current);
    window.clearTimeout(grace.current);
    setStopping(false);
    open.clear();
    commit(outcome);
    setAgents({ crush: 0, claude: 0, mcp: 0 });
    setLive(null);
    return outcome;
  }, []);

  const stop = useCallback(() => {
    const ctl = controller.current;
    if (!ctl) return;
    const server = opts.current.stopOnServer;
    if (!server) return ctl.abort();
    setStopping(true);
    window.clearTimeout(grace.current);
    grace.current = window.setTimeout(() => ctl.abort(), STOP_GRACE_MS);
    // Pressed before the message reached the server, Stop finds no turn yet: it asks again a
    // few times while the stream is open.
    const ask = async (tries: number): Promise<void> => {
      const r = await server();
      if (r?.stopped === 0 && tries > 1 && controller.current === ctl) {
        await new Promise((done) => window.setTimeout(done, STOP_RETRY_MS));
        if (controller.current === ctl) return ask(tries - 1);
      }
    };
    ask(STOP_TRIES).catch(() => ctl.abort());
  }, []);

  return { live, agents, running: live !== null, stopping, start, stop };
}
