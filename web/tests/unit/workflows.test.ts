import { afterEach, describe, expect, it, vi } from 'vitest';
import * as api from '../../src/lib/api/workflows';
import type { Step, Workflow } from '../../src/lib/api/workflows';
import {
  addApproval,
  applyRunEvent,
  canContinue,
  canSave,
  draftOf,
  exportFileName,
  foldText,
  freeStepId,
  isChanged,
  moveStep,
  newestFirst,
  parseImportFile,
  removeStep,
  stepProblems,
  toExported,
  toggleDependency,
  updateStep,
  type DraftStep,
} from '../../src/features/workflows/utils/steps';

afterEach(() => {
  vi.unstubAllGlobals();
});

const step = (id: string, extra: Partial<Step> = {}): Step => ({ id, name: id.toUpperCase(), type: 'tool_call', tool: 'terminal', status: 'pending', ...extra });

const workflow = (steps: Step[], extra: Partial<Workflow> = {}): Workflow => ({
  id: 'wf-1',
  name: 'Plan: w',
  description: '',
  type: 'plan_execute',
  steps,
  status: 'pending',
  created_at: '2026-12-31T10:00:00+01:00',
  updated_at: '2026-12-31T10:00:00+01:00',
  ...extra,
});

// A planned workflow: two terminal steps, an approval, and a step that waits for it.
const planned = [
  step('a', { args: { command: 'echo un' } }),
  step('b', { args: { command: 'echo deux', cwd: '/tmp' } }),
  step('p', { type: 'approval', tool: undefined, name: 'Valider' }),
  step('c', { args: { command: 'echo trois' }, depends_on: ['p'] }),
];

describe('the steps being edited', () => {
  it('start as the stored steps and write back the same body', () => {
    const draft = draftOf(planned);
    expect(draft[1]!.args).toBe('{\n  "command": "echo deux",\n  "cwd": "/tmp"\n}');
    expect(draft[2]!.args).toBe('');
    expect(isChanged(draft, planned)).toBe(false);
    expect(toExported(draft)).toEqual([
      { id: 'a', name: 'A', type: 'tool_call', tool: 'terminal', args: { command: 'echo un' } },
      { id: 'b', name: 'B', type: 'tool_call', tool: 'terminal', args: { command: 'echo deux', cwd: '/tmp' } },
      { id: 'p', name: 'Valider', type: 'approval' },
      { id: 'c', name: 'C', type: 'tool_call', tool: 'terminal', args: { command: 'echo trois' }, depends_on: ['p'] },
    ]);
    // Argument keys keep the order they are typed in.
    const typed = updateStep(draft, 0, { args: '{"z": 1, "a": 2}' });
    expect(JSON.stringify(toExported(typed)[0]!.args)).toBe('{"z":1,"a":2}');
  });

  it.each<[string, (d: DraftStep[]) => DraftStep[], boolean]>([
    ['only re-spaced arguments', (d) => updateStep(d, 0, { args: '{"command":"echo un"}' }), false],
    ['a new argument value', (d) => updateStep(d, 0, { args: '{"command":"echo 1"}' }), true],
    ['a new name', (d) => updateStep(d, 2, { name: 'OK ?' }), true],
    ['moved down and back', (d) => moveStep(moveStep(d, 0, 1), 1, -1), false],
    ['a dependency dropped', (d) => toggleDependency(d, 3, 'p'), true],
  ])('tell a change from none: %s', (_name, edit, changed) => {
    expect(isChanged(edit(draftOf(planned)), planned)).toBe(changed);
  });

  it.each<[string, (d: DraftStep[]) => DraftStep[], string[][]]>([
    ['none as planned', (d) => d, [[], [], [], []]],
    ['arguments that do not parse', (d) => updateStep(d, 1, { args: '{"command": ' }), [[], ['argsInvalid'], [], []]],
    ['arguments that are a list', (d) => updateStep(d, 0, { args: '["ls"]' }), [['argsNotObject'], [], [], []]],
    ['arguments that are text', (d) => updateStep(d, 0, { args: '"ls"' }), [['argsNotObject'], [], [], []]],
    ['arguments that are null', (d) => updateStep(d, 0, { args: 'null' }), [['argsNotObject'], [], [], []]],
    ['no arguments at all', (d) => updateStep(d, 0, { args: '  ' }), [[], [], [], []]],
    ['a step moved above the one it waits for', (d) => moveStep(d, 3, -2), [[], ['dependsOnLater'], [], []]],
    ['a step waiting for itself', (d) => toggleDependency(d, 0, 'a'), [['dependsOnLater'], [], [], []]],
  ])('are checked: %s', (_name, edit, problems) => {
    const d = edit(draftOf(planned));
    expect(stepProblems(d)).toEqual(problems);
    expect(canSave(d)).toBe(problems.every((p) => p.length === 0));
  });

  it('move within the list only', () => {
    const ids = (d: DraftStep[]) => d.map((s) => s.id);
    const d = draftOf(planned);
    expect(ids(moveStep(d, 1, 1))).toEqual(['a', 'p', 'b', 'c']);
    expect(ids(moveStep(d, 0, -1))).toEqual(['a', 'b', 'p', 'c']);
    expect(ids(moveStep(d, 3, 1))).toEqual(['a', 'b', 'p', 'c']);
  });

  it('lose the dependencies on a removed step', () => {
    const d = removeStep(draftOf(planned), 2);
    expect(d.map((s) => s.id)).toEqual(['a', 'b', 'c']);
    expect(d[2]!.dependsOn).toEqual([]);
    expect(canSave(d)).toBe(true);
  });

  it('take approval steps with ids of their own', () => {
    const d = addApproval(draftOf(planned), 'Valider', 2);
    expect(d.map((s) => s.id)).toEqual(['a', 'b', 'step-4', 'p', 'c']);
    expect(toExported(d)[2]).toEqual({ id: 'step-4', name: 'Valider', type: 'approval' });
    // Ids already taken are passed over.
    const taken = draftOf([step('step-1'), step('step-2')]);
    expect(freeStepId(taken)).toBe('step-3');
    expect(addApproval(addApproval(taken, 'x'), 'y').map((s) => s.id)).toEqual(['step-1', 'step-2', 'step-3', 'step-4']);
  });
});

describe('a run shown as it goes', () => {
  it('takes each step status from its event and the whole state from the closing one', () => {
    let wf = workflow(planned);
    const events: api.RunEvent[] = [
      { event: 'started', step: planned[0]! },
      { event: 'done', step: planned[0]! },
      { event: 'started', step: planned[2]! },
      { event: 'awaiting_approval', step: planned[2]! },
      { event: 'skipped', step: planned[3]! },
    ];
    const seen: string[] = [];
    for (const ev of events) {
      wf = applyRunEvent(wf, ev);
      seen.push(wf.steps.map((s) => s.status).join(','));
    }
    expect(seen).toEqual([
      'running,pending,pending,pending',
      'done,pending,pending,pending',
      'done,pending,running,pending',
      'done,pending,awaiting_approval,pending',
      'done,pending,awaiting_approval,skipped',
    ]);
    expect(wf.status).toBe('running');
    const final = workflow(planned, { status: 'done', updated_at: 'later' });
    expect(applyRunEvent(wf, { event: 'workflow_done', status: 'done', workflow: final })).toBe(final);
    expect(applyRunEvent(wf, { event: 'workflow_done', status: 'failed', workflow: null }).status).toBe('failed');
  });
});

describe('continue', () => {
  const wfOf = (...steps: Partial<Step>[]) => workflow(steps.map((x, i) => step(`s${i}`, x)));
  it.each<[string, Workflow, boolean]>([
    ['nothing run yet', wfOf({}, {}), false],
    ['a step failed after one done', wfOf({ status: 'done' }, { status: 'failed', error: 'boom' }), true],
    ['one left pending', wfOf({ status: 'done' }, {}), true],
    ['waiting for an approval', wfOf({ status: 'done' }, { status: 'awaiting_approval' }), true],
    ['a step skipped for want of its dependency', wfOf({ status: 'done' }, { status: 'skipped' }), true],
    ['the rest skipped by the user', wfOf({ status: 'done' }, { status: 'skipped', error: 'skipped by user' }), false],
    ['all done', wfOf({ status: 'done' }, { status: 'done' }), false],
  ])('is offered when %s: %s', (_name, wf, offered) => {
    expect(canContinue(wf)).toBe(offered);
  });
});

describe('long texts', () => {
  it.each([
    ['short', 'out\n', false],
    ['six lines', 'a\nb\nc\nd\ne\nf\n', false],
    ['seven lines', 'a\nb\nc\nd\ne\nf\ng', true],
    ['one long line', 'x'.repeat(600), true],
  ])('%s folded: %s', (_name, text, folded) => {
    const got = foldText(text);
    expect(got.folded).toBe(folded);
    expect(text.startsWith(got.head)).toBe(true);
    if (!folded) expect(got.head.replace(/\n+$/, '')).toBe(text.replace(/\n+$/, ''));
  });
});

describe('the list and the files', () => {
  it('puts the newest workflow first, by the time in its id', () => {
    const ids = newestFirst([workflow([], { id: 'wf-99' }), workflow([], { id: 'wf-1000' }), workflow([], { id: 'imported' })]).map((w) => w.id);
    expect(ids).toEqual(['wf-1000', 'wf-99', 'imported']);
  });

  it.each([
    ['Plan: Déployer l’app', 'wf-1', 'workflow-plan-deployer-l-app.json'],
    ['***', 'wf-7', 'workflow-wf-7.json'],
  ])('names the export of %j', (name, id, file) => {
    expect(exportFileName({ name, id })).toBe(file);
  });

  it.each([
    ['{"name":"x","steps":[]}', { name: 'x', steps: [] }],
    ['[1]', null],
    ['null', null],
    ['{"name":', null],
  ])('reads the import file %j', (text, body) => {
    expect(parseImportFile(text)).toEqual(body);
  });
});

describe('workflow routes', () => {
  it.each<[string, () => Promise<unknown>, string, string, unknown]>([
    ['list', () => api.listWorkflows(), '/api/workflow/list', 'GET', undefined],
    ['one, id escaped', () => api.getWorkflow('wf 1/x'), '/api/workflow/wf%201%2Fx', 'GET', undefined],
    ['plan', () => api.planWorkflow('lister'), '/api/workflow/plan', 'POST', { goal: 'lister' }],
    [
      'edit the steps',
      () => api.editSteps('wf-1', [{ id: 'p', name: 'OK', type: 'approval' }]),
      '/api/workflow/steps/wf-1',
      'PUT',
      { steps: [{ id: 'p', name: 'OK', type: 'approval' }] },
    ],
    ['approve', () => api.approveStep('wf-1', 'p'), '/api/workflow/approve/wf-1', 'POST', { step_id: 'p' }],
    ['delete', () => api.deleteWorkflow('wf-1'), '/api/workflow/wf-1', 'DELETE', undefined],
    ['export', () => api.exportWorkflow('wf-1'), '/api/workflow/export/wf-1', 'GET', undefined],
    ['import', () => api.importWorkflow({ name: 'x', steps: [] }), '/api/workflow/import', 'POST', { name: 'x', steps: [] }],
  ])('%s', async (_name, call, url, method, body) => {
    const fetch = vi.fn(async (_url: string, _init?: RequestInit) => new Response('{}'));
    vi.stubGlobal('fetch', fetch);
    await call();
    const [gotURL, init] = fetch.mock.calls[0]!;
    expect(gotURL).toBe(url);
    expect(init?.method).toBe(method);
    expect(init?.body === undefined ? undefined : JSON.parse(init.body as string)).toEqual(body);
  });

  it.each([
    ['execute', '/api/workflow/execute/wf-1?stream=true'],
    ['continue', '/api/workflow/continue/wf-1?stream=true'],
  ] as const)('streams a run (%s) and stops at its closing event', async (mode, url) => {
    const frames = [
      'data: {"event":"started","step":{"id":"a"}}\n\n',
      'data: {"event":"done","step":{"id":"a"}}\n\ndata: {"event":"workflow_done","status":"done","workflow":null}\n\n',
      'data: {"event":"started","step":{"id":"late"}}\n\n',
    ];
    const fetch = vi.fn(
      async (_url: string, _init?: RequestInit) =>
        new Response(
          new ReadableStream<Uint8Array>({
            start(c) {
              for (const f of frames) c.enqueue(new TextEncoder().encode(f));
              c.close();
            },
          }),
        ),
    );
    vi.stubGlobal('fetch', fetch);
    const seen: string[] = [];
    const ended = await api.runWorkflow('wf-1', mode, (ev) => seen.push(ev.event === 'workflow_done' ? `end:${ev.status}` : `${ev.step.id}:${ev.event}`));
    expect(ended).toBe(true);
    expect(seen).toEqual(['a:started', 'a:done', 'end:done']);
    const [gotURL, init] = fetch.mock.calls[0]!;
    expect(gotURL).toBe(url);
    expect(init?.method).toBe('POST');
  });

  it('reports a run refused before it starts with the server text', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{"error":"workflow is already running"}\n', { status: 409 })));
    await expect(api.runWorkflow('wf-1', 'execute', () => {})).rejects.toThrow('workflow is already running');
  });
});
