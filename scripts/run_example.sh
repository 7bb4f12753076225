#!/usr/bin/env bash
# Sets everything up, builds, and runs the example program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
./build/examples/quickstart "$@"
