#!/usr/bin/env bash
# Installs a configured and built tree the way a packager and a user do, and checks the
# result with a small client application (tests/install) whose only plugin folder is
# the installed one: once staged with DESTDIR, once below a scratch prefix given to
# `cmake --install --prefix`. Every install goes below a temporary folder; the system's
# plugin folder is never written, and the script fails if a file of the plugin's name
# there changed.
#   bash scripts/check-install.sh <build dir>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 <build dir>" >&2; exit 2; }
build=$(cd "$1" && pwd)
cache=$build/CMakeCache.txt
[ -f "$cache" ] || { echo "check-install: $build is not a configured build tree" >&2; exit 2; }

value() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
major=$(value QT_MAJOR_VERSION)
prefix=$(value CMAKE_INSTALL_PREFIX)
plugindir=$(value GIF_INSTALL_PLUGINDIR)
qtplugins=
for qmake in "qmake$major" "/usr/lib/qt$major/bin/qmake"; do
    qtplugins=$("$qmake" -query QT_INSTALL_PLUGINS 2>/dev/null) && break || qtplugins=
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

# A file of the plugin's name in the system's plugin folder, if there is one, must come
# out of this untouched.
system_plugin=${qtplugins:+$qtplugins/imageformats/libqgif.so}
system_sum=
if [ -n "$system_plugin" ] && [ -f "$system_plugin" ]; then
    system_sum=$(sha256sum "$system_plugin")
fi

echo "== install check, Qt $major, $build"
cmake -S "$root/tests/install" -B "$work/client" -G Ninja -DQT_MAJOR_VERSION="$major" >/dev/null
cmake --build "$work/client" >/dev/null
samples=()
[ -f "$root/samples/sample.gif" ] && samples+=("$root/samples/sample.gif")

# run_client <plugin root>: the client with that folder as its whole plugin path.
run_client() {
    env -u QT_QPA_PLATFORM QT_PLUGIN_PATH="$1" "$work/client/gifclient" "$1" "${samples[@]}"
}

# Staged install: the files land below DESTDIR at the configured place.
case $plugindir in
/*) target=$plugindir ;;
*) target=$prefix/$plugindir ;;
esac
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
[ -f "$work/stage$target/imageformats/libqgif.so" ] ||
    fail "DESTDIR install did not produce $target/imageformats/libqgif.so below the stage"
echo "DESTDIR: $target/imageformats/libqgif.so"
run_client "$work/stage$target"

# Install below another prefix: only a plugin folder relative to the prefix follows it.
case $plugindir in
/*)
    echo "prefix: skipped, GIF_INSTALL_PLUGINDIR is absolute ($plugindir)"
    ;;
*)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    [ -f "$work/prefix/$plugindir/imageformats/libqgif.so" ] ||
        fail "--prefix install did not produce <prefix>/$plugindir/imageformats/libqgif.so"
    echo "prefix: <prefix>/$plugindir/imageformats/libqgif.so"
    run_client "$work/prefix/$plugindir"
    ;;
esac

if [ -n "$system_sum" ] && [ "$(sha256sum "$system_plugin")" != "$system_sum" ]; then
    fail "$system_plugin in the system's plugin folder changed"
fi
