#!/usr/bin/env bash
# The Windows leg: cross-builds the programs with MinGW-w64 and runs their
# process checks under Wine. Installs the cross compiler and Wine first when
# they are missing (Debian's apt, as root or through sudo), asking nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=tools/packages.sh
. tools/packages.sh
install_packages g++-mingw-w64-x86-64-posix wine wine64 python3

# The differential run compares the Windows build with the Linux layer, whose
# probe comes from the default build (already there when .ci/run ran it).
cmake --preset default </dev/null >/dev/null
cmake --build --preset default --target object_probe </dev/null
cmake --workflow --preset mingw </dev/null
