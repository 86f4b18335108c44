// Long answers are drawn in fixed chunks of segments: a chunk whose segments can no longer
// change is frozen (kept as the same array), so that a new event redraws the newest segments
// only, not the whole answer.

import type { Segment } from './segments';

export const CHUNK = 32;

export interface ChunkView {
  chunks: readonly Segment[][];
  tail: Segment[];
}

// A segment can still change while it is the last one (text grows) or a tool without result.
const settled = (s: Segment) => s.type === 'text' || s.result !== undefined;

export class Chunker {
  private frozen: Segment[][] = [];

  // The chunks of `segs`: the frozen ones (same arrays as before) and the rest. With `final`
  // nothing will change any more, so every whole chunk is frozen.
  view(segs: Segment[], final = false): ChunkView {
    let start = this.frozen.length * CHUNK;
    const margin = final ? 0 : 1;
    while (segs.length - start >= CHUNK + margin) {
      const slice = segs.slice(start, start + CHUNK);
      if (!final && !slice.every(settled)) break;
      this.frozen.push(slice);
      start += CHUNK;
    }
    return { chunks: this.frozen.slice(), tail: segs.slice(start) };
  }
}

export function chunkAll(segs: Segment[]): ChunkView {
  return new Chunker().view(segs, true);
}
