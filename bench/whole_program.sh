#!/usr/bin/env bash
# Times the sleep-free demos as whole processes beside hello_line, a C++
# program that prints one line, three_threads_line, the same after it starts
# and joins three empty threads, and plain_ring, event_signal_demo's ring and
# 30 lines written plainly (the ring and the demo also on two cores and on
# one). Each repetition runs every program
# `runs` times (process_runs) and prints, per program, one line each of
#   process_wall/<program> <median wall ns>
#   process_cpu/<program> <median processor ns, user and system>
#   peak_kib/<program> <median peak resident set>
# Named objects live in a private namespace of the run.
#
# Usage: bench/whole_program.sh <build directory> [repetitions]
set -euo pipefail

build=$1
bin=$build/bin
tools=$build/bench
repetitions=${2:-5}
runs=${WHOLE_PROGRAM_RUNS:-200}
# A refused copy waits its 100 ms by design, so fewer runs give the same spread;
# on two cores the lock-flag demo's spinning workers take about 0.1 s a run.
slow_runs=${SLOW_RUNS:-10}

work=$(mktemp -d /dev/shm/layer-bench-programs-XXXXXX)
export SYNC_DEMOS_NAMESPACE=$work/namespace
mkdir -m 0700 "$SYNC_DEMOS_NAMESPACE"
holder_pid=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    [ -n "$holder_pid" ] && wait "$holder_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# report <key> <runs> <cpu list, or "" for all> <program> [arguments...]: the
# runner itself is pinned, so the program inherits the cpus and no taskset of
# its own is timed.
report() {
    local key=$1 runs_wanted=$2 cpus=$3 figures pin=()
    shift 3
    [ -n "$cpus" ] && pin=(taskset -c "$cpus")
    figures=$("${pin[@]}" "$tools/process_runs" "$runs_wanted" "$@")
    read -r wall cpu kib <<<"$figures"
    echo "process_wall/$key $wall"
    echo "process_cpu/$key $cpu"
    echo "peak_kib/$key $kib"
}

# A first copy captures the mutex and waits for its key on a fifo that stays
# open here; every timed copy is then refused.
mkfifo "$work/keys"
"$bin/mutex_instance_demo" <"$work/keys" >"$work/holder.out" &
holder_pid=$!
exec 3>"$work/keys"
until grep -q "Captured" "$work/holder.out"; do
    kill -0 "$holder_pid" 2>/dev/null || { echo "the holding copy ended" >&2; exit 1; }
    sleep 0.05
done

for _ in $(seq "$repetitions"); do
    report hello_line "$runs" "" "$tools/hello_line"
    report three_threads_line "$runs" "" "$tools/three_threads_line"
    report plain_ring "$runs" "" "$tools/plain_ring"
    report event_signal_demo "$runs" "" "$bin/event_signal_demo"
    report event_lock_demo "$runs" "" "$bin/event_lock_demo"
    report mutex_instance_refused "$slow_runs" "" "$bin/mutex_instance_demo"
    if taskset -c 0,1 true 2>/dev/null; then
        report 2cores_event_lock_demo "$slow_runs" 0,1 "$bin/event_lock_demo"
        report 2cores_event_signal_demo "$runs" 0,1 "$bin/event_signal_demo"
        report 2cores_plain_ring "$runs" 0,1 "$tools/plain_ring"
        report 1core_event_signal_demo "$runs" 0 "$bin/event_signal_demo"
        report 1core_plain_ring "$runs" 0 "$tools/plain_ring"
    fi
done
exec 3>&-
wait "$holder_pid"
holder_pid=""
