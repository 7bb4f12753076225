#!/usr/bin/env bash
# Sets everything up, builds, and runs every test, those of the Python wheel
# and of the installed C library among them. In CI (CI=true) the unit tests
# also run once more under AddressSanitizer + UndefinedBehaviorSanitizer, the
# concurrency-heavy suites under ThreadSanitizer, each fuzz target runs
# for a few seconds on its seed corpus, and the README's two commands run on
# a fresh Debian 13 (scripts/debian13.sh; QMK_WITH_DEBIAN13=1 outside CI).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)
# A CI machine is thrown away after the run and its disk may be small: there a
# tree whose tests have passed is removed before the next tree is built, so one
# tree is on disk at a time (the four together take about 7 GB, the largest,
# build-asan/, about 3.2). QMK_KEEP_TREES=1 keeps them.
done_with_tree() {
  if [ "${CI:-}" = "true" ] && [ "${QMK_KEEP_TREES:-0}" != "1" ]; then
    rm -rf "$1"
  fi
}

# Warnings are errors in every tree built here (scripts/setup.sh).
export QMK_WERROR="${QMK_WERROR:-1}"
bash scripts/setup.sh
# The house checks: the README's Layers picture against the modules' declared
# dependencies, and the format of the lines this change touches.
.venv/bin/python scripts/layers.py --check
bash scripts/check_format.sh
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
# In CI the Python suite's second pass (-X dev, the debug allocator) is the
# Debian 13 leg's, on CPython 3.13: one pass here keeps CI's time in bounds.
if [ "${CI:-}" = "true" ]; then
  QMK_PYTHON_DEV_PASS=0 bash scripts/test_python.sh
else
  bash scripts/test_python.sh
fi
bash scripts/test_install.sh
done_with_tree build

if [ "${CI:-}" = "true" ] || [ "${QMK_WITH_ASAN:-0}" = "1" ]; then
  QMK_SANITIZE=1 bash scripts/setup.sh
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
  done_with_tree build-asan
fi

if [ "${CI:-}" = "true" ] || [ "${QMK_WITH_TSAN:-0}" = "1" ]; then
  # build-tsan/ holds only the suites of its preset; the tests of the binaries
  # built there are labelled with their binary's name.
  QMK_TSAN=1 bash scripts/setup.sh
  TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -L '^test_' --output-on-failure -j "$jobs" --timeout 600
  done_with_tree build-tsan
fi

if [ "${CI:-}" = "true" ] || [ "${QMK_WITH_FUZZ:-0}" = "1" ]; then
  QMK_FUZZ=1 bash scripts/setup.sh
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs" --timeout 300
  done_with_tree build-fuzz
fi

if [ "${CI:-}" = "true" ] || [ "${QMK_WITH_DEBIAN13:-0}" = "1" ]; then
  # The README's two commands on a fresh Debian 13 (trixie) root made with
  # debootstrap in build-deb13/ (root only; scripts/debian13.sh): its
  # compilers, libraries and CPython 3.13, where the trees above are
  # Debian 12's.
  bash scripts/debian13.sh
  # The script's mounts went with its mount namespace; never remove a tree
  # something is still mounted in.
  if ! grep -q " $root/build-deb13/" /proc/mounts; then
    done_with_tree build-deb13
  fi
fi
