#!/usr/bin/env bash
# Installs the system programs that builds and tests run, where they are missing: bubblewrap (the
# sandbox of the build server's build children) and prlimit (their memory limit). Uses apt-get as
# root; elsewhere it says what is missing and goes on (the sandbox tests then skip).
set -u
missing=()
command -v bwrap > /dev/null || missing+=(bubblewrap)
command -v prlimit > /dev/null || missing+=(util-linux)
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
  apt-get install -y -q "${missing[@]}" > /dev/null 2>&1 || {
    apt-get update -q > /dev/null 2>&1 && apt-get install -y -q "${missing[@]}" > /dev/null 2>&1
  } || { echo "could not install ${missing[*]} with apt-get" >&2; exit 1; }
  echo "installed ${missing[*]}"
else
  echo "missing system packages: ${missing[*]} (install them as root; the sandbox tests are skipped)" >&2
fi
