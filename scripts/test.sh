#!/bin/bash
# Sets everything up on a fresh Debian 12 machine and runs every check: the tests (those on
# the real serial drivers from a copy of the tree under /tmp), the appliance image booted in
# QEMU, the same tests under AddressSanitizer+UndefinedBehaviorSanitizer, the tests that cross
# threads under ThreadSanitizer, a short run of each fuzz target, a Release build, and the
# source layout. Every part runs even when an earlier one failed; the script fails when any
# part did.
# FUZZ_SECONDS sets the time of each fuzz run (default 25).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-25}
log_dir=$PWD/build/check-logs
mkdir -p "$log_dir"
script_start=$SECONDS
failed_parts=()
passed_total=0
failed_total=0

# Runs one part, timing it; a part that fails is remembered, and the next one still runs.
part() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed_parts+=("$name")
  fi
}

# ctest with its summary kept for the closing count; further arguments go to ctest.
run_ctest() {
  local preset=$1
  shift
  local log="$log_dir/ctest-$preset${log_suffix:-}.log"
  ctest --preset "$preset" "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed_total=$((failed_total + BASH_REMATCH[1]))
    passed_total=$((passed_total + BASH_REMATCH[2] - BASH_REMATCH[1]))
  elif ((status != 0)); then
    failed_total=$((failed_total + 1))
  fi
  return "$status"
}

build_and_test() {
  local preset=$1
  shift
  cmake --preset "$preset" >"$log_dir/configure-$preset.log" ||
    { cat "$log_dir/configure-$preset.log"; return 1; }
  cmake --build --preset "$preset" -j "$jobs" || return 1
  local status=0
  # The real-line tests run from a copy of the tree instead (real_line_from_tmp), and the
  # appliance's boots in a part of their own: the test preset leaves both out (ctest ignores
  # -LE where the preset names labels to leave out), the -LE below covers the other presets.
  for test_preset in "$preset" "$@"; do
    run_ctest "$test_preset" -LE 'real-line|appliance' || status=1
  done
  return "$status"
}

# The real-line tests run the build's programs inside a QEMU guest, which must find them
# wherever the clone lives: they run from a copy of the tree under /tmp, in a folder whose
# name holds a space, and only the programs they need are built there.
real_line_from_tmp() {
  local copy status=0
  copy=$(mktemp -d "/tmp/corvent copy.XXXXXX") || return 1
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$copy" || return 1
  # The guest's kernel, once downloaded for this tree, is not fetched again.
  if [[ -d build/test/tests/real_line/guest ]]; then
    mkdir -p "$copy/build/test/tests/real_line"
    cp -a build/test/tests/real_line/guest "$copy/build/test/tests/real_line/"
  fi
  pushd "$copy" >/dev/null || return 1
  if ! cmake --preset test >"$log_dir/configure-real-line.log"; then
    cat "$log_dir/configure-real-line.log"
    status=1
  elif ! cmake --build --preset test -j "$jobs" --target corvent corvent_real_line_probe; then
    status=1
  else
    run_ctest real-line || status=1
  fi
  popd >/dev/null || return 1
  if ((status == 0)); then
    rm -rf "$copy"
  else
    echo "the runs' consoles and logs are in $copy/build/test/tests/real_line/runs"
  fi
  return "$status"
}

# Each target starts from its seeds in the repository and works in a scratch copy, so the
# repository's corpus stays as it is.
fuzz_all() {
  cmake --preset fuzz >"$log_dir/configure-fuzz.log" ||
    { cat "$log_dir/configure-fuzz.log"; return 1; }
  cmake --build --preset fuzz -j "$jobs" || return 1
  local status=0 target seeds work program
  for target in request_reader telnet_filter settings percent_decode; do
    program=$(find build/fuzz -maxdepth 2 -type f -name "corvent_${target}_fuzz" | head -1)
    seeds=fuzz/corpus/$target
    work=build/fuzz/corpus/$target
    mkdir -p "$work" build/fuzz/artifacts
    if [[ -n $program ]] && "$program" -max_total_time="$fuzz_seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
        "$work" "$seeds" >"$log_dir/fuzz-$target.log" 2>&1; then
      echo "fuzz $target: $(grep -E 'stat::number_of_executed_units' "$log_dir/fuzz-$target.log" |
        awk '{print $2}') runs, no failure"
      passed_total=$((passed_total + 1))
    else
      echo "fuzz $target: FAILED (input kept in build/fuzz/artifacts/)"
      tail -60 "$log_dir/fuzz-$target.log"
      failed_total=$((failed_total + 1))
      status=1
    fi
  done
  return "$status"
}

# Every tracked C++ file laid out as .clang-format says; the version is pinned, since another
# one lays some constructs out differently. And no file includes by a relative path, which
# would go around the include roots that keep each library to the headers of what it links.
format_check() {
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror || return 1
  local relative
  relative=$(git ls-files -z '*.cpp' '*.h' '*.in' | xargs -0 grep -nE '^\s*#\s*include\s*"\.\./' || true)
  if [[ -n $relative ]]; then
    echo "$relative"
    echo 'error: #include "../…" goes around the include roots; include "<module>/<header>" and' \
      'link the library that offers it'
    return 1
  fi
}

# A Release build as a site makes it, tests included, with warnings as errors: optimisation
# brings warnings that the Debug build of the test preset never shows.
release_build() {
  cmake -S . -B build/ci-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVENT_WERROR=ON \
    -DCORVENT_BUILD_E2E=OFF >"$log_dir/configure-release.log" ||
    { cat "$log_dir/configure-release.log"; return 1; }
  cmake --build build/ci-release -j "$jobs"
}

part "format" format_check
part "tests" build_and_test test
part "real line, from /tmp" real_line_from_tmp
# The appliance image booted in QEMU, on the kiosk that the tests' build packed.
part "appliance" run_ctest appliance
part "asan+ubsan" build_and_test asan asan-window
part "tsan" build_and_test tsan
part "fuzz" fuzz_all
part "release build" release_build

echo "=== all checks took $((SECONDS - script_start)) s"
echo "checks: $passed_total passed, $failed_total failed"
if ((${#failed_parts[@]})); then
  echo "failed: ${failed_parts[*]}"
  exit 1
fi
