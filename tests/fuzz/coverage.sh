#!/usr/bin/env bash
# How much of the plugin's code the fuzz targets reach on their own, per source file.
#   tests/fuzz/coverage.sh [seconds per target] [target ...]
# Builds two trees below build-coverage/ (GIF_COVERAGE_DIR changes that): "fuzz", a fuzz
# tree like CI's, in which run.sh fuzzes every target for the given time (default 120 s)
# from the seeds and regressions/ alone, its working corpora emptied first; and
# "profile", the same targets built with clang's source-based coverage instead of the
# sanitizers, which runs every input of each target's corpus (working corpus, seeds,
# regressions, cut to the target's input cap as the fuzzer cuts them) once. The raw
# profiles of all targets and of the plugin they load are merged, and the table for
# plugins/imageformats/gif/*.cpp is printed: per file its code regions, with every
# template instantiation merged (a region counts once, covered when any instantiation
# ran it; taken from `llvm-cov export`, whose regions carry their place in the file).
# `llvm-cov report`'s own table is kept beside it in report.txt: its Cover column takes
# the instantiation of a function that covers most, which counts regions that only other
# instantiations run as missed. The last lines give each target's executions per second
# in the fuzz run. Exits non-zero when the fuzz run had a finding (the table is printed
# all the same). Needs Debian's llvm-14 and python3 (installed when missing, as root).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-120}
shift $(( $# < 1 ? $# : 1 ))
targets=("$@")
# shellcheck source=targets.sh
source "$here/targets.sh"
[ ${#targets[@]} -eq 0 ] && targets=("${fuzz_targets[@]}")

out=${GIF_COVERAGE_DIR:-$root/build-coverage}
fuzz=$out/fuzz
profile=$out/profile
llvm=/usr/lib/llvm-14/bin
if [ ! -x "$llvm/llvm-cov" ] || ! command -v python3 >/dev/null; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "needs llvm-14 and python3 (run as root, or apt-get install them)" >&2
        exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends llvm-14 python3
fi
common=(-G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DGIF_BUILD_FUZZERS=ON
        -DGIF_BUILD_TESTS=OFF -DGIF_BUILD_TOOLS=OFF)

cmake -S "$root" -B "$fuzz" "${common[@]}" -DGIF_SANITIZE=ON >/dev/null
rm -rf "$fuzz/tests/fuzz/work" "$fuzz/tests/fuzz/artifacts"
fuzz_status=0
bash "$here/run.sh" "$fuzz" "$seconds" 1 "${targets[@]}" || fuzz_status=$?

flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root" -B "$profile" "${common[@]}" -DGIF_SANITIZE=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
if ! cmake --build "$profile" --target fuzzers >"$out/profile-build.log" 2>&1; then
    tail -n 20 "$out/profile-build.log" >&2
    exit 1
fi

raw=$out/profraw
rm -rf "$raw"
mkdir -p "$raw"
objects=()
for target in "${targets[@]}"; do
    exe=$profile/tests/fuzz/$target
    # %m keeps the executable's and the plugin's profiles apart, %p the processes.
    LLVM_PROFILE_FILE="$raw/$target-%m-%p.profraw" "$exe" -runs=0 \
        -max_len="$(fuzz_max_len "$target")" "$fuzz/tests/fuzz/work/$target" \
        "$fuzz/tests/fuzz/corpus/$(fuzz_seeds "$target")" "$here/regressions" \
        >"$out/$target.replay.log" 2>&1
    objects+=(-object "$exe")
done
"$llvm/llvm-profdata" merge -sparse "$raw"/*.profraw -o "$out/fuzz.profdata"
plugin=$(find "$profile/plugins/imageformats" -name 'libqgif*.so' | head -1)
sources=("$root"/plugins/imageformats/gif/*.cpp)
# The targets' own entry points share names across the executables, which llvm-cov warns
# about ("mismatched data"); the plugin's code is the same object code in all of them.
cov=("$plugin" "${objects[@]}" -instr-profile="$out/fuzz.profdata")
"$llvm/llvm-cov" report "${cov[@]}" "${sources[@]}" >"$out/report.txt" 2>/dev/null
"$llvm/llvm-cov" export "${cov[@]}" "${sources[@]}" >"$out/export.json" 2>/dev/null
python3 - "$out/export.json" "${sources[@]}" <<'EOF'
import json, os, sys

data = json.load(open(sys.argv[1]))["data"][0]
wanted = set(sys.argv[2:])
regions = {}  # file -> (line, column, end line, end column) -> covered
for function in data["functions"]:
    for start, column, end, end_column, count, file_id, _, kind in function["regions"]:
        name = function["filenames"][file_id]
        if kind != 0 or name not in wanted:  # code regions only
            continue
        place = regions.setdefault(name, {})
        key = (start, column, end, end_column)
        place[key] = place.get(key, False) or count > 0
print("%-24s %8s %8s %8s" % ("File", "Regions", "Missed", "Cover"))
total = covered = 0
for name in sorted(regions):
    n, c = len(regions[name]), sum(regions[name].values())
    total, covered = total + n, covered + c
    print("%-24s %8d %8d %7.2f%%" % (os.path.basename(name), n, n - c, 100.0 * c / n))
print("%-24s %8d %8d %7.2f%%" % ("TOTAL", total, total - covered, 100.0 * covered / total))
EOF

echo
for target in "${targets[@]}"; do
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$fuzz/tests/fuzz/$target.log" \
            | grep -o '[0-9]*$' || echo '?')
    echo "$target: $speed exec/s over $seconds s"
done
exit "$fuzz_status"
