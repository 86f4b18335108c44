import { describe, expect, it } from 'vitest';
import { screenFor, SCREENS, SWITCH_SCREEN } from '../../src/app/screens';
import { formatAddress, parseAddress } from '../../src/lib/router';

describe('addresses', () => {
  it.each([
    ['', []],
    ['#', []],
    ['#/', []],
    ['#/studio', ['studio']],
    ['#/config/providers', ['config', 'providers']],
    ['#config/providers/', ['config', 'providers']],
    ['#//studio//archive', ['studio', 'archive']],
    ['#/workflows/build%20and%20test', ['workflows', 'build and test']],
    ['#/workflows/a%2Fb', ['workflows', 'a/b']],
    ['#/workflows/50%', ['workflows', '50%']],
    ['#/studio?from=mail', ['studio']],
  ])('%j reads %j', (hash, address) => {
    expect(parseAddress(hash)).toEqual(address);
  });

  it.each([
    [['studio'], '#/studio'],
    [['config', 'providers'], '#/config/providers'],
    [['workflows', 'a/b c'], '#/workflows/a%2Fb%20c'],
    [[], '#/'],
  ])('%j is written %j and reads back the same', (address, hash) => {
    expect(formatAddress(address)).toBe(hash);
    expect(parseAddress(hash)).toEqual(address);
  });
});

describe('screens', () => {
  it.each([
    [[], 'dash', []],
    [['studio'], 'studio', []],
    [['studio', 'archive'], 'studio', ['archive']],
    [['config', 'providers'], 'config', ['providers']],
    [['nowhere', 'x'], 'dash', []],
  ])('%j shows %s with %j', (address, id, path) => {
    const { screen, path: rest } = screenFor(address);
    expect([screen.id, rest]).toEqual([id, path]);
  });

  it('numbers the screens from 1 without a gap, and the shortcut label says how far', () => {
    const digits = SCREENS.flatMap((s) => (s.digit === undefined ? [] : [s.digit]));
    expect(digits).toEqual(digits.map((_, i) => i + 1));
    expect(SWITCH_SCREEN.keys).toEqual(['Mod', `1…${digits.length}`]);
  });

  it('gives every screen an address of its own', () => {
    const ids = SCREENS.map((s) => s.id);
    expect(new Set(ids).size).toBe(ids.length);
  });
});
