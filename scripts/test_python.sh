#!/usr/bin/env bash
# Builds the Python wheel from the release build in build/ (scikit-build-core
# reuses its objects), installs it into a fresh venv and runs the extension's
# tests against the installed module: once as is, once under `python -X dev`
# with the debug memory allocator (QMK_PYTHON_DEV_PASS=0 leaves the second
# out: CI's Debian 12 leg, whose Debian 13 leg makes it).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

rm -rf build/dist build/py-venv
.venv/bin/pip wheel . --no-build-isolation --no-deps -q --disable-pip-version-check -w build/dist \
  --config-settings=build-dir=build --config-settings=cmake.define.QMK_BUILD_TESTS=ON
python3 -m venv build/py-venv
build/py-venv/bin/pip install -q --disable-pip-version-check build/dist/*.whl \
  pytest==8.3.4 duckdb==2.0.1 lz4==4.4.5 Authlib==1.9.11 cryptography==51.0.1 urllib3==2.8.0 requests==2.34.2

# From a directory where no build-tree module can shadow the installed one.
cd build
export QMK_REQUIRE_INSTALLED=1
# A test that hangs prints every thread's stack after 5 minutes, and a run
# that has not ended after 30 is stopped: a hang fails the run instead of
# holding it up.
pytest_args=(-q -p no:cacheprovider -o faulthandler_timeout=300 "$root/tests/python")
timeout --kill-after=30 1800 py-venv/bin/python -m pytest "${pytest_args[@]}"
if [ "${QMK_PYTHON_DEV_PASS:-1}" != "0" ]; then
  PYTHONMALLOC=debug timeout --kill-after=30 1800 py-venv/bin/python -X dev -m pytest "${pytest_args[@]}"
fi
