#!/usr/bin/env bash
# Builds a benchmark tree and runs the benchmark over both corpora: the shared one
# (../shared/bench, made by its make-corpus.sh) and ours (bench/corpus, made by
# bench/make-corpus.sh); each is made first when it is missing.
#   bash bench/run.sh                 frame comparison, then the timing table
#   bash bench/run.sh instructions    instructions per output pixel under callgrind
#   bash bench/run.sh linear          decoding time against input size
#   bash bench/run.sh verify          the frame comparison only
#   bash bench/run.sh time            the timing table without the comparison
#   bash bench/run.sh handler         heap and time per handler for a 16x16 GIF
#   bash bench/run.sh jumps           random access: a random jump in frames of reading in
#                                     order, reverse play against forward play, the memory
#                                     of the saved places (shared animation, screencast,
#                                     sprites)
#   bash bench/run.sh memory [TREE...] peak memory and time of gifinfo (from the given
#                                     build trees, default build and build-qt5) on files
#                                     that ask for huge canvases or carry 100 MiB after
#                                     the trailer
# The table times the decoders in interleaved rounds and prints each figure's median and
# spread; extra arguments go to the benchmark (for example --filter=photo --rounds=31, or
# Google Benchmark's flags in the linear mode).
# BENCH_BUILD_TYPE picks the build: Release (default, in build-bench), RelWithDebInfo
# (the default build type of the project, in build-bench-relwithdebinfo) or both, one
# after the other. BENCH_CPU picks the core the timed runs are pinned to (default 1).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-table}
[ $# -gt 0 ] && shift
corpus=${BENCH_CORPUS:-$root/../shared/bench/corpus}
extra=${BENCH_EXTRA_CORPUS:-$root/bench/corpus}
cpu=${BENCH_CPU:-1}
case "${BENCH_BUILD_TYPE:-Release}" in
Release) types=(Release) ;;
RelWithDebInfo) types=(RelWithDebInfo) ;;
both) types=(Release RelWithDebInfo) ;;
*) echo "BENCH_BUILD_TYPE is Release, RelWithDebInfo or both" >&2; exit 2 ;;
esac

if ! ls "$corpus"/*.gif >/dev/null 2>&1; then
    maker="$root/../shared/bench/make-corpus.sh"
    [ -f "$maker" ] || { echo "no corpus in $corpus and no make-corpus.sh beside it" >&2; exit 1; }
    (cd "$(dirname "$maker")" && bash make-corpus.sh)
fi

if [ "$mode" = memory ]; then
    # Each file is a 2-colour GIF with one frame of one pixel's data: a 65535x65535 screen
    # with a 6554x6554 frame (16 GiB of canvas), a 30000x30000 one (3.4 GB), and the
    # sample followed by 100 MiB of bytes after its trailer.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    python3 - "$work" "$root/samples/sample.gif" <<'PY'
import struct, sys
work, sample = sys.argv[1], sys.argv[2]
def gif(screen, frame):
    head = b'GIF89a' + struct.pack('<HHBBB', screen, screen, 0x80, 0, 0) + bytes(3) + b'\xff' * 3
    image = b'\x2c' + struct.pack('<HHHHB', 0, 0, frame, frame, 0) + b'\x02\x02\x44\x01\x00'
    return head + image + b'\x3b'
open(work + '/screen-65535.gif', 'wb').write(gif(65535, 6554))
open(work + '/screen-30000.gif', 'wb').write(gif(30000, 3000))
open(work + '/trailing-100MiB.gif', 'wb').write(open(sample, 'rb').read() + b'x' * (100 << 20))
PY
    [ $# -gt 0 ] || set -- "$root/build" "$root/build-qt5"
    for tree in "$@"; do
        [ -x "$tree/tools/gifinfo" ] || { echo "$tree: no tools/gifinfo (build the tree first)"; continue; }
        for f in "$work"/*.gif; do
            python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:3], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
took = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print("%-28s %-22s peak %6.1f MB  %6.3f s" % (sys.argv[3], sys.argv[4], peak, took))
' "$tree/tools/gifinfo" "$f" "$(basename "$tree")" "$(basename "$f")"
        done
    done
    exit 0
fi

# The tree of a build type: build-bench for Release, build-bench-<type> for another.
tree_of() {
    if [ "$1" = Release ]; then
        echo "${BENCH_BUILD:-$root/build-bench}"
    else
        echo "$root/build-bench-$(echo "$1" | tr '[:upper:]' '[:lower:]')"
    fi
}

for type in "${types[@]}"; do
    build=$(tree_of "$type")
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DGIF_BUILD_BENCHMARKS=ON \
          -DGIF_BUILD_TESTS=OFF -DGIF_BUILD_TOOLS=OFF -DGIF_BENCH_CORPUS="$corpus" >/dev/null
    cmake --build "$build" -j 4 --target gifbench gifcorpus gifjumps >/dev/null
done
if [ ! -f "$extra/SHA256SUMS" ]; then
    bash "$root/bench/make-corpus.sh" "$extra" "$(tree_of "${types[0]}")/bench/gifcorpus"
fi
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpu")

# Runs the mode with the benchmark of one tree.
run_mode() { # gifbench, arguments...
    local bench=$1 out
    shift
    local corpora=(--corpus="$corpus" --corpus="$extra")
    case "$mode" in
    table | time | handler)
        "${pin[@]}" "$bench" --mode="$mode" "${corpora[@]}" "$@"
        ;;
    linear)
        "${pin[@]}" "$bench" --mode=linear --corpus="$corpus" --benchmark_min_time=0.3 "$@"
        ;;
    verify)
        "$bench" --mode=verify "${corpora[@]}"
        ;;
    jumps)
        "${pin[@]}" "$(dirname "$bench")/gifjumps" "$corpus/anim-480x270.gif" \
            "$corpus/screencast-1280x720.gif" "$extra/sprites-800x600.gif"
        ;;
    instructions)
        out=$(mktemp -d)
        valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/callgrind.out" \
            "$bench" --mode=instructions "${corpora[@]}" "$@" 2>"$out/valgrind.log" || {
            cat "$out/valgrind.log" >&2
            exit 1
        }
        # Each dump is named file|decoder|pixels|bytes and holds the instructions of one
        # decode of that file by that decoder.
        awk '
            /^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); label = $0 }
            /^totals: / && label != "" { count[label] = $2; order[n++] = label; label = "" }
            END {
                printf "%-34s %-13s %15s %12s %9s\n", "file", "decoder", "instructions", "per pixel", "x giflib"
                for (i = 0; i < n; ++i) {
                    split(order[i], f, "[|]")
                    g = count[f[1] "|giflib|" f[3] "|" f[4]]
                    printf "%-34s %-13s %15d %12.1f %9.2f\n", f[1], f[2], count[order[i]],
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
}

for type in "${types[@]}"; do
    [ ${#types[@]} -gt 1 ] && printf '\n== %s (%s)\n' "$type" "$(tree_of "$type")"
    run_mode "$(tree_of "$type")/bench/gifbench" "$@"
done
