#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz with clang++ and runs each for a while.
#
#   scripts/run-fuzz.sh [seconds]    (default 30 seconds per target)
#
# Each target starts from a copy of its seed corpus (tests/fuzz/corpus/<name>) in a temporary
# directory, so the repository's corpus is never written; crash, leak and time-out inputs land
# in that directory and are kept when a run fails. When clang++ cannot link a fuzzer, the fuzz
# group of scripts/install-test-tools.sh installs it. Exits non-zero when any target
# found a fault, and prints the number of executions of each target.
set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
targets=(fuzz_config fuzz_server)
# Per-target options: a generous per-input time-out (an input is milliseconds at most), inputs
# up to a few KB, and the dictionary of IRC words.
declare -A options=(
  [fuzz_config]="-max_len=2048 -dict=$root/tests/fuzz/server.dict"
  [fuzz_server]="-max_len=4096 -dict=$root/tests/fuzz/server.dict"
)

have_fuzzer_runtime() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe="$(mktemp -d)"
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  if clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >/dev/null 2>&1; then
    rm -rf "$probe"
    return 0
  fi
  rm -rf "$probe"
  return 1
}

if ! have_fuzzer_runtime; then
  "$root/scripts/install-test-tools.sh" fuzz
  if ! have_fuzzer_runtime; then
    echo "run-fuzz: clang++ with libFuzzer is needed (apt-get install clang libclang-rt-14-dev)" >&2
    exit 1
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/mossgate-fuzz-run-XXXXXX")"
trap 'rm -rf "$work"; exit 130' INT TERM
# Warnings are the normal build's business (clang words some of them differently from g++);
# the build's output is shown only when it fails.
if ! { CXX=clang++ cmake -S "$root" -B "$build" -DMOSSGATE_FUZZ=ON -DMOSSGATE_WERROR=OFF &&
  cmake --build "$build" --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"; } \
  >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "run-fuzz: the fuzz targets did not build" >&2
  rm -rf "$work"
  exit 1
fi
failed=0
summary=""
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  dir="$work/$target"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$root/tests/fuzz/corpus/$name/"* "$dir/corpus/"
  log="$dir/log"
  echo "run-fuzz: $target for ${seconds}s"
  set +e
  # libFuzzer stops itself after the time given; timeout(1) is the backstop should it not.
  # shellcheck disable=SC2086  # the options are words on purpose
  # TMPDIR: the directory the target makes for the bring-up's OPERS.INI goes with the run.
  (cd "$dir" && TMPDIR="$dir" timeout --kill-after=10 "$((seconds + 120))" "$build/tests/fuzz/$target" \
    ${options[$target]} -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus") >"$log" 2>&1
  status=$?
  set -e
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  summary+="$(printf '%-12s %10s executions' "$target" "${runs:-?}")"$'\n'
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "run-fuzz: $target FAILED (status $status); last lines of its log:" >&2
    tail -n 40 "$log" >&2
    for artifact in "$dir/artifacts/"*; do
      [ -e "$artifact" ] || continue
      echo "run-fuzz: reproducer $artifact (base64: $(base64 -w0 "$artifact"))" >&2
    done
  fi
done

printf '%s' "$summary"
if [ "$failed" -ne 0 ]; then
  echo "run-fuzz: faults found; inputs and logs kept in $work" >&2
  exit 1
fi
rm -rf "$work"
echo "run-fuzz: no faults"
