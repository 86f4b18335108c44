// A page served by another program on another local port, opened in the user's own browser:
// it must not drive orvex's API or its terminal, although the browser runs as the user.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, startServer } from './harness.mjs';

// The attacker's page: a one-shot command, then a terminal opened over the WebSocket; each
// would create a file in orvex's home if it got through.
function attackPage(orvexUrl, marker) {
  const ws = orvexUrl.replace(/^http/, 'ws') + '/api/ws/terminal';
  return `<!doctype html><title>other</title><script>
  window.results = {};
  fetch(${JSON.stringify(orvexUrl + '/api/terminal')}, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ command: 'touch ${marker}.fetch' }),
  }).then((r) => r.text().then((t) => (window.results.fetch = r.status + ' ' + t)),
          (e) => (window.results.fetch = 'failed: ' + e.message));
  const s = new WebSocket(${JSON.stringify(ws)});
  s.onopen = () => {
    window.results.wsOpened = true;
    s.send(JSON.stringify({ type: 'shell', data: '' }));
    s.send(JSON.stringify({ type: 'input', data: 'touch ${marker}.ws\\n' }));
  };
  s.onclose = () => (window.results.ws = 'closed');
  </script>`;
}

describe('a page on another local port', () => {
  let server;
  let other;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await new Promise((resolve) => (other ? other.close(resolve) : resolve()));
    await server?.stop();
  });

  test('can neither run a command nor open a terminal', async () => {
    const marker = join(server.home, 'pwned');
    other = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(attackPage(server.url, marker));
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    const page = await browser.context.newPage();
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    await page.waitForFunction(() => window.results.fetch && (window.results.ws || window.results.wsOpened), null, { timeout: 15_000 });
    const results = await page.evaluate(() => window.results);
    assert.equal(results.wsOpened, undefined, 'the terminal socket must not open');
    assert.match(results.fetch, /^failed|^403/);
    // Give a command that slipped through the time to land.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(existsSync(`${marker}.fetch`), false);
    assert.equal(existsSync(`${marker}.ws`), false);
  });
});
