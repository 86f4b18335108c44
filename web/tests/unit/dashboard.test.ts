import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  busiestFirst,
  cutCommand,
  firstSeen,
  formatTokens,
  graphPoints,
  graphTop,
  issuesOf,
  lastSevenDays,
  MAX_SAMPLES,
  mostUsed,
  pushSample,
  refreshOnShow,
  refreshTick,
  relativeParts,
  type TickState,
} from '../../src/features/dashboard/utils/dashboard';
import { onShellCommand, takeShellCommand, typeInNewShell } from '../../src/lib/shellHandoff';

describe('refresh of a hidden tab', () => {
  // Runs ticks with the tab shown (S) or hidden (H) and says which refreshed (R) or skipped (-).
  function run(pattern: string): string {
    let state: TickState = { hiddenTicks: 0 };
    let out = '';
    for (const c of pattern) {
      if (c === '^') {
        // the tab is shown again between ticks
        out += refreshOnShow(state) ? '!' : '';
        state = { hiddenTicks: 0 };
        continue;
      }
      const { refresh, next } = refreshTick(state, c === 'H');
      state = next;
      out += refresh ? 'R' : '-';
    }
    return out;
  }

  it.each([
    ['SSS', 'RRR'],
    ['HH', 'RR'],
    ['HHHHH', 'RR---'],
    ['SHHHS', 'RRR-R'],
    // Shown again after skipping: at once, then the count starts over.
    ['HHH^HHH', 'RR-!RR-'],
    // Shown before anything was skipped: no extra refresh.
    ['HH^HH', 'RRRR'],
  ])('%s refreshes as %s', (pattern, expected) => {
    expect(run(pattern)).toBe(expected);
  });
});

describe('graph samples', () => {
  it('keeps the last 30, oldest dropped first, and reads a non-number as 0', () => {
    let s: number[] = [];
    for (let i = 1; i <= 35; i++) s = pushSample(s, i);
    expect(s).toHaveLength(MAX_SAMPLES);
    expect(s[0]).toBe(6);
    expect(s.at(-1)).toBe(35);
    expect(pushSample([1], Number.NaN)).toEqual([1, 0]);
  });

  it.each([
    { samples: [10, 50, 20], fixed: 100, top: 100 },
    { samples: [10, 50, 20], fixed: undefined, top: 50 },
    { samples: [0, 0], fixed: undefined, top: 1 },
    { samples: [], fixed: undefined, top: 1 },
  ])('top of $samples with fixed $fixed is $top', ({ samples, fixed, top }) => {
    expect(graphTop(samples, fixed)).toBe(top);
  });

  it('spans the width, puts the top at 0 and clamps values outside 0…top', () => {
    expect(graphPoints([0, 50, 100], 100, 300, 80)).toBe('0,80 150,40 300,0');
    expect(graphPoints([-5, 250], 100, 10, 10)).toBe('0,10 10,0');
    // A network graph scaled to its largest sample reaches the top with it.
    const net = [2, 8, 4];
    expect(graphPoints(net, graphTop(net), 200, 100)).toBe('0,75 100,0 200,50');
    expect(graphPoints([42], 100, 300, 80)).toBe('');
  });
});

describe('texts', () => {
  const long = 'x'.repeat(39);
  it.each([
    ['git status', 'git status'],
    ['a'.repeat(38), 'a'.repeat(38)],
    [long, `${'x'.repeat(35)}...`],
    // Characters, not UTF-16 units: an emoji is not cut in half.
    [`${'é'.repeat(34)}😀😀😀😀😀`, `${'é'.repeat(34)}😀...`],
  ])('cutCommand(%j)', (text, cut) => {
    expect(cutCommand(text)).toBe(cut);
  });

  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.0K'],
    [1550, '1.6K'],
    [999_999, '1000.0K'],
    [1_000_000, '1.0M'],
    [12_345_678, '12.3M'],
  ])('formatTokens(%d) is %s', (n, text) => {
    expect(formatTokens(n)).toBe(text);
  });

  it.each([
    [0, 0, 'second'],
    [59_400, 59, 'second'],
    [60_000, 1, 'minute'],
    [3_599_000, 59, 'minute'],
    [7_200_000, 2, 'hour'],
    [90_000_000, 1, 'day'],
    [-5000, 0, 'second'],
  ])('relativeParts(%d) is %d %s', (ms, value, unit) => {
    expect(relativeParts(ms)).toEqual({ value, unit });
  });
});

describe('recent commands', () => {
  it('counts programs by first word, most first, first seen first among equals', () => {
    const cmds = ['git status', 'ls -la', 'git push', 'make', 'ls', '  git log', 'make test'].map((cmd) => ({ cmd }));
    expect(mostUsed(cmds)).toEqual([
      { word: 'git', count: 3 },
      { word: 'ls', count: 2 },
      { word: 'make', count: 2 },
    ]);
    expect(mostUsed(cmds, 1)).toEqual([{ word: 'git', count: 3 }]);
    expect(mostUsed([])).toEqual([]);
  });

  it('dates a command from when the page first saw it, keeping that date', () => {
    const at = (cmds: string[]) => cmds.map((cmd) => ({ cmd }));
    const first = firstSeen(new Map(), at(['make', 'ls']), 1000, true);
    expect([...first]).toEqual([
      ['make', null],
      ['ls', null],
    ]);
    const later = firstSeen(first, at(['git push', 'make', 'ls']), 6000, false);
    expect([...later]).toEqual([
      ['git push', 6000],
      ['make', null],
      ['ls', null],
    ]);
    // Gone from the list: forgotten; back later: a new sighting.
    const gone = firstSeen(later, at(['git push']), 11_000, false);
    expect(firstSeen(gone, at(['make', 'git push']), 16_000, false).get('make')).toBe(16_000);
    expect(gone.get('git push')).toBe(6000);
  });
});

describe('consumption days', () => {
  it('gives the seven days ending today, oldest first, 0 where nothing was recorded', () => {
    const today = new Date(2026, 0, 3, 15, 0); // across a month and a year boundary
    const days = lastSevenDays(
      [
        { date: '2025-12-27', tokens: 5, requests: 1 }, // eight days back: left out
        { date: '2025-12-28', tokens: 100, requests: 2 },
        { date: '2026-01-03', tokens: 7, requests: 1 },
      ],
      today,
    );
    expect(days.map((d) => d.date)).toEqual(['2025-12-28', '2025-12-29', '2025-12-30', '2025-12-31', '2026-01-01', '2026-01-02', '2026-01-03']);
    expect(days.map((d) => d.tokens)).toEqual([100, 0, 0, 0, 0, 0, 7]);
    expect(lastSevenDays(null, today).every((d) => d.tokens === 0 && d.requests === 0)).toBe(true);
  });
});

describe('processes and skills', () => {
  it('sorts by CPU, unreadable as 0, equals kept in ps order', () => {
    const ps = [
      { pid: 1, cpu: '0.5' },
      { pid: 2, cpu: '12.0' },
      { pid: 3, cpu: 'n/a' },
      { pid: 4, cpu: '0.5' },
      { pid: 5, cpu: '100' },
    ];
    expect(busiestFirst(ps).map((p) => p.pid)).toEqual([5, 2, 1, 4, 3]);
  });

  it('gives each skill its own issues, not those of a skill whose name it begins', () => {
    const issues = ['deploy: missing tool kubectl', 'deploy-fast: missing tool helm', 'deploy: missing mcp github'];
    expect(issuesOf(issues, 'deploy')).toEqual(['missing tool kubectl', 'missing mcp github']);
    expect(issuesOf(issues, 'deploy-fast')).toEqual(['missing tool helm']);
    expect(issuesOf(null, 'deploy')).toEqual([]);
  });
});

describe('command handed to the Shell', () => {
  afterEach(() => {
    takeShellCommand();
    vi.unstubAllGlobals();
  });

  it('is taken once, without the characters that would run it, and shows the Shell', () => {
    const location = { hash: '#/dash' };
    vi.stubGlobal('window', { location });
    const told = vi.fn();
    const stop = onShellCommand(told);
    typeInNewShell('git commit -m "x"\r\nrm -rf /tmp/x\t');
    expect(told).toHaveBeenCalledTimes(1);
    expect(location.hash).toBe('#/shell');
    expect(takeShellCommand()).toBe('git commit -m "x"rm -rf /tmp/x');
    expect(takeShellCommand()).toBeNull();
    stop();
    typeInNewShell('ls');
    expect(told).toHaveBeenCalledTimes(1);
  });
});
