#!/usr/bin/env bash
# Installs what the project needs (Debian packages, a Python venv with pyarrow)
# and builds it. Safe to rerun: each step is skipped when already done.
#   scripts/setup.sh            release build in build/
#   QMK_SANITIZE=1 scripts/setup.sh   ASan+UBSan build in build-asan/
#   QMK_TSAN=1 scripts/setup.sh       ThreadSanitizer build of the concurrency-heavy
#                                     suites in build-tsan/
#   QMK_FUZZ=1 scripts/setup.sh       libFuzzer targets (clang) in build-fuzz/
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

debs=(g++ cmake ninja-build pkg-config openssl curl
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
      libcurl4-openssl-dev libssl-dev libfmt-dev liblz4-dev libxxhash-dev
      libgtest-dev libbenchmark-dev libicu-dev tinyproxy nginx-light chromium clang-format)
# The fuzz build alone needs clang and its runtime (libFuzzer, sanitizers).
if [ "${QMK_FUZZ:-0}" = "1" ]; then
  debs+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The Debian tinyproxy/nginx packages start system services on install; the
# tests run their own instances on free ports, so the system ones are not needed.

# Node peers of the tests (Playwright driving chromium), pinned by the lock file.
if ! command -v npm >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
if ! cmp -s tests/warehouse/package-lock.json tests/warehouse/node_modules/.qmk-lock; then
  (cd tests/warehouse && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.qmk-lock)
fi

py_reqs="pyarrow==25.0.1 scikit-build-core==1.2.0 pytest==8.3.4 duckdb==2.0.1 lz4==4.4.5 Authlib==1.9.11 cryptography==51.0.1 urllib3==2.8.0 requests==2.34.2"
# A venv cut short while being made has a python and no pip: make it again.
if [ ! -x .venv/bin/python ] || [ ! -x .venv/bin/pip ]; then
  rm -rf .venv
  python3 -m venv .venv
fi
stamp=.venv/.qmk-reqs
if [ "$(cat "$stamp" 2>/dev/null)" != "$py_reqs" ]; then
  .venv/bin/pip install -q --disable-pip-version-check $py_reqs
  echo "$py_reqs" > "$stamp"
fi

# The build trees are the presets of CMakePresets.json.
if [ "${QMK_FUZZ:-0}" = "1" ]; then
  preset=fuzz
elif [ "${QMK_SANITIZE:-0}" = "1" ]; then
  preset=asan
elif [ "${QMK_TSAN:-0}" = "1" ]; then
  preset=tsan
else
  preset=release
fi
extra=()
# ccache, where installed, shares objects between the build trees (and
# between checkouts of the same depth below one directory).
if command -v ccache >/dev/null; then
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}" CCACHE_NOHASHDIR=1
fi
cmake --preset "$preset" "${extra[@]}" >/dev/null
cmake --build --preset "$preset"
