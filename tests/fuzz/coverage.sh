#!/usr/bin/env bash
# How much of the plugin's code the fuzz targets reach on their own, per source file.
#   tests/fuzz/coverage.sh [seconds per target] [target ...]
# Builds two trees below build-coverage/ (GIF_COVERAGE_DIR changes that): "fuzz", a fuzz
# tree like CI's, in which run.sh fuzzes every target for the given time (default 120 s)
# from the seeds and regressions/ alone, its working corpora emptied first; and
# "profile", the same targets built with clang's source-based coverage instead of the
# sanitizers, which runs every input of each target's corpus (working corpus, seeds,
# regressions, cut to the target's input cap as the fuzzer cuts them) once. The raw
# profiles of all targets and of the plugin they load are merged, and llvm-cov prints
# the table for plugins/imageformats/gif/*.cpp. Its per-file Regions and Cover columns
# count a region of a template once, covered when the instantiation that covers the
# most of the function covers it. The last lines give each target's executions per
# second in the fuzz run. Exits non-zero when the fuzz run had a finding (the table is
# printed all the same).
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
cmake --build "$profile" --target fuzzers >/dev/null

raw=$out/profraw
rm -rf "$raw"
mkdir -p "$raw"
objects=()
for target in "${targets[@]}"; do
    exe=$profile/tests/fuzz/$target
    # %m keeps the executable's and the plugin's profiles apart, %p the processes.
    LLVM_PROFILE_FILE="$raw/$target-%m-%p.profraw" "$exe" -runs=0 \
        -max_len="$(fuzz_max_len "$target")" "$fuzz/tests/fuzz/work/$target" \
        "$fuzz/tests/fuzz/corpus/$(fuzz_seeds "$target")" "$here/regressions" >"$out/$target.replay.log" 2>&1
    objects+=(-object "$exe")
done
"$llvm/llvm-profdata" merge -sparse "$raw"/*.profraw -o "$out/fuzz.profdata"
plugin=$(find "$profile/plugins/imageformats" -name 'libqgif*.so' | head -1)
"$llvm/llvm-cov" report "$plugin" "${objects[@]}" -instr-profile="$out/fuzz.profdata" \
    "$root"/plugins/imageformats/gif/*.cpp | tee "$out/report.txt"

echo
for target in "${targets[@]}"; do
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$fuzz/tests/fuzz/$target.log" \
            | grep -o '[0-9]*$' || echo '?')
    echo "$target: $speed exec/s over $seconds s"
done
exit "$fuzz_status"
