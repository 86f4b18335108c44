// Config → MCP in Chromium against the real server: a server of mcp_servers is turned on and
// its tools are listed.

import assert from 'node:assert/strict';
import { access } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, startServer } from './harness.mjs';
import { unexpected } from './studio-helpers.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const memory = join(repo, '.test-servers/node_modules/@modelcontextprotocol/server-memory/dist/index.js');

describe('config mcp panel', () => {
  let server;
  let browser;
  let present = true;

  before(async () => {
    present = await access(memory).then(
      () => true,
      () => false,
    );
    if (!present) return;
    server = await startServer({
      configYaml: `version: 0.8.0
profile:
    name: Ada Lovelace
    pseudo: ada
mcp_servers:
    - name: memory
      command: node
      args: [${JSON.stringify(memory)}]
      secret_env:
          MEMORY_TOKEN: hush
      enabled: false
`,
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('turning a server on shows it running with its tools', async (t) => {
    if (!present) return t.skip('run ./scripts/test-servers.sh first');
    const { page, problems } = await openPage(browser.context);
    await page.goto(server.url);
    await page.locator('#tab-config').click();
    await page.locator('.config-nav [data-panel="mcp"]').click();
    const row = page.locator('.mcp-server[data-server="memory"]');
    await row.waitFor();
    assert.equal(await row.getAttribute('data-status'), 'stopped');
    assert.equal(await row.locator('.mcp-status').textContent(), 'désactivé');

    // The switch follows the server's answer, so it is clicked rather than checked at once.
    await row.locator('input[type="checkbox"]').click();
    await page.locator('.mcp-server[data-server="memory"][data-status="running"]').waitFor({ timeout: 20_000 });
    await row.locator('.mcp-tools summary').click();
    await row.locator('[data-tool="mcp__memory__read_graph"]').waitFor();
    assert.match(await row.locator('.mcp-status').textContent(), /^actif, \d+ outils$/);

    // The secret never reaches the page.
    const res = await fetch(`${server.url}/api/mcp/chat`);
    const body = await res.text();
    assert.ok(!body.includes('hush'), body);
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });
});
