#!/usr/bin/env bash
# Checks one SPIN model exhaustively and says whether the outcome is the expected one.
#
#   run_model.sh MODEL.pml CHECK pass|fail [FAULT]
#
# CHECK is MODE[:CLAIM][+DEFINE]...:
#   safety    assertions and invalid end states (pan built with -DSAFETY, no claim)
#   ltl       each ltl claim of the model, or only CLAIM, under weak fairness (./pan -a -f)
#   progress  non-progress cycles under weak fairness (-DNP, ./pan -l -f)
# Each +DEFINE is passed to spin as -DDEFINE; FAULT too (the fault put back).
# "pass" wants no error from any run; "fail" wants a counterexample from at least one.
# CC and SPIN name the C compiler for the verifier and spin (default cc, spin).
set -euo pipefail

if (($# < 3 || $# > 4)); then
    echo "usage: $0 MODEL.pml CHECK pass|fail [FAULT]" >&2
    exit 2
fi
model=$(realpath "$1")
check=$2
expect=$3
fault=${4:-}
cc=${CC:-cc}
spin=${SPIN:-spin}

IFS=+ read -r -a parts <<<"$check"
mode=${parts[0]%%:*}
claim=
[[ ${parts[0]} == *:* ]] && claim=${parts[0]#*:}
defines=()
for define in "${parts[@]:1}" $fault; do defines+=("-D$define"); done

work=$(mktemp -d "${PWD}/spin.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$model" model.pml

"$spin" -a "${defines[@]}" model.pml >spin.log 2>&1 || { cat spin.log; exit 2; }

# A bounded search that stopped early proves nothing, so the limits are generous
# and hitting one is an error of the harness, not a result.
depth=-m1000000
build=(-O2 -w -DCOLLAPSE -DMEMLIM=2048 -DNFAIR=4)
case $mode in
    safety) build+=(-DSAFETY -DNOCLAIM); runs=("") ;;
    progress) build+=(-DNP -DNOCLAIM); runs=("") ;;
    ltl)
        if [[ -n $claim ]]; then
            runs=("$claim")
        else
            mapfile -t runs < <(sed -n 's/^[[:space:]]*ltl[[:space:]]\+\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' model.pml)
        fi
        ((${#runs[@]})) || { echo "no ltl claim in $1" >&2; exit 2; } ;;
    *) echo "unknown check mode: $mode" >&2; exit 2 ;;
esac
"$cc" "${build[@]}" -o pan pan.c

found=0
status=0
for run in "${runs[@]}"; do
    case $mode in
        safety) options=() ;;
        progress) options=(-l -f) ;;
        ltl) options=(-a -f -N "$run") ;;
    esac
    label="$mode${run:+ $run}${fault:+ with $fault}${parts[1]:+ (${parts[*]:1})}"
    ./pan "$depth" "${options[@]}" >pan.log 2>&1 || true
    if grep -q -e "search depth too small" -e "reached -DMEMLIM" -e "out of memory" pan.log; then
        cat pan.log
        echo "$label: search incomplete"
        exit 2
    fi
    errors=$(sed -n 's/.*errors: \([0-9]\+\).*/\1/p' pan.log | tail -n 1)
    if [[ -z $errors ]]; then
        cat pan.log
        echo "$label: no result from pan"
        exit 2
    fi
    states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' pan.log)
    echo "$label: errors: $errors, states: $states"
    if ((errors > 0)); then
        found=1
        if [[ $expect == pass ]]; then
            status=1
            grep -e "pan:" -e "assertion" pan.log || true
            # The counterexample, step by step, with the globals after each step.
            "$spin" -t -p -g "${defines[@]}" model.pml | head -n 600 || true
        fi
    fi
    rm -f model.pml.trail
done

if [[ $expect == fail && $found == 0 ]]; then
    echo "expected a counterexample${fault:+ for $fault}, found none"
    exit 1
fi
exit $status
