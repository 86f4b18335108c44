// The Studio against a provider that writes its answer word by word: the answer grows in the
// feed as the words arrive, and the stored answer shows the tokens the provider counted.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, send, turnSettled } from './studio-helpers.mjs';

const WORDS = ['Un ', 'deux ', 'trois ', 'quatre ', 'cinq ', 'six ', 'sept ', 'huit ', 'neuf ', 'dix'];

describe('streamed answer', () => {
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

  test('the answer grows word by word, then shows its tokens', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await feed(page).locator('.welcome').waitFor();
    fake.push({ drip: { words: WORDS, every: 300 } });

    const settled = turnSettled(page);
    await send(page, 'compte jusqu’à dix');
    // The texts the live answer showed, in order, read until the whole answer is there.
    const seen = [];
    const answer = feed(page).locator('.msg-assistant').last();
    const deadline = Date.now() + 30_000;
    while (Date.now() < deadline) {
      const text = ((await answer.count()) > 0 ? await answer.innerText() : '').trim();
      if (text !== '' && text !== seen.at(-1)) seen.push(text);
      if (text.includes('dix')) break;
      await page.waitForTimeout(40);
    }
    assert.ok(seen.at(-1)?.includes('Un deux trois quatre cinq six sept huit neuf dix'), `whole answer: ${seen.at(-1)}`);
    // Shown in several steps, each one a longer beginning of the answer.
    const partial = seen.filter((s) => !s.includes('dix'));
    assert.ok(partial.length >= 4, `partial texts seen: ${JSON.stringify(seen)}`);
    for (let i = 1; i < seen.length; i++) {
      assert.ok(seen[i].length > seen[i - 1].length, `grew: ${JSON.stringify(seen)}`);
    }
    assert.equal(fake.requests[0].json.stream, true);

    // From the history, the answer carries what the provider counted.
    await settled;
    await openStudio(page, server.url);
    const tokens = feed(page).locator('.msg-assistant').last().locator('.msg-tokens');
    await tokens.waitFor();
    assert.equal(await tokens.getAttribute('data-tokens'), `42/${WORDS.length}`);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
