#!/usr/bin/env bash
# Checks every C and C++ file of the tree against .clang-format (a few
# seconds): a change passes only when the whole tree keeps the one style.
# The clang-format is the one pinned in scripts/setup.sh, installed into
# .venv from PyPI, whatever the system has (versions format differently):
# 'git ls-files -z "*.c" "*.cc" "*.h" | xargs -0 .venv/bin/clang-format -i' formats the tree.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

clang_format=.venv/bin/clang-format
if [ ! -x "$clang_format" ]; then
  echo "format check: $clang_format is missing; 'bash scripts/setup.sh' installs it" >&2
  exit 1
fi
if ! out=$(git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 "$clang_format" --dry-run --Werror 2>&1); then
  echo "$out" | grep -E '^[^ ].*: (error|warning):' | cut -d: -f1 | sort | uniq -c >&2 || true
  echo "format check: the files above are not formatted as .clang-format says ($("$clang_format" --version));" \
       "'git ls-files -z \"*.c\" \"*.cc\" \"*.h\" | xargs -0 .venv/bin/clang-format -i' formats them" >&2
  exit 1
fi
echo "format check: every C and C++ file is formatted as .clang-format says"
