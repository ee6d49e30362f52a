#!/bin/sh
# create|remove DIR: the directory of one run of the suite, with its namespace
# of named objects and its scratch directory, closed to everyone else. What an
# interrupted run left there is discarded.
set -eu
case $1 in
  create) rm -rf -- "$2" && mkdir -m 0700 -- "$2" "$2/namespace" "$2/tmp" ;;
  remove) rm -rf -- "$2" ;;
  *) echo "usage: $0 create|remove DIR" >&2 && exit 2 ;;
esac
