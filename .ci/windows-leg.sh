#!/usr/bin/env bash
# The Windows leg: cross-builds the programs with MinGW-w64 and runs their
# process checks under Wine. Installs the cross compiler and Wine first when
# they are missing (root and Debian's apt assumed), without asking anything.
set -euo pipefail
cd "$(dirname "$0")/.."

needed=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || needed+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || needed+=(wine)
[ -x /usr/lib/wine/wine64 ] || needed+=(wine64)
command -v python3 >/dev/null || needed+=(python3)
if [ ${#needed[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q </dev/null
  apt-get install -y -q "${needed[@]}" </dev/null
fi

# The differential run compares the Windows build with the Linux layer, whose
# probe comes from the default build (already there when .ci/run ran it).
cmake --preset default </dev/null >/dev/null
cmake --build --preset default --target object_probe </dev/null
cmake --workflow --preset mingw </dev/null
