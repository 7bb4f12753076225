#!/usr/bin/env bash
# Checks every C and C++ file of the tree against .clang-format (a few
# seconds): a change passes only when the whole tree keeps the one style.
# 'git ls-files -z "*.c" "*.cc" "*.h" | xargs -0 clang-format -i' formats it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if ! out=$(git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror 2>&1); then
  echo "$out" | grep -E '^[^ ].*: (error|warning):' | cut -d: -f1 | sort | uniq -c >&2 || true
  echo "format check: the files above are not formatted as .clang-format says;" \
       "'git ls-files -z \"*.c\" \"*.cc\" \"*.h\" | xargs -0 clang-format -i' formats them" >&2
  exit 1
fi
echo "format check: every C and C++ file is formatted as .clang-format says"
