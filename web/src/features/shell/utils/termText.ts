// What the shell assistant may read of a terminal: the last lines of its screen and
// scroll-back, as plain text.

export const ASSISTANT_MAX_LINES = 200;
export const ASSISTANT_MAX_BYTES = 16 * 1024;

// CSI, OSC (ended by BEL or ST), and two-byte escapes.
// eslint-disable-next-line no-control-regex
const ANSI = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]/g;

export function stripAnsi(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(ANSI, '').replace(/[\x00-\x08\x0b-\x1f\x7f]/g, '');
}

// The newest lines that fit both limits, oldest first; trailing blank lines (the empty rows
// below the prompt) are left out. A line longer than the byte limit keeps its end.
export function lastLines(lines: string[], maxLines = ASSISTANT_MAX_LINES, maxBytes = ASSISTANT_MAX_BYTES): string[] {
  let end = lines.length;
  while (end > 0 && lines[end - 1]!.trim() === '') end--;
  const enc = new TextEncoder();
  const out: string[] = [];
  let bytes = 0;
  for (let i = end - 1; i >= 0 && out.length < maxLines; i--) {
    const line = stripAnsi(lines[i]!).trimEnd();
    const size = enc.encode(line).length + (out.length > 0 ? 1 : 0);
    if (bytes + size > maxBytes) {
      if (out.length === 0) out.push(tailBytes(line, maxBytes));
      break;
    }
    out.push(line);
    bytes += size;
  }
  return out.reverse();
}

function tailBytes(line: string, max: number): string {
  const enc = new TextEncoder();
  let start = Math.max(0, line.length - max);
  while (enc.encode(line.slice(start)).length > max) start++;
  // Not in the middle of a surrogate pair.
  const c = line.charCodeAt(start);
  if (c >= 0xdc00 && c <= 0xdfff) start++;
  return line.slice(start);
}

// The message sent with the terminal's output attached; the block is fenced with more
// backticks than the output holds in a row, so that it cannot close it early.
export function withTerminalOutput(question: string, lines: string[]): string {
  const text = lines.join('\n');
  const runs = text.match(/`+/g) ?? [];
  const fence = '`'.repeat(Math.max(3, ...runs.map((r) => r.length + 1)));
  return `${question}\n\nTerminal output (last ${lines.length} lines):\n${fence}text\n${text}\n${fence}`;
}
