// Makes the files of the benchmark's own corpus that no stock tool writes; the rest come
// from ImageMagick and gifsicle (bench/make-corpus.sh runs both). The output depends on
// nothing but the input and the arguments.
//
//   gifcorpus recut IN OUT [SEED]   IN with the image data of every frame cut anew into
//                                   sub-blocks of 1 to 32 bytes, a pseudo-random length
//                                   each (the same for the same seed); every other byte,
//                                   the LZW code stream included, stays as it is
//   gifcorpus sprites OUT           an 800x600 animation drawn here: a landscape, sprites
//                                   with their own colour tables, a transparent index and
//                                   restore-to-previous disposal moving over it, and
//                                   full-width strips with disposal none that wipe a
//                                   second landscape over the first

#include "gifwriter.h"

#include <QtCore/qfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// xorshift32: a tiny generator whose sequence is fixed by its seed on every machine.
struct Random
{
    quint32 state;
    quint32 next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// The byte length of a colour table announced by a packed field (bit 7 set: present,
// bits 0-2: 2^(n+1) entries of 3 bytes).
int tableBytes(uchar packed)
{
    return (packed & 0x80) ? 3 * (2 << (packed & 7)) : 0;
}

// Copies a chain of sub-blocks, terminator included, from in at p to out (when given)
// and returns the position after it, or -1 when the chain runs past the end.
int copyChain(const QByteArray &in, int p, QByteArray *out, QByteArray *payload = nullptr)
{
    const int n = int(in.size());
    while (p < n) {
        const int length = uchar(in[p]);
        if (p + 1 + length > n)
            return -1;
        if (out)
            out->append(in.constData() + p, length + 1);
        if (payload)
            payload->append(in.constData() + p + 1, length);
        p += length + 1;
        if (length == 0)
            return p;
    }
    return -1;
}

// A GIF is a 13-byte header and screen descriptor, an optional global table, then blocks:
// 0x21 label sub-blocks... (extensions, copied whole), 0x2C and 9 descriptor bytes, an
// optional local table, the LZW minimum code size and the data sub-blocks (re-cut), and
// the trailer 0x3B (copied with anything behind it).
bool recut(const QByteArray &in, QByteArray *out, quint32 seed)
{
    Random random{ seed ? seed : 1 };
    const int n = int(in.size());
    if (n < 13)
        return false;
    int p = 13 + tableBytes(uchar(in[10]));
    if (p > n)
        return false;
    out->append(in.left(p));
    while (p < n) {
        const uchar introducer = uchar(in[p]);
        if (introducer == 0x3B) {
            out->append(in.mid(p));
            return true;
        }
        if (introducer == 0x21 && p + 1 < n) {
            out->append(in.mid(p, 2));
            p = copyChain(in, p + 2, out);
        } else if (introducer == 0x2C && p + 10 < n) {
            const int head = 10 + tableBytes(uchar(in[p + 9])) + 1; // ... code size
            if (p + head > n)
                return false;
            out->append(in.mid(p, head));
            QByteArray payload;
            p = copyChain(in, p + head, nullptr, &payload);
            for (int i = 0; i < payload.size();) {
                const int length = std::min(int(1 + random.next() % 32), int(payload.size()) - i);
                out->append(char(length));
                out->append(payload.mid(i, length));
                i += length;
            }
            out->append(char(0));
        } else {
            return false;
        }
        if (p < 0)
            return false;
    }
    return true;
}

// ----- The sprite animation -----

constexpr int Width = 800;
constexpr int Height = 600;

// The global table: a 6x6x6 colour cube (index 36 r + 6 g + b) and 40 greys.
QVector<QRgb> cubePalette()
{
    QVector<QRgb> colors;
    for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 6; ++g) {
            for (int b = 0; b < 6; ++b)
                colors.append(qRgb(r * 51, g * 51, b * 51));
        }
    }
    for (int i = 0; i < 40; ++i)
        colors.append(qRgb(i * 255 / 39, i * 255 / 39, i * 255 / 39));
    return colors;
}

// A colour on the cube with 4x4 ordered dithering, as a GIF encoder without error
// diffusion writes a smooth picture.
int cubeIndex(int x, int y, int r, int g, int b)
{
    static const int bayer[4][4] = { { 0, 8, 2, 10 }, { 12, 4, 14, 6 },
                                     { 3, 11, 1, 9 }, { 15, 7, 13, 5 } };
    const int threshold = (2 * bayer[y & 3][x & 3] + 1) * 255;
    auto level = [threshold](int v) {
        return std::min(5, (std::clamp(v, 0, 255) * 5 * 32 + threshold) / (255 * 32));
    };
    return 36 * level(r) + 6 * level(g) + level(b);
}

// A landscape: a sky from the horizon colour up, a sun, three ranges of hills and a
// field with furrows. night turns it into a dusk version for the wipe.
QVector<int> landscape(bool night)
{
    QVector<int> indexes(Width * Height);
    for (int y = 0; y < Height; ++y) {
        for (int x = 0; x < Width; ++x) {
            const double t = double(y) / Height;
            int r = night ? int(40 + 120 * t) : int(90 + 120 * t);
            int g = night ? int(30 + 60 * t) : int(150 + 80 * t);
            int b = night ? int(90 + 40 * t) : int(230 + 20 * t);
            const double sx = x - 620.0, sy = y - (night ? 330.0 : 110.0);
            if (sx * sx + sy * sy < 55.0 * 55.0) {
                r = 255, g = night ? 140 : 240, b = night ? 60 : 170;
            }
            for (int range = 0; range < 3; ++range) {
                const double top = 300 + 60 * range
                        + 40 * std::sin(x * (0.007 + 0.004 * range) + range * 1.7)
                        + 15 * std::sin(x * 0.031 + range);
                if (y >= top) {
                    const int shade = int((y - top) * 0.4);
                    r = (night ? 40 : 60) + 25 * range - shade / 3;
                    g = (night ? 60 : 120) + 30 * range - shade / 2;
                    b = (night ? 70 : 60) + 10 * range - shade / 4;
                }
            }
            if (y >= 500) {
                const int furrow = ((x + (y - 500) * (x - 400) / 100) / 12) & 1;
                r = (night ? 70 : 130) + 30 * furrow;
                g = (night ? 50 : 100) + 20 * furrow;
                b = (night ? 40 : 50) + 10 * furrow;
            }
            indexes[y * Width + x] = cubeIndex(x, y, r, g, b);
        }
    }
    return indexes;
}

// A sprite: its pixels as indexes into its own table, index 0 transparent.
struct Sprite
{
    int width = 0;
    int height = 0;
    QVector<int> indexes;
    QVector<QRgb> colors;
};

// A shaded ball of 32 tones; the highlight circles round as phase goes on.
Sprite ball(int size, QRgb tint, int phase)
{
    Sprite s{ size, size, QVector<int>(size * size), { 0 } };
    for (int i = 0; i < 31; ++i)
        s.colors.append(qRgb(qRed(tint) * (i + 8) / 38, qGreen(tint) * (i + 8) / 38,
                             qBlue(tint) * (i + 8) / 38));
    const double radius = size / 2.0 - 0.5;
    const double hx = radius * (1 + 0.4 * std::cos(phase * 0.3));
    const double hy = radius * (1 - 0.4 * std::sin(phase * 0.3));
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = x - radius, dy = y - radius;
            if (dx * dx + dy * dy > radius * radius)
                continue;
            const double d = std::hypot(x - hx, y - hy) / (2 * radius);
            s.indexes[y * size + x] = 1 + std::clamp(int(31 * (1 - d)), 0, 30);
        }
    }
    return s;
}

// A five-pointed star of 16 tones, turned by phase.
Sprite star(int size, int phase)
{
    Sprite s{ size, size, QVector<int>(size * size), { 0 } };
    for (int i = 0; i < 15; ++i)
        s.colors.append(qRgb(255, 150 + i * 7, 20 + i * 10));
    const double c = size / 2.0, turn = phase * 0.15;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = x - c, dy = y - c;
            const double angle = std::atan2(dy, dx) + turn;
            // The outline swings between the inner and the outer radius five times.
            const double edge = c * (0.45 + 0.55 * std::pow(std::abs(std::cos(2.5 * angle)), 3));
            const double d = std::hypot(dx, dy);
            if (d < edge)
                s.indexes[y * size + x] = 1 + std::min(14, int(15 * d / c));
        }
    }
    return s;
}

// A ring whose 64 hues run round it, turned by phase.
Sprite ring(int size, int phase)
{
    Sprite s{ size, size, QVector<int>(size * size), { 0 } };
    for (int i = 0; i < 63; ++i) {
        const double h = i * 6.2831853 / 63;
        s.colors.append(qRgb(int(127 + 127 * std::cos(h)), int(127 + 127 * std::cos(h - 2.094)),
                             int(127 + 127 * std::cos(h + 2.094))));
    }
    const double c = size / 2.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x - c, y - c);
            if (d > c - 1 || d < c * 0.55)
                continue;
            const double angle = std::atan2(y - c, x - c) + 3.14159265 + phase * 0.2;
            s.indexes[y * size + x] = 1 + int(angle * 63 / 6.2831853) % 63;
        }
    }
    return s;
}

// The background, then for every step one sprite frame (restore to previous: the sprite
// shows for its frame and leaves the canvas as it was) and after every fourth step one
// 800x20 strip of the dusk landscape (disposal none), so that after 120 steps the wipe
// has covered the screen.
QByteArray spriteAnimation()
{
    const QVector<int> day = landscape(false);
    const QVector<int> dusk = landscape(true);
    GifWriter gif;
    gif.header().screen(Width, Height, cubePalette(), 0).loop(0);
    gif.graphicControl(4, GifWriter::DisposalNone).image(0, 0, Width, Height, day);
    constexpr int Steps = 120;
    constexpr int StripHeight = Height / (Steps / 4);
    for (int step = 0; step < Steps; ++step) {
        Sprite sprite;
        switch (step % 3) {
        case 0:
            sprite = ball(48, qRgb(230, 60, 40), step);
            break;
        case 1:
            sprite = star(64, step);
            break;
        default:
            sprite = ring(96, step);
            break;
        }
        const int x = int((Width - sprite.width) * (0.5 + 0.45 * std::sin(step * 0.11)));
        const int y = int((Height - sprite.height) * (0.5 + 0.45 * std::sin(step * 0.07 + 1)));
        gif.graphicControl(4, GifWriter::DisposalPrevious, 0)
                .image(x, y, sprite.width, sprite.height, sprite.indexes, sprite.colors);
        if (step % 4 == 3) {
            const int top = (step / 4) * StripHeight;
            gif.graphicControl(4, GifWriter::DisposalNone)
                    .image(0, top, Width, StripHeight, dusk.mid(top * Width, StripHeight * Width));
        }
    }
    return gif.trailer().data();
}

bool writeFile(const char *name, const QByteArray &data)
{
    QFile file(QString::fromLocal8Bit(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", name);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray command = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (command == "recut" && (argc == 4 || argc == 5)) {
        QFile file(QString::fromLocal8Bit(argv[2]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[2]);
            return 1;
        }
        QByteArray out;
        const quint32 seed = argc == 5 ? quint32(std::strtoul(argv[4], nullptr, 0)) : 2024;
        if (!recut(file.readAll(), &out, seed)) {
            std::fprintf(stderr, "%s: not a well-formed GIF\n", argv[2]);
            return 1;
        }
        return writeFile(argv[3], out) ? 0 : 1;
    }
    if (command == "sprites" && argc == 3)
        return writeFile(argv[2], spriteAnimation()) ? 0 : 1;
    std::fprintf(stderr, "usage: %s recut IN OUT [SEED] | sprites OUT\n", argv[0]);
    return 2;
}
