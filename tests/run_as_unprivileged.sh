#!/usr/bin/env bash
# Runs a test program's read-only-file cases as an unprivileged user. Root
# may write to read-only files, so those cases skip themselves under root;
# this runs them again as 'nobody' so that they are really exercised.
#   run_as_unprivileged.sh PROGRAM GTEST_FILTER
set -uo pipefail
program="$1"
filter="$2"
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the cases ran in the normal test run"
  exit 0
fi
if ! command -v setpriv >/dev/null 2>&1; then
  echo "setpriv not available"
  exit 77
fi
scratch="$(mktemp -d /tmp/zelvo-unprivileged.XXXXXX)"
chmod 755 "$scratch"
mkdir "$scratch/tmp"
chown 65534:65534 "$scratch/tmp"
as_nobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups env ZELVO_TEST_TMP="$scratch/tmp" "$@"
}
# The build tree may sit where 'nobody' cannot reach (under /root, or a
# private temporary directory): then run a copy, which works for programs
# that carry the library inside them. A program that needs files of the
# build tree cannot run from a copy; its cases are then skipped, saying why.
candidate="$program"
if ! as_nobody "$candidate" --gtest_list_tests >/dev/null 2>&1; then
  cp "$program" "$scratch/program"
  candidate="$scratch/program"
  if ! as_nobody "$candidate" --gtest_list_tests >/dev/null 2>&1; then
    echo "the build tree is out of reach of an unprivileged user: read-only cases not run as one"
    rm -rf "$scratch"
    exit 77
  fi
fi
as_nobody "$candidate" --gtest_filter="$filter" 2>&1 | tee "$scratch.log"
status=${PIPESTATUS[0]}
# Every selected case must have run, none skipped.
if grep -q "SKIPPED" "$scratch.log" || ! grep -q "^\[       OK \]" "$scratch.log"; then status=1; fi
rm -rf "$scratch" "$scratch.log"
exit "$status"
