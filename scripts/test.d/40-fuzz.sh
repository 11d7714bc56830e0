#!/usr/bin/env bash
# Fuzz smoke run of the test command: builds the libFuzzer targets and runs
# each one for ZELVO_FUZZ_SECONDS (default 30) seconds, starting from the
# seed and regression corpus in fuzz/. Prints the executions per target and
# a summary line; exits non-zero on a finding (the input is then in
# build/fuzz/findings/).
set -uo pipefail
root="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
exec bash "$root/scripts/fuzz.sh" "${ZELVO_FUZZ_SECONDS:-30}"
