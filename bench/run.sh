#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and runs them over the benchmark corpus
# (made first when it is missing).
#   bash bench/run.sh                 frame comparison, then the timing table
#   bash bench/run.sh instructions    instructions per output pixel under callgrind
#   bash bench/run.sh linear          decoding time against input size
#   bash bench/run.sh verify          the frame comparison only
#   bash bench/run.sh time            the timing table without the comparison
# Extra arguments go to the benchmark (for example --benchmark_filter=photo).
# BENCH_CPU picks the core the timed runs are pinned to (default 1).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-table}
[ $# -gt 0 ] && shift
build=${BENCH_BUILD:-$root/build-bench}
corpus=${BENCH_CORPUS:-$root/../shared/bench/corpus}
cpu=${BENCH_CPU:-1}

if ! ls "$corpus"/*.gif >/dev/null 2>&1; then
    maker="$root/../shared/bench/make-corpus.sh"
    [ -f "$maker" ] || { echo "no corpus in $corpus and no make-corpus.sh beside it" >&2; exit 1; }
    (cd "$(dirname "$maker")" && bash make-corpus.sh)
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGIF_BUILD_BENCHMARKS=ON \
      -DGIF_BUILD_TESTS=OFF -DGIF_BUILD_TOOLS=OFF -DGIF_BENCH_CORPUS="$corpus" >/dev/null
cmake --build "$build" -j 4 --target gifbench >/dev/null
bench="$build/bench/gifbench"
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")

case "$mode" in
table)
    "${pin[@]}" "$bench" --corpus="$corpus" --benchmark_min_time=0.3 \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=false "$@"
    ;;
time)
    "${pin[@]}" "$bench" --mode=time --corpus="$corpus" --benchmark_min_time=0.3 \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=false "$@"
    ;;
linear)
    "${pin[@]}" "$bench" --mode=linear --corpus="$corpus" --benchmark_min_time=0.3 "$@"
    ;;
verify)
    "$bench" --mode=verify --corpus="$corpus"
    ;;
instructions)
    out=$(mktemp -d)
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/callgrind.out" \
        "$bench" --mode=instructions --corpus="$corpus" "$@" 2>"$out/valgrind.log" || {
        cat "$out/valgrind.log" >&2
        exit 1
    }
    # Each dump is named file|decoder|pixels|bytes and holds the instructions of one
    # decode of that file by that decoder.
    awk '
        /^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); label = $0 }
        /^totals: / && label != "" { count[label] = $2; order[n++] = label; label = "" }
        END {
            printf "%-30s %-13s %15s %12s %9s\n", "file", "decoder", "instructions", "per pixel", "x giflib"
            for (i = 0; i < n; ++i) {
                split(order[i], f, "[|]")
                g = count[f[1] "|giflib|" f[3] "|" f[4]]
                printf "%-30s %-13s %15d %12.1f %9.2f\n", f[1], f[2], count[order[i]],
                       count[order[i]] / f[3], (g > 0 ? g / count[order[i]] : 0)
            }
        }' $(ls "$out"/callgrind.out* | sort -V)
    rm -rf "$out"
    ;;
*)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac
