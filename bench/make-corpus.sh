#!/usr/bin/env bash
# Makes the benchmark corpus of this project, beside the shared one that
# ../shared/bench/make-corpus.sh makes: the kinds of GIF that dominate real use and
# that the shared corpus lacks. Everything is drawn here or made from images that
# Debian packages ship, with Debian's tools (ImageMagick, gifsicle) and our gifcorpus:
#   pixelart-1600x1200.gif         a 4-colour pixel-art scene, minimum code size 2
#   photo-1920x1080-subblocks.gif  the shared 1080p photo, its LZW data re-cut into
#                                  sub-blocks of 1 to 32 bytes
#   sprites-800x600.gif            sprites with own colour tables, transparency and
#                                  restore-to-previous over a landscape, plus strips
#                                  with disposal none
#   small/                         8-64 px icons from tango-icon-theme and spinners
# Usage:
#   bash bench/make-corpus.sh [OUT [GIFCORPUS]]   make OUT (default bench/corpus) with the
#                                                 given gifcorpus tool (default: built in
#                                                 build-bench)
#   bash bench/make-corpus.sh --check [OUT]       make it again in a scratch folder and
#                                                 compare with OUT/SHA256SUMS
# BENCH_CORPUS names the shared corpus (default ../shared/bench/corpus). The output is
# the same on every run for a given Debian 12 tool set: OUT/SHA256SUMS records it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=build
if [ "${1:-}" = --check ]; then
    mode=check
    shift
fi
target=${1:-$root/bench/corpus}
tool=${2:-}
shared=${BENCH_CORPUS:-$root/../shared/bench/corpus}

packages=(imagemagick gifsicle tango-icon-theme)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root, or apt-get install them)" >&2
        exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ -z "$tool" ]; then
    cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DGIF_BUILD_BENCHMARKS=ON -DGIF_BUILD_TESTS=OFF -DGIF_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$root/build-bench" --target gifcorpus >/dev/null
    tool=$root/build-bench/bench/gifcorpus
fi
[ -f "$shared/photo-1920x1080.gif" ] || {
    echo "no $shared/photo-1920x1080.gif (make the shared corpus first)" >&2
    exit 1
}

# One thread: ImageMagick's drawing and quantisation stay bit-identical run to run.
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$mode" = check ]; then out=$work/corpus; else out=$target; fi
# Only a folder this script made (or an empty one) is replaced.
if [ -n "$(ls -A "$out" 2>/dev/null)" ] && [ ! -f "$out/SHA256SUMS" ]; then
    echo "$out holds files but no SHA256SUMS: not replacing it" >&2
    exit 1
fi
rm -rf "$out"
mkdir -p "$out/small"

echo "== pixel art 1600x1200" >&2
# A 200x150 scene drawn without antialiasing in the four greens of a handheld console's
# screen, with a few Tango icons pasted in, mapped onto exactly those four colours and
# scaled up 8 times by pixel replication: long runs of one value, short LZW codes.
icon() { # size, name
    dpkg -L tango-icon-theme | grep -E "/$1x$1/.*/$2\.png\$" | head -n1
}
convert -size 4x1 xc:'#0f380f' -fill '#306230' -draw 'point 1,0' -fill '#8bac0f' \
    -draw 'point 2,0' -fill '#9bbc0f' -draw 'point 3,0' "$work/greens.png"
convert -size 200x150 xc:'#9bbc0f' +antialias \
    -fill '#8bac0f' -draw 'circle 160,28 160,14' \
    -draw 'ellipse 40,30 22,7 0,360' -draw 'ellipse 62,26 14,6 0,360' \
    -draw 'ellipse 120,48 18,5 0,360' \
    -fill '#306230' -draw 'ellipse 30,118 60,34 180,360' -draw 'ellipse 150,122 80,40 180,360' \
    -fill '#0f380f' -draw 'rectangle 0,118 199,149' \
    -fill '#8bac0f' -draw 'rectangle 0,124 199,127' -draw 'rectangle 0,136 199,137' \
    -fill '#306230' -draw 'rectangle 70,78 120,118' \
    -fill '#0f380f' -draw 'polygon 64,78 95,56 126,78' \
    -fill '#9bbc0f' -draw 'rectangle 78,88 88,98' -draw 'rectangle 102,88 112,98' \
    -fill '#0f380f' -draw 'rectangle 90,100 100,118' -draw 'line 83,88 83,98' \
    -draw 'line 78,93 88,93' -draw 'line 107,88 107,98' -draw 'line 102,93 112,93' \
    -fill '#0f380f' -draw 'rectangle 22,96 25,118' -draw 'rectangle 176,90 179,118' \
    -fill '#306230' -draw 'circle 23,90 23,80' -draw 'circle 177,84 177,72' \
    "$(icon 16 face-smile)" -geometry +132+100 -composite \
    "$(icon 16 weather-few-clouds)" -geometry +8+8 -composite \
    "$(icon 22 applications-games)" -geometry +40+124 -composite \
    "$(icon 22 emblem-favorite)" -geometry +150+124 -composite \
    -background '#9bbc0f' -alpha remove +dither -remap "$work/greens.png" \
    -sample 800% "$out/pixelart-1600x1200.gif"

echo "== photo with small sub-blocks" >&2
"$tool" recut "$shared/photo-1920x1080.gif" "$out/photo-1920x1080-subblocks.gif"

echo "== sprite animation 800x600" >&2
"$tool" sprites "$out/sprites-800x600.gif"

echo "== small files" >&2
# Every 12th Tango 32 px icon (sorted by path, from the 6th on, so not those of the
# shared corpus) scaled to 8, 12, 48 and 64 px; alpha becomes a transparent index.
i=0
while IFS= read -r f; do
    if (( i % 12 == 5 )); then
        for size in 8 12 48 64; do
            mkdir -p "$work/icons-$size"
            cp "$f" "$work/icons-$size/icon-$size-$(basename "$f")"
        done
    fi
    i=$(( i + 1 ))
done < <(dpkg -L tango-icon-theme | grep -E '/32x32/.*\.png$' | LC_ALL=C sort)
for size in 8 12 48 64; do
    mogrify -path "$out/small" -format gif -resize "${size}x${size}" "$work/icons-$size"/*.png
done

# Spinners: N marks round a circle, the leading one in full colour and those behind it
# fading towards light grey; each frame disposed to the background. Three styles: dots,
# spokes and a turning arc.
spinner() { # name, size, frames, style, red green blue
    local name=$1 size=$2 frames=$3 style=$4 rgb=$5 f mvg args=()
    for (( f = 0; f < frames; ++f )); do
        mvg=$(awk -v s="$size" -v n="$frames" -v f="$f" -v style="$style" -v rgb="$rgb" '
            function shade(age,   t, c) {
                t = 1.5 * age / n
                if (t > 0.8) t = 0.8
                split(rgb, c, " ")
                return sprintf("#%02x%02x%02x", c[1] + (238 - c[1]) * t,
                               c[2] + (238 - c[2]) * t, c[3] + (236 - c[3]) * t)
            }
            BEGIN {
                r = s / 2; pi = 3.14159265358979
                if (style == "arc") {
                    a = 360 * f / n
                    printf "stroke %s stroke-width %.1f fill none ", shade(0), s / 8
                    printf "ellipse %.1f,%.1f %.1f,%.1f %.1f,%.1f",
                        r - 0.5, r - 0.5, r * 0.7, r * 0.7, a, a + 270
                    exit
                }
                for (k = 0; k < n; ++k) {
                    a = 2 * pi * k / n
                    x = r - 0.5 + cos(a) * r * 0.7; y = r - 0.5 + sin(a) * r * 0.7
                    if (style == "dots")
                        printf "fill %s circle %.1f,%.1f %.1f,%.1f ",
                            shade((f - k + n) % n), x, y, x + s / 10, y
                    else
                        printf "stroke %s stroke-width %.1f line %.1f,%.1f %.1f,%.1f ",
                            shade((f - k + n) % n), s / 12,
                            r - 0.5 + cos(a) * r * 0.4, r - 0.5 + sin(a) * r * 0.4, x, y
                }
            }')
        args+=(\( -size "${size}x${size}" xc:none -draw "$mvg" \))
    done
    convert -delay 8 -loop 0 -dispose Background "${args[@]}" "$work/$name.gif"
}
# Tango's blue, green, red, dark grey and orange.
colours=('52 101 164' '115 210 22' '204 0 0' '85 87 83' '245 121 0')
n=0
for size in 16 24 32 48 64; do
    for style in dots spokes arc; do
        frames=$(( size < 32 ? 8 : 12 ))
        [ "$style" = arc ] && frames=8
        name=spinner-$size-$style
        spinner "$name" "$size" "$frames" "$style" "${colours[$(( n % 5 ))]}"
        # Half of them optimised as a GIF tool saves them: changed rectangles only.
        if (( n % 2 )); then
            gifsicle -O2 "$work/$name.gif" -o "$out/small/$name.gif"
        else
            cp "$work/$name.gif" "$out/small/$name.gif"
        fi
        n=$(( n + 1 ))
    done
done

(cd "$out" && find . -name '*.gif' | LC_ALL=C sort | xargs sha256sum) > "$out/SHA256SUMS"
if [ "$mode" = check ]; then
    if diff -u "$target/SHA256SUMS" "$out/SHA256SUMS"; then
        echo "corpus matches $target/SHA256SUMS"
    else
        echo "corpus differs from $target/SHA256SUMS" >&2
        exit 1
    fi
else
    echo "$(find "$out" -name '*.gif' | wc -l) files, $(du -sh "$out" | cut -f1) in $out" >&2
fi
