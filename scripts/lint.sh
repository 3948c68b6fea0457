#!/usr/bin/env bash
# The style checks, each over every file of its kind that git knows of
# (tracked or new, not ignored):
#   - C++ sources and headers formatted as .clang-format says (clang-format);
#   - shell scripts (*.sh, and files whose first line runs bash or sh)
#     without shellcheck warnings or errors, following sourced files;
#   - Python files without pyflakes findings;
#   - the layers: no program's folder includes another's headers, and
#     frontend/ includes neither.
# Installs the tools it needs; exits 1 when a check fails.
#   bash scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages clang-format shellcheck pyflakes3 git

files() { git ls-files --cached --others --exclude-standard -- "$@"; }

mapfile -t cxx < <(files '*.cpp' '*.h')
mapfile -t python < <(files '*.py')
shell=()
while IFS= read -r file; do
  case $file in
    *.sh) shell+=("$file") ;;
    *) [ -f "$file" ] && head -n 1 "$file" | grep -qE '^#!.*[/ ](ba)?sh$' && shell+=("$file") ;;
  esac
done < <(files)

failures=0
check() {
  local name=$1
  shift
  if "$@"; then
    echo "$name: ok"
  else
    echo "$name: FAILED" >&2
    failures=$((failures + 1))
  fi
}
# Include lines that cross the layers (see docs/hacking.md), one per line.
crossings() {
  grep -Hn '#include "receipt_cli/' cli/* frontend/* || true
  grep -Hn '#include "cli/' receipt_cli/* frontend/* || true
}
layers() {
  local found
  found=$(crossings)
  [ -z "$found" ] || { echo "$found" >&2; return 1; }
}

check "format (${#cxx[@]} C++ files)" clang-format --dry-run -Werror --style=file "${cxx[@]}"
check "shellcheck (${#shell[@]} scripts)" shellcheck --external-sources --severity=warning \
  "${shell[@]}"
check "pyflakes (${#python[@]} files)" pyflakes3 "${python[@]}"
check "layers" layers
[ "$failures" -eq 0 ]
