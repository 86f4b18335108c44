import { describe, expect, it } from 'vitest';
import type { ArchivedConversation } from '../../src/lib/api/conversations';
import { exportName, markHits, newestFirst, shownDate } from '../../src/features/studio/utils/archive';

const entry = (id: string, updated_at: string, created_at = updated_at): ArchivedConversation => ({
  id,
  title: id,
  created_at,
  updated_at,
  message_count: 1,
});

// The marked parts as one string: [hit] around each marked part.
const marked = (snippet: string, query: string) =>
  markHits(snippet, query)
    .map((m) => (m.hit ? `[${m.text}]` : m.text))
    .join('');

describe('markHits', () => {
  it.each([
    ['plain', 'install nginx then nginx', 'nginx', 'install [nginx] then [nginx]'],
    ['case', 'Docker et DOCKER', 'docker', '[Docker] et [DOCKER]'],
    ['accents either way', 'Réponse du serveur, reponse', 'REPONSE', '[Réponse] du serveur, [reponse]'],
    ['query with accents', 'la reponse', 'réponse', 'la [reponse]'],
    ['pattern characters are text', 'run a.*b then a.*b?', 'a.*b', 'run [a.*b] then [a.*b]?'],
    ['brackets and pipes', 'x (a|b) [c]', '(a|b) [c]', 'x [(a|b) [c]]'],
    ['decomposed accent in the snippet', 'cafe\u0301 ici', 'café', '[cafe\u0301] ici'],
    ['no match', 'nothing here', 'nginx', 'nothing here'],
    ['blank query', 'text', '   ', 'text'],
    ['surrounding spaces of the query', 'a nginx b', '  nginx ', 'a [nginx] b'],
    ['emoji kept whole', '🐳 docker 🐳', 'docker', '🐳 [docker] 🐳'],
    ['overlapping occurrences are not doubled', 'aaaa', 'aa', '[aa][aa]'],
  ])('%s', (_name, snippet, query, want) => {
    expect(marked(snippet, query)).toBe(want);
  });

  it('gives back the snippet unchanged, character for character', () => {
    const snippet = 'Straße, cœur et Æther 🐳';
    expect(markHits(snippet, 'strasse').map((m) => m.text).join('')).toBe(snippet);
    expect(marked(snippet, 'strasse')).toBe('[Straße], cœur et Æther 🐳');
    expect(marked(snippet, 'COEUR')).toBe('Straße, [cœur] et Æther 🐳');
    expect(marked(snippet, 'aet')).toBe('Straße, cœur et [Æt]her 🐳');
    // Half of a letter that folds to two is enough to mark it whole.
    expect(marked(snippet, 'as')).toBe('Str[aß]e, cœur et Æther 🐳');
  });
});

describe('newestFirst', () => {
  it('orders by the last change, then by the file order, with unset times last', () => {
    const list = [
      entry('old', '2024-01-01T10:00:00Z'),
      entry('never', '0001-01-01T00:00:00Z'),
      // Another zone: later in UTC than "noon" although its text sorts before it.
      entry('offset', '2024-03-01T11:00:00-02:00'),
      entry('noon', '2024-03-01T12:00:00Z'),
      entry('same-a', '2024-02-01T00:00:00Z'),
      entry('same-b', '2024-02-01T00:00:00Z'),
      entry('garbled', 'yesterday'),
    ];
    expect(newestFirst(list).map((c) => c.id)).toEqual(['offset', 'noon', 'same-b', 'same-a', 'old', 'garbled', 'never']);
  });

  it('falls back to the creation time when the change time was never set', () => {
    const list = [entry('a', '0001-01-01T00:00:00Z', '2024-05-01T00:00:00Z'), entry('b', '2024-04-01T00:00:00Z')];
    expect(newestFirst(list).map((c) => c.id)).toEqual(['a', 'b']);
  });
});

describe('shownDate', () => {
  it.each([
    ['0001-01-01T00:00:00Z', false],
    ['not a time', false],
    ['2024-04-01T08:00:00.5+02:00', true],
  ])('%s', (time, shown) => {
    expect(shownDate(time, 'en-US') !== null).toBe(shown);
  });
});

describe('exportName', () => {
  it.each([
    [{ id: '20240501100000.000-1714550400000000000', title: 'Installer Docker sur Debian' }, 'md', 'installer-docker-sur-debian-20240501100000.000-1714550400000000000.md'],
    [{ id: 'a1', title: 'Réponse à « ça » ?' }, 'json', 'reponse-a-ca-a1.json'],
    [{ id: 'a1', title: '' }, 'md', 'conversation-a1.md'],
    [{ id: 'a1', title: '🐳🐳' }, 'md', 'conversation-a1.md'],
    [{ id: '../../etc/x', title: 't' }, 'md', 't-.._.._etc_x.md'],
    [{ id: 'a1', title: 'x'.repeat(30) + ' ' + 'y'.repeat(30) }, 'md', `${'x'.repeat(30)}-${'y'.repeat(17)}-a1.md`],
  ] as const)('%o as %s', (c, format, want) => {
    expect(exportName(c, format)).toBe(want);
  });
});
