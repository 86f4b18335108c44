// The console's folders import one way: app → features → shared (components → hooks → lib). A
// feature never imports another feature; they meet in app. Modules are imported directly, never
// through an index file.

import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '../../src');

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.(ts|tsx)$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

// The part of the tree a file belongs to: 'app', 'feature:<name>', 'components', 'hooks' or 'lib'.
function area(file: string): string {
  const [top, name] = relative(SRC, file).split(sep);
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
    for (const file of sources(SRC)) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(IMPORT)) {
        const target = resolve(dirname(file), m[1] ?? m[2]!);
        const why = refusal(area(file), area(target));
        if (why) broken.push(`${relative(SRC, file)} → ${relative(SRC, target)}: ${why}`);
      }
    }
    expect(broken).toEqual([]);
  });

  it('has no index files', () => {
    expect(sources(SRC).filter((f) => /^index\.tsx?$/.test(f.split(sep).pop()!))).toEqual([]);
  });
});
