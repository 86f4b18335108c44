// The Dashboard as a browser shows it: Debian's Chromium keeps the console open on the
// Dashboard for a while against the real binary (embedded console files), with 300 extra
// processes running and a 2,000-line .bash_history, then the same time with the page closed.
// It reports:
//   weight  — what the browser fetched before the Dashboard had drawn its first graph, gzip as
//             served (the first-load budget is 250 KiB);
//   tasks   — the page's main-thread long tasks (a PerformanceObserver of `longtask`: every task
//             over 50 ms) while the Dashboard stays open, and those of the first load apart;
//   server  — the server's own CPU time (utime + stime of /proc/<pid>/stat) and that of the
//             children it waited for (`ps`), as a share of one core, page open and page closed;
//   requests — the API requests the page made while open.
// Usage: ORVEX=<orvex binary> node bench/dashboard/page.mjs [--seconds 60]
//   (default binary: build/src/orvex of this tree, built with the console).

import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startServer } from '../../web/tests/e2e/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const at = args.indexOf('--seconds');
const SECONDS = at >= 0 ? Number(args[at + 1]) : 60;
process.env.ORVEX_BIN ??= process.env.ORVEX ?? resolve(here, '../../build/src/orvex');
const TICK = 100; // USER_HZ on Linux

// The server's process: the one whose working directory is the server's temp dir.
function serverPid(dir) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/cwd`) === dir && readlinkSync(`/proc/${name}/exe`).endsWith('/orvex')) return Number(name);
    } catch {
      // gone, or not ours to read
    }
  }
  throw new Error(`no orvex process in ${dir}`);
}

// (own, waited-for children) CPU seconds.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(')').pop().trim().split(/\s+/);
  const [utime, stime, cutime, cstime] = fields.slice(11, 15).map(Number);
  return [(utime + stime) / TICK, (cutime + cstime) / TICK];
}

const pct = (cpu, wall) => `${((cpu / wall) * 100).toFixed(2)} %`;
const kib = (n) => (n / 1024).toFixed(1);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// In the page: every long task, on the page's clock.
function watchLongTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
}

const history = Array.from({ length: 2000 }, (_, i) => ['git status', `cd project-${i % 40}`, 'npm run build', `vim src/file${i % 97}.ts`, 'ls -la'][i % 5]).join('\n');

const sleepers = Array.from({ length: 300 }, () => spawn('sleep', ['3600'], { stdio: 'ignore' }));
const server = await startServer({ homeFiles: { '.bash_history': `${history}\n` }, configYaml: 'profile:\n    name: Bench\n' });
const browser = await launchBrowser();
try {
  const pid = serverPid(server.dir);
  const page = await browser.context.newPage();
  await page.addInitScript(watchLongTasks);
  let requests = 0;
  let counting = false;
  page.on('request', (r) => {
    if (counting && new URL(r.url()).pathname.startsWith('/api/')) requests += 1;
  });

  await page.goto(server.url);
  await page.locator('#screen-dash [data-graph="cpu"]').waitFor();
  const weight = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const files = performance.getEntriesByType('resource').filter((r) => /\.(js|css)$/.test(new URL(r.name).pathname));
    return {
      bytes: nav.encodedBodySize + files.reduce((n, r) => n + r.encodedBodySize, 0),
      raw: nav.decodedBodySize + files.reduce((n, r) => n + r.decodedBodySize, 0),
      files: files.map((r) => new URL(r.name).pathname.replace('/assets/', '')),
    };
  });
  const openedAt = await page.evaluate(() => performance.now());

  counting = true;
  const [own0, kids0] = cpuSeconds(pid);
  const t0 = performance.now();
  await sleep(SECONDS * 1000);
  const wallOpen = (performance.now() - t0) / 1000;
  const [own1, kids1] = cpuSeconds(pid);
  counting = false;
  const tasks = await page.evaluate(() => window.__longTasks);
  const samples = await page.locator('#screen-dash [data-graph="cpu"]').getAttribute('data-samples');
  await page.close();

  const t1 = performance.now();
  await sleep(SECONDS * 1000);
  const wallClosed = (performance.now() - t1) / 1000;
  const [own2, kids2] = cpuSeconds(pid);

  const during = tasks.filter((x) => x.start >= openedAt);
  const load = tasks.filter((x) => x.start < openedAt);
  const longest = (xs) => (xs.length ? Math.max(...xs.map((x) => x.ms)).toFixed(0) : '0');
  console.log(`weight before the first graph: ${kib(weight.bytes)} KiB gzip (${kib(weight.raw)} KiB raw): ${weight.files.join(', ')}`);
  console.log(`long tasks during the first load: ${load.length}, longest ${longest(load)} ms`);
  console.log(`long tasks while open ${wallOpen.toFixed(1)} s: ${during.length}, longest ${longest(during)} ms; cpu graph holds ${samples} samples`);
  console.log(`API requests while open: ${requests}`);
  console.log(`server CPU, page open:   ${pct(own1 - own0, wallOpen)} own, ${pct(own1 - own0 + kids1 - kids0, wallOpen)} with its ps children`);
  console.log(`server CPU, page closed: ${pct(own2 - own1, wallClosed)} own, ${pct(own2 - own1 + kids2 - kids1, wallClosed)} with its ps children`);
} finally {
  await browser.close();
  await server.stop();
  for (const s of sleepers) s.kill();
}
