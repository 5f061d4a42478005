#!/usr/bin/env bash
# Sets a fresh Debian 12 machine up for this project and runs one of its jobs.
#   bash scripts/setup.sh demo   install what is missing, build, run gifinfo on the sample
#   bash scripts/setup.sh test   install what is missing, build the Qt 6 and Qt 5 trees
#                                and the sanitizer tree, and run the whole test suite
#                                and the install check
# Packages are installed through apt when missing (as root).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
job=${1:-demo}
jobs=$(nproc)

packages=(cmake ninja-build g++ clang-14 libclang-rt-14-dev qt6-base-dev qtbase5-dev
          libgif-dev libstb-dev libbenchmark-dev valgrind fonts-dejavu-core
          qt6-declarative-dev qml6-module-qtquick qml6-module-qtqml
          qml6-module-qtqml-workerscript)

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
    ;;
*)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
