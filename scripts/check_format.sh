#!/usr/bin/env bash
# Checks the C and C++ lines a change touches against .clang-format: the
# lines that differ from where the branch left main (on main itself, from
# the commit before), uncommitted changes included. Lines nobody touched
# keep whatever shape they have.
#   scripts/check_format.sh [BASE]     compare with BASE instead
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

base=${1:-}
if [ -z "$base" ]; then
  for ref in main origin/main; do
    if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
      base=$(git merge-base HEAD "$ref")
      break
    fi
  done
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    if ! base=$(git rev-parse -q --verify "HEAD~1^{commit}"); then
      echo "format check: no commit before HEAD to compare with; nothing checked"
      exit 0
    fi
  fi
fi

diff=$(git clang-format --diff --extensions c,cc,h "$base" -- 2>&1) || {
  echo "$diff" >&2
  exit 1
}
if grep -q '^diff --git' <<< "$diff"; then
  echo "$diff"
  echo "format check: the lines above, changed since $(git rev-parse --short "$base"), are not formatted" \
       "as .clang-format says; 'git clang-format $(git rev-parse --short "$base")' formats them" >&2
  exit 1
fi
echo "format check: the lines changed since $(git rev-parse --short "$base") are formatted"
