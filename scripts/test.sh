#!/usr/bin/env bash
# Sets everything up, builds, and runs every test, those of the Python wheel
# and of the installed C library among them. What CI adds is asked for with
# the project's own variables (.ci/run sets each of them):
#   QMK_WERROR=1           warnings stop the build (scripts/setup.sh)
#   QMK_WITH_ASAN=1        the unit tests once more under AddressSanitizer
#                          and UndefinedBehaviorSanitizer
#   QMK_WITH_TSAN=1        the concurrency-heavy suites under ThreadSanitizer
#   QMK_WITH_FUZZ=1        each fuzz target for a few seconds on its seed corpus
#   QMK_WITH_DEBIAN13=1    the README's two commands on a fresh Debian 13
#                          (scripts/debian13.sh; root only)
#   QMK_DROP_TREES=1       each tree removed once its tests have passed, before
#                          the next is built
#   QMK_PYTHON_DEV_PASS=0  the Python suite without its -X dev pass
# Without QMK_WERROR, build/ is configured as run_example.sh configures it, so
# the README's two commands, run in turn, compile the tree once.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

# The Debian 13 leg comes last, after the long ones: a run that cannot make
# it says so before anything is built.
if [ "${QMK_WITH_DEBIAN13:-0}" = "1" ] && [ "$(id -u)" -ne 0 ]; then
  echo "test: the Debian 13 leg (QMK_WITH_DEBIAN13=1) needs root (debootstrap, chroot, mounts):" \
    "run this as root, or leave QMK_WITH_DEBIAN13 unset" >&2
  exit 1
fi

done_with_tree() {
  if [ "${QMK_DROP_TREES:-0}" = "1" ]; then
    rm -rf "$1"
  fi
}

bash scripts/setup.sh
# The house checks: the README's Layers picture against the modules' declared
# dependencies, and the format of the lines this change touches.
.venv/bin/python scripts/layers.py --check
bash scripts/check_format.sh
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
bash scripts/test_python.sh
bash scripts/test_install.sh
done_with_tree build

if [ "${QMK_WITH_ASAN:-0}" = "1" ]; then
  QMK_SANITIZE=1 bash scripts/setup.sh
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
  done_with_tree build-asan
fi

if [ "${QMK_WITH_TSAN:-0}" = "1" ]; then
  # build-tsan/ holds only the suites of its preset; the tests of the binaries
  # built there are labelled with their binary's name.
  QMK_TSAN=1 bash scripts/setup.sh
  TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -L '^test_' --output-on-failure -j "$jobs" --timeout 600
  done_with_tree build-tsan
fi

if [ "${QMK_WITH_FUZZ:-0}" = "1" ]; then
  QMK_FUZZ=1 bash scripts/setup.sh
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs" --timeout 300
  done_with_tree build-fuzz
fi

if [ "${QMK_WITH_DEBIAN13:-0}" = "1" ]; then
  # The README's two commands on a fresh Debian 13 (trixie) root made with
  # debootstrap in build-deb13/ (scripts/debian13.sh): its compilers,
  # libraries and CPython 3.13, where the trees above are Debian 12's.
  bash scripts/debian13.sh
  # The script's mounts went with its mount namespace; never remove a tree
  # something is still mounted in.
  if ! grep -q " $root/build-deb13/" /proc/mounts; then
    done_with_tree build-deb13
  fi
fi
