#!/usr/bin/env bash
# Unpacks Debian's source package PACKAGE into the current directory. The newest version is tried
# first; when the archive no longer serves every file of it (security updates are withdrawn from
# the pool once superseded), each older version that apt knows of is tried in turn.
#
# usage: fetch_debian_source.sh PACKAGE
set -euo pipefail
package=$1
if apt-get source -qq "$package" >/dev/null 2>&1; then
  exit 0
fi
newest=$(apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | head -n1)
for version in $(apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV); do
  if apt-get source -qq "$package=$version" >/dev/null 2>&1; then
    # An older source may lack security fixes that the newest carries: say so on every build.
    if [ "$version" != "$newest" ]; then
      echo "warning: $package $newest is not served by the archive; built from $version" >&2
    fi
    exit 0
  fi
done
echo "apt-get source $package failed: run scripts/setup --release (it adds a deb-src entry)" >&2
exit 1
