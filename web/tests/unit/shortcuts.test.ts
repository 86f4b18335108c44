import { describe, expect, it } from 'vitest';
import { tabForShortcut } from '../../src/app/screens';
import { isTextField, type ShortcutEvent } from '../../src/app/shortcuts';

const body = { tagName: 'BODY' };

function key(over: Partial<ShortcutEvent>): ShortcutEvent {
  return { key: '1', code: 'Digit1', ctrlKey: true, metaKey: false, altKey: false, target: body, ...over };
}

describe('tab shortcut', () => {
  it.each([
    ['Ctrl+1', key({}), 'dash'],
    ['Ctrl+5', key({ key: '5', code: 'Digit5' }), 'config'],
    ['Cmd+2', key({ key: '2', code: 'Digit2', ctrlKey: false, metaKey: true }), 'studio'],
    ['Ctrl+3 on AZERTY (unshifted key is ")', key({ key: '"', code: 'Digit3' }), 'shell'],
    ['Ctrl+4 on the keypad', key({ key: '4', code: 'Numpad4' }), 'tests'],
    ['Ctrl+2 without a code', key({ key: '2', code: '' }), 'studio'],
    ['Ctrl+6', key({ key: '6', code: 'Digit6' }), null],
    ['Ctrl+0', key({ key: '0', code: 'Digit0' }), null],
    ['1 alone', key({ ctrlKey: false }), null],
    ['AltGr+1 (Ctrl+Alt)', key({ altKey: true }), null],
    ['Ctrl+A', key({ key: 'a', code: 'KeyA' }), null],
  ])('%s', (_name, ev, tab) => {
    expect(tabForShortcut(ev)).toBe(tab);
  });

  it.each([
    ['text input', { tagName: 'INPUT', type: 'text' }],
    ['input with no type', { tagName: 'INPUT' }],
    ['password input', { tagName: 'input', type: 'password' }],
    ['textarea (also the terminal)', { tagName: 'TEXTAREA' }],
    ['select', { tagName: 'SELECT' }],
    ['contenteditable', { tagName: 'DIV', isContentEditable: true }],
  ])('is ignored inside a %s', (_name, target) => {
    expect(isTextField(target)).toBe(true);
    expect(tabForShortcut(key({ target }))).toBeNull();
  });

  it.each([
    ['button', { tagName: 'BUTTON' }],
    ['checkbox', { tagName: 'INPUT', type: 'checkbox' }],
    ['plain div', { tagName: 'DIV', isContentEditable: false }],
    ['no target', null],
  ])('works with the focus on a %s', (_name, target) => {
    expect(isTextField(target)).toBe(false);
    expect(tabForShortcut(key({ key: '2', code: 'Digit2', target }))).toBe('studio');
  });
});
