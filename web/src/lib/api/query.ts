// The cache of what the console has loaded, shared by key: two components that show the same
// data (the providers in the Studio and in the Config screen) make one request and see the same
// answer, and a change names the key to invalidate. Each request gets the query's AbortSignal,
// so that a load nobody waits for any more (its components unmounted) is aborted.

import { QueryClient } from '@tanstack/react-query';

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        // A failure shows at once (as a message or a fallback), as the screens expect.
        retry: false,
        // Refetching on focus is asked for by the queries it helps.
        refetchOnWindowFocus: false,
        // The server is on this machine: the browser's idea of being online does not matter.
        networkMode: 'always',
      },
      mutations: { retry: false, networkMode: 'always' },
    },
  });
}
