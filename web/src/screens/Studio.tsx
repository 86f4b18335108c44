import { Placeholder } from '../components/Placeholder';

export function Studio() {
  return <Placeholder title="screen.studio.title" hint="screen.studio.hint" />;
}
