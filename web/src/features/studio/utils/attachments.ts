// Images attached to a Studio message.

export const IMAGE_TYPES = ['image/jpeg', 'image/png', 'image/webp'] as const;
export const MAX_IMAGE_BYTES = 50 * 1024 * 1024;
export const MAX_IMAGES = 3;

export type ImageRefusal = 'type' | 'size' | 'count';

// Why a picked file cannot be attached next to `attached` others; null when it can.
export function checkImage(file: { type: string; size: number }, attached: number): ImageRefusal | null {
  if (attached >= MAX_IMAGES) return 'count';
  if (!(IMAGE_TYPES as readonly string[]).includes(file.type)) return 'type';
  if (file.size > MAX_IMAGE_BYTES) return 'size';
  return null;
}
