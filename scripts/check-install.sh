#!/usr/bin/env bash
# Installs a configured and built tree the way a packager and a user do, and checks the
# result with a small client application (tests/install) whose only plugin folder is
# the installed one, and with the installed gifinfo, which must read with the plugin
# installed beside it: once staged with DESTDIR, once stripped below a scratch prefix
# given to `cmake --install --prefix`. It ends with the sizes of the installed files,
# unstripped and stripped. Every install goes below a temporary folder; the system's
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
tools=$(value GIF_BUILD_TOOLS)/$(value GIF_INSTALL_TOOLS)
bindir=$(value CMAKE_INSTALL_BINDIR)
bindir=${bindir:-bin}
# A Qt 5 tree's tool has a name of its own, so that both trees fit into one prefix.
tool=gifinfo
other=gifinfo-qt5
if [ "$major" = 5 ]; then
    tool=gifinfo-qt5
    other=gifinfo
fi
qtplugins=
for qmake in "qmake$major" "/usr/lib/qt$major/bin/qmake"; do
    qtplugins=$("$qmake" -query QT_INSTALL_PLUGINS 2>/dev/null) && break || qtplugins=
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }
# size_of <file>: its size in KiB or MiB, empty when there is no such file.
size_of() {
    [ -f "$1" ] || return 0
    stat -c %s "$1" | awk '{ if ($1 >= 1048576) printf "%.2f MiB", $1 / 1048576;
                             else printf "%.1f KiB", $1 / 1024 }'
}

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

# run_tool <bin folder> <plugin root>: the tree's gifinfo must be there (unless left
# out), the other tree's name not, and it must say that the libqgif.so below that root
# read the sample.
run_tool() {
    [ ! -e "$1/$other" ] || fail "$1/$other is installed by a Qt $major tree"
    set -- "$1/$tool" "$2"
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
/*) staged_bin=$work/stage$bindir ;;
*) staged_bin=$work/stage$prefix/$bindir ;;
esac
run_tool "$staged_bin" "$work/stage$target"
sizes="libqgif.so $(size_of "$work/stage$target/imageformats/libqgif.so")"
tool_size=$(size_of "$staged_bin/$tool")

# Install below another prefix: only a plugin folder relative to the prefix follows it.
case $plugindir in
/*)
    echo "prefix: skipped, GIF_INSTALL_PLUGINDIR is absolute ($plugindir)"
    ;;
*)
    cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
    [ -f "$work/prefix/$plugindir/imageformats/libqgif.so" ] ||
        fail "--prefix install did not produce <prefix>/$plugindir/imageformats/libqgif.so"
    echo "prefix, stripped: <prefix>/$plugindir/imageformats/libqgif.so"
    run_client "$work/prefix/$plugindir"
    sizes+=" (stripped $(size_of "$work/prefix/$plugindir/imageformats/libqgif.so"))"
    case $bindir in
    /*) ;;
    *)
        run_tool "$work/prefix/$bindir" "$work/prefix/$plugindir"
        [ -z "$tool_size" ] || tool_size+=" (stripped $(size_of "$work/prefix/$bindir/$tool"))"
        ;;
    esac
    ;;
esac
[ -z "$tool_size" ] || sizes+=", $tool $tool_size"
echo "sizes: $sizes"

if [ -n "$system_sum" ] && [ "$(sha256sum "$system_plugin")" != "$system_sum" ]; then
    fail "$system_plugin in the system's plugin folder changed"
fi
