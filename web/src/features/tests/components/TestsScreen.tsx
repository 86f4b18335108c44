import { Placeholder } from '../../../components/Placeholder';

export function TestsScreen() {
  return <Placeholder title="screen.tests.title" hint="screen.tests.hint" />;
}
