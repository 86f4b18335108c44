import { Placeholder } from '../../../components/Placeholder';

export function DashboardScreen() {
  return <Placeholder title="screen.dash.title" hint="screen.dash.hint" />;
}
