#!/usr/bin/env bash
# Runs one fuzz target for a while: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#
# Builds the target in the fuzz preset (clang-14, libFuzzer, ASan, UBSan), then fuzzes it for
# SECONDS starting from fuzz/corpus/TARGET/ and the kept crashes fuzz/crashes/TARGET/. Inputs that
# reach new code are added to build/fuzz/corpus/TARGET/ (copy the small, telling ones into
# fuzz/corpus/TARGET/ by hand). Whatever fails (crash-*, leak-*, timeout-*, oom-* files, each the
# exact input) and the run's log land in build/fuzz/findings/TARGET/. After fixing a finding,
# keep its input in fuzz/crashes/TARGET/: the fuzz_TARGET test of the normal builds replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  echo "targets: $(ls fuzz/corpus | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [ ! -d "fuzz/corpus/$target" ]; then
  echo "Unknown fuzz target '$target' (no fuzz/corpus/$target)" >&2
  exit 2
fi

[ -f build/fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j3 --target "fuzz_$target"

work=build/fuzz/corpus/$target
findings=build/fuzz/findings/$target
mkdir -p "$work" "$findings" "fuzz/crashes/$target"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0}

echo "Fuzzing $target for $seconds s; findings in $findings/"
status=0
"build/fuzz/bin/fuzz_$target" "$work" "fuzz/corpus/$target" "fuzz/crashes/$target" \
  -max_total_time="$seconds" -timeout=10 -max_len=8192 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$@" 2>&1 | tee "$findings/fuzz.log" || status=$?
if ls "$findings" | grep -qvx fuzz.log; then
  echo "Findings:" && ls -l "$findings" | grep -v fuzz.log
fi
exit $status
