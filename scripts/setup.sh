#!/usr/bin/env bash
# Installs what the project needs (Debian packages, a Python venv with pyarrow)
# and builds it. Safe to rerun: each step is skipped when already done.
#   scripts/setup.sh            release build in build/
#   QMK_SANITIZE=1 scripts/setup.sh   ASan+UBSan build in build-asan/
#   QMK_TSAN=1 scripts/setup.sh       ThreadSanitizer build of the concurrency-heavy
#                                     suites in build-tsan/
#   QMK_FUZZ=1 scripts/setup.sh       libFuzzer targets (clang) in build-fuzz/
# With QMK_WERROR=1 (CI's .ci/run sets it) warnings stop the build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then
    $sudo_cmd apt-get update -qq
    apt_updated=1
  fi
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# Boost.URL needs 1.81: the versioned Boost packages the distribution has
# (Debian 12: 1.81, its unversioned Boost being 1.74; Debian 13: 1.83), the
# one installed if any.
boost=""
for v in 1.83 1.81; do
  if installed "libboost-url$v-dev"; then boost=$v; break; fi
done
if [ -z "$boost" ]; then
  apt_update
  for v in 1.83 1.81; do
    if apt-cache show "libboost-url$v-dev" >/dev/null 2>&1; then boost=$v; break; fi
  done
  if [ -z "$boost" ]; then
    echo "setup: no Boost 1.81 or 1.83 packages (libboost-url1.8x-dev) in this system's package lists" >&2
    exit 1
  fi
fi
debs=(g++ cmake ninja-build pkg-config openssl curl valgrind
      "libboost$boost-dev" "libboost-json$boost-dev" "libboost-url$boost-dev"
      libcurl4-openssl-dev libssl-dev libfmt-dev liblz4-dev libxxhash-dev
      libgtest-dev libbenchmark-dev libicu-dev tinyproxy nginx-light chromium)
# The system's python3 needs its venv module and, for the Python extension,
# its headers. Whether python3 is the system's (and not a pyenv's or the like
# first on PATH) is the interpreter's to say: found as /bin/python3 on a
# merged-/usr system it is the same file as /usr/bin/python3.
if [ "$(python3 -c 'import sys; print(sys.base_prefix)' 2>/dev/null)" = /usr ]; then
  debs+=(python3-venv python3-dev)
fi
# The fuzz build alone needs clang and its runtime (libFuzzer, sanitizers),
# of the distribution's clang version (14 on Debian 12, 19 on Debian 13).
if [ "${QMK_FUZZ:-0}" = "1" ]; then
  if ! clang_major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\)\..*/\1/p' | head -1) || [ -z "$clang_major" ]; then
    apt_update
    clang_major=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9]*\)$/\1/p' | head -1)
  fi
  debs+=(clang "libclang-rt-${clang_major:-14}-dev")
fi
missing=()
for p in "${debs[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The Debian tinyproxy/nginx packages start system services on install; the
# tests run their own instances on free ports, so the system ones are not needed.

# Node peers of the tests (Playwright driving chromium), pinned by the lock file.
if ! command -v npm >/dev/null; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
if ! cmp -s tests/warehouse/package-lock.json tests/warehouse/node_modules/.qmk-lock; then
  (cd tests/warehouse && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.qmk-lock)
fi

# clang-format is pinned here, for scripts/check_format.sh: each version
# formats some lines its own way, and the distributions' differ.
py_reqs="pyarrow==25.0.1 clang-format==23.1.5 scikit-build-core==1.2.0 pytest==8.3.4 duckdb==2.0.1 lz4==4.4.5 Authlib==1.9.11 cryptography==51.0.1 urllib3==2.8.0 requests==2.34.2"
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
# Warnings are errors where QMK_WERROR=1 (CI, or a developer asks for it),
# not in a user's build: a compiler newer than the project's may warn.
if [ "${QMK_WERROR:-0}" = "1" ]; then
  extra+=(-DQMK_WERROR=ON)
else
  extra+=(-DQMK_WERROR=OFF)
fi
cmake --preset "$preset" "${extra[@]}" >/dev/null
cmake --build --preset "$preset"
