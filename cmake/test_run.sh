#!/bin/sh
# The directory of one run of the suite, with its namespace of named objects,
# its scratch directory and its record of skipped tests, closed to everyone
# else:
#
#   create DIR               afresh; what an interrupted run left is discarded
#   remove DIR               keeps the record of skips beside it, as DIR.skipped
#   skip DIR NAME REASON     records that test NAME did not run, and why; exits 77
#   report DIR               prints the reasons kept by remove, once
#
# A line of the record is KIND<tab>NAME<tab>REASON, KIND "skipped" for a test
# that did not run, "in part" for one that passed with some of its cases
# skipped. The test binaries and the trace checks append to DIR/skipped
# themselves, one whole line per write.
set -eu
case $1 in
  create) rm -rf -- "$2" "$2.skipped" && mkdir -m 0700 -- "$2" "$2/namespace" "$2/tmp" ;;
  remove)
    if [ -f "$2/skipped" ]; then mv -- "$2/skipped" "$2.skipped"; fi
    rm -rf -- "$2"
    ;;
  skip)
    printf 'skipped\t%s\t%s\n' "$3" "$4" >>"$2/skipped"
    echo "$4"
    exit 77
    ;;
  report)
    [ -f "$2.skipped" ] || exit 0
    # Tests of one reason are counted together; ctest has listed their names.
    sort -t '	' -k1,1r -k3,3 -k2,2 "$2.skipped" | awk -F '\t' '
      function flush() {
        if (count == 1) print "\t" reason ": " name
        else if (count > 1) print "\t" reason ": " count " tests"
        count = 0
      }
      $1 != kind { flush(); kind = $1; reason = ""
        print (kind == "skipped" ? "Why tests did not run:" : "Skipped within tests that passed:") }
      $3 != reason { flush(); reason = $3 }
      { name = $2; count++ }
      END { flush() }'
    rm -f -- "$2.skipped"
    ;;
  *) echo "usage: $0 create|remove|skip|report DIR [NAME REASON]" >&2 && exit 2 ;;
esac
