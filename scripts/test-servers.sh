#!/usr/bin/env bash
# Installs the real MCP and language servers that the tests speak to into one npm prefix
# (default: .test-servers in the repository). Tests start them with node, never with npx.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${1:-$root/.test-servers}"
packages=(
  "@modelcontextprotocol/server-memory@2026.8.31"
  "bash-language-server@5.8.1"
  "yaml-language-server@2.0.0"
)
stamp="$prefix/.installed"
want="$(printf '%s\n' "${packages[@]}")"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
mkdir -p "$prefix"
npm install --prefix "$prefix" --no-audit --no-fund --no-save --loglevel=error "${packages[@]}"
printf '%s\n' "$want" > "$stamp"
