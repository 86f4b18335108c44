#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: only
# missing packages are installed, and apt-get update runs once before that.
set -euo pipefail

mode="${1:-build}" # build | test

pkgs=(g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libyaml-cpp-dev libre2-dev libcli11-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev nodejs)
if [ "$mode" = test ]; then
  pkgs+=(openssh-server openssh-client sshpass chromium procps curl clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
# Node may come from another source than Debian; accept any node >= 18 with npm.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
else
  command -v npm >/dev/null || missing+=(npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
