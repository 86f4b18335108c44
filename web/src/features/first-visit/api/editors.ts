import { queryOptions } from '@tanstack/react-query';
import { getEditors } from '../../../lib/api/env';

// The editors the host scan found: the list offered when the assistant names none.
export const editorsQuery = queryOptions({ queryKey: ['editors'], queryFn: ({ signal }) => getEditors(signal) });
