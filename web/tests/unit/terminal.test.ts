import { describe, expect, it } from 'vitest';
import {
  attachMessage,
  closeMessage,
  decodeWSMessage,
  isSessionId,
  keptMessage,
  encodeInput,
  encodeWSMessage,
  resizeMessage,
  shellMessage,
  sshMessage,
  TERMINAL_READ_LIMIT,
  type WSMessage,
} from '../../src/lib/api/terminal';

describe('encodeWSMessage', () => {
  it.each<[string, WSMessage, string]>([
    ['input', { type: 'input', data: 'ls -la\r' }, '{"type":"input","data":"ls -la\\r"}'],
    ['control characters and quotes', { type: 'input', data: '\x03"\\' }, '{"type":"input","data":"\\u0003\\"\\\\"}'],
    ['non-ASCII as it is', { type: 'input', data: 'é€😀' }, '{"type":"input","data":"é€😀"}'],
    ['resize', resizeMessage(24, 80), '{"type":"resize","data":"","rows":24,"cols":80}'],
    ['zero sizes left out', resizeMessage(0, 0), '{"type":"resize","data":""}'],
    ['one zero size left out', resizeMessage(0, 120), '{"type":"resize","data":"","cols":120}'],
    ['fractions made whole', resizeMessage(24.7, 80.2), '{"type":"resize","data":"","rows":24,"cols":80}'],
    ['negative is 0', resizeMessage(-3, 80), '{"type":"resize","data":"","cols":80}'],
    ['NaN and infinity are 0', resizeMessage(NaN, Infinity), '{"type":"resize","data":""}'],
    ['beyond 16 bits bounded', resizeMessage(70000, 65535), '{"type":"resize","data":"","rows":65535,"cols":65535}'],
    ['shell first frame', shellMessage('/bin/bash'), '{"type":"shell","data":"/bin/bash"}'],
    ['default shell first frame', shellMessage(''), '{"type":"shell","data":""}'],
    ['WSL first frame', shellMessage('wsl -d Ubuntu'), '{"type":"shell","data":"wsl -d Ubuntu"}'],
    ['kept first frame', keptMessage(shellMessage('')), '{"type":"shell","data":"","session":"new"}'],
    ['attach', attachMessage('ab'.repeat(16)), `{"type":"attach","data":"${'ab'.repeat(16)}"}`],
    ['close', closeMessage(), '{"type":"close","data":""}'],
    ['empty session left out', { type: 'input', data: 'x', session: '' }, '{"type":"input","data":"x"}'],
  ])('%s', (_name, m, text) => {
    expect(encodeWSMessage(m)).toBe(text);
  });

  // The server decodes the data of an ssh frame as the settings record.
  it.each([
    [
      'all settings',
      { host: 'h.example', port: 2222, user: 'dev', key_path: '~/.ssh/id', password: 'p"w' },
      { host: 'h.example', port: 2222, user: 'dev', key_path: '~/.ssh/id', password: 'p"w' },
    ],
    ['host only', { host: 'h' }, { host: 'h' }],
    ['undefined left out', { host: 'h', user: undefined, password: undefined }, { host: 'h' }],
  ])('ssh first frame: %s', (_name, settings, data) => {
    const frame = JSON.parse(encodeWSMessage(sshMessage(settings)));
    expect(Object.keys(frame)).toEqual(['type', 'data']);
    expect(frame.type).toBe('ssh');
    expect(JSON.parse(frame.data)).toEqual(data);
  });
});

describe('decodeWSMessage', () => {
  it.each<[string, string, WSMessage]>([
    ['output', '{"type":"output","data":"hi\\r\\n"}\n', { type: 'output', data: 'hi\r\n' }],
    ['error', '{"type":"error","data":"shell not found: zz"}', { type: 'error', data: 'shell not found: zz' }],
    ['replacement character kept', '{"type":"output","data":"a\\ufffdb"}', { type: 'output', data: 'a\ufffdb' }],
    ['sizes', '{"type":"resize","data":"","rows":24,"cols":80}', { type: 'resize', data: '', rows: 24, cols: 80 }],
    ['zero and null sizes dropped', '{"type":"resize","rows":0,"cols":null}', { type: 'resize', data: '' }],
    ['missing and null fields empty', '{"data":null}', { type: '', data: '' }],
    ['unknown keys ignored', '{"type":"output","data":"x","extra":[1]}', { type: 'output', data: 'x' }],
    ['JSON null', 'null', { type: '', data: '' }],
    ['session id', '{"type":"session","data":"0f","session":"x"}', { type: 'session', data: '0f', session: 'x' }],
  ])('frame: %s', (_name, text, m) => {
    expect(decodeWSMessage(text)).toEqual(m);
  });

  // Text that is not a frame is written to the terminal as it is.
  it.each([
    ['non-JSON text', 'plain shell output\r\n'],
    ['cut JSON', '{"type":"output","data":"hal'],
    ['empty text', ''],
    ['JSON string', '"output"'],
    ['JSON number', '42'],
    ['JSON array', '[{"type":"output"}]'],
    ['type of the wrong kind', '{"type":1,"data":"x"}'],
    ['data of the wrong kind', '{"type":"output","data":{"a":1}}'],
    ['negative size', '{"type":"resize","rows":-1}'],
    ['fractional size', '{"type":"resize","cols":80.5}'],
    ['size beyond 16 bits', '{"type":"resize","cols":65536}'],
    ['session of the wrong kind', '{"type":"shell","session":1}'],
  ])('raw output: %s', (_name, text) => {
    expect(decodeWSMessage(text)).toEqual({ type: 'output', data: text });
  });

  it.each([
    resizeMessage(24, 80),
    shellMessage('pwsh'),
    { type: 'input', data: '\u0000\u001b[A é 😀 "q" \\' },
    { type: 'output', data: '' },
  ])('reads back what it writes: %o', (m) => {
    expect(decodeWSMessage(encodeWSMessage(m))).toEqual(m);
  });
});

describe('encodeInput', () => {
  const bytes = (s: string) => new TextEncoder().encode(s).length;
  const joined = (frames: string[]) => frames.map((f) => decodeWSMessage(f).data).join('');
  // A lone surrogate would become U+FFFD on the way.
  const wellFormed = (s: string) => new TextDecoder().decode(new TextEncoder().encode(s)) === s;

  it('sends nothing for nothing', () => {
    expect(encodeInput('')).toEqual([]);
  });

  it('keeps typed text in one frame', () => {
    expect(encodeInput('ls\r')).toEqual(['{"type":"input","data":"ls\\r"}']);
  });

  // Limits small enough to force splits; the frame overhead is 29 bytes.
  it.each([
    ['ASCII', 'x'.repeat(1000), 64],
    ['escaped control characters', '\x01'.repeat(300), 64],
    ['three-byte characters', '€'.repeat(300), 64],
    ['surrogate pairs', '😀'.repeat(300), 40],
    ['a mix', 'ab😀\x1b[Aé€"\\'.repeat(80), 48],
  ])('splits %s within the limit, in order, without cutting a character', (_name, text, limit) => {
    const frames = encodeInput(text, limit);
    expect(frames.length).toBeGreaterThan(1);
    for (const f of frames) {
      expect(bytes(f)).toBeLessThanOrEqual(limit);
      expect(wellFormed(decodeWSMessage(f).data)).toBe(true);
    }
    expect(joined(frames)).toBe(text);
  });

  it('fits a large paste in frames the server reads', () => {
    const text = 'é'.repeat(TERMINAL_READ_LIMIT);
    const frames = encodeInput(text);
    expect(frames.length).toBeGreaterThan(1);
    for (const f of frames) expect(bytes(f)).toBeLessThanOrEqual(TERMINAL_READ_LIMIT);
    expect(joined(frames)).toBe(text);
  });
});

describe('isSessionId', () => {
  it.each<[unknown, boolean]>([
    ['0123456789abcdef0123456789abcdef', true],
    ['0123456789ABCDEF0123456789abcdef', false],
    ['0123456789abcdef0123456789abcde', false],
    ['0123456789abcdef0123456789abcdef0', false],
    ['0123456789abcdef0123456789abcdeg', false],
    ['', false],
    [42, false],
    [undefined, false],
  ])('%s: %s', (id, want) => {
    expect(isSessionId(id)).toBe(want);
  });
});
