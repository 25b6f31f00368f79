#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds from scratch in build/ (a plain build with
# the benchmarks, an address + undefined-behaviour sanitizer build, and a thread sanitizer build
# for the concurrency tests), runs every test and ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
status=0
passed=0
failed=0

run_suite() {  # name, ctest label filter or "", cmake options...
  local name=$1 labels=$2
  shift 2
  local dir=build/$name
  echo "== $name: configure and build"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; status=1; return
  fi
  # A run limited to some areas builds only those areas' test executables.
  local targets=()
  if [ -n "$labels" ]; then
    local area
    for area in ${labels//|/ }; do
      ninja -C "$dir" -t query "tests-$area" >/dev/null 2>&1 && targets+=(--target "tests-$area")
    done
  fi
  if ! cmake --build "$dir" -j "$jobs" "${targets[@]}"; then status=1; return; fi
  echo "== $name: tests"
  local args=(--test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600)
  [ -n "$labels" ] && args+=(-L "$labels")
  ctest "${args[@]}" | tee "$dir.ctest.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$dir.ctest.log" | tail -n 1)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  fi
}

mkdir -p build
echo "== formatting"
if ! bash scripts/format.sh --check; then status=1; failed=$((failed + 1)); else passed=$((passed + 1)); fi
# Line tables (-g1) are all a failing test's stack trace needs, and cost far less to build than
# full debug information. The sanitizer builds are optimised lightly (-O1: half the build time of
# -O2 for nearly the same test time) and keep their assertions.
release_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
checked_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DCX_BUILD_BENCH=OFF)
run_suite release "" "${release_flags[@]}"
run_suite asan "" "${checked_flags[@]}" -DCX_SANITIZE=address
run_suite tsan "platform|frontend" "${checked_flags[@]}" -DCX_SANITIZE=thread -DCX_BUILD_TOOLS=OFF

echo "all suites: $passed passed, $failed failed"
exit $status
