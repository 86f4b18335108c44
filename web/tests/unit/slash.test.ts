import { describe, expect, it } from 'vitest';
import { completeSlash, modelChangeTarget, parseSlash } from '../../src/features/studio/utils/slash';

describe('parseSlash', () => {
  it.each([
    ['/clear', 'clear'],
    ['  /clear  ', 'clear'],
    ['/summarize', 'summarize'],
    ['/help', 'help'],
    ['/model', 'model'],
    ['/model change', 'modelChange'],
    ['/model   change', 'modelChange'],
    // One other word after /model is a message for the assistant.
    ['/model gpt-5', 'message'],
    ['/model change now', 'unknown'],
    ['/model a b', 'unknown'],
    ['/clear all', 'unknown'],
    ['/foo', 'unknown'],
    ['/', 'unknown'],
    ['/CLEAR', 'unknown'],
    ['bonjour /clear', 'message'],
    ['liste /tmp', 'message'],
    ['', 'message'],
  ])('%j is %s', (input, kind) => {
    expect(parseSlash(input).kind).toBe(kind);
  });
});

describe('completeSlash', () => {
  it.each([
    ['/c', '/clear'],
    ['/s', '/summarize'],
    ['/h', '/help'],
    // "/model" and "/model change" share "/model": stop there first.
    ['/m', '/model'],
    ['/model', '/model change'],
    ['/model c', '/model change'],
    ['/', null],
    ['/x', null],
    ['/clear', null],
    ['/model change', null],
    ['hello', null],
    ['/c\nx', null],
  ])('%j completes to %j', (input, out) => {
    expect(completeSlash(input)).toBe(out);
  });
});

describe('modelChangeTarget', () => {
  const p = (name: string, active: boolean) => ({ name, model: `${name}-m`, active });
  it.each([
    ['MiniMax active gives MiMo', [p('minimax', true), p('mimo', false)], 'mimo'],
    ['MiMo active gives MiniMax', [p('minimax', false), p('mimo', true)], 'minimax'],
    ['neither active gives MiniMax', [p('openai', true), p('minimax', false), p('mimo', false)], 'minimax'],
    ['names compare without case', [p('MiniMax', true), p('MIMO', false)], 'MIMO'],
    ['MiMo missing', [p('minimax', true)], null],
    ['MiniMax missing', [p('mimo', true), p('zai', false)], null],
    // A provider without a key is not configured: the next message would fail on it.
    ['MiMo without a key', [{ ...p('minimax', true), api_key: '***' }, { ...p('mimo', false), api_key: '' }], null],
    ['MiniMax without a key', [{ ...p('minimax', false), api_key: '' }, { ...p('mimo', true), api_key: '***' }], null],
    ['both with keys', [{ ...p('minimax', false), api_key: '***' }, { ...p('mimo', true), api_key: '***' }], 'minimax'],
  ])('%s', (_name, providers, want) => {
    expect(modelChangeTarget(providers)?.name ?? null).toBe(want);
  });
});
