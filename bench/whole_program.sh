#!/usr/bin/env bash
# Times the sleep-free demos as whole processes beside hello_line, a C++
# program that prints one line, and three_threads_line, the same after it
# starts and joins three empty threads; measures their peak memory too.
# Prints one "key value" line per figure: process_ms/<program> (median wall time) and
# peak_kib/<program> (median of the maximum resident set sizes).
#
# Usage: bench/whole_program.sh [build directory]   (the programs in its bin/,
#        hello_line and three_threads_line in its bench/)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bin=$build/bin
runs=${WHOLE_PROGRAM_RUNS:-200}
# A refused copy waits its 100 ms by design, so fewer runs give the same spread.
refused_runs=${REFUSED_RUNS:-15}

# shellcheck source=tools.sh
. "$here/tools.sh"
need_packages hyperfine:hyperfine /usr/bin/time:time jq:jq

work=$(mktemp -d)
holder_pid=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    [ -n "$holder_pid" ] && wait "$holder_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Median wall time in milliseconds of `runs` runs of the command.
time_ms() {
    local runs_wanted=$1
    shift
    rm -f "$work/timing.json"
    if ! hyperfine --shell=none --warmup 5 --runs "$runs_wanted" --style none \
        --export-json "$work/timing.json" "$*" >/dev/null 2>"$work/hyperfine.log"; then
        echo "cannot time $*:" >&2
        cat "$work/hyperfine.log" >&2
        return 1
    fi
    jq -r '.results[0].median * 1000' "$work/timing.json"
}

# Median maximum resident set size in KiB over five runs.
peak_kib() {
    local i
    for i in 1 2 3 4 5; do
        /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null </dev/null
        cat "$work/rss"
    done | sort -n | sed -n 3p
}

# A figure that cannot be taken ends the script with its reason, rather than
# leaving a blank that would read as a measurement.
report() {
    local key=$1 runs_wanted=$2 ms kib
    shift 2
    ms=$(time_ms "$runs_wanted" "$@")
    kib=$(peak_kib "$@")
    echo "process_ms/$key $ms"
    echo "peak_kib/$key $kib"
}

report hello_line "$runs" "$build/bench/hello_line"
report three_threads_line "$runs" "$build/bench/three_threads_line"
report event_signal_demo "$runs" "$bin/event_signal_demo"
report event_lock_demo "$runs" "$bin/event_lock_demo"

# A first copy captures the mutex and waits for its key on a fifo that stays
# open here; every timed copy is then refused. The name is the program's own,
# so a copy run elsewhere (a test, say) may hold it: the capture is retried.
mkfifo "$work/keys"
capture() {
    "$bin/mutex_instance_demo" <"$work/keys" >"$work/holder.out" &
    holder_pid=$!
    exec 3>"$work/keys"
    while kill -0 "$holder_pid" 2>/dev/null; do
        grep -q "Captured" "$work/holder.out" && return 0
        sleep 0.05
    done
    exec 3>&-
    wait "$holder_pid" || true
    holder_pid=""
    return 1
}
for attempt in $(seq 20); do
    capture && break
    echo "MyAppMutex is held elsewhere (attempt $attempt); retrying" >&2
    sleep 1
done
if [ -z "$holder_pid" ]; then
    echo "no mutex_instance_demo copy could capture MyAppMutex" >&2
    exit 1
fi
report mutex_instance_refused "$refused_runs" "$bin/mutex_instance_demo"
exec 3>&-
wait "$holder_pid"
holder_pid=""
