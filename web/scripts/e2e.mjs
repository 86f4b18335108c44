// Runs the browser tests of tests/e2e against a built orvex binary.
// Usage: ORVEX_BIN=/path/to/orvex npm run test:e2e   or   npm run test:e2e -- /path/to/orvex

import { spawn } from 'node:child_process';
import { accessSync, constants, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const given = process.argv[2] ?? process.env.ORVEX_BIN;
if (!given) {
  console.error('usage: ORVEX_BIN=/path/to/orvex npm run test:e2e  (or npm run test:e2e -- PATH)');
  process.exit(2);
}
const bin = resolve(given);
try {
  accessSync(bin, constants.X_OK);
} catch {
  console.error(`orvex binary not found or not executable: ${bin}`);
  process.exit(2);
}

const dir = join(web, 'tests', 'e2e');
const files = readdirSync(dir)
  .filter((f) => f.endsWith('.test.mjs'))
  .sort()
  .map((f) => join(dir, f));

// One file at a time: each starts its own servers and browsers on a two-core machine.
const child = spawn(process.execPath, ['--test', '--test-concurrency=1', ...files], {
  cwd: web,
  stdio: 'inherit',
  env: { ...process.env, ORVEX_BIN: bin },
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
