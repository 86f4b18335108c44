import { describe, expect, it } from 'vitest';
import { checkImage, MAX_IMAGE_BYTES } from '../../src/features/studio/utils/attachments';

describe('checkImage', () => {
  it.each([
    ['a PNG', { type: 'image/png', size: 10 }, 0, null],
    ['a JPEG of exactly 50 MiB', { type: 'image/jpeg', size: MAX_IMAGE_BYTES }, 2, null],
    ['a WebP', { type: 'image/webp', size: 1 }, 1, null],
    ['one byte over 50 MiB', { type: 'image/png', size: MAX_IMAGE_BYTES + 1 }, 0, 'size'],
    ['a GIF', { type: 'image/gif', size: 10 }, 0, 'type'],
    ['an SVG', { type: 'image/svg+xml', size: 10 }, 0, 'type'],
    ['no type', { type: '', size: 10 }, 0, 'type'],
    ['a fourth image', { type: 'image/png', size: 10 }, 3, 'count'],
  ])('%s', (_name, file, attached, want) => {
    expect(checkImage(file, attached)).toBe(want);
  });
});
