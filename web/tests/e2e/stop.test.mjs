// Stop stops: a tool call that runs `sleep 30` is stopped from the Studio and from the shell
// assistant, by mouse and by keyboard; its process is gone, and the reload shows the stopped
// turn as the feed did.

import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, send, unexpected } from './studio-helpers.mjs';

// The `sleep 30` processes started by this server (its HOME is in their environment).
async function sleeps(server) {
  const found = [];
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmdline = await readFile(`/proc/${pid}/cmdline`, 'utf8');
      if (cmdline !== 'sleep\u000030\u0000') continue;
      const environ = await readFile(`/proc/${pid}/environ`, 'utf8');
      if (environ.split('\u0000').includes(`HOME=${server.home}`)) found.push(pid);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

const sleepCall = (id) => ({ content: 'Je patiente.', toolCalls: [{ id, name: 'terminal', args: { command: 'sleep 30' } }, { id: `${id}-next`, name: 'terminal', args: { command: 'echo jamais' } }] });

describe('stop', () => {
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

  test('Stop in the Studio kills the running tool, starts nothing more, and the reload shows the stopped turn', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    fake.push(sleepCall('s1'), { content: 'jamais demandé' });
    await send(page, 'attends un peu');
    const block = feed(page).locator('.tool[data-tool-id="s1"]');
    await block.waitFor();
    assert.match(await block.getAttribute('class'), /tool-running/);
    // The block's button says what runs and where it stands.
    assert.equal(await block.locator('.tool-head').textContent(), 'Outil terminal sleep 30 : en cours…');
    await eventually(async () => assert.equal((await sleeps(server)).length, 1), { timeout: 10_000 });

    await page.locator('#screen-studio .btn-stop').click();
    const message = feed(page).locator('.msg-assistant').last();
    await message.locator('.msg-stopped').waitFor();
    assert.deepEqual(await sleeps(server), []);
    assert.match(await block.getAttribute('class'), /tool-error/);
    // The queued call never started, and the model was not asked again.
    assert.equal(await feed(page).locator('.tool[data-tool-id="s1-next"]').count(), 0);
    assert.equal(fake.requests.length, 1);
    const shown = await message.innerText();

    await page.reload();
    await page.locator('#screen-studio .studio[data-ready="true"]').waitFor();
    const stored = feed(page).locator('.msg-assistant').last();
    await stored.locator('.msg-stopped').waitFor();
    assert.equal(await stored.innerText(), shown);
    assert.equal((await feed(page).locator('.msg-user').last().textContent()).trim(), 'attends un peu');
    assert.equal(await feed(page).locator('.msg-unanswered').count(), 0);
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });

  test('Escape in the box stops the turn, and the screen reader hears that it stopped', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    fake.push(sleepCall('s2'));
    await send(page, 'encore');
    await feed(page).locator('.tool[data-tool-id="s2"].tool-running').waitFor();
    await eventually(async () => assert.equal((await sleeps(server)).length, 1), { timeout: 10_000 });
    await page.locator('#screen-studio .composer-input').press('Escape');
    await feed(page).locator('.msg-assistant .msg-stopped').last().waitFor();
    assert.deepEqual(await sleeps(server), []);
    assert.equal((await page.locator('#screen-studio .feed-frame [aria-live="polite"]').textContent()).trim(), 'Réponse arrêtée.');
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });

  test('Stop in the shell assistant does the same', async () => {
    const { page, problems } = await openPage(browser.context);
    await page.goto(`${server.url}/#/shell`);
    const panel = page.locator('#screen-shell .assistant');
    await panel.locator('.composer-input').waitFor();
    fake.push(sleepCall('sh1'));
    await panel.locator('.composer-input').fill('dors');
    await panel.locator('.composer-input').press('Enter');
    await panel.locator('.tool[data-tool-id="sh1"]').waitFor();
    await eventually(async () => assert.equal((await sleeps(server)).length, 1), { timeout: 10_000 });
    await panel.locator('.btn-stop').click();
    await panel.locator('.msg-assistant .msg-stopped').waitFor();
    assert.deepEqual(await sleeps(server), []);
    const shown = await panel.locator('.msg-assistant').last().innerText();

    await page.reload();
    await panel.locator('.msg-assistant .msg-stopped').waitFor();
    // The Markdown renderer loads on demand: the text takes its final form once it has run.
    await eventually(async () => assert.equal(await panel.locator('.msg-assistant').last().innerText(), shown), { timeout: 5_000 });
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });
});
