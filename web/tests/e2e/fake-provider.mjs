// A scriptable OpenAI-compatible chat-completions server on 127.0.0.1. Each request takes the
// next queued reply (then the default one); every request is recorded. It also refuses every
// proxy CONNECT, so that a server started with HTTPS_PROXY pointing here never reaches an
// outside address (the fixed vision and quota hosts, the built-in providers).

import { createServer } from 'node:http';

// reply: { content, toolCalls: [{ id, name, args }], status, body, delay, tokens, drip }
// With drip: { words, every } the answer is a text/event-stream of one delta per word,
// `every` ms apart (a provider that writes as it thinks).
function completion(reply) {
  const message = { role: 'assistant', content: reply.content ?? '' };
  if (reply.toolCalls?.length) {
    message.tool_calls = reply.toolCalls.map((c) => ({
      id: c.id,
      type: 'function',
      function: { name: c.name, arguments: typeof c.args === 'string' ? c.args : JSON.stringify(c.args ?? {}) },
    }));
  }
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion',
    model: 'fake-model',
    choices: [{ index: 0, message, finish_reason: message.tool_calls ? 'tool_calls' : 'stop' }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: reply.tokens ?? 10 },
  };
}

export async function startFakeProvider() {
  const queue = [];
  let fallback = { content: 'ok' };
  const requests = [];
  const sockets = new Set();
  const timers = new Set();

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      let json = null;
      try {
        json = JSON.parse(body);
      } catch {
        // recorded as text only
      }
      requests.push({ method: req.method, url: req.url, json, headers: req.headers });
      // A reply may be a function of the request body.
      const next = queue.length > 0 ? queue.shift() : fallback;
      const reply = typeof next === 'function' ? next(json) : next;
      const answer = () => {
        if (reply.status && reply.status !== 200) {
          res.writeHead(reply.status, { 'Content-Type': 'application/json' });
          res.end(reply.body ?? JSON.stringify({ error: { message: 'fake provider failure' } }));
          return;
        }
        if (reply.drip) {
          res.writeHead(200, { 'Content-Type': 'text/event-stream' });
          const words = reply.drip.words;
          const send = (data) => res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
          let i = 0;
          const next = () => {
            if (i < words.length) {
              send({ object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: words[i] } }] });
              i += 1;
              const t = setTimeout(() => {
                timers.delete(t);
                next();
              }, reply.drip.every);
              timers.add(t);
              return;
            }
            send({ object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 42, completion_tokens: words.length, total_tokens: 42 + words.length } });
            send('[DONE]');
            res.end();
          };
          next();
          return;
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(completion(reply)));
      };
      if (reply.delay) {
        const t = setTimeout(() => {
          timers.delete(t);
          answer();
        }, reply.delay);
        timers.add(t);
      } else answer();
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  server.on('connect', (_req, socket) => socket.end('HTTP/1.1 403 Forbidden\r\n\r\n'));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}/v1`,
    proxy: `http://127.0.0.1:${port}`,
    requests,
    push: (...replies) => queue.push(...replies),
    setDefault: (reply) => (fallback = reply),
    reset: () => {
      queue.length = 0;
      requests.length = 0;
      fallback = { content: 'ok' };
    },
    close: async () => {
      for (const t of timers) clearTimeout(t);
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A config.yaml whose active provider is this fake, under the name "minimax" (the only name
// whose images are saved) with MiMo beside it.
export function fakeConfig(fake, { language } = {}) {
  return [
    'version: 0.8.0',
    'profile:',
    '    name: Ada Lovelace',
    '    pseudo: ada',
    ...(language ? ['    preferences:', `        language: ${language}`] : []),
    'ai:',
    '    providers:',
    '        - name: minimax',
    '          api_key: sk-fake',
    `          base_url: ${fake.url}`,
    '          model: fake-model',
    '          active: true',
    '',
  ].join('\n');
}

// The environment that keeps the server's outside calls on the fake.
export function fakeEnv(fake) {
  return { HTTPS_PROXY: fake.proxy, https_proxy: fake.proxy, HTTP_PROXY: fake.proxy, http_proxy: fake.proxy, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
}
