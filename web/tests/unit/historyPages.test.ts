import { describe, expect, it } from 'vitest';
import type { FeedMessage } from '../../src/lib/api/chat';
import { feedFromHistory } from '../../src/lib/conversation/feed';
import { firstRole, idsOf, olderItems } from '../../src/features/studio/utils/pages';

const msg = (id: string, role: FeedMessage['role'], content = id): FeedMessage => ({ id, role, content, time: '2026-12-31T00:00:00+00:00' });

// Each item in a word, with the message id it is tied to.
function shape(items: ReturnType<typeof feedFromHistory>, ids: Map<string, string>): string[] {
  return items.map((i) => (ids.has(i.key) ? `${i.kind}:${ids.get(i.key)}` : i.kind));
}

describe('idsOf', () => {
  it('ties each message item to its id, past notices and system entries', () => {
    const messages = [msg('1', 'user'), msg('s', 'system'), msg('2', 'user'), msg('3', 'assistant'), msg('4', 'user')];
    const items = feedFromHistory(messages);
    expect(shape(items, idsOf(messages, items))).toEqual(['user:1', 'unanswered', 'user:2', 'assistant:3', 'user:4', 'unanswered']);
  });
});

describe('olderItems', () => {
  // The page's last user message is unanswered only if the message after the page is a user's.
  it.each<[string, FeedMessage['role'] | undefined, string[]]>([
    ['followed by an answer', 'assistant', ['user:a', 'assistant:b', 'user:c']],
    ['followed by another user message', 'user', ['user:a', 'assistant:b', 'user:c', 'unanswered']],
    ['followed by nothing known', undefined, ['user:a', 'assistant:b', 'user:c']],
  ])('a page ending on a user message %s', (_name, next, want) => {
    const page = [msg('a', 'user'), msg('b', 'assistant'), msg('c', 'user')];
    const { items, ids } = olderItems(page, next);
    expect(shape(items, ids)).toEqual(want);
  });

  it('keeps the unanswered notices inside the page', () => {
    const { items, ids } = olderItems([msg('a', 'user'), msg('b', 'user'), msg('c', 'assistant')], 'user');
    expect(shape(items, ids)).toEqual(['user:a', 'unanswered', 'user:b', 'assistant:c']);
  });
});

describe('firstRole', () => {
  it.each<[string, FeedMessage[], FeedMessage['role'] | undefined]>([
    ['skips system entries', [msg('s', 'system'), msg('a', 'assistant')], 'assistant'],
    ['an empty page', [], undefined],
  ])('%s', (_name, page, want) => {
    expect(firstRole(page)).toBe(want);
  });
});
