import { describe, expect, test } from 'vitest';
import { toolLabel } from '../../src/components/Feed';
import { parseEnvLines } from '../../src/features/config/components/McpPanel';
import { TurnBuilder } from '../../src/lib/conversation/segments';

describe('MCP tools in the feed', () => {
  test.each([
    ['mcp__memory__read_graph', 'memory › read_graph'],
    ['mcp__my-server__a__b', 'my-server › a__b'],
    ['read_file', 'read_file'],
    ['mcp__only', 'mcp__only'],
  ])('%s reads as %s', (name, label) => {
    expect(toolLabel(name)).toBe(label);
  });

  test('a result keeps its stored images', () => {
    const b = new TurnBuilder();
    b.toolCall({ tool_call_id: 'c1', name: 'mcp__s__shot', args: '{}' });
    const seg = b.toolResult({ tool_call_id: 'c1', content: 'a dot', is_error: false, images: 'a.png\nb.png' });
    expect(seg.images).toEqual(['a.png', 'b.png']);
    const plain = b.toolResult({ tool_call_id: 'c2', content: 'x', is_error: false });
    expect(plain.images).toBeUndefined();
  });
});

describe('environment lines', () => {
  test('KEY=value lines, the value kept whole', () => {
    expect(parseEnvLines('A=1\nB=x=y\n\nnot a pair\n=nokey\nC=')).toEqual({ A: '1', B: 'x=y', C: '' });
  });
});
