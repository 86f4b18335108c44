// A stored conversation.json of many messages for the browser tests and the Chromium bench:
// user and assistant messages in turn, each starting "Message n° <i> —", some with a list or
// a code block so that rows differ in height; all but the last 20 already summarised.

const WORDS = ['compilation', 'journal', 'tâche', 'fichier', 'résultat', 'serveur', 'étape', 'requête', 'module', 'essai', 'branche', 'mémoire'];

export function storedConversation(count, markers = {}) {
  const base = 1767150000;
  const pad = (n) => String(n).padStart(2, '0');
  const messages = [];
  for (let i = 0; i < count; i++) {
    const d = new Date((base + i) * 1000);
    const stamp = `${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}${pad(d.getUTCSeconds())}`;
    const words = Array.from({ length: 20 + ((i * 7) % 60) }, (_, k) => WORDS[(i + k * 5) % WORDS.length]).join(' ');
    let content = `Message n° ${i} — ${markers[i] ? `${markers[i]} ` : ''}${words}`;
    if (i % 2 === 1 && i % 10 === 3) content += '\n\n- premier point\n- second point\n- troisième point';
    if (i % 2 === 1 && i % 10 === 7) content += '\n\n```sh\nninja -C build\nctest --output-on-failure\n```';
    const m = {
      id: `${stamp}.000-${(base + i) * 1_000_000_000}`,
      role: i % 2 === 0 ? 'user' : 'assistant',
      content,
      time: d.toISOString().replace('.000Z', '+00:00'),
    };
    if (i < count - 20) m.summarized = true;
    messages.push(m);
  }
  return JSON.stringify({
    messages,
    summary: 'Résumé des échanges précédents.',
    created_at: '2026-12-31T00:00:00+00:00',
    updated_at: '2026-12-31T00:00:00+00:00',
  });
}
