#!/usr/bin/env bash
# The one command for the benchmark figures: builds the default preset when
# needed, runs layer_bench with repetitions (every benchmark, then the event
# ring and its anchors again on two cores under taskset -c 0,1), runs the
# whole-program timings, and prints one Markdown table of medians with each
# figure's ratio to its anchor. Progress goes to standard error.
#
# Usage: bench/run.sh          (REPETITIONS=n changes the default of 5)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build
repetitions=${REPETITIONS:-5}

# shellcheck source=tools.sh
. "$here/tools.sh"
need_packages jq:jq

[ -f "$build/build.ninja" ] || (cd "$root" && cmake --preset default >&2)
cmake --build "$build" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_bench() {
    local out=$1
    shift
    "$build/bench/layer_bench" --benchmark_repetitions="$repetitions" \
        --benchmark_report_aggregates_only=true \
        --benchmark_out="$out" --benchmark_out_format=json "$@" >&2
}

# One "key value" line per median: nanoseconds per hand-off for the rings,
# nanoseconds per operation otherwise, and the refused lock's own counters.
medians() {
    jq -r --arg prefix "$1" '.benchmarks[]
        | select(.aggregate_name == "median" or .run_type == "iteration")
        | (.run_name | gsub("/(real_time|manual_time|iterations:[^/]*|repeats:[^/]*)"; "")) as $key
        | if .per_handoff then "\($prefix)\($key) \(.per_handoff * 1e9)"
          elif .overshoot_median_ms then
              "\($key)/min \(.overshoot_min_ms * 1e6)",
              "\($key)/median \(.overshoot_median_ms * 1e6)",
              "\($key)/max \(.overshoot_max_ms * 1e6)",
              "\($key)/early \(.early)"
          else "\($prefix)\($key) \(.real_time)" end' "$2"
}

run_bench "$work/all.json"
medians "" "$work/all.json" >"$work/figures"
if taskset -c 0,1 true 2>/dev/null; then
    taskset -c 0,1 "$build/bench/layer_bench" --benchmark_filter='^ring/(named_events|binary_semaphore|shared_futex)/' \
        --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
        --benchmark_out="$work/two.json" --benchmark_out_format=json >&2
    medians "2cores/" "$work/two.json" >>"$work/figures"
fi
"$here/whole_program.sh" "$build" >>"$work/figures"

echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores" \
    "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), medians of" \
    "$repetitions repetitions (whole programs: hyperfine medians)."
echo
# Each row: what | our key | anchor's name | anchor's key | check | target.
# Checks: ratio (ours / anchor at most the target), extra (ours - anchor at
# most the target), below (ours under the target), none.
awk -F'|' -v figures="$work/figures" '
    BEGIN {
        while ((getline line < figures) > 0) {
            split(line, kv, " ")
            value[kv[1]] = kv[2]
        }
        print "| What | Ours | Anchor | Ours / anchor | Target | Met |"
        print "|---|---|---|---|---|---|"
    }
    function show(key) {
        if (!(key in value)) return "n/a"
        v = value[key]
        if (key ~ /^peak_kib/) return sprintf("%d KiB", v)
        if (key ~ /early$/) return sprintf("%d", v)
        if (key ~ /^process_ms/) v *= 1e6
        if (v < 1e3) return sprintf("%.1f ns", v)
        if (v < 1e6) return sprintf("%.2f µs", v / 1e3)
        return sprintf("%.3f ms", v / 1e6)
    }
    {
        ours = show($2)
        anchor = $4 == "" ? "" : $3 ": " show($4)
        ratio = ""; met = ""
        judged = $7 != ""
        if ($4 != "" && ($2 in value) && ($4 in value) && value[$4] > 0) {
            r = value[$2] / value[$4]
            ratio = sprintf("%.2f", r)
            if ($5 == "ratio" && judged) met = r <= $7 + 0 ? "yes" : "**no**"
        }
        if ($5 == "extra" && ($2 in value) && ($4 in value)) {
            ratio = sprintf("+%d KiB", value[$2] - value[$4])
            if (judged) met = value[$2] - value[$4] <= $7 + 0 ? "yes" : "**no**"
        }
        if ($5 == "below" && judged && ($2 in value)) met = value[$2] < $7 + 0 ? "yes" : "**no**"
        if ($5 == "zero" && ($2 in value)) met = value[$2] == 0 ? "yes" : "**no**"
        printf "| %s | %s | %s | %s | %s | %s |\n", $1, ours, anchor, ratio, $6, met
    }' <<'ROWS'
Hand-off, ring of named manual-reset events|ring/named_events|raw shared futex ring|ring/shared_futex|ratio|≤ 1.1|1.1
Hand-off, ring of unnamed events|ring/unnamed_events|raw shared futex ring|ring/shared_futex|none||
Hand-off, named events beside std::binary_semaphore|ring/named_events|std::binary_semaphore ring|ring/binary_semaphore|none||
Hand-off, named events beside std::mutex + condition variable|ring/named_events|std::mutex + std::condition_variable ring|ring/mutex_condvar|none||
Hand-off, ObjectLock flag spin ring (three cores free)|ring/object_lock_flags|pure atomic spin ring|ring/atomic_spin|ratio|≤ 1.2|1.2
Hand-off on 2 cores, named events|2cores/ring/named_events|std::binary_semaphore ring|2cores/ring/binary_semaphore|ratio|≤ 1.0|1.0
Hand-off on 2 cores, named events beside the futex ring|2cores/ring/named_events|raw shared futex ring|2cores/ring/shared_futex|none||
Uncontended ObjectLock Lock(100) + Unlock, named mutex|uncontended/object_lock_named_mutex|std::mutex lock + unlock|uncontended/std_mutex|ratio|≤ 2|2
Uncontended ObjectLock Lock(100) + Unlock, named semaphore|uncontended/object_lock_named_semaphore|std::mutex lock + unlock|uncontended/std_mutex|ratio|≤ 2|2
Create + close a named event whose name is kept open|create_close/named_event_existing|||none||
Create + close a named event with a new name|create_close/named_event_new|plain file in /dev/shm created, mapped, removed|create_close/plain_shared_file|none||
Refused Lock(100), overshoot median|refused_lock_100ms/median|||below|< 0.3 ms|300000
Refused Lock(100), overshoot min|refused_lock_100ms/min|||none||
Refused Lock(100), overshoot max|refused_lock_100ms/max|||none||
Refused Lock(100), attempts that ended early|refused_lock_100ms/early|||zero|0|
Whole process, event_signal_demo|process_ms/event_signal_demo|hello_line|process_ms/hello_line|ratio|≤ 1.3|1.3
Whole process, hello_line with three empty threads first|process_ms/three_threads_line|hello_line|process_ms/hello_line|none||
Whole process, event_signal_demo beside the three-thread program|process_ms/event_signal_demo|three_threads_line|process_ms/three_threads_line|none||
Whole process, event_lock_demo|process_ms/event_lock_demo|hello_line|process_ms/hello_line|none||
Whole process, refused mutex_instance_demo (waits its 100 ms)|process_ms/mutex_instance_refused|hello_line|process_ms/hello_line|none||
Peak memory, event_signal_demo|peak_kib/event_signal_demo|hello_line|peak_kib/hello_line|extra|≤ +1024 KiB|1024
Peak memory, event_lock_demo|peak_kib/event_lock_demo|hello_line|peak_kib/hello_line|extra||
Peak memory, refused mutex_instance_demo|peak_kib/mutex_instance_refused|hello_line|peak_kib/hello_line|extra||
ROWS
