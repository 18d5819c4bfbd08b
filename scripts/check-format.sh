#!/usr/bin/env bash
# Fails when a tracked C or C++ file does not follow .clang-format; lists the files. Fails as
# well when it cannot check: git or clang-format missing, the file list unreadable or empty.
set -uo pipefail
cd "$(dirname "$0")/.."
for tool in git clang-format; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check-format: $tool is not installed (scripts/setup.sh installs it)" >&2
    exit 2
  fi
done
if ! files=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp'); then
  echo "check-format: git ls-files failed; nothing was checked" >&2
  exit 2
fi
if [ -z "$files" ]; then
  echo "check-format: no C or C++ file to check; nothing was checked" >&2
  exit 2
fi
bad=()
count=0
while IFS= read -r f; do
  count=$((count + 1))
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done <<< "$files"
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted (clang-format -i FILE):\n'; printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "format: all $count C/C++ files follow .clang-format"
