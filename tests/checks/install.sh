#!/usr/bin/env bash
# `cmake --install` with a prefix and DESTDIR puts exactly the executable in PREFIX/bin, and the
# installed copy runs.
set -euo pipefail
build_dir=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/dest" cmake --install "$build_dir" --prefix /opt/kelto >/dev/null
installed=$(cd "$stage/dest" && find . -type f | sort)
[[ $installed == "./opt/kelto/bin/kelto" ]] || { echo "installed: $installed" >&2; exit 1; }
"$stage/dest/opt/kelto/bin/kelto" --version | grep -q '^kelto ' || { echo "installed kelto does not run" >&2; exit 1; }
cmake --install "$build_dir" --prefix "$stage/plain" >/dev/null
[[ -x $stage/plain/bin/kelto ]] || { echo "no $stage/plain/bin/kelto" >&2; exit 1; }
