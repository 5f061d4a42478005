// Writes samples/sample.gif, the animation the project ships and the README shows: an
// 80 x 48 scene of a house on a meadow under a transparent sky, a ball bouncing past it,
// a cloud drifting by and the windows lighting up at the end. It is drawn as palette
// indexes and encoded with the test GIF writer, and it uses the features a reader has to
// get right: a transparent colour from the first frame on (so the canvas is ARGB32),
// small frames composited over the canvas, the three disposal methods that change it
// (keep, restore to background, restore to previous), a local colour table, an
// interlaced frame and a NETSCAPE looping extension.
//
//     make-sample samples/sample.gif

#include "gifwriter.h"

#include <QtCore/qfile.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr int Width = 80;
constexpr int Height = 48;
constexpr int GroundTop = 38;

// The global colour table; index 0 is the transparent colour of every frame.
enum Color {
    Sky = 0,
    Grass,
    DarkGrass,
    Wall,
    Roof,
    Door,
    Window,
    Ball,
    BallEdge,
    Cloud,
    CloudShade,
};
const QVector<QRgb> Palette = {
    0xff00ff, 0x4caf50, 0x2e7d32, 0xf0deb4, 0xb03a2e, 0x6b4423,
    0x3b6fa0, 0xf4d03f, 0xc77c0e, 0xffffff, 0x8a9bb0,
};

// A rectangle of palette indexes, row by row.
struct Picture
{
    Picture(int width, int height, int fill = Sky)
        : width(width), height(height), pixels(width * height, fill) { }
    void set(int x, int y, int index)
    {
        if (x >= 0 && y >= 0 && x < width && y < height)
            pixels[y * width + x] = index;
    }
    void rect(int x, int y, int w, int h, int index)
    {
        for (int row = y; row < y + h; ++row)
            for (int column = x; column < x + w; ++column)
                set(column, row, index);
    }
    // A disc centred in the pixel grid point (cx, cy), radius r, with a one-pixel rim.
    void disc(double cx, double cy, double r, int inside, int rim)
    {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                if (d <= r)
                    set(x, y, d > r - 1.2 ? rim : inside);
            }
        }
    }
    Picture crop(int x, int y, int w, int h) const
    {
        Picture part(w, h);
        for (int row = 0; row < h; ++row)
            for (int column = 0; column < w; ++column)
                part.set(column, row, pixels[(y + row) * width + x + column]);
        return part;
    }

    int width;
    int height;
    QVector<int> pixels;
};

Picture scene()
{
    Picture p(Width, Height);
    p.rect(0, GroundTop, Width, Height - GroundTop, Grass);
    for (int x = 0; x < Width; x += 4)
        p.rect(x + (x / 4) % 2, GroundTop + 3 + (x / 4) % 3, 2, 1, DarkGrass);
    // The house: a wall, a roof triangle over it, a door and two windows.
    p.rect(6, 22, 24, 16, Wall);
    for (int row = 0; row < 12; ++row)
        p.rect(17 - row - 1, 10 + row, 2 * row + 4, 1, Roof);
    p.rect(15, 29, 6, 9, Door);
    p.rect(9, 25, 4, 4, Window);
    p.rect(23, 25, 4, 4, Window);
    return p;
}

Picture ball()
{
    Picture p(12, 12);
    p.disc(6, 6, 6, Ball, BallEdge);
    p.rect(3, 3, 2, 2, Cloud); // a highlight
    return p;
}

Picture cloud()
{
    Picture p(22, 9);
    p.disc(6, 5.5, 4.5, Cloud, CloudShade);
    p.disc(12, 4.5, 4.5, Cloud, CloudShade);
    p.disc(17, 5.5, 4, Cloud, CloudShade);
    p.rect(5, 6, 13, 3, Cloud);
    p.rect(4, 8, 15, 1, CloudShade);
    return p;
}

// The row order of an interlaced frame: every 8th row from 0, every 8th from 4, every
// 4th from 2, then the odd rows.
QVector<int> interlaced(const Picture &p)
{
    QVector<int> out;
    const int starts[4] = { 0, 4, 2, 1 };
    const int steps[4] = { 8, 8, 4, 2 };
    for (int pass = 0; pass < 4; ++pass)
        for (int row = starts[pass]; row < p.height; row += steps[pass])
            out += p.pixels.mid(row * p.width, p.width);
    return out;
}

QByteArray sample()
{
    GifWriter w;
    w.header().screen(Width, Height, Palette, Sky).loop(0);

    // Frame 0: the whole scene, kept as the base of everything that follows.
    const Picture base = scene();
    w.graphicControl(60, GifWriter::DisposalKeep, Sky)
            .image(0, 0, Width, Height, base.pixels);

    // Frames 1 to 5: the ball in a 12 x 12 frame whose corners are transparent, so the
    // scene shows through them. Each frame is restored to what was there before it.
    const Picture b = ball();
    const int xs[5] = { 34, 42, 50, 58, 66 };
    const int ys[5] = { 26, 13, 8, 13, 26 };
    for (int i = 0; i < 5; ++i)
        w.graphicControl(10, GifWriter::DisposalPrevious, Sky)
                .image(xs[i], ys[i], b.width, b.height, b.pixels);

    // Frame 6: a cloud in the sky, removed afterwards by restoring its area to the
    // background, which is transparent here.
    const Picture c = cloud();
    w.graphicControl(40, GifWriter::DisposalBackground, Sky)
            .image(44, 2, c.width, c.height, c.pixels);

    // Frame 7: the windows light up, drawn with a local colour table of its own and
    // stored interlaced. Index 0 stays transparent, so the wall between them is kept.
    Picture lights = base.crop(9, 25, 18, 4);
    for (int &index : lights.pixels)
        index = index == Window ? 1 : 0;
    lights.rect(14, 0, 4, 1, 2); // brighter light at the top of the right window
    lights.rect(0, 1, 4, 1, 2);  // and across the second row of the left one
    w.graphicControl(150, GifWriter::DisposalNone, 0)
            .image(9, 25, lights.width, lights.height, interlaced(lights),
                   { 0x000000, 0xffd54f, 0xfff3c0 }, true);

    return w.trailer().data();
}

} // namespace

int main(int argc, char *argv[])
{
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("sample.gif");
    const QByteArray gif = sample();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(gif) != gif.size()) {
        fprintf(stderr, "make-sample: %s: cannot write\n", qPrintable(path));
        return 1;
    }
    printf("%s: %d bytes\n", qPrintable(path), int(gif.size()));
    return 0;
}
