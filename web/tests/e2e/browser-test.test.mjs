// The browser test bridge in Chromium: a page of the test's own, served on a second 127.0.0.1
// port, runs the snippet copied from the Tests screen; the screen lists it with its console
// and its screenshots, and `browser_test` (called directly and by the model) drives it, each
// result checked against what the page really shows.

import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fakeConfig, fakeEnv, startFakeProvider } from './fake-provider.mjs';
import { eventually, launchBrowser, openPage, startServer } from './harness.mjs';
import { feed, openStudio, send, turnSettled, unexpected } from './studio-helpers.mjs';

const TITLE = 'Banc d’essai';

// The page under test: a counter, a field echoed as it is typed, a disabled and a hidden
// button, a button that throws, an in-page link and a panel of a known size and colour, styled
// from a separate style sheet as most pages are.
const PAGE = `<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>${TITLE}</title>
<style>body { margin: 0; font: 16px sans-serif; }</style>
<link rel="stylesheet" href="/style.css">
</head><body>
<button id="inc" class="primary big extra">Ajouter</button>
<button class="off" disabled>Indisponible</button>
<button id="hidden" style="display:none">Caché</button>
<button id="boom" aria-label="Casser">💥</button>
<a id="next" href="#/suite">Suite</a>
<input id="name" name="nom">
<p>Compteur : <span id="count">0</span></p>
<p>Écho : <span id="echo"></span> / <span id="changed"></span></p>
<div id="panel">Panneau</div>
<script>
  let n = 0;
  document.getElementById('inc').addEventListener('click', () => {
    n += 1;
    document.getElementById('count').textContent = String(n);
    console.log('count', n);
  });
  document.getElementById('boom').addEventListener('click', () => { throw new Error('boom'); });
  const name = document.getElementById('name');
  name.addEventListener('input', () => (document.getElementById('echo').textContent = name.value));
  name.addEventListener('change', () => (document.getElementById('changed').textContent = 'changed'));
</script>
</body></html>`;

async function servePage() {
  const server = createServer((req, res) => {
    if (req.url === '/style.css') {
      res.writeHead(200, { 'Content-Type': 'text/css' });
      res.end('#panel { width: 300px; height: 120px; margin: 10px 40px; background: #2a6; }');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/test.html`, close: () => new Promise((r) => server.close(r)) };
}

// The colour of one pixel of a PNG, decoded by the browser.
function pixel(page, png, x, y) {
  return page.evaluate(
    async ([b64, x, y]) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return Array.from(ctx.getImageData(x, y, 1, 1).data);
    },
    [png.toString('base64'), x, y],
  );
}

const GREEN = [0x22, 0xaa, 0x66, 255];

// The width and height written in a PNG's header.
function pngSize(buf) {
  assert.equal(buf.subarray(1, 4).toString('latin1'), 'PNG');
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

describe('browser test bridge', () => {
  let fake;
  let server;
  let site;
  let browser;
  let consolePage;
  let problems;
  let target;
  let sessionId;

  // One direct tool call; a structured result is parsed.
  const tool = async (args) => {
    const res = await fetch(`${server.url}/api/tool/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ tool: 'browser_test', args }),
    });
    assert.equal(res.status, 200);
    const answer = await res.json();
    assert.equal(answer.success, true, JSON.stringify(answer));
    const { content, is_error } = answer.result;
    let parsed = null;
    try {
      parsed = JSON.parse(content);
    } catch {
      // a text result
    }
    return { content, isError: is_error, json: parsed };
  };

  const tests = () => consolePage.locator('#screen-tests');

  before(async () => {
    fake = await startFakeProvider();
    server = await startServer({ configYaml: fakeConfig(fake), env: fakeEnv(fake) });
    site = await servePage();
    browser = await launchBrowser();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    ({ page: consolePage, problems } = await openPage(browser.context));
    target = await browser.context.newPage();
  });

  after(async () => {
    await browser?.close();
    await site?.close();
    await server?.stop();
    await fake?.close();
  });

  test('the snippet copied from the Tests screen connects the page, which shows with its console', async () => {
    // Before any page: the tool says what to do, the console route has nothing.
    const none = await tool({ action: 'summary' });
    assert.equal(none.isError, true);
    assert.equal(none.content, 'no active browser session — ask the user to paste the snippet from the Tests tab in their target page');

    await consolePage.goto(server.url);
    await consolePage.locator('#tab-tests').click();
    await tests().locator('.tests-empty', { hasText: 'Aucune page connectée' }).waitFor();
    const shown = await tests().locator('.tests-snippet').textContent();
    assert.match(shown, /__orvexTestRunner/);

    await tests().locator('button[name="copy-snippet"]').click();
    await tests().locator('button[name="copy-snippet"]', { hasText: 'Copié' }).waitFor();
    await consolePage.locator('.toast', { hasText: 'Snippet copié dans le presse-papiers.' }).waitFor();
    const copied = await consolePage.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, shown);
    // The button comes back to its own text.
    await tests().locator('button[name="copy-snippet"]', { hasText: 'Copier' }).waitFor({ timeout: 5_000 });

    // Pasted in the page's developer console, as a user would.
    await target.goto(site.url);
    const ownLog = [];
    target.on('console', (m) => ownLog.push(m.text()));
    await target.evaluate((script) => (0, eval)(script), copied);
    await eventually(() => assert.ok(ownLog.some((l) => /^\[Orvex\] connected — session [0-9a-f]{16}$/.test(l)), ownLog.join('\n')));
    sessionId = ownLog.find((l) => l.startsWith('[Orvex] connected')).split(' ').pop();

    const row = tests().locator(`.tests-session[data-session="${sessionId}"]`);
    await row.waitFor();
    assert.equal(await row.locator('.tests-session-title').textContent(), TITLE);
    assert.equal(await row.locator('.tests-session-url').textContent(), site.url);
    assert.match(await row.locator('.tests-session-state').textContent(), /^connectée depuis /);

    // Lines the page logs reach the screen, still shown in the page's own console too.
    await target.evaluate(() => {
      console.log('bonjour de la page', { a: 1 }, 2);
      console.warn('attention');
    });
    const lines = tests().locator('.tests-console .tests-line');
    await lines.filter({ hasText: 'bonjour de la page {"a":1} 2' }).waitFor();
    const warn = lines.filter({ hasText: 'attention' });
    assert.equal(await warn.locator('.tests-level').textContent(), 'warn');
    assert.match(await warn.getAttribute('class'), /tests-line-warn/);
    assert.ok(ownLog.some((l) => l.startsWith('bonjour de la page')));

    // Running the snippet a second time attaches nothing more.
    await target.evaluate((script) => (0, eval)(script), copied);
    await eventually(() => assert.ok(ownLog.includes('[Orvex] runner already attached')));
    const sessions = await (await fetch(`${server.url}/api/test/sessions`)).json();
    assert.deepEqual(sessions.sessions.map((s) => s.id), [sessionId]);
    assert.deepEqual(unexpected(problems), []);
  });

  test('the nine actions, each checked against the page', async () => {
    // list_clickables: the visible ones, in document order, described as the page has them.
    const list = await tool({ action: 'list_clickables' });
    assert.equal(list.isError, false, list.content);
    assert.equal(list.json.action, 'list_clickables');
    assert.equal(list.json.current_url, site.url);
    assert.deepEqual(
      list.json.reply.map((c) => [c.index, c.tag, c.selector, c.text, c.label, c.disabled]),
      [
        [0, 'button', '#inc', 'Ajouter', '', false],
        [1, 'button', 'button.off', 'Indisponible', '', true],
        [2, 'button', '#boom', '💥', 'Casser', false],
        [3, 'a', '#next', 'Suite', '', false],
      ],
    );

    // click by index: the page's counter moves, and the line its handler logs comes back with
    // the reply.
    const click = await tool({ action: 'click', index: 0 });
    assert.deepEqual(click.json.reply, { ok: true });
    assert.equal(await target.locator('#count').textContent(), '1');
    assert.deepEqual(click.json.console_delta.map((e) => [e.level, e.message]), [['log', 'count 1']]);
    // click by selector, and with neither (index 0 of the last list).
    await tool({ action: 'CLICK', selector: '#inc' });
    await tool({ action: 'click' });
    assert.equal(await target.locator('#count').textContent(), '3');
    const disabled = await tool({ action: 'click', index: 1 });
    assert.deepEqual(disabled.json.reply, { ok: false, error: 'element is disabled' });
    const missing = await tool({ action: 'click', selector: '#nowhere' });
    assert.deepEqual(missing.json.reply, { ok: false, error: 'element not found' });
    // A handler that throws shows as an uncaught error.
    const boom = await tool({ action: 'click', selector: '#boom' });
    assert.deepEqual(boom.json.reply, { ok: true });
    await eventually(async () => {
      const log = await tool({ action: 'console', tail: 1 });
      assert.equal(log.json.console[0].level, 'error');
      assert.match(log.json.console[0].message, /^window\.onerror: .*boom/);
    });

    // type: the value set, and the page's own input and change listeners ran.
    const typed = await tool({ action: 'type', selector: '#name', text: 'Ada' });
    assert.deepEqual(typed.json.reply, { ok: true });
    assert.equal(await target.locator('#name').inputValue(), 'Ada');
    assert.equal(await target.locator('#echo').textContent(), 'Ada');
    assert.equal(await target.locator('#changed').textContent(), 'changed');
    // index 0 without a selector is not sent for type: nothing to type into.
    const noTarget = await tool({ action: 'type', index: 0, text: 'x' });
    assert.deepEqual(noTarget.json.reply, { ok: false, error: 'element not found' });

    // eval: values through JSON, promises awaited, undefined and errors as the page has them.
    const evals = [
      ["document.getElementById('count').textContent", { ok: true, value: '3' }],
      ['Promise.resolve(6 * 7)', { ok: true, value: 42 }],
      ['({ n: 1, list: [true, null] })', { ok: true, value: { n: 1, list: [true, null] } }],
      ['void 0', { ok: true, value: 'undefined' }],
      ['10n', { ok: true, value: '10' }],
      ['Promise.reject(new Error("refusé"))', { ok: false, error: 'refusé' }],
      ['nosuchname', { ok: false, error: 'nosuchname is not defined' }],
    ];
    for (const [expr, want] of evals) {
      const got = await tool({ action: 'eval', expr });
      assert.deepEqual(got.json.reply, want, expr);
    }

    // console: the page's last lines, in order, with the tail bounds.
    await target.evaluate(() => {
      for (let i = 0; i < 60; i += 1) console.info('ligne', i);
    });
    await eventually(async () => {
      const tail = await tool({ action: 'console', tail: 2 });
      assert.equal(tail.json.session_id, sessionId);
      assert.deepEqual(tail.json.console.map((e) => [e.level, e.message]), [['info', 'ligne 58'], ['info', 'ligne 59']]);
    });
    const byDefault = await tool({ action: 'console', tail: 0 });
    assert.equal(byDefault.json.console.length, 50);
    assert.equal(byDefault.json.console[0].message, 'ligne 10');

    // wait: bounded, in milliseconds.
    assert.deepEqual(await tool({ action: 'wait', wait_ms: 300 }), { content: 'waited 300ms', isError: false, json: null });

    // current_url and summary: the page's own address and title.
    const here = await tool({ action: 'current_url' });
    assert.deepEqual(here.json.reply, { url: target.url(), title: await target.title() });
    const summary = await tool({ action: 'summary' });
    assert.equal(summary.json.url, site.url);
    assert.equal(summary.json.title, TITLE);
    assert.equal(summary.json.recent_console.length, 20);
    assert.equal(summary.json.recent_console.at(-1).message, 'ligne 59');

    // screenshot: the viewport (at least 1024 by 768) and one element, saved as PNG files of
    // those sizes; the file name is reduced to one plain component.
    const whole = await tool({ action: 'screenshot', filename: '../x y' });
    assert.equal(whole.isError, false, whole.content);
    const dir = join(server.home, '.orvex', 'screenshots');
    assert.deepEqual(whole.json, { action: 'screenshot', current_url: site.url, saved_to: join(dir, '..xy.png') });
    const viewport = target.viewportSize();
    const wholePng = await readFile(whole.json.saved_to);
    assert.deepEqual(pngSize(wholePng), { width: Math.max(viewport.width, 1024), height: Math.max(viewport.height, 768) });
    assert.equal((await stat(whole.json.saved_to)).mode & 0o777, 0o644);
    // The page is drawn as it shows, its style sheet included: the panel's middle is green.
    const box = await target.locator('#panel').boundingBox();
    assert.deepEqual(await pixel(target, wholePng, Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)), GREEN);

    const panel = await tool({ action: 'screenshot', selector: '#panel', filename: 'panneau' });
    assert.equal(panel.isError, false, panel.content);
    const png = await readFile(join(dir, 'panneau.png'));
    assert.deepEqual(pngSize(png), { width: 300, height: 120 });
    // The panel fills its picture, corners included (its margin is not drawn).
    for (const [x, y] of [[150, 100], [1, 1], [298, 118]]) assert.deepEqual(await pixel(target, png, x, y), GREEN, `${x},${y}`);

    const notFound = await tool({ action: 'screenshot', selector: '#nowhere' });
    assert.deepEqual(notFound, { content: 'screenshot save: snippet: selector not found', isError: true, json: null });
  });

  test('navigations reach the session, the tool and the Tests screen', async () => {
    await target.locator('#next').click();
    const moved = `${site.url}#/suite`;
    await eventually(async () => assert.equal((await tool({ action: 'summary' })).json.url, moved));
    await target.evaluate(() => history.pushState(null, '', '/ailleurs?x=1'));
    const pushed = new URL('/ailleurs?x=1', site.url).href;
    await eventually(async () => assert.equal((await tool({ action: 'summary' })).json.url, pushed));
    const console = await (await fetch(`${server.url}/api/test/console/${sessionId}`)).json();
    assert.equal(console.url, pushed);
    await tests().locator(`.tests-session[data-session="${sessionId}"] .tests-session-url`, { hasText: pushed }).waitFor();
  });

  test('the manual panel lists, clicks and evaluates in the page', async () => {
    const panel = tests().locator('.tests-panel', { has: consolePage.locator('#tests-actions-title') });
    await panel.locator('button[name="list-clickables"]').click();
    await panel.locator('.tests-result', { hasText: '4 élément(s) cliquable(s)' }).waitFor();
    const before = Number(await target.locator('#count').textContent());
    const inc = panel.locator('.tests-clickables li', { hasText: '#inc' });
    await inc.getByRole('button', { name: 'Cliquer' }).click();
    await panel.locator('.tests-result', { hasText: 'Clic sur Ajouter' }).waitFor();
    assert.equal(Number(await target.locator('#count').textContent()), before + 1);
    // The disabled one cannot be clicked from here.
    assert.equal(await panel.locator('.tests-clickables li', { hasText: 'button.off' }).getByRole('button').isDisabled(), true);

    await panel.locator('input[name="expr"]').fill("document.getElementById('name').value + '!'");
    await panel.getByRole('button', { name: 'Évaluer' }).click();
    await panel.locator('.tests-result-ok', { hasText: 'Ada!' }).waitFor();
    await panel.locator('input[name="expr"]').fill('missing.call()');
    await panel.getByRole('button', { name: 'Évaluer' }).click();
    await panel.locator('.tests-result-error', { hasText: 'missing is not defined' }).waitFor();
    assert.deepEqual(unexpected(problems), []);
  });

  test('a chat turn reads the title, clicks and takes a screenshot through browser_test', async () => {
    const calls = [
      { id: 'bt-1', name: 'browser_test', args: { action: 'current_url' } },
      { id: 'bt-2', name: 'browser_test', args: { action: 'click', selector: '#inc' } },
      { id: 'bt-3', name: 'browser_test', args: { action: 'screenshot', filename: 'apres-clic' } },
    ];
    // Each model request gets the next call of the list from the number of tool results it
    // carries; a request without tools (a reflection report, if one is asked) gets a text.
    fake.setDefault((req) => {
      if (!req?.tools) return { content: 'rapport' };
      const done = req.messages.filter((m) => m.role === 'tool').length;
      return done < calls.length ? { content: '', toolCalls: [calls[done]] } : { content: 'Test terminé.' };
    });
    const offered = () => fake.requests.find((r) => r.json?.tools)?.json.tools.map((t) => t.function.name) ?? [];
    const before = Number(await target.locator('#count').textContent());

    const studio = await browser.context.newPage();
    await openStudio(studio, server.url);
    const settled = turnSettled(studio);
    await send(studio, 'teste la page');
    await settled;
    await feed(studio).getByText('Test terminé.').waitFor();
    assert.ok(offered().includes('browser_test'));

    // What the model was given back: the page's real title, the click done, the file saved.
    const last = fake.requests.filter((r) => r.json?.tools).at(-1).json.messages.filter((m) => m.role === 'tool');
    const results = Object.fromEntries(last.map((m) => [m.tool_call_id, JSON.parse(m.content)]));
    assert.deepEqual(results['bt-1'].reply, { url: target.url(), title: TITLE });
    assert.deepEqual(results['bt-2'].reply, { ok: true });
    assert.equal(Number(await target.locator('#count').textContent()), before + 1);
    assert.deepEqual(results['bt-2'].console_delta.map((e) => e.message), [`count ${before + 1}`]);
    const saved = join(server.home, '.orvex', 'screenshots', 'apres-clic.png');
    assert.equal(results['bt-3'].saved_to, saved);
    assert.ok(pngSize(await readFile(saved)).width >= 1024);
    await feed(studio).locator('.tool[data-tool-id="bt-3"]').waitFor();

    // The screenshot shows in the Tests screen, loaded from the file the tool wrote.
    const thumb = tests().locator('.tests-shots li[data-name="apres-clic.png"] img');
    await thumb.waitFor();
    await eventually(async () => assert.equal(await thumb.evaluate((img) => img.naturalWidth), pngSize(await readFile(saved)).width));
    const served = await fetch(`${server.url}/api/test/screenshots/apres-clic.png`);
    assert.equal(served.headers.get('content-type'), 'image/png');
    assert.equal(served.headers.get('x-content-type-options'), 'nosniff');
    assert.deepEqual(Buffer.from(await served.arrayBuffer()), await readFile(saved));
    // Newest first: the chat's screenshot before those of the direct calls.
    const names = await tests().locator('.tests-shots li').evaluateAll((els) => els.map((e) => e.dataset.name));
    assert.equal(names[0], 'apres-clic.png');
    assert.deepEqual(names.slice(1).sort(), ['..xy.png', 'panneau.png']);
    assert.deepEqual(unexpected(problems), []);
  });
});
