// The Studio's slash commands: what a typed line asks for, and Tab completion.

export type SlashCommand =
  | { kind: 'clear' }
  | { kind: 'summarize' }
  | { kind: 'help' }
  | { kind: 'model' }
  | { kind: 'modelChange' }
  | { kind: 'unknown' }
  // Not a command: sent to the assistant as typed.
  | { kind: 'message' };

// In the order /help lists them.
export const SLASH_COMMANDS = ['/clear', '/summarize', '/help', '/model', '/model change'] as const;

// Reads a line as typed (surrounding white space ignored). Anything that starts with a slash
// is a command, except "/model" followed by one word other than "change", which is a message.
export function parseSlash(input: string): SlashCommand {
  const text = input.trim();
  if (!text.startsWith('/')) return { kind: 'message' };
  const words = text.split(/\s+/);
  const [head, ...rest] = words;
  if (rest.length === 0) {
    switch (head) {
      case '/clear':
        return { kind: 'clear' };
      case '/summarize':
        return { kind: 'summarize' };
      case '/help':
        return { kind: 'help' };
      case '/model':
        return { kind: 'model' };
    }
    return { kind: 'unknown' };
  }
  if (head === '/model' && rest.length === 1) {
    return rest[0] === 'change' ? { kind: 'modelChange' } : { kind: 'message' };
  }
  return { kind: 'unknown' };
}

// Tab completion of a line that is a command being typed: the one command it starts, or the
// longest prefix shared by the commands it starts. Null when there is nothing to add.
export function completeSlash(input: string): string | null {
  if (!input.startsWith('/') || input.includes('\n')) return null;
  const matches = SLASH_COMMANDS.filter((c) => c.startsWith(input) && c !== input);
  if (matches.length === 0) return null;
  let prefix: string = matches[0]!;
  for (const m of matches) {
    let i = 0;
    while (i < prefix.length && i < m.length && prefix[i] === m[i]) i++;
    prefix = prefix.slice(0, i);
  }
  // "/model" is itself a command: from "/mo" complete to it, not past it.
  return prefix.length > input.length ? prefix : null;
}

export interface ProviderChoice {
  name: string;
  model: string;
  active: boolean;
  // "***" when a key is stored, "" when none is.
  api_key?: string;
}

// The provider that "/model change" makes active: between MiniMax and MiMo (names compared
// without case), the one that is not active now. Null when either is missing; a provider
// without a key counts as missing, since the next message would fail on it.
export function modelChangeTarget(providers: readonly ProviderChoice[]): ProviderChoice | null {
  const find = (name: string) => providers.find((p) => p.name.toLowerCase() === name && p.api_key !== '');
  const minimax = find('minimax');
  const mimo = find('mimo');
  if (!minimax || !mimo) return null;
  return minimax.active ? mimo : minimax;
}
