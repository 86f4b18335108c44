// The console's addresses: the part of the URL after "#", read as path segments, so that
// `#/config/providers` is ['config', 'providers'] and `#/workflows/<id>` carries an id. Every
// change of address is a history entry of the browser: Back and Forward move between them.

import { startTransition, useEffect, useState } from 'react';

export type Address = readonly string[];

function decode(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment; // a stray "%": the segment as written
  }
}

// "#/a/b", "#a/b/" and "#//a//b" all read ['a', 'b']; a query part ("?x=1") is not ours.
export function parseAddress(hash: string): string[] {
  const path = hash.replace(/^#/, '').split('?')[0]!;
  return path
    .split('/')
    .filter((s) => s !== '')
    .map(decode);
}

export function formatAddress(address: Address): string {
  return `#/${address.map(encodeURIComponent).join('/')}`;
}

export function sameAddress(a: Address, b: Address): boolean {
  return a.length === b.length && a.every((s, i) => s === b[i]);
}

// The address of the page, read again at each change. A change is drawn as a transition: a
// screen whose code has not loaded yet leaves the current one on screen until it has, instead
// of a blank.
export function useAddress(): Address {
  const [address, setAddress] = useState<Address>(() => parseAddress(window.location.hash));
  useEffect(() => {
    const onChange = () => startTransition(() => setAddress(parseAddress(window.location.hash)));
    window.addEventListener('hashchange', onChange);
    return () => window.removeEventListener('hashchange', onChange);
  }, []);
  return address;
}

// Goes to an address: a new history entry, or with `replace` in place of the current one (for
// moves that Back should skip, such as arrow keys along a list).
export function navigate(address: Address, { replace = false }: { replace?: boolean } = {}): void {
  if (sameAddress(parseAddress(window.location.hash), address)) return;
  const hash = formatAddress(address);
  if (replace) window.location.replace(hash);
  else window.location.hash = hash;
}
