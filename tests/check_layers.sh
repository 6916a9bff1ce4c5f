#!/usr/bin/env bash
# Includes run down the layers: a file in src/LAYER/ may include its own layer and
# the ones below it, never one above. The order, lowest first, is doc/DESIGN.md's.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
layers=(base engine report files diff cli modes)
rank() { local i; for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo -1; }
status=0
for file in src/*/*.h src/*/*.cpp src/*.cpp; do
  own=${file#src/}; own=${own%%/*}
  case "$own" in *.cpp) own_rank=${#layers[@]} ;; *) own_rank=$(rank "$own") ;; esac
  if [ "$own_rank" -lt 0 ]; then echo "$file: folder '$own' is not a layer"; status=1; continue; fi
  while IFS= read -r line; do
    target=$(sed -E 's/^#include "([^"]*)".*/\1/' <<<"$line")
    case "$target" in */*) ;; *) echo "$file: '$target' names no layer"; status=1; continue ;; esac
    target_rank=$(rank "${target%%/*}")
    if [ "$target_rank" -lt 0 ] || [ "$target_rank" -gt "$own_rank" ]; then
      echo "$file includes $target, above its own layer"; status=1
    fi
  done < <(grep -E '^#include "' "$file" || true)
done
[ $status -eq 0 ] && echo "includes run down the layers (${layers[*]})"
exit $status
