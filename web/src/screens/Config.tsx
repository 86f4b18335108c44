import { Placeholder } from '../components/Placeholder';

export function Config() {
  return <Placeholder title="screen.config.title" hint="screen.config.hint" />;
}
