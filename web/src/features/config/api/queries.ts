// What the Config panels read besides the configuration and the providers.

import { queryOptions } from '@tanstack/react-query';
import { getUpdates } from '../../../lib/api/env';
import { getTerminalThemes } from '../../../lib/api/settings';
import { getSkills } from '../../../lib/api/skills';

export const terminalThemesQuery = queryOptions({
  queryKey: ['terminal', 'themes'],
  queryFn: ({ signal }) => getTerminalThemes(signal),
  select: ({ themes }) => (themes?.length ? [...themes].sort((a, b) => a.name.localeCompare(b.name)) : null),
});

export const skillsQuery = queryOptions({
  queryKey: ['skills'],
  queryFn: ({ signal }) => getSkills(signal),
  select: ({ skills }) => skills ?? [],
});

// Run only when asked (a scan, then a release lookup per tool), and forgotten with the panel.
export const updatesQuery = queryOptions({
  queryKey: ['updates'],
  queryFn: ({ signal }) => getUpdates(signal),
  select: ({ updates }) => updates ?? [],
  enabled: false,
  gcTime: 0,
});
