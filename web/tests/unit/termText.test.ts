import { describe, expect, it } from 'vitest';
import { lastLines, stripAnsi, withTerminalOutput } from '../../src/features/shell/utils/termText';

describe('stripAnsi', () => {
  it.each([
    ['colours', '\x1b[1;31mred\x1b[0m text', 'red text'],
    ['cursor moves and erase', 'a\x1b[2K\x1b[10;4Hb', 'ab'],
    ['a title (OSC, BEL)', '\x1b]0;user@host\x07prompt$ ', 'prompt$ '],
    ['an OSC ended by ST', '\x1b]8;;http://x\x1b\\link', 'link'],
    ['bracketed paste mode', '\x1b[?2004hls', 'ls'],
    ['other control characters', 'a\x07b\x08c\td', 'abc\td'],
    ['plain text as it is', 'é€ 😀', 'é€ 😀'],
  ])('%s', (_name, text, want) => {
    expect(stripAnsi(text)).toBe(want);
  });
});

describe('lastLines', () => {
  it('keeps the newest lines within the line limit, without the empty rows below', () => {
    const lines = [...Array.from({ length: 300 }, (_, i) => `line ${i}`), '', '  ', ''];
    const out = lastLines(lines, 200, 1 << 20);
    expect(out).toHaveLength(200);
    expect(out[0]).toBe('line 100');
    expect(out[199]).toBe('line 299');
  });

  it('keeps within the byte limit, counting UTF-8 bytes and line feeds', () => {
    const out = lastLines(['aaaa', '€€', 'bb'], 200, 10);
    // "€€" is 6 bytes: 6 + 1 + 2 = 9; "aaaa" would make 14.
    expect(out).toEqual(['€€', 'bb']);
    expect(new TextEncoder().encode(out.join('\n')).length).toBeLessThanOrEqual(10);
  });

  it('keeps the end of a line longer than the limit', () => {
    expect(lastLines(['x'.repeat(50) + 'END'], 200, 8)).toEqual(['xxxxxEND']);
  });

  it('gives nothing for an empty terminal', () => {
    expect(lastLines(['', ''])).toEqual([]);
  });
});

describe('withTerminalOutput', () => {
  it('fences the output so that backticks inside cannot close the block', () => {
    const m = withTerminalOutput('why?', ['$ echo ```', '```']);
    expect(m).toBe('why?\n\nTerminal output (last 2 lines):\n````text\n$ echo ```\n```\n````');
  });
});
