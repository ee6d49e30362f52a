#!/usr/bin/env bash
# The one command for the benchmark figures: builds the default preset when
# needed, runs layer_bench with repetitions on all cores, then its rings,
# contended locks, calls beside a deferred deletion and named objects' creates
# and opens again on two cores (taskset -c 0,1) and on one (taskset -c 0),
# times the demos as whole processes, and prints the table of medians,
# spreads, ratios and targets; with --readme it also writes the table into
# bench/README.md, between its markers. Progress goes to standard error.
#
# Usage: bench/run.sh [--readme]     (REPETITIONS=n changes the default of 5)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build
repetitions=${REPETITIONS:-5}
readme=$here/README.md
write_readme=false
case ${1-} in
    --readme) write_readme=true ;;
    "") ;;
    *) echo "usage: $0 [--readme]" >&2 && exit 2 ;;
esac

# shellcheck source=tools/packages.sh
. "$root/tools/packages.sh"
need_packages "${readme_packages[@]}" jq

[ -f "$build/build.ninja" ] || (cd "$root" && cmake --preset default >&2)
cmake --build "$build" >&2

# Debian builds the benchmark library without NDEBUG, so it warns that it
# was "built as DEBUG". The warning is about the library's own code (the
# runner and its reports), not the loops it times, which are built with this
# build's optimisation; it is left out of the progress.
debug_build_warning='***WARNING*** Library was built as DEBUG. Timings may be affected.'

work=$(mktemp -d)
# Busy processes of the loaded runs, stopped however the script ends.
busy=()
stop_busy() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    busy=()
}
trap 'stop_busy; rm -rf "$work"' EXIT

# One "key value" line per repetition of each figure: nanoseconds (per
# operation for teams), the refused lock's overshoots in nanoseconds, the space
# of an object's file in KiB.
figures() {
    jq -r --arg prefix "$1" '.benchmarks[] | select(.run_type == "iteration")
        | (.run_name | gsub("/(manual_time|real_time|iterations:[^/]*|repeats:[^/]*)"; "")) as $key
        | if .wall_ns then
              "\($prefix)\($key)/wall \(.wall_ns)", "\($prefix)\($key)/cpu \(.cpu_ns)",
              "\($prefix)\($key)/p50 \(.p50_ns)", "\($prefix)\($key)/p99 \(.p99_ns)",
              "\($prefix)\($key)/max \(.max_ns)",
              (if .holder_ns then "\($prefix)\($key)/holder \(.holder_ns)" else empty end)
          elif .p99_ns then
              "\($prefix)\($key)/p50 \(.p50_ns)", "\($prefix)\($key)/p99 \(.p99_ns)",
              "\($prefix)\($key)/max \(.max_ns)"
          elif .overshoot_median_ms then
              "\($key)/min \(.overshoot_min_ms * 1e6)", "\($key)/median \(.overshoot_median_ms * 1e6)",
              "\($key)/max \(.overshoot_max_ms * 1e6)", "\($key)/early \(.early)"
          elif .allocated_kib then "\($prefix)\($key)/kib \(.allocated_kib)"
          else "\($prefix)\($key)/wall \(.real_time)", "\($prefix)\($key)/cpu \(.cpu_time)" end' "$2"
}

# bench <prefix> <filter> [taskset cpu list, or "" for all] [more layer_bench options]
bench() {
    local prefix=$1 filter=$2 cpus=${3-} pin=()
    shift $(($# < 3 ? $# : 3))
    [ -n "$cpus" ] && pin=(taskset -c "$cpus")
    echo "layer_bench $prefix on ${cpus:-all cores}" >&2
    "${pin[@]}" "$build/bench/layer_bench" --benchmark_filter="$filter" \
        --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
        --benchmark_out="$work/out.json" --benchmark_out_format=json "$@" >/dev/null \
        2> >(grep -vxF "$debug_build_warning" >&2)
    figures "$prefix" "$work/out.json" >>"$work/figures"
}

: >"$work/figures"
teams='^(ring|ring_processes|contended|calls|lock_waiter|fairness|create_close|open_close_held)/'
sleepers='^(unit_return|live_holders|stopped_lock_wake)/'
bench all/ '.'
if taskset -c 0,1 true 2>/dev/null; then
    bench 2/ "$teams|$sleepers" 0,1
    bench 1/ "$teams|$sleepers" 0
fi
# The rings, the waiter behind a looping holder and the fairness runs in threads
# again beside nproc - 3 busy processes, which leave the three ring members about
# three processors between them (fewer while anything else runs).
for _ in $(seq $(($(nproc) > 3 ? $(nproc) - 3 : 1))); do
    (while :; do :; done) &
    busy+=($!)
done
loaded='^(ring/(named_events|fair_futex)|lock_waiter|fairness/(named_mutex|named_semaphore_1|ticket_lock|robust_pthread_mutex)/.*/4_threads)/'
bench all/loaded/ "$loaded"
if taskset -c 0,1 true 2>/dev/null; then
    bench 2/loaded/ "$loaded" 0,1
    bench 1/loaded/ "$loaded" 0
fi
stop_busy
# The uncontended pairs and the event ring again with every call traced. A
# traced event takes about 130 bytes of file, so these runs are kept short.
mkdir "$work/traces"
SYNC_DEMOS_TRACE=$work/traces bench traced/ '^(uncontended/object_lock_named_|ring/named_events/)' \
    "" --benchmark_min_time=0.05
rm -rf "$work/traces"
echo "whole programs" >&2
# A failed program leaves its rows n/a rather than losing the rest.
"$here/whole_program.sh" "$build" "$repetitions" >>"$work/figures" ||
    echo "the whole-program figures are incomplete" >&2

# Each row: what | our key | anchor's name | anchor's key | check | target | threshold.
# "@" in a key stands for each core count (all, 2, 1) and makes three rows;
# a key ending in /lat shows the latency quantiles p50 / p99 / max. Checks:
#   le: ours / anchor at most the threshold;
#   ge: throughput at least the threshold times the anchor's (anchor / ours,
#       for times per operation);
#   below: ours under the threshold (ns); zero: ours 0; extra: ours - anchor
#   at most the threshold (KiB); none: shown only.
# Met is "yes" only when the medians hold and so does the worst pairing of
# the spreads (our worst repetition against the anchor's best); "spread"
# when the medians hold but the spreads do not; "**no**" when the medians miss.
rows() {
    cat <<'ROWS'
Ring hand-off wall, named events, threads [@]|@/ring/named_events/wall|fair futex ring|@/ring/fair_futex/wall|le|≤ 1.0|1.0
Ring hand-off CPU, named events, threads [@]|@/ring/named_events/cpu|fair futex ring|@/ring/fair_futex/cpu|le|≤ 1.0|1.0
Ring hand-off wall, named events, 3 processes [@]|@/ring_processes/named_events/wall|fair futex ring, 3 processes|@/ring_processes/fair_futex/wall|le|≤ 1.0|1.0
Ring hand-off CPU, named events, 3 processes [@]|@/ring_processes/named_events/cpu|fair futex ring, 3 processes|@/ring_processes/fair_futex/cpu|le|≤ 1.0|1.0
Ring hand-off wall, named events, threads, beside busy processes [@]|@/loaded/ring/named_events/wall|fair futex ring, beside them|@/loaded/ring/fair_futex/wall|le|≤ 1.0|1.0
Ring hand-off CPU, named events, threads, beside busy processes [@]|@/loaded/ring/named_events/cpu|fair futex ring, beside them|@/loaded/ring/fair_futex/cpu|le|≤ 1.0|1.0
Ring hand-off wall, named events, threads [all cores]|all/ring/named_events/wall|pure atomic spin ring|all/ring/atomic_spin/wall|le|≤ 1.5|1.5
Ring hand-off CPU, named events, threads [all cores]|all/ring/named_events/cpu|pure atomic spin ring|all/ring/atomic_spin/cpu|le|≤ 1.5|1.5
Ring latency p50 / p99 / max, named events, threads [@]|@/ring/named_events/lat|fair futex ring|@/ring/fair_futex/lat|none||
Ring latency p50 / p99 / max, named events, 3 processes [@]|@/ring_processes/named_events/lat|fair futex ring, 3 processes|@/ring_processes/fair_futex/lat|none||
Ring hand-off wall, named events [2 cores]|2/ring/named_events/wall|std::binary_semaphore ring|2/ring/binary_semaphore/wall|le|≤ 1.0|1.0
Ring hand-off CPU, named events [2 cores]|2/ring/named_events/cpu|std::binary_semaphore ring|2/ring/binary_semaphore/cpu|le|≤ 1.0|1.0
Ring hand-off wall, named events [@]|@/ring/named_events/wall|std::binary_semaphore ring|@/ring/binary_semaphore/wall|none||
Ring hand-off wall, named events [@]|@/ring/named_events/wall|spinless futex ring|@/ring/spinless_futex/wall|none||
Ring hand-off CPU, named events [@]|@/ring/named_events/cpu|spinless futex ring|@/ring/spinless_futex/cpu|none||
Ring hand-off wall, named events [@]|@/ring/named_events/wall|std::mutex + condition variable ring|@/ring/mutex_condvar/wall|none||
Ring hand-off wall, unnamed events [@]|@/ring/unnamed_events/wall|fair futex ring|@/ring/fair_futex/wall|none||
Ring hand-off wall, ObjectLock flag spin ring [@]|@/ring/object_lock_flags/wall|pure atomic spin ring|@/ring/atomic_spin/wall|none||
Fairness, longest wait, named mutex, 4 threads, holds of 30 µs [@]|@/fairness/named_mutex/hold_30us/4_threads/max|FIFO ticket lock|@/fairness/ticket_lock/hold_30us/4_threads/max|le|≤ 2.0|2.0
Fairness, longest wait, named mutex, 4 processes, holds of 30 µs [@]|@/fairness/named_mutex/hold_30us/4_processes/max|FIFO ticket lock|@/fairness/ticket_lock/hold_30us/4_processes/max|le|≤ 2.0|2.0
Fairness, longest wait, unnamed mutex, 4 threads, holds of 30 µs [@]|@/fairness/unnamed_mutex/hold_30us/4_threads/max|FIFO ticket lock|@/fairness/ticket_lock/hold_30us/4_threads/max|le|≤ 2.0|2.0
Fairness, longest wait, named mutex, 4 threads, holds of 300 µs [@]|@/fairness/named_mutex/hold_300us/4_threads/max|FIFO ticket lock|@/fairness/ticket_lock/hold_300us/4_threads/max|le|≤ 2.0|2.0
Fairness, longest wait, named mutex, 4 processes, holds of 300 µs [@]|@/fairness/named_mutex/hold_300us/4_processes/max|FIFO ticket lock|@/fairness/ticket_lock/hold_300us/4_processes/max|le|≤ 2.0|2.0
Fairness, longest wait, unnamed mutex, 4 threads, holds of 300 µs [@]|@/fairness/unnamed_mutex/hold_300us/4_threads/max|FIFO ticket lock|@/fairness/ticket_lock/hold_300us/4_threads/max|le|≤ 2.0|2.0
Fairness, longest wait, named mutex, 4 threads, holds of 1 ms [@]|@/fairness/named_mutex/hold_1000us/4_threads/max|FIFO ticket lock|@/fairness/ticket_lock/hold_1000us/4_threads/max|le|≤ 2.0|2.0
Fairness, longest wait, named mutex, 4 processes, holds of 1 ms [@]|@/fairness/named_mutex/hold_1000us/4_processes/max|FIFO ticket lock|@/fairness/ticket_lock/hold_1000us/4_processes/max|le|≤ 2.0|2.0
Fairness, longest wait, unnamed mutex, 4 threads, holds of 1 ms [@]|@/fairness/unnamed_mutex/hold_1000us/4_threads/max|FIFO ticket lock|@/fairness/ticket_lock/hold_1000us/4_threads/max|le|≤ 2.0|2.0
Fairness, throughput, named mutex, 4 threads, holds of 30 µs [@]|@/fairness/named_mutex/hold_30us/4_threads/wall|robust pshared pthread mutex|@/fairness/robust_pthread_mutex/hold_30us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, throughput, named mutex, 4 processes, holds of 30 µs [@]|@/fairness/named_mutex/hold_30us/4_processes/wall|robust pshared pthread mutex|@/fairness/robust_pthread_mutex/hold_30us/4_processes/wall|ge|≥ 1.0|1.0
Fairness, throughput, named mutex, 4 threads, holds of 300 µs [@]|@/fairness/named_mutex/hold_300us/4_threads/wall|robust pshared pthread mutex|@/fairness/robust_pthread_mutex/hold_300us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, throughput, named mutex, 4 processes, holds of 300 µs [@]|@/fairness/named_mutex/hold_300us/4_processes/wall|robust pshared pthread mutex|@/fairness/robust_pthread_mutex/hold_300us/4_processes/wall|ge|≥ 1.0|1.0
Fairness, throughput, named mutex, 4 threads, holds of 1 ms [@]|@/fairness/named_mutex/hold_1000us/4_threads/wall|robust pshared pthread mutex|@/fairness/robust_pthread_mutex/hold_1000us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, throughput, named mutex, 4 processes, holds of 1 ms [@]|@/fairness/named_mutex/hold_1000us/4_processes/wall|robust pshared pthread mutex|@/fairness/robust_pthread_mutex/hold_1000us/4_processes/wall|ge|≥ 1.0|1.0
Fairness, wait p50 / p99 / max, named mutex, 4 threads, holds of 30 µs [@]|@/fairness/named_mutex/hold_30us/4_threads/lat|FIFO ticket lock|@/fairness/ticket_lock/hold_30us/4_threads/lat|none||
Fairness, wait p50 / p99 / max, robust pshared pthread mutex, 4 threads, holds of 30 µs [@]|@/fairness/robust_pthread_mutex/hold_30us/4_threads/lat|sem_open semaphore of one count|@/fairness/sem_open_1/hold_30us/4_threads/lat|none||
Fairness, wait p50 / p99 / max, named mutex, 4 processes, holds of 30 µs [@]|@/fairness/named_mutex/hold_30us/4_processes/lat|FIFO ticket lock, 4 processes|@/fairness/ticket_lock/hold_30us/4_processes/lat|none||
Fairness, wait p50 / p99 / max, named mutex, 4 threads, holds of 300 µs [@]|@/fairness/named_mutex/hold_300us/4_threads/lat|FIFO ticket lock|@/fairness/ticket_lock/hold_300us/4_threads/lat|none||
Fairness, wait p50 / p99 / max, robust pshared pthread mutex, 4 threads, holds of 300 µs [@]|@/fairness/robust_pthread_mutex/hold_300us/4_threads/lat|sem_open semaphore of one count|@/fairness/sem_open_1/hold_300us/4_threads/lat|none||
Fairness, wait p50 / p99 / max, named mutex, 4 processes, holds of 300 µs [@]|@/fairness/named_mutex/hold_300us/4_processes/lat|FIFO ticket lock, 4 processes|@/fairness/ticket_lock/hold_300us/4_processes/lat|none||
Fairness, wait p50 / p99 / max, named mutex, 4 threads, holds of 1 ms [@]|@/fairness/named_mutex/hold_1000us/4_threads/lat|FIFO ticket lock|@/fairness/ticket_lock/hold_1000us/4_threads/lat|none||
Fairness, wait p50 / p99 / max, robust pshared pthread mutex, 4 threads, holds of 1 ms [@]|@/fairness/robust_pthread_mutex/hold_1000us/4_threads/lat|sem_open semaphore of one count|@/fairness/sem_open_1/hold_1000us/4_threads/lat|none||
Fairness, wait p50 / p99 / max, named mutex, 4 processes, holds of 1 ms [@]|@/fairness/named_mutex/hold_1000us/4_processes/lat|FIFO ticket lock, 4 processes|@/fairness/ticket_lock/hold_1000us/4_processes/lat|none||
Fairness, longest wait, named mutex, 4 threads, holds of 30 µs, beside busy processes [@]|@/loaded/fairness/named_mutex/hold_30us/4_threads/max|FIFO ticket lock, beside them|@/loaded/fairness/ticket_lock/hold_30us/4_threads/max|le|≤ 2.0|2.0
Fairness, throughput, named mutex, 4 threads, holds of 30 µs, beside busy processes [@]|@/loaded/fairness/named_mutex/hold_30us/4_threads/wall|robust pshared pthread mutex, beside them|@/loaded/fairness/robust_pthread_mutex/hold_30us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, wait p50 / p99 / max, named mutex, 4 threads, holds of 30 µs, beside busy processes [@]|@/loaded/fairness/named_mutex/hold_30us/4_threads/lat|FIFO ticket lock, beside them|@/loaded/fairness/ticket_lock/hold_30us/4_threads/lat|none||
Fairness, longest wait, named mutex, 4 threads, holds of 300 µs, beside busy processes [@]|@/loaded/fairness/named_mutex/hold_300us/4_threads/max|FIFO ticket lock, beside them|@/loaded/fairness/ticket_lock/hold_300us/4_threads/max|le|≤ 2.0|2.0
Fairness, throughput, named mutex, 4 threads, holds of 300 µs, beside busy processes [@]|@/loaded/fairness/named_mutex/hold_300us/4_threads/wall|robust pshared pthread mutex, beside them|@/loaded/fairness/robust_pthread_mutex/hold_300us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, wait p50 / p99 / max, named mutex, 4 threads, holds of 300 µs, beside busy processes [@]|@/loaded/fairness/named_mutex/hold_300us/4_threads/lat|FIFO ticket lock, beside them|@/loaded/fairness/ticket_lock/hold_300us/4_threads/lat|none||
Fairness, longest wait, named mutex, 4 threads, holds of 1 ms, beside busy processes [@]|@/loaded/fairness/named_mutex/hold_1000us/4_threads/max|FIFO ticket lock, beside them|@/loaded/fairness/ticket_lock/hold_1000us/4_threads/max|le|≤ 2.0|2.0
Fairness, throughput, named mutex, 4 threads, holds of 1 ms, beside busy processes [@]|@/loaded/fairness/named_mutex/hold_1000us/4_threads/wall|robust pshared pthread mutex, beside them|@/loaded/fairness/robust_pthread_mutex/hold_1000us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, wait p50 / p99 / max, named mutex, 4 threads, holds of 1 ms, beside busy processes [@]|@/loaded/fairness/named_mutex/hold_1000us/4_threads/lat|FIFO ticket lock, beside them|@/loaded/fairness/ticket_lock/hold_1000us/4_threads/lat|none||
Fairness, longest wait, named semaphore of one unit, 4 threads, holds of 30 µs [@]|@/fairness/named_semaphore_1/hold_30us/4_threads/max|FIFO ticket lock|@/fairness/ticket_lock/hold_30us/4_threads/max|le|≤ 2.0|2.0
Fairness, throughput, named semaphore of one unit, 4 threads, holds of 30 µs [@]|@/fairness/named_semaphore_1/hold_30us/4_threads/wall|sem_open semaphore of one count|@/fairness/sem_open_1/hold_30us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, longest wait, named semaphore of one unit, 4 processes, holds of 30 µs [@]|@/fairness/named_semaphore_1/hold_30us/4_processes/max|FIFO ticket lock|@/fairness/ticket_lock/hold_30us/4_processes/max|le|≤ 2.0|2.0
Fairness, throughput, named semaphore of one unit, 4 processes, holds of 30 µs [@]|@/fairness/named_semaphore_1/hold_30us/4_processes/wall|sem_open semaphore of one count|@/fairness/sem_open_1/hold_30us/4_processes/wall|ge|≥ 1.0|1.0
Fairness, wait p50 / p99 / max, named semaphore of two units, 4 threads, holds of 30 µs [@]|@/fairness/named_semaphore_2/hold_30us/4_threads/lat|sem_open semaphore of two counts|@/fairness/sem_open_2/hold_30us/4_threads/lat|none||
Fairness, throughput, named semaphore of two units, 4 threads, holds of 30 µs [@]|@/fairness/named_semaphore_2/hold_30us/4_threads/wall|sem_open semaphore of two counts|@/fairness/sem_open_2/hold_30us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, longest wait, named semaphore of one unit, 4 threads, holds of 300 µs [@]|@/fairness/named_semaphore_1/hold_300us/4_threads/max|FIFO ticket lock|@/fairness/ticket_lock/hold_300us/4_threads/max|le|≤ 2.0|2.0
Fairness, throughput, named semaphore of one unit, 4 threads, holds of 300 µs [@]|@/fairness/named_semaphore_1/hold_300us/4_threads/wall|sem_open semaphore of one count|@/fairness/sem_open_1/hold_300us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, longest wait, named semaphore of one unit, 4 processes, holds of 300 µs [@]|@/fairness/named_semaphore_1/hold_300us/4_processes/max|FIFO ticket lock|@/fairness/ticket_lock/hold_300us/4_processes/max|le|≤ 2.0|2.0
Fairness, throughput, named semaphore of one unit, 4 processes, holds of 300 µs [@]|@/fairness/named_semaphore_1/hold_300us/4_processes/wall|sem_open semaphore of one count|@/fairness/sem_open_1/hold_300us/4_processes/wall|ge|≥ 1.0|1.0
Fairness, wait p50 / p99 / max, named semaphore of two units, 4 threads, holds of 300 µs [@]|@/fairness/named_semaphore_2/hold_300us/4_threads/lat|sem_open semaphore of two counts|@/fairness/sem_open_2/hold_300us/4_threads/lat|none||
Fairness, throughput, named semaphore of two units, 4 threads, holds of 300 µs [@]|@/fairness/named_semaphore_2/hold_300us/4_threads/wall|sem_open semaphore of two counts|@/fairness/sem_open_2/hold_300us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, longest wait, named semaphore of one unit, 4 threads, holds of 1 ms [@]|@/fairness/named_semaphore_1/hold_1000us/4_threads/max|FIFO ticket lock|@/fairness/ticket_lock/hold_1000us/4_threads/max|le|≤ 2.0|2.0
Fairness, throughput, named semaphore of one unit, 4 threads, holds of 1 ms [@]|@/fairness/named_semaphore_1/hold_1000us/4_threads/wall|sem_open semaphore of one count|@/fairness/sem_open_1/hold_1000us/4_threads/wall|ge|≥ 1.0|1.0
Fairness, longest wait, named semaphore of one unit, 4 processes, holds of 1 ms [@]|@/fairness/named_semaphore_1/hold_1000us/4_processes/max|FIFO ticket lock|@/fairness/ticket_lock/hold_1000us/4_processes/max|le|≤ 2.0|2.0
Fairness, throughput, named semaphore of one unit, 4 processes, holds of 1 ms [@]|@/fairness/named_semaphore_1/hold_1000us/4_processes/wall|sem_open semaphore of one count|@/fairness/sem_open_1/hold_1000us/4_processes/wall|ge|≥ 1.0|1.0
Fairness, wait p50 / p99 / max, named semaphore of two units, 4 threads, holds of 1 ms [@]|@/fairness/named_semaphore_2/hold_1000us/4_threads/lat|sem_open semaphore of two counts|@/fairness/sem_open_2/hold_1000us/4_threads/lat|none||
Fairness, throughput, named semaphore of two units, 4 threads, holds of 1 ms [@]|@/fairness/named_semaphore_2/hold_1000us/4_threads/wall|sem_open semaphore of two counts|@/fairness/sem_open_2/hold_1000us/4_threads/wall|ge|≥ 1.0|1.0
Contended named mutex, 4 threads, throughput [@]|@/contended/named_mutex/4_threads/wall|robust pshared pthread mutex|@/contended/robust_pthread_mutex/4_threads/wall|ge|≥ 1.0|1.0
Contended named mutex, 4 processes, throughput [@]|@/contended/named_mutex/4_processes/wall|robust pshared pthread mutex|@/contended/robust_pthread_mutex/4_processes/wall|ge|≥ 1.0|1.0
Contended named mutex, 4 threads, throughput [@]|@/contended/named_mutex/4_threads/wall|that mutex tried in the layer's spin|@/contended/robust_pthread_mutex_spin/4_threads/wall|ge|≥ 1.0|1.0
Contended named mutex, 4 processes, throughput [@]|@/contended/named_mutex/4_processes/wall|that mutex tried in the layer's spin|@/contended/robust_pthread_mutex_spin/4_processes/wall|ge|≥ 1.0|1.0
Contended named semaphore, 4 threads, throughput [@]|@/contended/named_semaphore/4_threads/wall|sem_open semaphore|@/contended/sem_open/4_threads/wall|ge|≥ 1.0|1.0
Contended named semaphore, 4 processes, throughput [@]|@/contended/named_semaphore/4_processes/wall|sem_open semaphore|@/contended/sem_open/4_processes/wall|ge|≥ 1.0|1.0
Contended named semaphore, 4 threads, throughput [@]|@/contended/named_semaphore/4_threads/wall|that semaphore tried in the layer's spin|@/contended/sem_open_spin/4_threads/wall|ge|≥ 1.0|1.0
Contended named semaphore, 4 processes, throughput [@]|@/contended/named_semaphore/4_processes/wall|that semaphore tried in the layer's spin|@/contended/sem_open_spin/4_processes/wall|ge|≥ 1.0|1.0
Contended named mutex, 4 threads, CPU per pair [@]|@/contended/named_mutex/4_threads/cpu|robust pshared pthread mutex|@/contended/robust_pthread_mutex/4_threads/cpu|none||
Contended named mutex, 4 processes, CPU per pair [@]|@/contended/named_mutex/4_processes/cpu|robust pshared pthread mutex|@/contended/robust_pthread_mutex/4_processes/cpu|none||
Contended named semaphore, 4 threads, CPU per pair [@]|@/contended/named_semaphore/4_threads/cpu|sem_open semaphore|@/contended/sem_open/4_threads/cpu|none||
Contended named semaphore, 4 processes, CPU per pair [@]|@/contended/named_semaphore/4_processes/cpu|sem_open semaphore|@/contended/sem_open/4_processes/cpu|none||
Contended named mutex, 4 threads, Lock latency p50 / p99 / max [@]|@/contended/named_mutex/4_threads/lat|robust pshared pthread mutex|@/contended/robust_pthread_mutex/4_threads/lat|none||
Contended named mutex, 4 processes, Lock latency p50 / p99 / max [@]|@/contended/named_mutex/4_processes/lat|robust pshared pthread mutex|@/contended/robust_pthread_mutex/4_processes/lat|none||
Contended named semaphore, 4 threads, Lock latency p50 / p99 / max [@]|@/contended/named_semaphore/4_threads/lat|sem_open semaphore|@/contended/sem_open/4_threads/lat|none||
Contended named semaphore, 4 processes, Lock latency p50 / p99 / max [@]|@/contended/named_semaphore/4_processes/lat|sem_open semaphore|@/contended/sem_open/4_processes/lat|none||
Calls while a deletion is deferred, SetEvent + ResetEvent, CPU per pair, 1 thread [@]|@/calls/set_reset/deferred/threads:1/cpu|nothing deferred|@/calls/set_reset/no_deferral/threads:1/cpu|le|≤ 1.1|1.1
Calls while a deletion is deferred, SetEvent + ResetEvent, CPU per pair, 4 threads [@]|@/calls/set_reset/deferred/threads:4/cpu|nothing deferred|@/calls/set_reset/no_deferral/threads:4/cpu|le|≤ 1.1|1.1
Waiter behind a looping holder, p50, named mutex [@]|@/lock_waiter/named_mutex/hold_2us/p50|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/p50|le|≤ 1.5|1.5
Waiter behind a looping holder, p50, unnamed mutex [@]|@/lock_waiter/unnamed_mutex/hold_2us/p50|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/p50|le|≤ 1.5|1.5
Waiter behind a looping holder, p50, named semaphore of one unit [@]|@/lock_waiter/named_semaphore_1/hold_2us/p50|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/p50|le|≤ 1.5|1.5
Waiter behind a looping holder, p50, auto-reset event used as a lock [@]|@/lock_waiter/auto_reset_event/hold_2us/p50|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/p50|le|≤ 1.5|1.5
Waiter behind a looping holder, p99, named mutex [@]|@/lock_waiter/named_mutex/hold_2us/p99|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/p99|le|≤ 1.5|1.5
Waiter behind a looping holder, p99, unnamed mutex [@]|@/lock_waiter/unnamed_mutex/hold_2us/p99|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/p99|le|≤ 1.5|1.5
Waiter behind a looping holder, p99, named semaphore of one unit [@]|@/lock_waiter/named_semaphore_1/hold_2us/p99|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/p99|le|≤ 1.5|1.5
Waiter behind a looping holder, p99, auto-reset event used as a lock [@]|@/lock_waiter/auto_reset_event/hold_2us/p99|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/p99|le|≤ 1.5|1.5
Waiter behind a looping holder, p50 / p99 / max, std::mutex [@]|@/lock_waiter/std_mutex/hold_2us/lat|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, sem_t [@]|@/lock_waiter/sem_t/hold_2us/lat|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, FIFO ticket lock [@]|@/lock_waiter/ticket_lock/hold_2us/lat|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, the layer's critical section [@]|@/lock_waiter/critical_section/hold_2us/lat|robust pshared pthread mutex|@/lock_waiter/robust_pthread_mutex/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, named mutex [@]|@/lock_waiter/named_mutex/hold_2us/lat|FIFO ticket lock|@/lock_waiter/ticket_lock/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, unnamed mutex [@]|@/lock_waiter/unnamed_mutex/hold_2us/lat|FIFO ticket lock|@/lock_waiter/ticket_lock/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, named semaphore of one unit [@]|@/lock_waiter/named_semaphore_1/hold_2us/lat|FIFO ticket lock|@/lock_waiter/ticket_lock/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, auto-reset event used as a lock [@]|@/lock_waiter/auto_reset_event/hold_2us/lat|FIFO ticket lock|@/lock_waiter/ticket_lock/hold_2us/lat|none||
Waiter behind a looping holder, p50, named mutex, beside busy processes [@]|@/loaded/lock_waiter/named_mutex/hold_2us/p50|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/p50|le|≤ 1.5|1.5
Waiter behind a looping holder, p50, unnamed mutex, beside busy processes [@]|@/loaded/lock_waiter/unnamed_mutex/hold_2us/p50|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/p50|le|≤ 1.5|1.5
Waiter behind a looping holder, p50, named semaphore of one unit, beside busy processes [@]|@/loaded/lock_waiter/named_semaphore_1/hold_2us/p50|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/p50|le|≤ 1.5|1.5
Waiter behind a looping holder, p50, auto-reset event used as a lock, beside busy processes [@]|@/loaded/lock_waiter/auto_reset_event/hold_2us/p50|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/p50|le|≤ 1.5|1.5
Waiter behind a looping holder, p99, named mutex, beside busy processes [@]|@/loaded/lock_waiter/named_mutex/hold_2us/p99|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/p99|le|≤ 1.5|1.5
Waiter behind a looping holder, p99, unnamed mutex, beside busy processes [@]|@/loaded/lock_waiter/unnamed_mutex/hold_2us/p99|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/p99|le|≤ 1.5|1.5
Waiter behind a looping holder, p99, named semaphore of one unit, beside busy processes [@]|@/loaded/lock_waiter/named_semaphore_1/hold_2us/p99|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/p99|le|≤ 1.5|1.5
Waiter behind a looping holder, p99, auto-reset event used as a lock, beside busy processes [@]|@/loaded/lock_waiter/auto_reset_event/hold_2us/p99|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/p99|le|≤ 1.5|1.5
Waiter behind a looping holder, p50 / p99 / max, std::mutex, beside busy processes [@]|@/loaded/lock_waiter/std_mutex/hold_2us/lat|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, sem_t, beside busy processes [@]|@/loaded/lock_waiter/sem_t/hold_2us/lat|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, FIFO ticket lock, beside busy processes [@]|@/loaded/lock_waiter/ticket_lock/hold_2us/lat|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, the layer's critical section, beside busy processes [@]|@/loaded/lock_waiter/critical_section/hold_2us/lat|robust pshared pthread mutex, beside them|@/loaded/lock_waiter/robust_pthread_mutex/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, named mutex, beside busy processes [@]|@/loaded/lock_waiter/named_mutex/hold_2us/lat|FIFO ticket lock, beside them|@/loaded/lock_waiter/ticket_lock/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, unnamed mutex, beside busy processes [@]|@/loaded/lock_waiter/unnamed_mutex/hold_2us/lat|FIFO ticket lock, beside them|@/loaded/lock_waiter/ticket_lock/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, named semaphore of one unit, beside busy processes [@]|@/loaded/lock_waiter/named_semaphore_1/hold_2us/lat|FIFO ticket lock, beside them|@/loaded/lock_waiter/ticket_lock/hold_2us/lat|none||
Waiter behind a looping holder, p50 / p99 / max, auto-reset event used as a lock, beside busy processes [@]|@/loaded/lock_waiter/auto_reset_event/hold_2us/lat|FIFO ticket lock, beside them|@/loaded/lock_waiter/ticket_lock/hold_2us/lat|none||
Looping holder's lock pair with a waiter beside it, named mutex [@]|@/lock_waiter/named_mutex/hold_2us/holder|FIFO ticket lock|@/lock_waiter/ticket_lock/hold_2us/holder|none||
Looping holder's lock pair with a waiter beside it, unnamed mutex [@]|@/lock_waiter/unnamed_mutex/hold_2us/holder|FIFO ticket lock|@/lock_waiter/ticket_lock/hold_2us/holder|none||
Looping holder's lock pair with a waiter beside it, named semaphore of one unit [@]|@/lock_waiter/named_semaphore_1/hold_2us/holder|FIFO ticket lock|@/lock_waiter/ticket_lock/hold_2us/holder|none||
Looping holder's lock pair with a waiter beside it, auto-reset event used as a lock [@]|@/lock_waiter/auto_reset_event/hold_2us/holder|FIFO ticket lock|@/lock_waiter/ticket_lock/hold_2us/holder|none||
0 ms wait that cannot succeed, fresh process, p99, empty named semaphore|all/zero_wait/empty_semaphore/p99|||below|< 2 µs|2000
0 ms wait that cannot succeed, fresh process, p99, empty named semaphore, after a wake of 32 sleepers|all/zero_wait/empty_semaphore_after_wake_all/p99|||below|< 2 µs|2000
0 ms wait that cannot succeed, fresh process, p99, named mutex another process holds|all/zero_wait/held_mutex/p99|||below|< 2 µs|2000
Uncontended ObjectLock Lock(100) + Unlock, named mutex|all/uncontended/object_lock_named_mutex/wall|std::mutex lock + unlock|all/uncontended/std_mutex/wall|le|≤ 0.9|0.9
Uncontended ObjectLock Lock(100) + Unlock, named mutex|all/uncontended/object_lock_named_mutex/wall|robust pshared pthread mutex|all/uncontended/robust_pthread_mutex/wall|le|≤ 1.0|1.0
Uncontended ObjectLock Lock(100) + Unlock, named semaphore|all/uncontended/object_lock_named_semaphore/wall|std::mutex lock + unlock|all/uncontended/std_mutex/wall|le|≤ 0.9|0.9
Uncontended ObjectLock Lock(100) + Unlock, named semaphore|all/uncontended/object_lock_named_semaphore/wall|robust pshared pthread mutex|all/uncontended/robust_pthread_mutex/wall|le|≤ 1.0|1.0
Uncontended ObjectLock Lock(100) + Unlock, named semaphore|all/uncontended/object_lock_named_semaphore/wall|sem_wait + sem_post, sem_open semaphore|all/uncontended/sem_open/wall|none||
Uncontended ObjectLock Lock(100) + Unlock, named mutex|all/uncontended/object_lock_named_mutex/wall|robust pshared pthread mutex and two stores of a flag|all/uncontended/robust_pthread_mutex_flagged/wall|le|≤ 1.1|1.1
Uncontended WaitForSingleObject + ReleaseMutex, named|all/uncontended/wait_release_named_mutex/wall|robust pshared pthread mutex|all/uncontended/robust_pthread_mutex/wall|le|≤ 1.1|1.1
Uncontended WaitForSingleObject + ReleaseSemaphore, named|all/uncontended/wait_release_named_semaphore/wall|sem_wait + sem_post, sem_open semaphore|all/uncontended/sem_open/wall|le|≤ 1.1|1.1
A sleeper's record made and taken back, on a contended wait's way to sleep|all/sleeper_record/make_and_free/wall|waiter behind a looping holder, p50, named mutex|all/lock_waiter/named_mutex/hold_2us/p50|le|≤ 0.05|0.05
Uncontended SetEvent + WaitForSingleObject, named auto-reset event|all/uncontended/set_wait_named_auto_event/wall|sem_post + sem_wait, sem_open semaphore|all/uncontended/sem_open/wall|none||
Uncontended SetEvent + WaitForSingleObject, unnamed auto-reset event|all/uncontended/set_wait_unnamed_auto_event/wall|named|all/uncontended/set_wait_named_auto_event/wall|none||
Two threads handing a turn through two auto-reset events, per round trip, named|all/pingpong/named_auto_events/wall|unnamed|all/pingpong/unnamed_auto_events/wall|none||
Uncontended ObjectLock Lock(100) + Unlock, named mutex, traced|traced/uncontended/object_lock_named_mutex/wall|untraced|all/uncontended/object_lock_named_mutex/wall|none||
Uncontended ObjectLock Lock(100) + Unlock, named semaphore, traced|traced/uncontended/object_lock_named_semaphore/wall|untraced|all/uncontended/object_lock_named_semaphore/wall|none||
Ring hand-off wall, named events, threads, traced [all cores]|traced/ring/named_events/wall|untraced|all/ring/named_events/wall|none||
Ring hand-off CPU, named events, threads, traced [all cores]|traced/ring/named_events/cpu|untraced|all/ring/named_events/cpu|none||
Sleeper behind 256 live holders of a named semaphore, processor time of a 1 s wait [@]|@/live_holders/wait_cpu/wall|||below|< 10 ms|10000000
Unit back to a sleeper after its holder's release, p50 / p99 / max [@]|@/unit_return/release/lat|the same behind 255 live holders|@/unit_return/release/behind_live_holders/lat|none||
Unit back to a sleeper after its holder's SIGKILL, p50 / p99 / max [@]|@/unit_return/sigkill/lat|the same behind 255 live holders|@/unit_return/sigkill/behind_live_holders/lat|none||
Unit back to a sleeper after its holder's exec, p50 / p99 / max [@]|@/unit_return/exec/lat|the same behind 255 live holders|@/unit_return/exec/behind_live_holders/lat|none||
Unit back after SIGKILL behind 255 live holders, p99 [@]|@/unit_return/sigkill/behind_live_holders/p99|||below|< 5 ms|5000000
Unit back after exec behind 255 live holders, p99 [@]|@/unit_return/exec/behind_live_holders/p99|||below|< 5 ms|5000000
Live release to a sleeper behind a stopped release-lock holder, p50 / p99 / max [@]|@/stopped_lock_wake/behind_stopped_holder/lat|without the stopped holder|@/stopped_lock_wake/alone/lat|none||
Live release to a sleeper behind a stopped release-lock holder, p50 [@]|@/stopped_lock_wake/behind_stopped_holder/p50|without the stopped holder|@/stopped_lock_wake/alone/p50|le|≤ 1.5|1.5
Create + close a named event with a new name [@]|@/create_close/named_event_new/wall|sem_open + sem_close + sem_unlink, new name|@/create_close/sem_open_new/wall|le|≤ 1.0|1.0
Create + close a named event with a new name [@]|@/create_close/named_event_new/wall|plain file created, mapped, removed|@/create_close/plain_shared_file/wall|none||
Create + close a named event whose name is kept open|all/create_close/named_event_existing/wall|||none||
Create + close a named semaphore with a new name [@]|@/create_close/named_semaphore_new/wall|sem_open + sem_close + sem_unlink, new name|@/create_close/sem_open_new/wall|none||
Space in /dev/shm of a named semaphore, 1 holder|all/object_file/named_semaphore/holders:1/kib|sem_open semaphore's file|all/object_file/sem_open/kib|extra|≤ +0 KiB|0
Space in /dev/shm of a named semaphore, 500 holders|all/object_file/named_semaphore/holders:500/kib|sem_open semaphore's file|all/object_file/sem_open/kib|extra|≤ +0 KiB|0
Open + close a named event another process holds [@]|@/open_close_held/named_event/wall|sem_open + sem_close of a name another process holds|@/open_close_held/sem_open/wall|le|≤ 1.5|1.5
Open + close a named mutex another process holds [@]|@/open_close_held/named_mutex/wall|sem_open + sem_close of a name another process holds|@/open_close_held/sem_open/wall|le|≤ 1.5|1.5
Open + close a named semaphore another process holds [@]|@/open_close_held/named_semaphore/wall|sem_open + sem_close of a name another process holds|@/open_close_held/sem_open/wall|le|≤ 1.5|1.5
Refused Lock(100), overshoot median|refused_lock_100ms/median|||below|< 0.3 ms|300000
Refused Lock(100), overshoot min|refused_lock_100ms/min|||none||
Refused Lock(100), overshoot max|refused_lock_100ms/max|||none||
Refused Lock(100), attempts that ended early|refused_lock_100ms/early|||zero|0|
Whole process CPU, event_signal_demo|process_cpu/event_signal_demo|plain_ring|process_cpu/plain_ring|le|≤ 1.05|1.05
Whole process wall, event_signal_demo|process_wall/event_signal_demo|plain_ring|process_wall/plain_ring|le|≤ 1.05|1.05
Whole process CPU, event_signal_demo [2 cores]|process_cpu/2cores_event_signal_demo|plain_ring [2 cores]|process_cpu/2cores_plain_ring|le|≤ 1.05|1.05
Whole process wall, event_signal_demo [2 cores]|process_wall/2cores_event_signal_demo|plain_ring [2 cores]|process_wall/2cores_plain_ring|le|≤ 1.05|1.05
Whole process CPU, event_signal_demo [1 core]|process_cpu/1core_event_signal_demo|plain_ring [1 core]|process_cpu/1core_plain_ring|le|≤ 1.05|1.05
Whole process wall, event_signal_demo [1 core]|process_wall/1core_event_signal_demo|plain_ring [1 core]|process_wall/1core_plain_ring|le|≤ 1.05|1.05
Whole process CPU, event_signal_demo|process_cpu/event_signal_demo|three_threads_line|process_cpu/three_threads_line|none||
Whole process wall, event_signal_demo|process_wall/event_signal_demo|three_threads_line|process_wall/three_threads_line|none||
Whole process wall, event_signal_demo|process_wall/event_signal_demo|hello_line|process_wall/hello_line|none||
Whole process wall, three_threads_line|process_wall/three_threads_line|hello_line|process_wall/hello_line|none||
Whole process wall, event_lock_demo|process_wall/event_lock_demo|three_threads_line|process_wall/three_threads_line|none||
Whole process CPU, event_lock_demo|process_cpu/event_lock_demo|three_threads_line|process_cpu/three_threads_line|none||
Whole process wall, event_lock_demo [2 cores]|process_wall/2cores_event_lock_demo|event_signal_demo [2 cores]|process_wall/2cores_event_signal_demo|none||
Whole process wall, refused mutex_instance_demo (waits its 100 ms)|process_wall/mutex_instance_refused|hello_line|process_wall/hello_line|none||
Peak memory, event_signal_demo|peak_kib/event_signal_demo|hello_line|peak_kib/hello_line|extra|≤ +1024 KiB|1024
Peak memory, event_lock_demo|peak_kib/event_lock_demo|hello_line|peak_kib/hello_line|extra||
ROWS
}

# The rows with "@", once for each core count.
expanded_rows() {
    rows | awk '
        /\[@\]/ {
            split("all|all cores;2|2 cores;1|1 core", pairs, ";")
            for (i = 1; i <= 3; ++i) {
                split(pairs[i], p, "|")
                line = $0
                gsub(/\[@\]/, "[" p[2] "]", line)
                gsub(/@\//, p[1] "/", line)
                print line
            }
            next
        }
        { print }'
}

table() {
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores" \
        "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), load average" \
        "$(cut -d' ' -f1-3 /proc/loadavg) at the end. Every figure: the median of $repetitions" \
        "repetitions (min–max); whole programs: each repetition is the median of" \
        "${WHOLE_PROGRAM_RUNS:-200} runs. Ratios are of medians; *worst* pairs our slowest" \
        "repetition with the anchor's fastest."
    echo
    expanded_rows | awk -F'|' -v figures="$work/figures" '
        function sorted(key,   n, i, j, t) {
            n = split(all[key], v, " ")
            for (i = 2; i <= n; ++i)
                for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) {
                    t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
                }
            return n
        }
        function median(key,   n) {
            n = sorted(key)
            return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        }
        function lowest(key) { sorted(key); return v[1] }
        function highest(key,   n) { n = sorted(key); return v[n] }
        function has(key) { return key in all }
        function fmt(key, x) {
            if (key ~ /^peak_kib/ || key ~ /\/kib$/) return sprintf("%d KiB", x)
            if (key ~ /early$/) return sprintf("%d", x)
            if (x < 1e3) return sprintf("%.1f ns", x)
            if (x < 1e6) return sprintf("%.2f µs", x / 1e3)
            return sprintf("%.3f ms", x / 1e6)
        }
        function show(key,   base, lo, hi) {
            if (key ~ /\/lat$/) {
                base = substr(key, 1, length(key) - 3)
                if (!has(base "p50")) return "n/a"
                return fmt(key, median(base "p50")) " / " fmt(key, median(base "p99")) " / " \
                       fmt(key, median(base "max"))
            }
            if (!has(key)) return "n/a"
            lo = lowest(key); hi = highest(key)
            if (lo == hi) return fmt(key, lo)
            return fmt(key, median(key)) " (" fmt(key, lo) "–" fmt(key, hi) ")"
        }
        BEGIN {
            while ((getline line < figures) > 0) {
                split(line, kv, " ")
                all[kv[1]] = (kv[1] in all) ? all[kv[1]] " " kv[2] : kv[2]
            }
            print "| What | Ours | Anchor | Ours / anchor | Target | Met |"
            print "|---|---|---|---|---|---|"
        }
        {
            ours = show($2)
            anchor = $4 == "" ? "" : $3 ": " show($4)
            ratio = ""; met = ""; t = $7 + 0; judged = $7 != ""
            if ($5 != "extra" && $4 != "" && $4 !~ /\/lat$/ && has($2) && has($4) &&
                median($2) > 0 && median($4) > 0) {
                if ($5 == "ge") {
                    r = median($4) / median($2); w = lowest($4) / highest($2)
                    ratio = sprintf("throughput %.2f (worst %.2f)", r, w)
                    if (judged) met = r >= t ? (w >= t ? "yes" : "spread") : "**no**"
                } else {
                    r = median($2) / median($4); w = highest($2) / lowest($4)
                    ratio = sprintf("%.2f (worst %.2f)", r, w)
                    if ($5 == "le" && judged) met = r <= t ? (w <= t ? "yes" : "spread") : "**no**"
                }
            }
            if ($5 == "extra" && has($2) && has($4)) {
                d = median($2) - median($4)
                ratio = sprintf("%+d KiB", d)
                if (judged) met = d <= t ? "yes" : "**no**"
            }
            if ($5 == "below" && judged && has($2))
                met = median($2) < t ? (highest($2) < t ? "yes" : "spread") : "**no**"
            if ($5 == "zero" && has($2)) met = highest($2) == 0 ? "yes" : "**no**"
            printf "| %s | %s | %s | %s | %s | %s |\n", $1, ours, anchor, ratio, $6, met
        }'
}

table >"$work/table"
cat "$work/table"
$write_readme || exit 0
begin='<!-- The table below is written by bench/run.sh; do not edit it by hand. -->'
end='<!-- End of the generated table. -->'
if ! grep -qxF "$begin" "$readme" || ! grep -qxF "$end" "$readme"; then
    echo "$readme lacks the table's markers" >&2
    exit 1
fi
awk -v begin="$begin" -v end="$end" -v table="$work/table" '
    $0 == begin { print; while ((getline line < table) > 0) print line; skipping = 1; next }
    $0 == end { skipping = 0 }
    !skipping { print }' "$readme" >"$work/readme"
cp "$work/readme" "$readme"
