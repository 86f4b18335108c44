// The workflows: the list with the planning of a new one (`#/workflows`), and one workflow
// with its steps, edited before a run and followed during it (`#/workflows/<id>`).

import type { ScreenProps } from '../../../lib/screen';
import { WorkflowDetail } from './WorkflowDetail';
import { WorkflowHome } from './WorkflowHome';
import './WorkflowsScreen.css';

export function WorkflowsScreen({ active, path }: ScreenProps) {
  const id = path[0];
  return <div className="workflows">{id ? <WorkflowDetail key={id} id={id} active={active} /> : <WorkflowHome active={active} />}</div>;
}
