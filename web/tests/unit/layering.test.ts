// The console's folders import one way: app → features → shared (components → hooks → lib). A
// feature never imports another feature; they meet in app. Modules are imported directly, never
// through an index file.

import { describe, expect, it } from 'vitest';

// Every source of the console, by its path from src/ ("app/App.tsx"), with its text.
const SOURCES: Record<string, string> = Object.fromEntries(
  Object.entries(import.meta.glob<string>('../../src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true })).map(
    ([path, text]) => [path.replace('../../src/', ''), text],
  ),
);

// A path from src/ for `spec` imported by `file`.
function resolvePath(file: string, spec: string): string {
  const parts = file.split('/').slice(0, -1);
  for (const p of spec.split('/')) {
    if (p === '..') parts.pop();
    else if (p !== '.') parts.push(p);
  }
  return parts.join('/');
}

// The part of the tree a path belongs to: 'app', 'feature:<name>', 'components', 'hooks' or 'lib'.
function area(path: string): string {
  const [top, name] = path.split('/');
  return top === 'features' ? `feature:${name}` : top!;
}

const SHARED_RANK: Record<string, number> = { components: 2, hooks: 1, lib: 0 };

// Why `from` may not import `to`, or null when it may.
function refusal(from: string, to: string): string | null {
  if (from === to || from === 'app') return null;
  if (to === 'app') return 'only the entry imports app';
  if (to.startsWith('feature:')) return from.startsWith('feature:') ? 'a feature never imports another feature' : 'shared code never imports a feature';
  if (from.startsWith('feature:')) return null;
  return SHARED_RANK[to]! < SHARED_RANK[from]! ? null : `${from} does not import ${to}`;
}

const IMPORT = /(?:^|\n)\s*(?:import|export)[^'"]*?from\s*['"](\.[^'"]+)['"]|import\(\s*['"](\.[^'"]+)['"]\s*\)/g;

describe('layering', () => {
  it.each([
    ['app', 'feature:studio', null],
    ['feature:studio', 'feature:studio', null],
    ['feature:studio', 'components', null],
    ['feature:shell', 'feature:studio', 'a feature never imports another feature'],
    ['feature:shell', 'app', 'only the entry imports app'],
    ['components', 'hooks', null],
    ['hooks', 'components', 'hooks does not import components'],
    ['lib', 'hooks', 'lib does not import hooks'],
    ['lib', 'feature:config', 'shared code never imports a feature'],
  ])('%s importing %s: %s', (from, to, why) => {
    expect(refusal(from, to)).toBe(why);
  });

  it('holds for every import of the console', () => {
    const broken: string[] = [];
    for (const [file, text] of Object.entries(SOURCES)) {
      for (const m of text.matchAll(IMPORT)) {
        const target = resolvePath(file, m[1] ?? m[2]!);
        const why = refusal(area(file), area(target));
        if (why) broken.push(`${file} → ${target}: ${why}`);
      }
    }
    expect(Object.keys(SOURCES).length).toBeGreaterThan(50);
    expect(broken).toEqual([]);
  });

  it('has no index files', () => {
    expect(Object.keys(SOURCES).filter((f) => /(^|\/)index\.tsx?$/.test(f))).toEqual([]);
  });
});
