import { Placeholder } from '../components/Placeholder';

export function Shell() {
  return <Placeholder title="screen.shell.title" hint="screen.shell.hint" />;
}
