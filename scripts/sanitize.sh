#!/usr/bin/env bash
# Builds the suite with sanitizers and runs it (not part of every CI run: an instrumented build
# and run take several times the plain ones).
#
#   scripts/sanitize.sh asan [ctest arguments]   AddressSanitizer + UBSan: the whole suite,
#                                                in build-asan
#   scripts/sanitize.sh tsan [ctest arguments]   ThreadSanitizer: the unit and integration
#                                                labels, in build-tsan
#
# Reports from third-party code are suppressed through the files in scripts/sanitizers/; every
# report from the project's own code fails its test. Set up the packages first (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)
kind=${1:-}
shift || true

case "$kind" in
  asan) sanitize="address,undefined"; labels=() ;;
  tsan) sanitize="thread"; labels=(-L 'unit|integration') ;;
  *) echo "usage: scripts/sanitize.sh asan|tsan [ctest arguments]" >&2; exit 2 ;;
esac
build="build-$kind"

cmake -S . -B "$build" -G Ninja -DQUOR_WERROR=ON -DQUOR_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" --parallel "$(nproc)"

supp="$here/scripts/sanitizers"
# Services started by the tests get these too (the service environment lets them through).
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=0:exitcode=66:print_suppressions=0:second_deadlock_stack=1"

# Instrumented code runs several times slower: a longer timeout per test.
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 900 \
  "${labels[@]}" "$@" || status=$?

# LeakSanitizer's own stop-the-world tracer now and then crashes at exit on a busy machine
# ("Tracer caught signal 11") while it looks for leaks after the test has passed.
# When that is all that failed, those tests run once more; any other failure stands.
if [ "$status" -ne 0 ] && [ "$kind" = asan ]; then
  temp="$build/Testing/Temporary"
  mapfile -t tracer < <(awk '/^[0-9]+\/[0-9]+ Testing: /{name=$3; crashed=0}
                             /^Tracer caught signal/{crashed=1}
                             /^Test Failed\./{if (crashed) print name}' "$temp/LastTest.log")
  failed=$(grep -c . "$temp/LastTestsFailed.log" || true)
  if [ "${#tracer[@]}" -gt 0 ] && [ "${#tracer[@]}" -eq "$failed" ]; then
    echo "LeakSanitizer's tracer crashed at exit in: ${tracer[*]}; running them once more" >&2
    pattern=$(printf '%s\n' "${tracer[@]}" | sed 's/[.[\*^$()+?{|]/\\&/g' | paste -sd'|')
    status=0
    ctest --test-dir "$build" --output-on-failure --timeout 900 -R "^($pattern)\$" || status=$?
  fi
fi
exit "$status"
