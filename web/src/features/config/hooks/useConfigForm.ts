import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { configQuery, type ConfigView } from '../../../lib/api/system';
import { useUi } from '../../../lib/ui';

// A panel's form that starts from the configuration as read when the panel opens, and is the
// user's from then on: later readings (after a save, by other screens) leave it alone.
export function useConfigForm<F extends object>(init: (config: ConfigView) => F) {
  const { fail } = useUi();
  const config = useQuery(configQuery);
  const [form, setForm] = useState<F | null>(null);
  if (form === null && config.isSuccess && config.isFetchedAfterMount) setForm(init(config.data));
  const error = form === null && config.isError ? fail(config.error) : null;
  return { form, setForm, error };
}
