// Helpers shared by the Studio's browser tests.

// A 1×1 PNG.
export const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==',
  'base64',
);

export async function openStudio(page, url) {
  await page.goto(url);
  await page.locator('#tab-studio').click();
  await page.locator('#screen-studio .studio[data-ready="true"]').waitFor();
}

export async function send(page, text) {
  const box = page.locator('#screen-studio .composer-input');
  await box.fill(text);
  await box.press('Enter');
}

export const feed = (page) => page.locator('#screen-studio .feed');

// Problems other than the ones a test causes on purpose.
export function unexpected(problems, ...expected) {
  return problems.filter((p) => !expected.some((re) => re.test(p)));
}

// Resolves once the turn's own requests are over: the stream, then the history read that
// refreshes the context gauge. A reload before that would cut them.
export function turnSettled(page) {
  const done = (path) => page.waitForEvent('requestfinished', { predicate: (r) => new URL(r.url()).pathname === path, timeout: 30_000 });
  return Promise.all([done('/api/chat'), done('/api/chat/history')]);
}
