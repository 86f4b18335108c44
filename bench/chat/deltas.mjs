// 10,000 one-word deltas of a streamed answer into the Studio, in Debian's Chromium against the
// real binary: the long tasks (> 50 ms) of the page while they arrive, and how long the answer
// took from the first delta to the whole text shown.
// Usage: ORVEX=<orvex binary with the console> node bench/chat/deltas.mjs [--deltas N] [--every MS] [--rounds N]

import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeConfig, fakeEnv, startFakeProvider } from '../../web/tests/e2e/fake-provider.mjs';
import { launchBrowser, startServer } from '../../web/tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : def;
};
const DELTAS = opt('deltas', 10_000);
const EVERY = opt('every', 1);
const ROUNDS = opt('rounds', 3);
process.env.ORVEX_BIN ??= process.env.ORVEX ?? resolve(here, '../../build/src/orvex');

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

const fake = await startFakeProvider();
const server = await startServer({ configYaml: fakeConfig(fake), env: fakeEnv(fake) });
const browser = await launchBrowser();
try {
  const rows = [];
  for (let round = 0; round < ROUNDS; round++) {
    const page = await browser.context.newPage();
    await page.goto(server.url);
    await page.locator('#tab-studio').click();
    await page.locator('.studio[data-ready="true"]').waitFor();
    // Words with some Markdown in them, so that each render has real work; the last is a marker.
    const words = [];
    for (let i = 0; i < DELTAS - 1; i++) words.push(i % 50 === 49 ? `**mot${i}**\n\n` : `mot${i} `);
    // The marker differs per round: the page shows the earlier rounds' answers from the history.
    const marker = `FINDELAREPONSE${round}X`;
    words.push(marker);
    fake.push({ drip: { words, every: EVERY } });
    await page.evaluate(() => {
      window.__long = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__long.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: 'longtask' });
    });
    const box = page.locator('#screen-studio .composer-input');
    await box.fill(`écris ${DELTAS} mots`);
    const t0 = await page.evaluate(() => performance.now());
    await box.press('Enter');
    await page.locator('#screen-studio .msg-assistant', { hasText: marker }).waitFor({ timeout: 600_000 });
    const r = await page.evaluate(() => ({ long: window.__long, now: performance.now() }));
    const during = r.long.filter((e) => e.start >= t0);
    rows.push({ ms: r.now - t0, long: during.length, longest: during.reduce((m, e) => Math.max(m, e.duration), 0) });
    console.error(`round ${round + 1}: ${rows.at(-1).ms.toFixed(0)} ms, ${rows.at(-1).long} long tasks, longest ${rows.at(-1).longest.toFixed(0)} ms`);
    await page.close();
    fake.reset();
  }
  console.log(`## ${DELTAS} deltas, ${EVERY} ms apart, ${ROUNDS} rounds`);
  console.log(`  request → whole answer shown: median ${median(rows.map((r) => r.ms)).toFixed(0)} ms`);
  console.log(`  long tasks (> 50 ms) per round: ${rows.map((r) => r.long).join(', ')}; longest ${Math.max(...rows.map((r) => r.longest)).toFixed(0)} ms`);
} finally {
  await browser.close();
  await server.stop();
  await fake.close();
}
