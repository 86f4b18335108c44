import { afterEach, describe, expect, it, vi } from 'vitest';
import * as aiTask from '../../src/lib/api/aiTask';
import * as chat from '../../src/lib/api/chat';
import * as conversations from '../../src/lib/api/conversations';
import { imageURL } from '../../src/lib/api/images';
import * as shell from '../../src/lib/api/shell';
import * as system from '../../src/lib/api/system';
import * as terminal from '../../src/lib/api/terminal';
import * as tools from '../../src/lib/api/tools';
import * as usage from '../../src/lib/api/usage';

afterEach(() => {
  vi.unstubAllGlobals();
});

// Each feature call against the server's route table: path, method and body as sent.
describe('feature calls', () => {
  it.each<[string, () => Promise<unknown>, string, string, unknown]>([
    ['info', () => system.getInfo(), '/api/info', 'GET', undefined],
    ['system', () => system.getSystem(), '/api/system', 'GET', undefined],
    ['config', () => system.getConfig(), '/api/config', 'GET', undefined],
    ['providers', () => system.getProviders(), '/api/providers', 'GET', undefined],
    ['chat', () => chat.sendChat({ message: 'hi' }), '/api/chat', 'POST', { message: 'hi', stream: false }],
    [
      'chat stream',
      () => chat.streamChat({ message: 'hi', advanced_reflection: true }),
      '/api/chat',
      'POST',
      { message: 'hi', advanced_reflection: true, stream: true },
    ],
    ['chat history', () => chat.chatHistory(), '/api/chat/history', 'GET', undefined],
    ['chat clear', () => chat.clearChat(), '/api/chat/clear', 'POST', undefined],
    ['chat summarize', () => chat.summarizeChat(), '/api/chat/summarize', 'POST', undefined],
    [
      'shell chat',
      () => shell.sendShellChat({ message: 'ls?', cwd: '/tmp' }),
      '/api/shell/chat',
      'POST',
      { message: 'ls?', cwd: '/tmp', stream: false },
    ],
    [
      'shell stream',
      () => shell.streamShellChat({ message: 'x' }),
      '/api/shell/chat',
      'POST',
      { message: 'x', stream: true },
    ],
    ['shell history', () => shell.shellChatHistory(), '/api/shell/chat/history', 'GET', undefined],
    ['shell clear', () => shell.clearShellChat(), '/api/shell/chat/clear', 'POST', undefined],
    ['shell analyze', () => shell.analyzeShell(), '/api/shell/analyze', 'POST', undefined],
    ['shell analysis', () => shell.shellAnalysis(), '/api/shell/analysis', 'GET', undefined],
    ['terminal run', () => terminal.runCommand('ls', '/tmp'), '/api/terminal', 'POST', { command: 'ls', cwd: '/tmp' }],
    ['terminal run, no cwd', () => terminal.runCommand('ls'), '/api/terminal', 'POST', { command: 'ls' }],
    ['sessions', () => terminal.terminalSessions(), '/api/terminal/sessions', 'GET', undefined],
    [
      'save connection',
      () => terminal.saveSSHConnection({ name: 'box', host: 'h', port: 0, user: 'u' }),
      '/api/terminal/sessions',
      'POST',
      { name: 'box', host: 'h', port: 0, user: 'u' },
    ],
    [
      'delete connection, name escaped',
      () => terminal.deleteSSHConnection('my box/1'),
      '/api/terminal/sessions/my%20box%2F1',
      'DELETE',
      undefined,
    ],
    [
      'tool call',
      () => tools.callTool('read_file', { path: '/etc/hosts' }),
      '/api/tool/call',
      'POST',
      { tool: 'read_file', args: { path: '/etc/hosts' } },
    ],
    ['tool call, no args', () => tools.callTool('list'), '/api/tool/call', 'POST', { tool: 'list', args: {} }],
    ['tools list', () => tools.listTools(), '/api/tools/list', 'GET', undefined],
    ['consumption', () => usage.providersConsumption(), '/api/providers/consumption', 'GET', undefined],
    ['quota', () => usage.providersQuota(), '/api/providers/quota', 'GET', undefined],
    ['archive list', () => conversations.listArchive(), '/api/conversations?messages=false', 'GET', undefined],
    [
      'archive search, query escaped',
      () => conversations.searchArchive('a&b=c #(x|y)*'),
      '/api/conversations/search?q=a%26b%3Dc%20%23(x%7Cy)*&scope=all',
      'GET',
      undefined,
    ],
    ['new conversation', () => conversations.newConversation(), '/api/conversations/new', 'POST', undefined],
    ['open archived, id escaped', () => conversations.openArchived('a/b c'), '/api/conversations/open/a%2Fb%20c', 'POST', undefined],
    ['delete archived, id escaped', () => conversations.deleteArchived('../x'), '/api/conversations/..%2Fx', 'DELETE', undefined],
    ['export archived', () => conversations.exportConversation('md', '2024 1'), '/api/conversations/export?format=md&id=2024%201', 'GET', undefined],
    ['export current', () => conversations.exportConversation('json'), '/api/conversations/export?format=json', 'GET', undefined],
    ['ai task', () => aiTask.runAITask('check_tools'), '/api/ai/task', 'POST', { task: 'check_tools' }],
    ['ai task for a tool', () => aiTask.runAITask('install_tool', 'uv'), '/api/ai/task', 'POST', { task: 'install_tool', tool: 'uv' }],
  ])('%s', async (_name, call, url, method, body) => {
    const fetch = vi.fn(async (_url: string, _init?: RequestInit) => new Response('{}'));
    vi.stubGlobal('fetch', fetch);
    await call();
    expect(fetch).toHaveBeenCalledTimes(1);
    const [gotURL, init] = fetch.mock.calls[0]!;
    expect(gotURL).toBe(url);
    expect(init?.method).toBe(method);
    expect(init?.body === undefined ? undefined : JSON.parse(init.body as string)).toEqual(body);
  });

  it('never sends a delete without an archived id: that would clear the current conversation', async () => {
    const fetch = vi.fn(async (_url: string, _init?: RequestInit) => new Response('{}'));
    vi.stubGlobal('fetch', fetch);
    await expect(conversations.deleteArchived('')).rejects.toThrow('conversation id is required');
    expect(fetch).not.toHaveBeenCalled();
  });

  it('passes the abort signal on', async () => {
    const fetch = vi.fn(async (_url: string, _init?: RequestInit) => new Response('{}'));
    vi.stubGlobal('fetch', fetch);
    const signal = new AbortController().signal;
    await system.getConfig(signal);
    await chat.streamChat({ message: 'x' }, {}, signal);
    expect(fetch.mock.calls.map(([, init]) => init?.signal)).toEqual([signal, signal]);
  });
});

describe('addresses', () => {
  it.each([
    ['1700000000000-1.png', '/api/images/1700000000000-1.png'],
    ['../config.yaml', '/api/images/..%2Fconfig.yaml'],
    ['a b#c?.jpg', '/api/images/a%20b%23c%3F.jpg'],
  ])('image %s', (id, url) => {
    expect(imageURL(id)).toBe(url);
  });

  it.each([
    [{ protocol: 'http:', host: '127.0.0.1:8080' }, 'ws://127.0.0.1:8080/api/ws/terminal'],
    [{ protocol: 'https:', host: 'localhost' }, 'wss://localhost/api/ws/terminal'],
    [{ protocol: 'http:', host: '[::1]:9000' }, 'ws://[::1]:9000/api/ws/terminal'],
  ])('terminal socket of %o', (location, url) => {
    expect(terminal.terminalSocketURL(location)).toBe(url);
  });
});
