// How the Updates panel shows what the assistant answered to a job: the JSON it gave as a
// table when it has the shape of one, its fields otherwise.

import type { JsonObject, JsonValue } from '../../../lib/api/client';

// The server's answer when the model's text held no JSON.
export const UNPARSED_ERROR = 'failed to parse AI response as JSON';

export type AnswerView =
  // Rows of objects (the tools of check_tools): the naming column, then the others in order
  // of first appearance.
  | { kind: 'rows'; columns: string[]; rows: JsonObject[] }
  // One object (an update or install report): its naming field, then the others in order.
  | { kind: 'fields'; fields: [string, JsonValue][] }
  | { kind: 'unparsed' }
  | { kind: 'value'; value: JsonValue };

const isObject = (v: JsonValue | undefined): v is JsonObject => typeof v === 'object' && v !== null && !Array.isArray(v);

// The server reads the model's JSON into a map: its keys come back in alphabetical order, so
// the column that names the row is put first again.
const NAMING = ['name', 'tool'];

function rowsOf(list: JsonValue[]): AnswerView | null {
  if (list.length === 0 || !list.every(isObject)) return null;
  const columns: string[] = [];
  for (const row of list as JsonObject[]) {
    for (const k of Object.keys(row)) if (!columns.includes(k)) columns.push(k);
  }
  const naming = NAMING.find((k) => columns.includes(k));
  if (naming) columns.unshift(...columns.splice(columns.indexOf(naming), 1));
  return { kind: 'rows', columns, rows: list as JsonObject[] };
}

export function answerView(result: JsonValue): AnswerView {
  if (Array.isArray(result)) return rowsOf(result) ?? { kind: 'value', value: result };
  if (!isObject(result)) return { kind: 'value', value: result };
  const keys = Object.keys(result);
  if (result.error === UNPARSED_ERROR && keys.every((k) => k === 'raw' || k === 'error')) return { kind: 'unparsed' };
  // An object around one list of rows, as {"tools": [...]}: the rows are the answer.
  if (keys.length === 1) {
    const only = result[keys[0]!]!;
    if (Array.isArray(only)) {
      const rows = rowsOf(only);
      if (rows) return rows;
    }
  }
  const fields = Object.entries(result);
  const naming = fields.findIndex(([k]) => NAMING.includes(k));
  if (naming > 0) fields.unshift(...fields.splice(naming, 1));
  return { kind: 'fields', fields };
}

// A cell's text; booleans are given to the caller to say in the interface's language.
export function cellText(v: JsonValue | undefined, yesNo: (b: boolean) => string): string {
  if (v === undefined || v === null || v === '') return '—';
  if (typeof v === 'boolean') return yesNo(v);
  if (typeof v === 'string') return v;
  if (typeof v === 'number') return String(v);
  return JSON.stringify(v);
}

// The job a row of a check_tools answer offers: install what is missing, update what is
// behind. Rows without a name offer nothing.
export function rowJob(row: JsonObject): { task: 'install_tool' | 'update_tool'; tool: string } | null {
  const tool = typeof row.name === 'string' ? row.name.trim() : '';
  if (tool === '') return null;
  if (row.installed === false) return { task: 'install_tool', tool };
  if (row.needs_update === true) return { task: 'update_tool', tool };
  return null;
}
