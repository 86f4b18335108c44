import { describe, expect, it } from 'vitest';
import type { BrowserSession } from '../../src/lib/api/browsertest';
import type { ToolCallAnswer } from '../../src/lib/api/tools';
import { actionOutcome, clickablesOf, pickSession } from '../../src/features/tests/utils/sessions';

const session = (id: string, connected_at: string): BrowserSession => ({ id, url: `http://127.0.0.1/${id}`, title: id, connected_at });

describe('pickSession', () => {
  // Out of connection order on purpose: the latest is not the last of the list.
  const pages = [session('a', '2026-12-31T04:00:00+01:00'), session('c', '2026-12-31T04:00:30+01:00'), session('b', '2026-12-31T03:59:00Z')];

  it.each([
    { name: 'the chosen page while it is connected', chosen: 'a', want: 'a' },
    // 03:59 UTC is 04:59 at +01:00: offsets are compared as times, not as text.
    { name: 'the page connected last when none is chosen', chosen: null, want: 'b' },
    { name: 'the page connected last once the chosen one is gone', chosen: 'gone', want: 'b' },
  ])('$name', ({ chosen, want }) => {
    expect(pickSession(pages, chosen)?.id).toBe(want);
  });

  it('shows no page when none is connected', () => {
    expect(pickSession([], 'a')).toBeNull();
  });
});

const answer = (content: string, is_error = false): ToolCallAnswer => ({ success: true, tool: 'browser_test', result: { content, is_error } });

describe('actionOutcome', () => {
  it.each([
    { name: 'a refused call', given: { success: false, tool: 'browser_test', error: 'tool not found' }, want: { ok: false, error: 'tool not found' } },
    {
      name: 'the tool’s error result',
      given: answer('browser session did not reply within 30s', true),
      want: { ok: false, error: 'browser session did not reply within 30s' },
    },
    {
      name: 'the page’s own refusal',
      given: answer(JSON.stringify({ action: 'click', reply: { ok: false, error: 'element is disabled' }, current_url: 'http://x/' })),
      want: { ok: false, error: 'element is disabled' },
    },
    {
      name: 'a done click',
      given: answer(JSON.stringify({ action: 'click', reply: { ok: true }, console_delta: null, current_url: 'http://x/a' })),
      want: { ok: true, reply: { ok: true }, url: 'http://x/a' },
    },
    {
      name: 'an eval whose value is false',
      given: answer(JSON.stringify({ action: 'eval', reply: { ok: true, value: false }, current_url: 'http://x/' })),
      want: { ok: true, reply: { ok: true, value: false }, url: 'http://x/' },
    },
    { name: 'a text result that is not JSON', given: answer('waited 200ms'), want: { ok: false, error: 'waited 200ms' } },
  ])('$name', ({ given, want }) => {
    expect(actionOutcome(given as ToolCallAnswer)).toEqual(want);
  });
});

describe('clickablesOf', () => {
  it('keeps the described elements and leaves out the rest', () => {
    const button = { tag: 'button', selector: '#go', text: 'Go', label: '', type: '', disabled: false, index: 0 };
    expect(clickablesOf([button, null, { selector: 'a' }, 'x', { ...button, index: 2 }])).toEqual([button, { ...button, index: 2 }]);
    expect(clickablesOf({ ok: false })).toEqual([]);
  });
});
