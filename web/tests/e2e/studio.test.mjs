// The Studio in Chromium against the real server, with the model played by a fake provider.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, PNG, send, turnSettled, unexpected } from './studio-helpers.mjs';


describe('studio', () => {
  let fake;
  let server;
  let browser;

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({
      configYaml: fakeConfig(fake),
      homeFiles: { 'notes.txt': 'hello notes' },
      env: fakeEnv(fake),
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.close();
  });

  beforeEach(() => fake.reset());

  test('a streamed turn shows the tool block, then the Markdown answer with code and a diagram', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await feed(page).locator('.welcome').waitFor();

    fake.push(
      { content: 'Je lis le fichier.', toolCalls: [{ id: 'call-1', name: 'read_file', args: { path: `${server.home}/notes.txt` } }] },
      {
        content: [
          'Le fichier dit **bonjour**.',
          '',
          '```js',
          'const answer = 42;',
          '```',
          '',
          '```mermaid',
          'graph TD',
          '  A[Lire] --> B[Répondre]',
          '```',
        ].join('\n'),
      },
    );
    const settled = turnSettled(page);
    await send(page, 'montre notes.txt');

    const block = feed(page).locator('.tool[data-tool-id="call-1"]');
    await block.waitFor();
    await eventually(async () => assert.match(await block.getAttribute('class'), /tool-ok/));
    assert.equal(await block.locator('.tool-name').textContent(), 'read_file');
    assert.match(await block.locator('.tool-result').textContent(), /hello notes/);

    const answer = feed(page).locator('.msg-assistant').last();
    await answer.locator('strong', { hasText: 'bonjour' }).waitFor();
    const code = answer.locator('.md-code');
    assert.match(await code.locator('code').textContent(), /const answer = 42;/);
    assert.ok((await code.locator('.hljs-keyword').count()) > 0, 'the code block is highlighted');
    await code.locator('.md-copy').waitFor();
    await answer.locator('.md-mermaid svg').waitFor({ timeout: 30_000 });
    assert.match(await answer.locator('.md-mermaid svg').textContent(), /Répondre/);

    // The text came before the tool block, the answer after it.
    const order = await answer.evaluate((el) =>
      [...el.children].map((c) => (c.classList.contains('tool') ? 'tool' : c.textContent.includes('Je lis') ? 'intro' : 'answer')),
    );
    assert.deepEqual(order.slice(0, 3), ['intro', 'tool', 'answer']);

    // The model's second call carried the tool's result.
    assert.equal(fake.requests.length, 2);
    const last = fake.requests[1].json.messages.at(-1);
    assert.equal(last.role, 'tool');

    // After a reload the answer comes back from the history with its tool block.
    await settled;
    await openStudio(page, server.url);
    await feed(page).locator('.md-code').waitFor();
    assert.equal(await feed(page).locator('.tool[data-tool-id="call-1"]').count(), 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a model failure is shown as an error', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    fake.setDefault({ status: 500, body: '{"error":{"message":"upstream exploded"}}' });
    await send(page, 'bonjour ?');
    const error = feed(page).locator('.notice-error');
    await error.waitFor({ timeout: 20_000 });
    assert.match(await error.textContent(), /Erreur/);
    await page.locator('#screen-studio button[type="submit"]').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('slash commands: /help, an unknown command, /model, /model with a word, /clear', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);

    await send(page, '/help');
    const help = feed(page).locator('.notice').last();
    await eventually(async () => assert.match(await help.textContent(), /\/model change/));
    assert.match(await help.textContent(), /\/summarize/);

    await send(page, '/nope');
    await eventually(async () =>
      assert.equal(
        (await feed(page).locator('.notice').last().textContent()).trim(),
        'Commande inconnue. Tapez /help pour la liste des commandes.',
      ),
    );

    await send(page, '/model');
    await eventually(async () => assert.match(await feed(page).locator('.notice').last().textContent(), /minimax.*fake-model/));

    // Tab completes a command.
    const box = page.locator('#screen-studio .composer-input');
    await box.fill('/he');
    await box.press('Tab');
    assert.equal(await box.inputValue(), '/help');
    await box.fill('');

    // "/model <word>" goes to the assistant, here with the advanced-reflection switch on.
    await page.locator('#screen-studio .switch[data-switch="reflection"]').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('orvex.advancedReflection')), 'true');
    fake.push({ content: 'Réponse au modèle.' });
    const request = page.waitForRequest((r) => r.url().endsWith('/api/chat'));
    await send(page, '/model gpt-test');
    assert.deepEqual(JSON.parse((await request).postData()), {
      message: '/model gpt-test',
      images: [],
      advanced_reflection: true,
      stream: true,
    });
    await feed(page).locator('.msg-assistant', { hasText: 'Réponse au modèle.' }).waitFor();
    assert.equal(fake.requests.at(-1).json.messages.at(-1).content, '/model gpt-test');
    await page.locator('#screen-studio .switch[data-switch="reflection"]').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('orvex.advancedReflection')), 'false');

    const gauge = page.waitForEvent('requestfinished', { predicate: (r) => new URL(r.url()).pathname === '/api/chat/history' });
    await send(page, '/clear');
    await eventually(async () => assert.equal((await feed(page).locator('.notice').last().textContent()).trim(), 'Conversation effacée.'));
    await gauge;
    const history = await page.evaluate(() => fetch('/api/chat/history').then((r) => r.json()));
    assert.deepEqual(history.messages, []);
    await openStudio(page, server.url);
    await feed(page).locator('.welcome').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('an attached image is previewed, sent and shown from the server after a reload', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    await page.locator('#screen-studio [data-testid="image-input"]').setInputFiles({ name: 'pixel.png', mimeType: 'image/png', buffer: PNG });
    await page.locator('#screen-studio .attachment img').waitFor();
    fake.push({ content: 'Une image d’un pixel.' });
    const settled = turnSettled(page);
    await send(page, 'que vois-tu ?');
    await feed(page).locator('.msg-assistant', { hasText: 'Une image' }).waitFor({ timeout: 20_000 });
    assert.equal(await page.locator('#screen-studio .attachment').count(), 0);
    await settled;

    await openStudio(page, server.url);
    const img = feed(page).locator('.msg-user img').last();
    await img.waitFor();
    assert.match(await img.getAttribute('src'), /^\/api\/images\/\d+-\d+\.png$/);
    await eventually(async () => assert.equal(await img.evaluate((el) => el.complete && el.naturalWidth), 1));
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('thinking goes to its pane; the agents panel counts open Crush and Claude Code calls; a sudo-blocked command raises the prompt', async () => {
    const { page, problems } = await openPage(browser.context);
    // A stream played by the page itself, event by event with pauses, in place of /api/chat.
    await page.addInitScript(() => {
      const events = [
        [0, { thinking_start: true }],
        [0, { thinking: 'je réfléchis' }],
        [0, { thinking: ' encore' }],
        [0, { thinking_end: true }],
        [0, { tool_call: { tool_call_id: 'a1', name: 'crush_run', args: '{"task":"x"}' } }],
        [700, { tool_call: { tool_call_id: 'a2', name: 'claude_run', args: '{"task":"y"}' } }],
        [700, { tool_result: { tool_call_id: 'a1', content: 'crush done', is_error: false } }],
        [0, { tool_result: { tool_call_id: 'a2', content: 'claude done', is_error: false } }],
        [0, { tool_call: { tool_call_id: 't1', name: 'terminal', args: '{"command":"sudo apt update"}' } }],
        [0, { tool_result: { tool_call_id: 't1', content: 'password needed', is_error: true, sudo_blocked: 'true', command: 'sudo apt update' } }],
        [0, { content: 'Il faut sudo.' }],
        [0, { done: 'true' }],
      ];
      const real = window.fetch;
      window.fetch = (input, init) => {
        if (!String(input).endsWith('/api/chat')) return real(input, init);
        const enc = new TextEncoder();
        const body = new ReadableStream({
          async start(c) {
            for (const [wait, ev] of events) {
              await new Promise((r) => setTimeout(r, wait));
              c.enqueue(enc.encode(`data: ${JSON.stringify(ev)}\n\n`));
            }
            c.close();
          },
        });
        return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }));
      };
    });
    await openStudio(page, server.url);
    await send(page, 'lance les agents');
    const count = (agent) => page.locator(`#screen-studio .agent[data-agent="${agent}"] b`).textContent();
    await eventually(async () => assert.deepEqual([await count('crush'), await count('claude')], ['1', '0']));
    await eventually(async () => assert.deepEqual([await count('crush'), await count('claude')], ['1', '1']));
    const prompt = page.locator('#screen-studio .sudo');
    await prompt.waitFor();
    assert.equal((await prompt.locator('.sudo-command').textContent()).trim(), 'sudo apt update');
    await eventually(async () => assert.deepEqual([await count('crush'), await count('claude')], ['0', '0']));
    await prompt.locator('.btn-primary').click();
    assert.equal(await prompt.count(), 0);
    assert.match(await feed(page).locator('.tool[data-tool-id="t1"]').getAttribute('class'), /tool-error/);
    // The thinking events went to their own pane, not into the answer.
    assert.equal((await feed(page).locator('.thinking-text').textContent()).trim(), 'je réfléchis encore');
    await feed(page).locator('.msg-assistant', { hasText: 'Il faut sudo.' }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  // The server ends the turn: the stream closes by itself, with nothing cancelled on the way.
  test('Stop stops a slow answer on the server', async () => {
    const { page, problems } = await openPage(browser.context);
    await openStudio(page, server.url);
    fake.push({ content: 'trop tard', delay: 8_000 });
    await send(page, 'réponds lentement');
    const stop = page.locator('#screen-studio .btn-stop');
    await stop.waitFor();
    const asked = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/chat/stop');
    await stop.click();
    await asked;
    await feed(page).locator('.msg-assistant .msg-stopped').waitFor();
    assert.equal((await feed(page).locator('.msg-stopped').textContent()).trim(), 'Arrêté avant la fin');
    await page.locator('#screen-studio button[type="submit"]').waitFor();
    assert.equal(await feed(page).locator('.msg-assistant', { hasText: 'trop tard' }).count(), 0);
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });
});
