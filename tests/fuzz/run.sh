#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build tree: first each target replays every file in
# regressions/, then all targets fuzz at the same time for the given time, each from
# the seed corpus (made by the fuzz-corpus target), regressions/ and a working corpus
# kept in the build tree.
#   tests/fuzz/run.sh <fuzz build dir> [seconds per target] [workers] [target ...]
# With more than one worker per target, libFuzzer's fork mode spreads the work and
# keeps going after a finding. Crashing inputs land in <build>/tests/fuzz/artifacts/.
# Exits non-zero when a replay or a fuzz run fails; the last line counts the targets.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: $0 <fuzz build dir> [seconds] [workers] [target ...]}
seconds=${2:-60}
workers=${3:-1}
shift $(( $# < 3 ? $# : 3 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_decoder fuzz_handler fuzz_differential fuzz_jumps)

bin="$build/tests/fuzz"
cmake --build "$build" --target fuzzers >/dev/null

# Inputs are capped so that one execution stays short: large inputs only repeat what
# small ones reach, at many times the cost (the differential target decodes four times).
max_len() {
    case "$1" in
    fuzz_differential) echo 1024 ;;
    *) echo 2048 ;;
    esac
}

mapfile -t regressions < <(find "$here/regressions" -type f ! -name '*.md' | sort)
declare -A failed=()
for target in "${targets[@]}"; do
    if [ ${#regressions[@]} -gt 0 ] \
            && ! "$bin/$target" -runs=1 "${regressions[@]}" >"$bin/$target.replay.log" 2>&1; then
        echo "$target: a regression input fails again (see $bin/$target.replay.log)"
        failed[$target]=1
    fi
done
echo "replayed ${#regressions[@]} regression inputs through ${#targets[@]} targets"

pids=()
for target in "${targets[@]}"; do
    work="$bin/work/$target"
    artifacts="$bin/artifacts/$target"
    mkdir -p "$work" "$artifacts"
    args=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=20
          -rss_limit_mb=2560 -dict="$here/gif.dict" -artifact_prefix="$artifacts/"
          -print_final_stats=1)
    if [ "$workers" -gt 1 ]; then
        args+=(-fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    fi
    "$bin/$target" "${args[@]}" "$work" "$bin/corpus" "$here/regressions" \
        >"$bin/$target.log" 2>&1 &
    pids+=($!)
done

for i in "${!targets[@]}"; do
    target=${targets[$i]}
    artifacts="$bin/artifacts/$target"
    if ! wait "${pids[$i]}"; then
        echo "$target: finding (log $bin/$target.log)"
        failed[$target]=1
    fi
    echo "$target: $(grep -E '^#[0-9]+.*(DONE|cov:)' "$bin/$target.log" | tail -1 || true)"
    if [ -n "$(ls -A "$artifacts")" ]; then
        echo "$target: inputs in $artifacts: $(ls "$artifacts" | tr '\n' ' ')"
        failed[$target]=1
    fi
done
echo "fuzz: $(( ${#targets[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
