#!/usr/bin/env bash
# Installs a configured and built tree the way a packager and a user do, and checks the
# result with a small client application (tests/install) whose only plugin folder is
# the installed one, and with the installed gifinfo, which must read with the plugin
# installed beside it: once staged with DESTDIR, once stripped below a scratch prefix
# given to `cmake --install --prefix`. Every install goes below a temporary folder; the
# system's plugin folder is never written, and the script fails if a file of the
# plugin's name there changed.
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
tools=$(value GIF_BUILD_TOOLS)/$(value GIF_INSTALL_TOOLS)
bindir=$(value CMAKE_INSTALL_BINDIR)
bindir=${bindir:-bin}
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

# run_tool <installed gifinfo> <plugin root>: it must be there (unless left out) and
# say that the libqgif.so below that root read the sample.
run_tool() {
    case $tools in
    ON/ON | 1/1 | TRUE/TRUE) ;;
    *)
        [ ! -e "$1" ] || fail "$1 is installed although GIF_INSTALL_TOOLS is off"
        return
        ;;
    esac
    [ -x "$1" ] || fail "gifinfo was not installed as $1"
    [ ${#samples[@]} -gt 0 ] || return 0
    local said
    said=$(env -u QT_PLUGIN_PATH "$1" --verbose "${samples[0]}") || fail "$1 failed"
    grep -qxF "read by:    $(cd "$2/imageformats" && pwd -P)/libqgif.so" <<<"$said" ||
        fail "$1 did not read with the plugin installed beside it: $said"
    echo "gifinfo: $1 reads with it"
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
case $bindir in
/*) run_tool "$work/stage$bindir/gifinfo" "$work/stage$target" ;;
*) run_tool "$work/stage$prefix/$bindir/gifinfo" "$work/stage$target" ;;
esac

# Install below another prefix: only a plugin folder relative to the prefix follows it.
case $plugindir in
/*)
    echo "prefix: skipped, GIF_INSTALL_PLUGINDIR is absolute ($plugindir)"
    ;;
*)
    cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
    [ -f "$work/prefix/$plugindir/imageformats/libqgif.so" ] ||
        fail "--prefix install did not produce <prefix>/$plugindir/imageformats/libqgif.so"
    echo "prefix, stripped: <prefix>/$plugindir/imageformats/libqgif.so" \
         "($(stat -c %s "$work/prefix/$plugindir/imageformats/libqgif.so") bytes)"
    run_client "$work/prefix/$plugindir"
    case $bindir in
    /*) ;;
    *) run_tool "$work/prefix/$bindir/gifinfo" "$work/prefix/$plugindir" ;;
    esac
    ;;
esac

if [ -n "$system_sum" ] && [ "$(sha256sum "$system_plugin")" != "$system_sum" ]; then
    fail "$system_plugin in the system's plugin folder changed"
fi
