#!/usr/bin/env bash
# Builds tests with a sanitizer and runs, under it, the suites where threads and parsers meet most.
# Fails on any report, from a test or from a process it started, and prints each one.
#   scripts/test-sanitized.sh thread|address,undefined [net|apps|all]
# By default both sets: "net" is the networking library's session, multiplexer, endpoint and
# runtime, its bindings, and the rendezvous service; "apps" is the host's session, video, capture, pairing and quit
# suites, the client's session suites and the updater's loop. "all" runs every test. The build is build-tsan/ or
# build-asan/, and only the test programs the chosen sets need are built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kind=${1:?thread or address,undefined}
case $kind in
  thread) dir=build-tsan ;;
  address,undefined) dir=build-asan ;;
  *) echo "test-sanitized.sh: no sanitizer \"$kind\" (thread, or address,undefined)" >&2; exit 2 ;;
esac
jobs=${VZ_JOBS:-$(nproc)}
source scripts/build-settings.sh

# Line tables make the reports readable; -O1 is what the sanitizers are fastest to build and run at.
flags="-O1 -g1 -DNDEBUG"
cmake -S . -B "$dir" -G Ninja -DVUZORUD_DEV=ON -DVUZORUD_SANITIZE="$kind" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >/dev/null

net_targets=(derurid_tests link_bindings_tests service_tests)
net_suites=(Session Mux Quic Runtime PathManager DirectPath Wire Probe Relay Signal 'ServiceSocket[A-Za-z]*'
  SessionBridge ConnectBridge HostNodeBridge DerUridSessionClose DerUridSessionEvents KuvClientLink KuvHostLink
  KitLinksOnTheService 'Service[A-Za-z]*' HostNode ClientConnect ClientHello ClientSignalling ClientAndHost
  HostWithClient)
app_targets=(host_tests client_tests platform_tests update_tests)
app_suites=(StreamingSession VideoEncoder VideoEncoderProfiles DisplayCapture CaptureRetry TestPatternSource
  StreamRequests StreamRestarts StreamSize StreamStatistics DisplayFollower TestToneSound
  SessionFixture SessionScreenTest Parts PictureParts LoopbackTest MoreMenu VideoPipeline HostPairing
  HostController UpdaterLoop)
case ${2:-} in
  all) targets=(all) suites=() ;;
  net) targets=("${net_targets[@]}") suites=("${net_suites[@]}") ;;
  apps) targets=("${app_targets[@]}") suites=("${app_suites[@]}") ;;
  "") targets=("${net_targets[@]}" "${app_targets[@]}") suites=("${net_suites[@]}" "${app_suites[@]}") ;;
  *) echo "test-sanitized.sh: no set \"$2\" (net, apps or all)" >&2; exit 2 ;;
esac
# A parameterised suite's tests carry its instances' name first: "AllProfiles/VideoEncoderProfiles.…".
instance='([A-Za-z0-9_]+/)?'
only="^$instance($(IFS='|'; echo "${suites[*]}"))\\."
[ "${2:-}" = all ] && only=.

# Reports go to files, one per process and named after its program, so that those of a program a
# test started are not lost with its output; any file there fails the run. Set before the build,
# since finding a program's tests runs it.
reports=$root/$dir/sanitizer-reports
rm -rf "$reports" && mkdir -p "$reports"
supp=$root/scripts/sanitizers
common="log_path=$reports/report log_exe_name=1 print_suppressions=0"
export TSAN_OPTIONS="$common suppressions=$supp/tsan.supp second_deadlock_stack=1 history_size=4"
# No strict_string_checks: it makes strndup read to the terminating zero, and libxkbcommon rightly
# strndup()s X atom names that have none, so every Qt program on X would report.
export ASAN_OPTIONS="$common detect_leaks=1 detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp print_suppressions=0"
export UBSAN_OPTIONS="$common print_stacktrace=1 halt_on_error=1 suppressions=$supp/ubsan.supp"

cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

# A suite named here that no test has any more (renamed, moved) would drop out of the run unseen.
listed=$(cd "$dir" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
for suite in "${suites[@]}"; do
  grep -qE "^$instance($suite)\\." <<<"$listed" ||
    { echo "test-sanitized.sh: no test of the suite $suite" >&2; exit 2; }
done

cd "$dir"
status=0
ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2 -R "$only" 2>&1 |
  tee ctest-output.log || status=$?
python3 "$root/scripts/ctest-report.py" ctest-output.log
shopt -s nullglob
found=("$reports"/report.*)
for f in "${found[@]}"; do
  printf '\n== %s\n' "$(basename "$f")"
  cat "$f"
done
if [ ${#found[@]} -gt 0 ]; then
  echo "test-sanitized.sh ($kind): ${#found[@]} processes reported; see above" >&2
  status=1
fi
exit "$status"
