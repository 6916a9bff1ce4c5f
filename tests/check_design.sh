#!/usr/bin/env bash
# doc/DESIGN.md names functions, types and constants of the source: each name it gives in
# backquotes must still be found in src/ or tests/, so that a rename shows where the map
# is to be redrawn.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
status=0
names=$(grep -o '`[^`]*`' doc/DESIGN.md | tr -d '`' | sort -u |
  grep -E '^([a-z][a-z0-9]*_[a-z0-9_]+|[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*|[A-Z][A-Z0-9]*_[A-Z0-9_]+)(::[A-Za-z]+)?$' || true)
for name in $names; do
  for part in ${name//::/ }; do
    if ! grep -rqw -- "$part" src tests; then
      echo "doc/DESIGN.md names $name, which src/ and tests/ no longer have"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "every name doc/DESIGN.md gives is in the source ($(wc -w <<<"$names") names)"
exit $status
