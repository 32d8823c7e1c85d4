#!/usr/bin/env bash
# Installs what is needed, checks the rules of the code, builds everything (the benchmarks too,
# not run), runs the fuzzers briefly, every test, then the threaded suites under ThreadSanitizer
# and AddressSanitizer.
# VZ_SKIP_INSTALL=1 skips the package install; VZ_FUZZ_SECONDS sets each fuzzer's run (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage's wall time, said as it ends and again at the end: where a run's time goes.
stage_start=$(date +%s)
stage_times=()
stage_done() {
  local now
  now=$(date +%s)
  stage_times+=("$1 $((now - stage_start)) s")
  echo "time: $1 took $((now - stage_start)) s"
  stage_start=$now
}
[ "${VZ_SKIP_INSTALL:-0}" = 1 ] || { bash scripts/install-deps.sh; stage_done install; }
jobs=$(nproc)
source scripts/build-settings.sh

# Layering, coroutine shapes and handle ownership: seconds, so before the long build.
python3 scripts/check-rules.py

# The benchmarks are built, never run here: a benchmark the code left behind breaks the build.
cmake -S . -B build -G Ninja -DVUZORUD_DEV=ON -DVUZORUD_BENCH=ON "${build_flags[@]}"
cmake --build build -j "$jobs"
# One line, so that a build that grows shows at once: the clean build's compile seconds, or
# "incremental" when the build folder was not empty.
python3 scripts/compile-times.py build --summary || true
stage_done "rules and build"

# Fuzz targets need clang's libFuzzer: a separate, small build of the decoders only.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVUZORUD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${build_flags[@]}"
cmake --build build-fuzz -j "$jobs"
stage_done "fuzz build"
bash scripts/run-fuzzers.sh build-fuzz "${VZ_FUZZ_SECONDS:-10}"
stage_done fuzzers

cd build
# Under four cores the whole suite would take most of the time CI has: the long runs whose paths
# shorter tests take too are left out there, and named.
# VZ_LEAVE_OUT sets the regular expression of the tests left out ("" for none).
leave_out=""
[ "$jobs" -ge 4 ] || leave_out='^Soak\.|^Percent/LossyPathFor20s\..*/5$'
leave_out=${VZ_LEAVE_OUT-$leave_out}
tests_note=""
if [ -n "$leave_out" ]; then
  tests_note="tests: on $jobs cores, left out: $(ctest -N -R "$leave_out" | sed -n 's/^ *Test *#[0-9]*: //p' |
    paste -sd ';' | sed 's/;/; /g'); VZ_LEAVE_OUT= runs them all"
  echo "$tests_note"
fi
# A test that a loaded machine makes miss a deadline gets one more run; the ones that needed it
# are named at the end, so that a test that fails now and then does not go unseen, and so are the
# ten slowest, where the run's time goes.
status=0
rm -f Testing/suite-runs.log
# A desktop that died under a test is recorded there, so that no retry hides it: a run starts clean.
rm -rf Testing/faults
ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 ${leave_out:+-E "$leave_out"} 2>&1 |
  tee ctest-output.log || status=$?
python3 ../scripts/ctest-report.py ctest-output.log Testing/suite-runs.log
cd ..
stage_done tests

# The sanitizer builds (scripts/test-sanitized.sh says what each set holds): ThreadSanitizer, then
# AddressSanitizer with UndefinedBehaviorSanitizer, over the networking library's, the service's, the
# host's session, video, capture, pairing and quit and the client's session suites (the fuzzers above
# run the decoders under the latter two).
# VZ_SANITIZERS lists the runs as kind[:set], e.g. "thread address,undefined:net" ("" for none).
# Each sanitizer build costs about 35 minutes on two cores, so a machine of fewer than eight runs
# AddressSanitizer over the networking set alone, and one of fewer than four none: there the
# development build and the suite alone take most of CI's time, and the fuzzers above are what
# runs under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitizers="thread address,undefined"
[ "$jobs" -ge 8 ] || sanitizers="thread address,undefined:net"
[ "$jobs" -ge 4 ] || sanitizers=""
sanitizers=${VZ_SANITIZERS-$sanitizers}
# What a smaller machine leaves out is said, so that a green run there is not taken for the whole.
left=()
for kind in thread address,undefined; do
  for set in net apps; do
    covered=0
    for run in $sanitizers; do
      [ "${run%%:*}" = "$kind" ] && [[ $run != *:* || ${run#*:} =~ ^($set|all)$ ]] && covered=1
    done
    [ "$covered" = 1 ] || left+=("$kind over $set")
  done
done
note=""
if [ ${#left[@]} -gt 0 ]; then
  note="sanitizers: on $jobs cores, left out: $(printf '%s; ' "${left[@]}")VZ_SANITIZERS=\"thread address,undefined\" runs them all"
fi
[ -z "$note" ] || echo "$note"
for run in $sanitizers; do
  bash scripts/test-sanitized.sh "${run%%:*}" $([[ $run == *:* ]] && echo "${run#*:}") || status=1
  stage_done "sanitizer $run"
done
echo "time: $(printf '%s; ' "${stage_times[@]}")"
[ -z "$note" ] || echo "$note"
[ -z "$tests_note" ] || echo "$tests_note"
exit "$status"
