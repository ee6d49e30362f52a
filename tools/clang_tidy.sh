#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every C++ file of the
# tree that the clang build compiles (its compile_commands.json), in parallel;
# fails on any warning. Configures the clang build first when it has not been.
#
# Usage: tools/clang_tidy.sh [FILE_REGEX...]   (JOBS=n changes the default of nproc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-clang
cd "$root"

[ -f "$build/compile_commands.json" ] || cmake --preset clang >/dev/null
# The tree's own files only: the build also compiles googletest's sources.
mapfile -t files < <(git ls-files -z '*.cpp' | python3 -c '
import json, re, sys
root, build, *wanted = sys.argv[1:]
tracked = {root + "/" + name for name in sys.stdin.read().split("\0") if name}
for entry in json.load(open(build + "/compile_commands.json")):
    path = entry["file"]
    if path in tracked and all(re.search(w, path) for w in wanted):
        print("^" + re.escape(path) + "$")
' "$root" "$build" "$@")
if ((${#files[@]} == 0)); then
  echo "$0: no file of the clang build matches" >&2
  exit 1
fi
# run-clang-tidy prints each file's command and its count of warnings of
# checks not asked for, always in colour; only the warnings are kept, plain.
run-clang-tidy -quiet -p "$build" -j "${JOBS:-$(nproc)}" "${files[@]}" 2>&1 |
  sed -e 's/\x1b\[[0-9;]*m//g' -e '/^clang-tidy\(-[0-9]*\)\? /d' \
    -e '/^[0-9]* warnings\? generated\.$/d'
