import { Placeholder } from '../../../components/Placeholder';

export function Dashboard() {
  return <Placeholder title="screen.dash.title" hint="screen.dash.hint" />;
}
