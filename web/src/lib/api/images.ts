// The images attached to chat messages, served as files: /api/images/<id> (image_handlers.cpp).

import { apiURL } from './client';

// The address of a stored image, by the name a history message lists.
export function imageURL(id: string): string {
  return apiURL(`/images/${encodeURIComponent(id)}`);
}
