# shellcheck shell=bash
# The Debian packages the tree's scripts need, looked for and installed one
# way. Sourced (by bash) by .ci/run, .ci/windows-leg.sh and bench/run.sh: the
# CI scripts install what is missing, a benchmark run only says what it is.

# The README's apt line: what the build, its tests and the manual pages need.
# shellcheck disable=SC2034 # for the scripts that source this file
readme_packages=(cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev scdoc python3 man-db)

# missing_packages PACKAGE...: prints each one that is not installed, one to a
# line.
missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed" ||
      echo "$package"
  done
}

# install_packages PACKAGE...: installs those that are missing with apt-get,
# asking nothing, as root or through sudo.
install_packages() {
  local missing as_root=()
  mapfile -t missing < <(missing_packages "$@")
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "$0: ${missing[*]} missing, and installing them needs root:" \
        "apt-get install ${missing[*]} as root" >&2
      return 1
    fi
    as_root=(sudo)
  fi
  echo "$0: installing ${missing[*]}" >&2
  "${as_root[@]}" apt-get update -qq </dev/null
  # env, because sudo passes on no variable of the caller's.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq "${missing[@]}" </dev/null
}

# need_packages PACKAGE...: installs nothing; fails, naming those that are
# missing and how to install them. Without dpkg (not Debian) it cannot tell,
# and leaves it to what needs them to fail.
need_packages() {
  local missing
  command -v dpkg-query >/dev/null || return 0
  mapfile -t missing < <(missing_packages "$@")
  ((${#missing[@]})) || return 0
  echo "$0 needs ${missing[*]}: apt-get install ${missing[*]} (as root)" >&2
  return 1
}
