// The Workflows panel in Chromium against the real server, with the plan written by a fake
// provider: plan, edit, run, approve; then export, import and delete.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';

// A plan as a reasoning model writes it: a <think> block, then the array in a fence.
const PLAN = [
  '<think>',
  'Deux commandes, une validation, puis la dernière commande [après validation].',
  '</think>',
  '',
  '```json',
  JSON.stringify(
    [
      { name: 'Un', tool: 'terminal', args: { command: 'echo un' } },
      { name: 'Deux', tool: 'terminal', args: { command: 'echo deux' } },
      { name: 'Valider', type: 'approval' },
      { name: 'Trois', tool: 'terminal', args: { command: 'echo trois' }, depends_on: ['step-2'] },
    ],
    null,
    2,
  ),
  '```',
].join('\n');

describe('workflows', () => {
  let fake;
  let server;
  let browser;

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({ configYaml: fakeConfig(fake), env: fakeEnv(fake) });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
  });

  beforeEach(() => fake.reset());

  const stored = async (id) => (await fetch(`${server.url}/api/workflow/${id}`)).json();
  const panel = (page) => page.locator('#screen-workflows');
  const card = (page, id) => panel(page).locator(`.wf-step[data-step="${id}"]`);
  const statusOf = (page, id) => card(page, id).getAttribute('data-status');
  const detail = (page) => panel(page).locator('.wf-detail');

  test('a plan from a goal is edited, run, approved, and the step after the approval runs', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.goto(server.url);
    await page.locator('#tab-studio').click();
    await page.locator('#screen-studio [data-link="workflows"]').click();
    await eventually(() => assert.equal(new URL(page.url()).hash, '#/workflows'));

    fake.push({ content: PLAN });
    await panel(page).locator('#wf-goal').fill('compter jusqu’à trois');
    await panel(page).locator('button[name="plan"]').click();
    await detail(page).waitFor();
    const id = await detail(page).getAttribute('data-workflow');
    assert.equal(new URL(page.url()).hash, `#/workflows/${id}`);

    // The plan is shown before anything runs: tool, arguments, dependencies.
    assert.deepEqual(await panel(page).locator('.wf-step').evaluateAll((els) => els.map((el) => el.dataset.step)), ['step-0', 'step-1', 'step-2', 'step-3']);
    assert.equal(await card(page, 'step-0').locator('.badge').textContent(), 'terminal');
    assert.deepEqual(JSON.parse(await card(page, 'step-1').locator('.wf-args').inputValue()), { command: 'echo deux' });
    const waits = card(page, 'step-3').locator('.wf-dep', { hasText: 'Valider' }).locator('input');
    assert.equal(await waits.isChecked(), true);
    let wf = await stored(id);
    assert.equal(wf.status, 'pending');
    assert.deepEqual(wf.steps.map((s) => s.status), ['pending', 'pending', 'pending', 'pending']);
    assert.equal(fake.requests.length, 1);

    // An argument edited: checked as typed, saved through the edit route before a run.
    const args = card(page, 'step-1').locator('.wf-args');
    await args.fill('{"command": "echo deux');
    await card(page, 'step-1').locator('.form-error').waitFor();
    assert.equal(await args.getAttribute('aria-invalid'), 'true');
    assert.equal(await panel(page).locator('button[name="save"]').isDisabled(), true);
    await args.fill('{"command": "echo DEUX modifié"}');
    assert.equal(await card(page, 'step-1').locator('.form-error').count(), 0);
    assert.equal(await panel(page).locator('button[name="run"]').isDisabled(), true);
    await panel(page).locator('button[name="save"]').click();
    await eventually(async () => assert.equal(await panel(page).locator('button[name="save"]').count(), 0));
    wf = await stored(id);
    assert.deepEqual(wf.steps[1].args, { command: 'echo DEUX modifié' });
    assert.equal(wf.steps[1].status, 'pending');

    // Run: the steps before the approval run, the one after it waits.
    await panel(page).locator('button[name="run"]').click();
    await eventually(async () => assert.equal(await statusOf(page, 'step-2'), 'awaiting_approval'), { timeout: 20_000 });
    await eventually(async () => assert.equal(await detail(page).getAttribute('data-status'), 'done'), { timeout: 20_000 });
    assert.equal(await statusOf(page, 'step-0'), 'done');
    assert.equal(await statusOf(page, 'step-3'), 'skipped');
    await eventually(async () => assert.equal(await card(page, 'step-1').locator('[data-out="result"] pre').textContent(), 'DEUX modifié\n'));

    // Approve, from the keyboard: the approval is stored, then the workflow continues.
    const approve = card(page, 'step-2').locator('button[name="approve"]');
    await approve.focus();
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await statusOf(page, 'step-3'), 'done'), { timeout: 20_000 });
    await eventually(async () => assert.equal(await card(page, 'step-3').locator('[data-out="result"] pre').textContent(), 'trois\n'));
    assert.equal(await statusOf(page, 'step-2'), 'done');
    assert.equal(await card(page, 'step-2').locator('button[name="approve"]').count(), 0);
    wf = await stored(id);
    assert.equal(wf.status, 'done');
    assert.deepEqual(wf.steps.map((s) => s.status), ['done', 'done', 'done', 'done']);
    assert.equal(wf.steps[0].result, 'un\n');

    // Back goes to the list, which shows it with its status.
    await page.goBack();
    const item = panel(page).locator(`.wf-item[data-workflow="${id}"]`);
    await item.waitFor();
    await eventually(async () => assert.equal(await item.locator('.wf-status').getAttribute('data-status'), 'done'));
    assert.deepEqual(problems, []);
  });

  test('a failed step is retried, then fixed and continued; export, import and delete', async () => {
    const { page, problems } = await openPage(browser.context);
    const made = await (
      await fetch(`${server.url}/api/workflow/import`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          name: 'Réparer',
          steps: [
            { id: 'ok', name: 'Avant', type: 'tool_call', tool: 'terminal', args: { command: 'echo avant' } },
            { id: 'bad', name: 'Cassée', type: 'tool_call', tool: 'terminal', args: { command: 'exit 3' } },
            { id: 'after', name: 'Après', type: 'tool_call', tool: 'terminal', args: { command: 'echo après' }, depends_on: ['bad'] },
          ],
        }),
      })
    ).json();
    await page.goto(`${server.url}/#/workflows/${made.id}`);
    await panel(page).locator('button[name="run"]').click();
    await eventually(async () => assert.equal(await statusOf(page, 'bad'), 'failed'), { timeout: 20_000 });
    await card(page, 'bad').locator('[data-out="error"]').waitFor();
    await eventually(async () => assert.equal((await stored(made.id)).status, 'failed'));
    const first = await stored(made.id);

    // Retry continues from the failed step: the step done stays as it was.
    await card(page, 'bad').locator('button[name="retry"]').click();
    await eventually(async () => assert.notEqual((await stored(made.id)).steps[1].started_at, first.steps[1].started_at), { timeout: 20_000 });
    await eventually(async () => assert.equal(await detail(page).getAttribute('data-status'), 'failed'));
    assert.equal(await statusOf(page, 'bad'), 'failed');
    assert.equal((await stored(made.id)).steps[0].ended_at, first.steps[0].ended_at);

    // Fixed: the edited step starts pending, and Continue runs it and what waits for it.
    await card(page, 'bad').locator('.wf-args').fill('{"command": "seq 1 40"}');
    assert.equal(await card(page, 'bad').locator('button[name="retry"]').isDisabled(), true);
    await panel(page).locator('button[name="save"]').click();
    await eventually(async () => assert.equal(await statusOf(page, 'bad'), 'pending'));
    await panel(page).locator('button[name="continue"]').click();
    await eventually(async () => assert.equal(await statusOf(page, 'after'), 'done'), { timeout: 20_000 });
    assert.equal(await statusOf(page, 'bad'), 'done');
    assert.equal((await stored(made.id)).steps[0].ended_at, first.steps[0].ended_at);
    // 40 lines: folded, unfolded on demand.
    const out = card(page, 'bad').locator('[data-out="result"]');
    await eventually(async () => assert.equal((await out.locator('pre').textContent()).split('\n').length, 6));
    await out.locator('button.wf-fold').click();
    assert.equal(await out.locator('pre').textContent(), Array.from({ length: 40 }, (_, i) => `${i + 1}\n`).join(''));

    // Export downloads the exchange form; importing it makes a new workflow.
    const [download] = await Promise.all([page.waitForEvent('download'), panel(page).locator('button[name="export"]').click()]);
    assert.equal(download.suggestedFilename(), 'workflow-reparer.json');
    const exported = JSON.parse(await readFile(await download.path(), 'utf8'));
    assert.deepEqual(exported.steps.map((s) => s.id), ['ok', 'bad', 'after']);
    assert.equal(exported.steps[0].status, undefined);
    await page.goto(`${server.url}/#/workflows`);
    await panel(page).locator('input[data-import]').setInputFiles({ name: 'w.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(exported)) });
    const copy = panel(page).locator('.wf-detail');
    await eventually(async () => assert.notEqual(await copy.getAttribute('data-workflow'), made.id));
    const copyId = await copy.getAttribute('data-workflow');
    assert.deepEqual((await stored(copyId)).steps.map((s) => s.status), ['pending', 'pending', 'pending']);

    // Delete asks first: Escape keeps it, the confirmation removes it.
    await panel(page).locator('button[name="delete"]').click();
    const dialog = page.locator('[role="alertdialog"]');
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await fetch(`${server.url}/api/workflow/${copyId}`)).status, 200);
    await panel(page).locator('button[name="delete"]').click();
    await dialog.locator('button[name="confirm-delete"]').click();
    await eventually(() => assert.equal(new URL(page.url()).hash, '#/workflows'));
    assert.equal((await fetch(`${server.url}/api/workflow/${copyId}`)).status, 404);
    await panel(page).locator(`.wf-item[data-workflow="${made.id}"]`).waitFor();
    assert.equal(await panel(page).locator(`.wf-item[data-workflow="${copyId}"]`).count(), 0);
    assert.deepEqual(problems, []);
  });
});
