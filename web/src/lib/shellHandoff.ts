// A command handed from another screen to the Shell: it opens a new local terminal tab with
// the command typed at the prompt, not run. Features never import each other, so the hand-over
// goes through here: the giver leaves the command and shows the Shell; the Shell takes it when
// it mounts or, already mounted, when told.

import { navigate } from './router';

let pending: string | null = null;
const listeners = new Set<() => void>();

// Control characters are dropped: a carriage return or a line feed would run the command.
export function typeInNewShell(command: string): void {
  pending = command.replace(/[\u0000-\u001f\u007f]/g, '');
  for (const listener of listeners) listener();
  navigate(['shell']);
}

// The command waiting, once: a second call gives null.
export function takeShellCommand(): string | null {
  const command = pending;
  pending = null;
  return command;
}

export function onShellCommand(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
