// The feed stays on the latest message across renders that finish late (a diagram drawn after
// the answer), and a button brings back a user who scrolled up.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, send, turnSettled } from './studio-helpers.mjs';

// How far the feed's view is from its bottom, in pixels.
const fromBottom = (page) => feed(page).evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

const LONG = [
  ...Array.from({ length: 60 }, (_, i) => `Ligne ${i + 1} de la réponse.`),
  '',
  '```mermaid',
  'graph TD',
  '  A[Début] --> B[Étape 1]',
  '  B --> C[Étape 2]',
  '  C --> D[Étape 3]',
  '  D --> E[Étape 4]',
  '  E --> F[Fin]',
  '```',
].join('\n');

describe('feed', () => {
  let fake;
  let server;
  let browser;

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({ configYaml: fakeConfig(fake), env: fakeEnv(fake) });
    browser = await launchBrowser({ viewport: { width: 1440, height: 900 } });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
  });

  test('opens and stays on the latest message after a diagram is drawn; "jump to latest" once scrolled up', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    fake.push({ content: LONG });
    const settled = turnSettled(page);
    await send(page, 'un long schéma');
    const diagram = feed(page).locator('.msg-assistant svg').last();
    await diagram.waitFor({ timeout: 30_000 });
    await settled;
    await eventually(async () => assert.ok((await fromBottom(page)) <= 1, `at the bottom: ${await fromBottom(page)}`));
    assert.equal(await page.locator('#screen-studio .feed-jump').count(), 0);

    // A reload opens on the latest message too, once the diagram is drawn again.
    await page.reload();
    await page.locator('#screen-studio .studio[data-ready="true"]').waitFor();
    await feed(page).locator('.msg-assistant svg').last().waitFor({ timeout: 30_000 });
    await eventually(async () => assert.ok((await fromBottom(page)) <= 1, `at the bottom after a reload: ${await fromBottom(page)}`));

    // Scrolled up: the view stays where the user put it, and the button brings it back.
    await feed(page).hover();
    await page.mouse.wheel(0, -600);
    const jump = page.locator('#screen-studio .feed-jump');
    await jump.waitFor();
    assert.ok((await fromBottom(page)) > 100);
    await jump.click();
    await eventually(async () => assert.ok((await fromBottom(page)) <= 1));
    await jump.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
