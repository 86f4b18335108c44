import { Placeholder } from '../../../components/Placeholder';

export function Tests() {
  return <Placeholder title="screen.tests.title" hint="screen.tests.hint" />;
}
