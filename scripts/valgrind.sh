#!/usr/bin/env bash
# Runs every CTest test of a build tree (a plain one, not the sanitizer tree) under
# valgrind memcheck, with the environment CTest would give it. A test fails on any
# memcheck error or on memory definitely or indirectly lost; what Qt keeps for the
# life of the process is suppressed in scripts/valgrind.supp. Qt's regular expression JIT
# (used by file name filters) is turned off: valgrind cannot follow its generated code.
# As in the sanitizer tree, the equivalence test takes a sample of its cuts
# (GIF_CUT_SAMPLE, default 4 here; 1 takes them all).
#   scripts/valgrind.sh <build dir> [test name regex]
# VALGRIND_JOBS tests run at once (default 4). Logs go to <build dir>/valgrind/. A test
# that fails for its own reasons under valgrind (timing) is reported and, unless
# VALGRIND_STRICT=1, not counted as a failure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 <build dir> [test regex]}" && pwd)
filter=${2:-.}
jobs=${VALGRIND_JOBS:-4}
logs="$build/valgrind"
mkdir -p "$logs"

# One line per test: name, then its environment and command, tab-separated.
list=$(cd "$build" && ctest --show-only=json-v1 | python3 -c '
import json, re, sys
for t in json.load(sys.stdin)["tests"]:
    if not re.search(sys.argv[1], t["name"]):
        continue
    env = []
    for p in t.get("properties", []):
        if p["name"] == "ENVIRONMENT":
            env = p["value"]
    print("\t".join([t["name"]] + env + ["--"] + t["command"]))
' "$filter")

run_one() {
    local line=$1 name env=() cmd=() seen=0 field
    IFS=$'\t' read -r -a fields <<<"$line"
    name=${fields[0]}
    for field in "${fields[@]:1}"; do
        if [ $seen -eq 0 ] && [ "$field" = "--" ]; then seen=1; continue; fi
        if [ $seen -eq 0 ]; then env+=("$field"); else cmd+=("$field"); fi
    done
    local start=$SECONDS code=0
    (cd "$build" && env "${env[@]}" QT_QPA_PLATFORM=offscreen QT_ENABLE_REGEXP_JIT=0 \
            GIF_CUT_SAMPLE="${GIF_CUT_SAMPLE:-4}" \
            valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
            --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
            --suppressions="$root/scripts/valgrind.supp" --num-callers=30 \
            "${cmd[@]}" >"$logs/$name.log" 2>&1) || code=$?
    # Exit code 99 is memcheck's own; any other failure is the test failing, which
    # under valgrind's slowdown can be a timing test missing its marks.
    if [ $code -eq 0 ]; then
        echo "valgrind $name: clean ($((SECONDS - start)) s)"
    elif [ $code -eq 99 ]; then
        echo "valgrind $name: MEMCHECK ERRORS ($((SECONDS - start)) s, see $logs/$name.log)"
        return 1
    else
        echo "valgrind $name: memcheck clean, but the test failed with $code under valgrind" \
             "($((SECONDS - start)) s, see $logs/$name.log)"
        [ "${VALGRIND_STRICT:-0}" = 1 ] && return 1
    fi
    return 0
}
export -f run_one
export build logs root

start=$SECONDS
status=0
printf '%s\n' "$list" | xargs -d '\n' -P "$jobs" -I{} bash -c 'run_one "$1"' _ {} || status=1
echo "valgrind: all tests took $((SECONDS - start)) s"
exit $status
