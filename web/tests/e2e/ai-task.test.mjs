// The assistant's jobs of the Updates panel against the real server, the model played by a
// fake provider that runs the terminal tool and answers JSON, prose or nothing.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { launchBrowser, openPage, startServer } from './harness.mjs';
import { unexpected } from './studio-helpers.mjs';

const TOOLS = {
  tools: [
    { name: 'git', installed: true, version: '2.39.2', latest: '2.47.1', needs_update: true, category: 'vcs' },
    { name: 'uv', installed: false, version: '', latest: '0.5.11', needs_update: false, category: 'runtime' },
    { name: 'node', installed: true, version: '20.19.0', latest: '20.19.0', needs_update: false, category: 'runtime' },
  ],
};

async function openUpdates(page, url) {
  await page.goto(`${url}/#/config/updates`);
  const panel = page.locator('.config-panel[data-panel="updates"] .updates');
  await panel.locator('.ai-task').waitFor();
  return panel;
}

// The messages and tool names the model was sent in request i.
const sent = (fake, i) => ({
  messages: fake.requests[i].json.messages,
  tools: (fake.requests[i].json.tools ?? []).map((t) => t.function.name),
});

describe('ai task', () => {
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

  test('check_tools runs the terminal twice, shows its progress once, then the tools as a table', async () => {
    const { page, problems } = await openPage(browser.context);
    const panel = await openUpdates(page, server.url);
    fake.push(
      { content: '', toolCalls: [{ id: 't1', name: 'terminal', args: { command: 'echo which-git' } }] },
      { content: '', toolCalls: [{ id: 't2', name: 'terminal', args: { command: 'echo git version 2.39.2' } }] },
      // Slow enough to see the job running and to try starting it again.
      { content: `Voici le résultat :\n\`\`\`json\n${JSON.stringify(TOOLS, null, 2)}\n\`\`\`\n`, delay: 1200 },
    );
    const check = panel.locator('button[name="ai-check"]');
    await check.click();
    const progress = panel.locator('[role="status"][data-progress="ai-task"]');
    await progress.waitFor();
    assert.match(await progress.textContent(), /L’assistant vérifie les outils… \d+ s/);
    assert.equal(await check.isDisabled(), true);
    assert.equal(await panel.locator('button[name="check"]').isDisabled(), true);
    // A forced second click does not start a second job.
    await check.click({ force: true });
    await progress.waitFor({ state: 'detached', timeout: 30_000 });

    assert.equal(fake.requests.length, 3, 'one job: two tool rounds and the answer');
    const first = sent(fake, 0);
    assert.match(first.messages[0].content, /^You are a system administration assistant\./);
    assert.match(first.messages[0].content, /\nOS: linux\/\w+\nDate: \d{4}-\d{2}-\d{2}\n$/);
    assert.match(first.messages[1].content, /crush, claude, git, node/);
    assert.ok(first.tools.includes('terminal'));
    // The terminal's output went back to the model each time.
    const toolResults = sent(fake, 2).messages.filter((m) => m.role === 'tool').map((m) => m.content);
    assert.equal(toolResults.length, 2);
    assert.match(toolResults[0], /which-git/);
    assert.match(toolResults[1], /git version 2\.39\.2/);

    const result = panel.locator('.ai-result[data-ai-result="rows"][data-task="check_tools"]');
    await result.waitFor();
    // The server gives the keys back in alphabetical order; the name comes first.
    assert.deepEqual(await result.locator('thead th').allTextContents(), ['name', 'category', 'installed', 'latest', 'needs_update', 'version', '']);
    assert.deepEqual(await result.locator('tr[data-row="uv"] td').allTextContents(), ['uv', 'runtime', 'non', '0.5.11', 'non', '—', 'Installer avec l’assistant']);
    // Each row offers what it needs: an update, an install, or nothing.
    assert.equal(await result.locator('tr[data-row="git"] button[name="update_tool"]').count(), 1);
    assert.equal(await result.locator('tr[data-row="uv"] button[name="install_tool"]').count(), 1);
    assert.equal(await result.locator('tr[data-row="node"] button').count(), 0);
    // The raw answer is folded below, fence and all.
    const raw = result.locator('details.ai-raw');
    assert.equal(await raw.getAttribute('open'), null);
    await raw.locator('summary').click();
    assert.match(await raw.locator('pre').textContent(), /^Voici le résultat :\n```json\n\{/);
    assert.deepEqual(unexpected(problems), []);
  });

  test('a row job sends the tool; prose, an array and a failure each show what they are', async () => {
    const { page, problems } = await openPage(browser.context);
    const panel = await openUpdates(page, server.url);
    fake.push({ content: JSON.stringify(TOOLS) });
    await panel.locator('button[name="ai-check"]').click();
    const rows = panel.locator('.ai-result[data-ai-result="rows"]');
    await rows.waitFor();

    // install_tool for the row's tool; the model answers prose.
    fake.push({ content: 'Je n’ai pas pu installer uv, désolé.' });
    await rows.locator('tr[data-row="uv"] button[name="install_tool"]').click();
    const unparsed = panel.locator('.ai-result[data-ai-result="unparsed"][data-task="install_tool"]');
    await unparsed.waitFor();
    assert.match(sent(fake, 1).messages[1].content, /^Install the tool "uv" on this system\./);
    assert.equal(await unparsed.locator('[role="alert"]').textContent(), 'La réponse de l’assistant n’est pas du JSON lisible.');
    assert.equal(await unparsed.locator('details.ai-raw pre').textContent(), 'Je n’ai pas pu installer uv, désolé.');

    // update_tool for a row of a new check; the model reports an error in its JSON.
    fake.reset();
    fake.push({ content: JSON.stringify(TOOLS) });
    await panel.locator('button[name="ai-check"]').click();
    await rows.waitFor();
    fake.push({ content: JSON.stringify({ tool: 'git', previous_version: '2.39.2', version: '2.39.2', updated: false, message: '', error: 'apt is locked' }) });
    await rows.locator('tr[data-row="git"] button[name="update_tool"]').click();
    const fields = panel.locator('.ai-result[data-ai-result="fields"][data-task="update_tool"]');
    await fields.waitFor();
    assert.match(sent(fake, 1).messages[1].content, /^Update the tool "git" to its latest version on this system\./);
    assert.equal(await fields.locator('[role="alert"]').textContent(), 'Erreur signalée : apt is locked');
    assert.deepEqual(await fields.locator('tr[data-field="updated"] td').allTextContents(), ['non']);

    // A bare JSON array is shown as the value it is.
    fake.push({ content: '["git", "uv"]' });
    await panel.locator('button[name="ai-check"]').click();
    const value = panel.locator('.ai-result[data-ai-result="value"] pre.ai-value');
    await value.waitFor();
    assert.equal(await value.textContent(), '["git","uv"]');

    // An empty answer is not JSON either; the panel shows what the server said came back.
    fake.push({ content: '' });
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/ai/task');
    await panel.locator('button[name="ai-check"]').click();
    const { raw } = await (await answered).json();
    const empty = panel.locator('.ai-result[data-ai-result="unparsed"][data-task="check_tools"]');
    await empty.waitFor();
    assert.equal(await empty.locator('details.ai-raw pre').textContent(), raw === '' ? '(vide)' : raw);

    // The provider fails: the job's error is shown and the buttons come back.
    fake.setDefault({ status: 400, body: JSON.stringify({ error: { message: 'model overloaded' } }) });
    try {
      await panel.locator('button[name="ai-check"]').click();
      const failed = panel.locator('[data-ai-result="failed"][role="alert"]');
      await failed.waitFor({ timeout: 30_000 });
      assert.match(await failed.textContent(), /^Tâche de l’assistant échouée : .*AI task failed: /);
      assert.equal(await panel.locator('button[name="ai-check"]').isDisabled(), false);
    } finally {
      fake.setDefault({ content: 'ok' });
    }
    assert.deepEqual(unexpected(problems, /HTTP 500: .*\/api\/ai\/task/, /console error: .*status of 500/), []);
  });
});
