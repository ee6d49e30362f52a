#!/usr/bin/env bash
# Runs each program traced and draws its timeline into docs/pictures/:
#
#     tools/make_pictures.sh [BIN_DIR]        # BIN_DIR defaults to build/bin
#
# The programs run in a private namespace of named objects (SYNC_DEMOS_NAMESPACE,
# a fresh 0700 directory), so copies running elsewhere do not meet them. The
# instance-limit scenes start copies one after another, end capturing copies
# through their standard input (their key) and kill one with SIGKILL.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bin}
tools=tools
pictures=docs/pictures
mkdir -p "$pictures"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SYNC_DEMOS_NAMESPACE="$work/namespace"
mkdir -m 0700 "$SYNC_DEMOS_NAMESPACE"

# fresh_trace NAME: a new, empty trace directory for scene NAME.
fresh_trace() {
  export SYNC_DEMOS_TRACE="$work/$1"
  mkdir -p "$SYNC_DEMOS_TRACE"
}

# wait_for_line FILE TEXT: until FILE holds TEXT (a copy's output), at most 10 s.
wait_for_line() {
  for _ in $(seq 1000); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "no \"$2\" in $1" >&2
  return 1
}

# capturing_copy PROGRAM OUT SECONDS: starts a copy that captures and keeps its
# capture until its standard input ends after SECONDS; sets $copy to its pid.
capturing_copy() {
  "$bin/$1" >"$2" < <(sleep "$3") &
  copy=$!
  wait_for_line "$2" "Captured"
}

draw() {  # draw SCENE TITLE [trace_svg options...]
  local scene=$1 title=$2
  shift 2
  python3 "$tools/trace_svg.py" "$work/$scene" --title "$title" -o "$pictures/$scene.svg" "$@"
  echo "$pictures/$scene.svg"
}

for program in critical_section_demo event_signal_demo; do
  fresh_trace "$program"
  "$bin/$program" >/dev/null
done
draw critical_section_demo "critical_section_demo: three blocks, one holder at a time"
draw event_signal_demo "event_signal_demo: the turn goes round the ring of events"
# The same run from its fifth pass on, where a turn takes microseconds.
cp -r "$work/event_signal_demo" "$work/event_signal_demo_ring"
draw event_signal_demo_ring "event_signal_demo: from the fifth pass on, closer" --prints 13

# From the moment all three workers are in, their spinning drawn between
# their turns.
fresh_trace event_lock_demo
"$bin/event_lock_demo" >/dev/null
draw event_lock_demo "event_lock_demo: the workers spin on their flags, nobody blocks" --spin \
  --prints

# One copy holds the mutex; a second is refused after 100 ms; the first is
# killed; a third captures the abandoned mutex and ends at its key.
fresh_trace mutex_instance_demo
capturing_copy mutex_instance_demo "$work/m1.out" 10
first=$copy
sleep 0.05
"$bin/mutex_instance_demo" </dev/null >/dev/null
sleep 0.1
python3 "$tools/trace_mark_kill.py" "$SYNC_DEMOS_TRACE" "$first"
wait "$first" || true
sleep 0.05
capturing_copy mutex_instance_demo "$work/m3.out" 0.3
wait "$copy"
draw mutex_instance_demo "mutex_instance_demo: one copy at a time; a killed holder's mutex comes back"

# Three copies hold a count each; the fourth is refused; one holder is killed
# and a fifth copy takes its count; the others end at their keys.
fresh_trace semaphore_instance_demo
holders=()
for n in 1 2 3; do
  capturing_copy semaphore_instance_demo "$work/s$n.out" 1
  holders+=("$copy")
  sleep 0.03
done
"$bin/semaphore_instance_demo" </dev/null >/dev/null
sleep 0.1
python3 "$tools/trace_mark_kill.py" "$SYNC_DEMOS_TRACE" "${holders[1]}"
wait "${holders[1]}" || true
sleep 0.05
capturing_copy semaphore_instance_demo "$work/s5.out" 0.4
for copy in "${holders[0]}" "${holders[2]}" "$copy"; do wait "$copy"; done
draw semaphore_instance_demo "semaphore_instance_demo: three copies at a time; a killed holder's count comes back"
