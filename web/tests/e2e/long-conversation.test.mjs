// A stored conversation of 10,000 messages: the Studio opens on the latest one with a bounded
// page, reads older pages as it is scrolled to the top without moving the view, and the find
// reaches a message far back, reading the pages up to it.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio } from './studio-helpers.mjs';
import { storedConversation } from './long-conversation.mjs';

const COUNT = 10_000;
const MARKER = 'aiguille7391';
const AT = 3_333;
const NODE_BOUND = 5_000;

const nodes = (page) => feed(page).evaluate((el) => el.querySelectorAll('*').length);
const row = (page, i) => feed(page).locator('.vfeed-content > *', { hasText: `Message n° ${i} —` });

describe('long conversation', () => {
  let fake;
  let server;
  let browser;

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({
      configYaml: fakeConfig(fake),
      configFiles: { 'conversation.json': storedConversation(COUNT, { [AT]: MARKER }) },
      env: fakeEnv(fake),
    });
    browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
  });

  test('opens on the latest message, scrolls to the first, keeps the page small', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await row(page, COUNT - 1).waitFor();
    assert.ok(await row(page, COUNT - 1).isVisible());
    const opened = await nodes(page);
    assert.ok(opened <= NODE_BOUND, `${opened} nodes on opening`);

    // The first older page goes in above the view: the oldest message of the first page, at
    // the top once scrolled there, stays in view.
    const el = feed(page);
    const topText = `Message n° ${COUNT - 100} —`;
    const read = page.waitForResponse((r) => r.url().includes('/api/chat/history?limit=100&before='));
    await el.evaluate((f) => { f.scrollTop = 0; });
    await read;
    await eventually(async () => assert.equal(await row(page, COUNT - 101).count(), 1, 'the older page is drawn'));
    const held = await el.evaluate((f, text) => {
      const r = [...f.querySelectorAll('.vfeed-content > *')].find((x) => x.textContent.includes(text));
      return r ? r.getBoundingClientRect().top - f.getBoundingClientRect().top : null;
    }, topText);
    assert.ok(held !== null && held > -200 && held < 400, `"${topText}" at ${held}px from the top after the page came in`);

    // To the very first message, one page at a time.
    await eventually(
      async () => {
        await el.evaluate((f) => { f.scrollTop = 0; });
        assert.equal(await row(page, 0).count(), 1);
      },
      { timeout: 120_000, interval: 100 },
    );
    await el.evaluate((f) => { f.scrollTop = 0; });
    await eventually(async () => assert.ok(await row(page, 0).isVisible()));
    const atTop = await nodes(page);
    assert.ok(atTop <= NODE_BOUND, `${atTop} nodes at the top`);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Ctrl+F finds a message far back, jumps to it and marks it', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await row(page, COUNT - 1).waitFor();
    await feed(page).focus();
    await page.keyboard.press('Control+f');
    const box = page.locator('#screen-studio .findbar-input');
    await box.waitFor();
    assert.ok(await box.evaluate((b) => b === document.activeElement), 'the find box has the focus');
    await box.fill(MARKER);
    await box.press('Enter');
    const results = page.locator('#screen-studio .findbar-result');
    await eventually(async () => assert.equal(await results.count(), 1));
    assert.match(await results.first().textContent(), new RegExp(MARKER));

    await results.first().click();
    const found = feed(page).locator('.vfeed-content > [data-found="true"]');
    await found.waitFor({ timeout: 30_000 });
    assert.match(await found.textContent(), new RegExp(`Message n° ${AT} —.*${MARKER}`));
    await eventually(async () => assert.ok(await found.isVisible()));
    const there = await nodes(page);
    assert.ok(there <= NODE_BOUND, `${there} nodes after the jump`);

    // A word found nowhere says so.
    await box.fill('introuvablezz');
    await box.press('Enter');
    await page.locator('#screen-studio .findbar-note[data-find-count="0"]').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});
