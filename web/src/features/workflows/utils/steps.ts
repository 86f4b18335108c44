// The Workflows panel's logic: the steps as the user edits them before a run, their checks,
// the body of the edit route, the live statuses of a run, and the folding of long results.

import type { JsonObject, JsonValue } from '../../../lib/api/client';
import type { ExportedStep, ExportedWorkflow, RunEvent, Step, Workflow } from '../../../lib/api/workflows';

// One step of the plan being edited. `args` is the text of the arguments' JSON as typed.
export interface DraftStep {
  id: string;
  name: string;
  type: string;
  tool: string;
  args: string;
  condition: string;
  dependsOn: string[];
  approveRole: string;
}

export function draftOf(steps: readonly Step[]): DraftStep[] {
  return steps.map((s) => ({
    id: s.id,
    name: s.name,
    type: s.type,
    tool: s.tool ?? '',
    args: s.args === undefined ? '' : JSON.stringify(s.args, null, 2),
    condition: s.condition ?? '',
    dependsOn: [...(s.depends_on ?? [])],
    approveRole: s.approve_role ?? '',
  }));
}

export type ArgsProblem = 'argsInvalid' | 'argsNotObject';

// Arguments are a JSON object, or nothing at all.
export function argsProblem(text: string): ArgsProblem | null {
  if (text.trim() === '') return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return 'argsInvalid';
  }
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? null : 'argsNotObject';
}

export type StepProblem = ArgsProblem | 'dependsOnLater';

// What keeps each step (by index) from being saved; a run takes the steps in list order, so a
// step may only wait for one before it.
export function stepProblems(steps: readonly DraftStep[]): StepProblem[][] {
  return steps.map((s, i) => {
    const out: StepProblem[] = [];
    const args = argsProblem(s.args);
    if (args) out.push(args);
    const before = new Set(steps.slice(0, i).map((x) => x.id));
    if (s.dependsOn.some((d) => !before.has(d))) out.push('dependsOnLater');
    return out;
  });
}

export const canSave = (steps: readonly DraftStep[]) => stepProblems(steps).every((p) => p.length === 0);

// The body of PUT /api/workflow/steps/<id>. Argument key order is kept as typed.
export function toExported(steps: readonly DraftStep[]): ExportedStep[] {
  return steps.map((s) => {
    const out: ExportedStep = { id: s.id, name: s.name.trim(), type: s.type };
    if (s.tool) out.tool = s.tool;
    if (s.args.trim() !== '') out.args = JSON.parse(s.args) as JsonObject;
    if (s.condition) out.condition = s.condition;
    if (s.dependsOn.length > 0) out.depends_on = [...s.dependsOn];
    if (s.approveRole) out.approve_role = s.approveRole;
    return out;
  });
}

// True when the draft says something else than the stored steps.
export function isChanged(steps: readonly DraftStep[], stored: readonly Step[]): boolean {
  const a = JSON.stringify(steps.map(normalized));
  const b = JSON.stringify(draftOf(stored).map(normalized));
  return a !== b;
}

// Arguments compare by value, not by how they are spaced.
function normalized(s: DraftStep): DraftStep {
  if (argsProblem(s.args) !== null || s.args.trim() === '') return s;
  return { ...s, args: JSON.stringify(JSON.parse(s.args) as JsonValue) };
}

export function updateStep(steps: readonly DraftStep[], index: number, change: Partial<DraftStep>): DraftStep[] {
  return steps.map((s, i) => (i === index ? { ...s, ...change } : s));
}

// Moves a step by delta places. Its dependencies move with it: one that now comes after it is
// reported by stepProblems rather than dropped unseen.
export function moveStep(steps: readonly DraftStep[], index: number, delta: number): DraftStep[] {
  const to = index + delta;
  if (to < 0 || to >= steps.length || index < 0 || index >= steps.length) return [...steps];
  const out = [...steps];
  const [moved] = out.splice(index, 1);
  out.splice(to, 0, moved!);
  return out;
}

// Removes a step and every dependency on it.
export function removeStep(steps: readonly DraftStep[], index: number): DraftStep[] {
  const gone = steps[index]?.id;
  return steps
    .filter((_, i) => i !== index)
    .map((s) => (s.dependsOn.includes(gone!) ? { ...s, dependsOn: s.dependsOn.filter((d) => d !== gone) } : s));
}

export function toggleDependency(steps: readonly DraftStep[], index: number, on: string): DraftStep[] {
  const s = steps[index];
  if (!s) return [...steps];
  const dependsOn = s.dependsOn.includes(on) ? s.dependsOn.filter((d) => d !== on) : [...s.dependsOn, on];
  return updateStep(steps, index, { dependsOn });
}

// "step-<n>" with the first n that no step uses.
export function freeStepId(steps: readonly DraftStep[]): string {
  const used = new Set(steps.map((s) => s.id));
  let n = steps.length;
  while (used.has(`step-${n}`)) n += 1;
  return `step-${n}`;
}

// An approval step inserted at `at` (at the end by default).
export function addApproval(steps: readonly DraftStep[], name: string, at = steps.length): DraftStep[] {
  const step: DraftStep = { id: freeStepId(steps), name, type: 'approval', tool: '', args: '', condition: '', dependsOn: [], approveRole: '' };
  const out = [...steps];
  out.splice(Math.max(0, Math.min(at, steps.length)), 0, step);
  return out;
}

// A streamed run's event applied to the workflow shown: the event names the step's new status
// (the step it carries is as it was before); the closing event carries the stored workflow.
export function applyRunEvent(wf: Workflow, ev: RunEvent): Workflow {
  if (ev.event === 'workflow_done') return ev.workflow ?? { ...wf, status: ev.status };
  const status = ev.event === 'started' ? 'running' : ev.event;
  return {
    ...wf,
    status: 'running',
    steps: wf.steps.map((s) => (s.id === ev.step.id ? { ...s, status } : s)),
  };
}

// Results longer than this are folded: the first lines show, the rest on demand.
export const FOLD_LINES = 6;
export const FOLD_CHARS = 480;

export function foldText(text: string, lines = FOLD_LINES, chars = FOLD_CHARS): { head: string; folded: boolean } {
  const all = text.split('\n');
  let head = all.slice(0, lines).join('\n');
  if (head.length > chars) head = head.slice(0, chars);
  return { head, folded: head.length < text.replace(/\n+$/, '').length };
}

// Newest first: ids carry their creation time in nanoseconds ("wf-<n>").
export function newestFirst(list: readonly Workflow[]): Workflow[] {
  const key = (w: Workflow) => {
    const m = /^wf-(\d+)$/.exec(w.id);
    return m ? m[1]!.padStart(24, '0') : '';
  };
  return [...list].sort((a, b) => (key(a) === key(b) ? a.id.localeCompare(b.id) : key(a) < key(b) ? 1 : -1));
}

// The name of an exported workflow's file: its name in lower case, letters and digits only.
export function exportFileName(wf: Pick<Workflow, 'name' | 'id'>): string {
  const slug = wf.name
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60);
  return `workflow-${slug || wf.id}.json`;
}

// An import file is sent as it reads; the server checks the steps. Only what is not a JSON
// object is refused here.
export function parseImportFile(text: string): ExportedWorkflow | null {
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as ExportedWorkflow) : null;
  } catch {
    return null;
  }
}

// What a continued run keeps: steps done, and steps the user skipped.
const SKIPPED_BY_USER = 'skipped by user';
const keptByContinue = (s: Step) => s.status === 'done' || (s.status === 'skipped' && s.error === SKIPPED_BY_USER);

// Continue is worth offering once a run has done part of the work and left some of it.
export const canContinue = (wf: Workflow) => wf.steps.some((s) => s.status === 'done') && wf.steps.some((s) => !keptByContinue(s));

// The steps a user acts on: the one to approve, the failed one to retry.
export const awaitingApproval = (s: Step) => s.status === 'awaiting_approval';
export const retryable = (s: Step) => s.status === 'failed';
