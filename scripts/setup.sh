#!/usr/bin/env bash
# Sets a fresh Debian 12 machine up for this project and runs one of its jobs.
#   bash scripts/setup.sh demo   install what is missing, build, run gifinfo on the sample
#   bash scripts/setup.sh test   install what is missing, build the Qt 6 and Qt 5 trees
#                                and the sanitizer tree, run the whole test suite (the
#                                sanitizer tree too), the install check and a short
#                                fuzz run
# Packages are installed through apt when missing (as root).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
job=${1:-demo}
jobs=$(nproc)

# The QML modules and the qml runtime are for the AnimatedImage test, which skips without
# them.
packages=(cmake ninja-build g++ clang-14 libclang-rt-14-dev qt6-base-dev qtbase5-dev
          libgif-dev libstb-dev libbenchmark-dev valgrind fonts-dejavu-core
          qt6-declarative-dev qml6-module-qtquick qml6-module-qtqml
          qml6-module-qtqml-workerscript qml6-module-qtquick-window qml-qt6)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root, or apt-get install them)" >&2
        exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build <dir> [cmake options...]
build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

run_tests() { # build dir
    (cd "$1" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs")
}

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer: any report,
# leaks included, fails the test it comes from. Qt is not instrumented; the few
# allocations it keeps until exit are suppressed in scripts/lsan.supp, which needs full
# stacks at malloc time, as Qt is built without frame pointers. Taking a full stack at
# every malloc makes a test several times slower, so only the tests labelled qtheld, the
# ones where Qt keeps such allocations, take them; the others take the frame-pointer
# stacks our own code has, which the checks do not depend on.
sanitized_ctest() { # build dir, fast_unwind_on_malloc (0 or 1), ctest options...
    local dir=$1 fast=$2
    shift 2
    (cd "$dir" && QT_QPA_PLATFORM=offscreen \
        ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:fast_unwind_on_malloc=$fast \
        LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp":print_suppressions=0 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --output-on-failure -j "$jobs" "$@")
}

run_sanitized_tests() { # build dir
    sanitized_ctest "$1" 1 -LE qtheld
    sanitized_ctest "$1" 0 -L qtheld
}

install_missing
case "$job" in
demo)
    build "$root/build"
    "$root/build/tools/gifinfo" "$root/samples/sample.gif"
    ;;
test)
    echo "== Qt 6"
    build "$root/build"
    run_tests "$root/build"
    bash "$root/scripts/check-install.sh" "$root/build"
    echo "== Qt 5"
    build "$root/build-qt5" -DQT_MAJOR_VERSION=5
    run_tests "$root/build-qt5"
    bash "$root/scripts/check-install.sh" "$root/build-qt5"
    echo "== AddressSanitizer and UndefinedBehaviorSanitizer (clang 14, Qt 6)"
    build "$root/build-asan" -DGIF_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++-14
    run_sanitized_tests "$root/build-asan"
    echo "== Fuzz smoke run: regressions replayed, each target ${GIF_FUZZ_SECONDS:-60} s"
    build "$root/build-fuzz" -DGIF_BUILD_FUZZERS=ON -DGIF_SANITIZE=ON -DGIF_BUILD_TESTS=OFF \
        -DGIF_BUILD_TOOLS=OFF -DCMAKE_CXX_COMPILER=clang++-14
    bash "$root/tests/fuzz/run.sh" "$root/build-fuzz" "${GIF_FUZZ_SECONDS:-60}"
    ;;
*)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
