// What the Updates panel says of a tool.

// The latest version could not be learned: the check failed, gave nothing, or gave the zero
// version that a lookup without an answer leaves.
export function notChecked(u: { latest: string; error?: string }): boolean {
  return !!u.error || u.latest.trim() === '' || /^v?0\.0\.0$/.test(u.latest.trim());
}
