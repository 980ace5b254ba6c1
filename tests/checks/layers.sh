#!/usr/bin/env bash
# Fails when an #include in src/ points up a layer (ARCHITECTURE.md draws the layers). Each folder
# lists the folders it may include besides itself.
set -euo pipefail
src=$1/src
declare -A allowed=(
  [core]=""
  [cli]="core"
  [archive]="core"
  [manifest]="core"
  [platform]="core cli"
  [run]="core cli platform manifest"
  [auth]="core cli platform run"
  [apps]="core cli platform manifest run archive"
  [logs]="core cli platform run"
  [compute]="core cli platform run"
  [meta]="core cli platform run"
  [projects]="core cli platform run"
  [entry]="core cli platform manifest run archive auth apps logs compute meta projects"
)
status=0
while IFS= read -r -d '' file; do
  rel=${file#"$src/"}
  folder=${rel%%/*}
  if [[ $rel != */* ]]; then
    folder=top # main.cpp stands above everything
  elif [[ ! -v allowed[$folder] ]]; then
    echo "$rel: folder '$folder' has no place in the layers" >&2
    status=1
    continue
  fi
  while IFS= read -r target; do
    [[ $target == */* ]] || continue # generated headers (version.hpp) sit beside the build
    to=${target%%/*}
    [[ $folder == top || $to == "$folder" || " ${allowed[$folder]} " == *" $to "* ]] && continue
    echo "$rel includes $target: '$folder' may not include '$to'" >&2
    status=1
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0)
exit $status
