// The approval card: the model asks for `rm -r <folder>/build` outside the working folder; the
// card in the tool block holds the call, Deny leaves the folder, "Always allow" runs it and
// writes the rule, which the Permissions panel then lists and uses to answer a check.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, send, unexpected } from './studio-helpers.mjs';

const exists = async (path) => {
  try {
    await stat(path);
    return true;
  } catch {
    return false;
  }
};

describe('approvals', () => {
  let fake;
  let server;
  let browser;
  let outside;

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({ configYaml: fakeConfig(fake), env: fakeEnv(fake) });
    browser = await launchBrowser();
    outside = await mkdtemp(join(tmpdir(), 'orvex-e2e-outside-'));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
    await rm(outside, { recursive: true, force: true });
  });

  test('rm -r outside the working folder waits for the card: Deny keeps it, Always allow runs it and keeps the rule', async () => {
    const target = join(outside, 'build');
    await mkdir(target);
    const command = `rm -r ${target}`;
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);

    fake.push({ toolCalls: [{ id: 'r1', name: 'terminal', args: { command } }] }, { content: 'refusé' });
    await send(page, 'nettoie build');
    const card = feed(page).locator('.tool[data-tool-id="r1"] .approval');
    await card.waitFor();
    assert.equal((await card.locator('.approval-subject').textContent()).trim(), command);
    assert.match(await card.locator('.approval-rule').textContent(), /built-in: rm -r outside the working folder/);
    // Allow has the focus; Tab reaches Deny.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'approval-allow');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'approval-deny');
    await page.keyboard.press('Enter');
    const denied = feed(page).locator('.tool[data-tool-id="r1"]');
    await feed(page).locator('.tool-error[data-tool-id="r1"]').waitFor();
    assert.equal(await denied.locator('.approval').count(), 0);
    assert.equal(await exists(target), true, 'the command did not run');

    fake.push({ toolCalls: [{ id: 'r2', name: 'terminal', args: { command } }] }, { content: 'fait' });
    await send(page, 'nettoie build, vraiment');
    const card2 = feed(page).locator('.tool[data-tool-id="r2"] .approval');
    await card2.waitFor();
    assert.equal(await card2.locator('input[name="approval-pattern"]').inputValue(), 'rm -r *');
    await card2.locator('button[name="approval-always"]').click();
    await feed(page).locator('.tool-ok[data-tool-id="r2"]').waitFor();
    assert.equal(await exists(target), false, 'the command ran');

    await page.goto(`${server.url}/#/config/permissions`);
    const row = page.locator('.permissions-rules tr[data-rule="0"]');
    await row.waitFor();
    assert.equal(await row.locator('input[name="rule-tool"]').inputValue(), 'terminal');
    assert.equal(await row.locator('input[name="rule-pattern"]').inputValue(), 'rm -r *');
    assert.equal(await row.locator('select[name="rule-decision"]').inputValue(), 'allow');

    await page.locator('input[name="check-command"]').fill('cd /x && rm -r /elsewhere/build');
    await page.locator('button[name="check-run"]').click();
    const verdict = page.locator('.permissions-verdict');
    await verdict.waitFor();
    assert.equal(await verdict.getAttribute('data-verdict'), 'allow');
    assert.match(await verdict.textContent(), /allow terminal "rm -r \*"/);
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });
});
