import { describe, expect, it } from 'vitest';
import { CHUNK, Chunker, chunkAll } from '../../src/lib/conversation/chunks';
import type { Segment } from '../../src/lib/conversation/segments';

const text = (n: number): Segment => ({ type: 'text', text: `t${n}` });
const done = (n: number): Segment => ({ type: 'tool', tool_call_id: `c${n}`, name: 'terminal', args: '', result: 'ok', is_error: false });
const open = (n: number): Segment => ({ type: 'tool', tool_call_id: `c${n}`, name: 'terminal', args: '' });
const many = (n: number, f = done) => Array.from({ length: n }, (_, i) => f(i));

describe('Chunker', () => {
  it.each([
    ['fewer than a chunk', many(5), 0, 5],
    ['exactly a chunk: the last segment may still change', many(CHUNK), 0, CHUNK],
    ['a chunk and one more', many(CHUNK + 1), 1, 1],
    ['three chunks and a half', many(3 * CHUNK + 16), 3, 16],
    ['a tool still running keeps its chunk open', [...many(CHUNK - 1), open(99), ...many(10)], 0, CHUNK + 10],
  ])('%s', (_name, segs, chunks, tail) => {
    const v = new Chunker().view(segs);
    expect(v.chunks.length).toBe(chunks);
    expect(v.tail.length).toBe(tail);
    expect([...v.chunks.flat(), ...v.tail]).toEqual(segs);
  });

  it('keeps frozen chunks as the same arrays from one view to the next', () => {
    const c = new Chunker();
    const segs = many(CHUNK + 1);
    const first = c.view(segs);
    const second = c.view([...segs, text(1), text(2)]);
    expect(second.chunks[0]).toBe(first.chunks[0]);
    expect(second.tail).toEqual([segs[CHUNK], text(1), text(2)]);
  });

  it('freezes every whole chunk of a finished answer, open tools included', () => {
    const segs = [...many(CHUNK - 1), open(99), text(0)];
    const v = chunkAll(segs);
    expect(v.chunks.length).toBe(1);
    expect(v.tail).toEqual([text(0)]);
  });
});
