// Canvas-level tests of frame setup, disposal, colour lookup and interlaced row order:
// each case is a small GIF made with the test writer, read through QImageReader (or fed
// to the handler in pieces), and judged by the raw 32-bit pixels and the format of the
// canvases handed out, as an application sees them. The hostile cases are streams whose
// frame geometry would make a careless decoder write outside the canvas or the saved
// area; they run under the sanitizers in CI.

#include <QtTest/QtTest>

#include "gifwriter.h"
#include "testsupport.h"

#include <QtCore/qbuffer.h>
#include <QtGui/qimagereader.h>

#include <tuple>

namespace {

constexpr quint32 R = 0xffff0000;
constexpr quint32 G = 0xff00ff00;
constexpr quint32 B = 0xff0000ff;
constexpr quint32 W = 0xffffffff;
// The value a pixel gets from a transparent fill or an index beyond the table.
constexpr quint32 T = 0x00ffffff;

const QVector<QRgb> rgbw = { R, G, B, W };

// Sixteen distinct opaque colours, for cases that tell stream positions apart.
QVector<QRgb> sixteen()
{
    QVector<QRgb> colors;
    for (int i = 0; i < 16; ++i)
        colors.append(qRgb(i * 16, 255 - i * 8, (i * 97) & 0xff));
    return colors;
}

quint32 opaque(QRgb color)
{
    return 0xff000000u | color;
}

QVector<quint32> rawPixels(const QImage &image)
{
    QVector<quint32> values;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            values.append(GifTest::pixel(image, x, y));
    return values;
}

// An interlaced frame's data holding only its first `sent` rows, each row one colour
// (its stream position), without the terminator: the stream ends inside the frame.
QByteArray truncatedRows(int width, int sent, int minCodeSize, int extra = 0)
{
    QVector<int> codes = { 1 << minCodeSize };
    for (int row = 0; row < sent; ++row)
        for (int x = 0; x < width; ++x)
            codes.append(row);
    for (int x = 0; x < extra; ++x)
        codes.append(sent);
    return GifWriter::lzwCodes(codes, minCodeSize);
}

} // namespace

class tst_pixels : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void screenSize_data();
    void screenSize();
    void canvasFormat_data();
    void canvasFormat();
    void firstFrameBackground_data();
    void firstFrameBackground();

    void disposal_data();
    void disposal();
    void disposalRestoresExactly();
    void disposalOnlyOnce();
    void disposalTiming_data();
    void disposalTiming();
    void clampedRectangle_data();
    void clampedRectangle();
    void savedAreaGrows();

    void colorLookup_data();
    void colorLookup();
    void transparencyAcrossFrames();
    void truncatedFrame_data();
    void truncatedFrame();

    void interlaceRowOrder_data();
    void interlaceRowOrder();
    void interlaceRowCopies_data();
    void interlaceRowCopies();
    void interlaceTallPreview_data();
    void interlaceTallPreview();

    void frameOutsideScreen_data();
    void frameOutsideScreen();
    void screenLargerThanCanvas_data();
    void screenLargerThanCanvas();
    void zeroScreenDimension_data();
    void zeroScreenDimension();
    void nullCanvas_data();
    void nullCanvas();
    void allocationLimit();
    void laterFramesKeepScreen_data();
    void laterFramesKeepScreen();
};

void tst_pixels::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    GifTest::readAll(GifWriter().header().screen(1, 1, rgbw).image(0, 0, 1, 1, { 0 })
                             .trailer().data());
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

// A logical screen more than ten times the first frame's size (and over 2009) is taken
// to be bogus and replaced by the frame's extent; a zero screen dimension likewise.
void tst_pixels::screenSize_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QSize>("canvas");

    QTest::newRow("width 2009, frame 100") << QSize(2009, 10) << QRect(0, 0, 100, 10)
                                           << QSize(2009, 10);
    QTest::newRow("width 2010, frame 100") << QSize(2010, 10) << QRect(5, 0, 100, 10)
                                           << QSize(105, 10);
    QTest::newRow("width 3009, frame 300") << QSize(3009, 10) << QRect(0, 0, 300, 10)
                                           << QSize(3009, 10);
    QTest::newRow("width 3010, frame 300") << QSize(3010, 10) << QRect(0, 0, 300, 10)
                                           << QSize(300, 10);
    QTest::newRow("height 2009, frame 100") << QSize(10, 2009) << QRect(0, 0, 10, 100)
                                            << QSize(10, 2009);
    QTest::newRow("height 2010, frame 100") << QSize(10, 2010) << QRect(0, 5, 10, 100)
                                            << QSize(10, 105);
    QTest::newRow("height 3009, frame 300") << QSize(10, 3009) << QRect(0, 0, 10, 300)
                                            << QSize(10, 3009);
    QTest::newRow("height 3010, frame 300") << QSize(10, 3010) << QRect(0, 0, 10, 300)
                                            << QSize(10, 300);
    QTest::newRow("width 0") << QSize(0, 10) << QRect(3, 0, 4, 10) << QSize(7, 10);
    QTest::newRow("height 0") << QSize(10, 0) << QRect(0, 2, 10, 5) << QSize(10, 7);
    QTest::newRow("both 0") << QSize(0, 0) << QRect(3, 2, 4, 5) << QSize(7, 7);
    QTest::newRow("frame larger than screen") << QSize(4, 4) << QRect(0, 0, 8, 8)
                                              << QSize(4, 4);
}

void tst_pixels::screenSize()
{
    QFETCH(QSize, screen);
    QFETCH(QRect, frame);
    QFETCH(QSize, canvas);
    const QByteArray gif = GifWriter().header().screen(screen.width(), screen.height(), rgbw)
            .image(frame.x(), frame.y(), frame.width(), frame.height(),
                   QVector<int>(frame.width() * frame.height(), 1))
            .trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.size, canvas);
    QCOMPARE(s.frames.size(), 1);
    QCOMPARE(s.frames[0].image.size(), canvas);
    QCOMPARE(GifTest::pixel(s.frames[0].image, frame.x(), frame.y()), G);
}

// The canvas format follows the transparency in force when the first frame starts and
// never changes afterwards.
void tst_pixels::canvasFormat_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("format");

    const auto start = [] { return GifWriter().header().screen(2, 1, rgbw); };
    QTest::newRow("opaque") << start().image(0, 0, 2, 1, { 0, 1 })
                                       .image(0, 0, 2, 1, { 1, 0 }).trailer().data()
                            << int(QImage::Format_RGB32);
    QTest::newRow("transparent at the first frame")
            << start().graphicControl(0, 0, 1).image(0, 0, 2, 1, { 0, 1 })
                       .graphicControl(0, 0, -1).image(0, 0, 2, 1, { 1, 0 }).trailer().data()
            << int(QImage::Format_ARGB32);
    QTest::newRow("transparent from the second frame")
            << start().image(0, 0, 2, 1, { 0, 1 })
                       .graphicControl(0, 0, 1).image(0, 0, 2, 1, { 1, 0 }).trailer().data()
            << int(QImage::Format_RGB32);
    QTest::newRow("transparency withdrawn before the first frame")
            << start().graphicControl(0, 0, 1).graphicControl(0, 0, -1)
                       .image(0, 0, 2, 1, { 0, 1 }).image(0, 0, 2, 1, { 1, 0 }).trailer().data()
            << int(QImage::Format_RGB32);
}

void tst_pixels::canvasFormat()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, format);
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 2);
    for (const GifTest::Frame &frame : s.frames)
        QCOMPARE(int(frame.image.format()), format);
}

// What lies under the first frame: nothing when it covers the screen, else the whole
// screen filled with the transparent value or the background colour.
void tst_pixels::firstFrameBackground_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QVector<quint32>>("pixels"); // 3x2 canvas

    // Background index 2 (blue) in the global table.
    const auto start = [] { return GifWriter().header().screen(3, 2, rgbw, 2); };
    const QVector<QRgb> local = { W, B, G, R };

    QTest::newRow("covering, transparent pixels stay 0")
            << start().graphicControl(0, 0, 1).image(0, 0, 3, 2, { 0, 1, 0, 1, 0, 1 })
                       .trailer().data()
            << QVector<quint32>{ R, 0, R, 0, R, 0 };
    QTest::newRow("larger than the screen")
            << start().graphicControl(0, 0, 1)
                       .image(0, 0, 4, 3, { 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0 })
                       .trailer().data()
            << QVector<quint32>{ R, 0, R, 0, R, 0 };
    QTest::newRow("at (1,0), transparent index")
            << start().graphicControl(0, 0, 1).image(1, 0, 2, 2, { 0, 1, 1, 0 })
                       .trailer().data()
            << QVector<quint32>{ T, R, T, T, T, R };
    QTest::newRow("at (1,0), background index")
            << start().image(1, 0, 2, 2, { 0, 1, 1, 0 }).trailer().data()
            << QVector<quint32>{ B, R, G, B, G, R };
    QTest::newRow("one column narrower, background index")
            << start().image(0, 0, 2, 2, { 0, 1, 1, 0 }).trailer().data()
            << QVector<quint32>{ R, G, B, G, R, B };
    QTest::newRow("partial, transparent index")
            << start().graphicControl(0, 0, 3).image(0, 0, 2, 1, { 0, 1 }).trailer().data()
            << QVector<quint32>{ R, G, T, T, T, T };
    QTest::newRow("partial, no transparency, no global table")
            << GifWriter().header().screen(3, 2, {}, 2)
                       .image(0, 0, 2, 1, { 0, 1 }, rgbw).trailer().data()
            << QVector<quint32>{ R, G, 0, 0, 0, 0 };
    // Our choice: a first frame with its own table fills the screen once that table has
    // been read, so the background index names a colour of the frame's table (entry 2,
    // green), not the empty table whose only set entry is the transparent one.
    QTest::newRow("partial, own table, background index")
            << start().image(0, 0, 2, 1, { 0, 1 }, local).trailer().data()
            << QVector<quint32>{ W, B, G, G, G, G };
    QTest::newRow("partial, own table, transparent index")
            << start().graphicControl(0, 0, 0).image(0, 0, 2, 1, { 0, 1 }, local)
                       .trailer().data()
            << QVector<quint32>{ T, B, T, T, T, T };
}

void tst_pixels::firstFrameBackground()
{
    QFETCH(QByteArray, gif);
    QFETCH(QVector<quint32>, pixels);
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 1);
    COMPARE_PIXELS(s.frames[0].image, pixels);
}

// Frame 1 paints a 4x2 screen red, frame 2 (2x2, green and blue) carries the disposal
// code, frame 3 (one pixel at (3,1)) shows what the disposal left.
void tst_pixels::disposal_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("transparent");
    QTest::addColumn<bool>("globalTable");
    QTest::addColumn<int>("left");
    QTest::addColumn<QVector<quint32>>("pixels");

    const QVector<quint32> kept = { R, G, B, R, R, B, G, B };
    for (int code : { 0, 1, 4, 5, 6, 7 })
        QTest::addRow("code %d", code) << code << -1 << true << 1 << kept;
    QTest::newRow("background colour")
            << 2 << -1 << true << 1 << QVector<quint32>{ R, W, W, R, R, W, W, B };
    QTest::newRow("background, transparent index")
            << 2 << 3 << true << 1 << QVector<quint32>{ R, T, T, R, R, T, T, B };
    QTest::newRow("background, transparent index 0")
            << 2 << 0 << true << 1 << QVector<quint32>{ R, T, T, R, R, T, T, B };
    QTest::newRow("background, no global table: pixel (0,0)")
            << 2 << -1 << false << 1 << QVector<quint32>{ R, R, R, R, R, R, R, B };
    QTest::newRow("background, no global table: (0,0) of the frame itself")
            << 2 << -1 << false << 0 << QVector<quint32>{ G, G, R, R, G, G, R, B };
    QTest::newRow("previous") << 3 << -1 << true << 1
                              << QVector<quint32>{ R, R, R, R, R, R, R, B };
    QTest::newRow("previous, no global table") << 3 << -1 << false << 0
                                               << QVector<quint32>{ R, R, R, R, R, R, R, B };
}

void tst_pixels::disposal()
{
    QFETCH(int, code);
    QFETCH(int, transparent);
    QFETCH(bool, globalTable);
    QFETCH(int, left);
    QFETCH(QVector<quint32>, pixels);

    // Background index 3 (white), meaningful only with the global table.
    const QVector<QRgb> local = globalTable ? QVector<QRgb>() : rgbw;
    const QByteArray gif = GifWriter().header()
            .screen(4, 2, globalTable ? rgbw : QVector<QRgb>(), 3)
            .image(0, 0, 4, 2, QVector<int>(8, 0), local)
            .graphicControl(0, code, transparent)
            .image(left, 0, 2, 2, { 1, 2, 2, 1 }, local)
            .image(3, 1, 1, 1, { 2 }, local)
            .trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 3);
    QCOMPARE(GifTest::pixel(s.frames[1].image, left, 0), G);
    COMPARE_PIXELS(s.frames[2].image, pixels);
    // The transparent value goes into an RGB32 canvas as it is.
    QCOMPARE(s.frames[2].image.format(), QImage::Format_RGB32);
}

// Restore-to-previous copies the raw values back, alpha included: transparent zeros,
// transparent white from an index at the table's end, and what a transparent pixel of
// the disposed frame left alone.
void tst_pixels::disposalRestoresExactly()
{
    const QByteArray gif = GifWriter().header().screen(4, 2, rgbw, 0)
            .graphicControl(0, GifWriter::DisposalNone, 3)
            .image(0, 0, 4, 2, { 0, 3, 4, 1, 3, 2, 0, 4 })
            .graphicControl(0, GifWriter::DisposalPrevious, 3)
            .image(0, 0, 4, 2, { 1, 1, 3, 3, 2, 3, 2, 3 })
            .image(0, 0, 1, 1, { 3 })
            .trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 3);
    QCOMPARE(s.frames[0].image.format(), QImage::Format_ARGB32);
    COMPARE_PIXELS(s.frames[0].image, (QVector<quint32>{ R, 0, T, G, 0, B, R, T }));
    COMPARE_PIXELS(s.frames[1].image, (QVector<quint32>{ G, G, T, G, B, B, B, T }));
    COMPARE_PIXELS(s.frames[2].image, rawPixels(s.frames[0].image));
}

// A frame is disposed of once, at the first graphic control extension after it; a
// second extension before the next image changes nothing but the code in force, and the
// last extension's code is the one the next frame gets.
void tst_pixels::disposalOnlyOnce()
{
    const QByteArray gif = GifWriter().header().screen(4, 1, rgbw, 2)
            .image(0, 0, 4, 1, { 0, 0, 0, 0 })
            .graphicControl(0, GifWriter::DisposalBackground, -1)
            .image(1, 0, 2, 1, { 1, 1 })
            .graphicControl(0, GifWriter::DisposalBackground, 3)
            .graphicControl(0, GifWriter::DisposalNone, -1)
            .image(3, 0, 1, 1, { 1 })
            .image(0, 0, 1, 1, { 0 })
            .trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 4);
    COMPARE_PIXELS(s.frames[2].image, (QVector<quint32>{ R, B, B, G }));
    COMPARE_PIXELS(s.frames[3].image, (QVector<quint32>{ R, B, B, G }));
}

// Disposal uses the transparency and colour table of the frame it disposes of: at a
// graphic control extension before the extension's own values are stored, at frame
// setup before the new frame's table is chosen. Frame 2 (green, at (1,0)) is disposed
// to the background; the value at (1,0) in frame 3 tells which values were used. Frame 3
// (green, at (3,0)) has disposal none, or no extension at all: frame 4 shows it kept.
void tst_pixels::disposalTiming_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<quint32>("value");

    const auto build = [](int transparent2, const QVector<QRgb> &local2, bool extension,
                          int transparent3, const QVector<QRgb> &local3) {
        GifWriter w;
        w.header().screen(4, 1, rgbw, 2).image(0, 0, 4, 1, { 0, 0, 0, 0 })
                .graphicControl(0, GifWriter::DisposalBackground, transparent2)
                .image(1, 0, 2, 1, { 1, 1 }, local2);
        if (extension)
            w.graphicControl(0, GifWriter::DisposalNone, transparent3);
        return w.image(3, 0, 1, 1, { 1 }, local3).image(0, 0, 1, 1, { 0 }).trailer().data();
    };
    const QVector<QRgb> whiteAt2 = { R, G, W, B };
    const QVector<QRgb> greens = { R, G, G, G };

    QTest::newRow("extension: transparency of the disposed frame")
            << build(3, {}, true, -1, {}) << T;
    QTest::newRow("extension: transparency of the next frame not yet in force")
            << build(-1, {}, true, 3, {}) << B;
    QTest::newRow("setup: transparency in force") << build(3, {}, false, -1, {}) << T;
    QTest::newRow("extension: table of the disposed frame")
            << build(-1, whiteAt2, true, -1, {}) << W;
    QTest::newRow("setup: table of the disposed frame")
            << build(-1, whiteAt2, false, -1, {}) << W;
    QTest::newRow("setup: the next frame's own table not yet in force")
            << build(-1, whiteAt2, false, -1, greens) << W;
}

void tst_pixels::disposalTiming()
{
    QFETCH(QByteArray, gif);
    QFETCH(quint32, value);
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 4);
    QCOMPARE(GifTest::pixel(s.frames[1].image, 1, 0), G);
    QCOMPARE(GifTest::pixel(s.frames[2].image, 1, 0), value);
    QCOMPARE(GifTest::pixel(s.frames[2].image, 2, 0), value);
    QCOMPARE(GifTest::pixel(s.frames[2].image, 3, 0), G);
    QCOMPARE(GifTest::pixel(s.frames[3].image, 3, 0), G);
}

// A frame at or beyond the screen's right or bottom edge draws nothing, yet its clamped
// rectangle is the last column or row of the screen, which disposal acts on.
void tst_pixels::clampedRectangle_data()
{
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<int>("code");
    QTest::addColumn<QVector<quint32>>("pixels"); // 4x2, after frame 2's disposal

    QTest::newRow("left at the edge") << QPoint(4, 0) << 2
                                      << QVector<quint32>{ R, G, B, W, G, B, R, W };
    QTest::newRow("left beyond the edge") << QPoint(6, 0) << 2
                                          << QVector<quint32>{ R, G, B, W, G, B, R, W };
    QTest::newRow("top at the bottom edge") << QPoint(0, 2) << 2
                                            << QVector<quint32>{ R, G, B, R, W, W, R, G };
    QTest::newRow("beyond both edges") << QPoint(5, 3) << 2
                                       << QVector<quint32>{ R, G, B, R, G, B, R, W };
    QTest::newRow("left beyond, previous") << QPoint(6, 0) << 3
                                           << QVector<quint32>{ R, G, B, R, G, B, R, G };
    QTest::newRow("below, previous") << QPoint(0, 5) << 3
                                     << QVector<quint32>{ R, G, B, R, G, B, R, G };
}

void tst_pixels::clampedRectangle()
{
    QFETCH(QPoint, position);
    QFETCH(int, code);
    QFETCH(QVector<quint32>, pixels);
    const QVector<quint32> first = { R, G, B, R, G, B, R, G };
    const QByteArray gif = GifWriter().header().screen(4, 2, rgbw, 3)
            .image(0, 0, 4, 2, { 0, 1, 2, 0, 1, 2, 0, 1 })
            .graphicControl(0, code, -1)
            .image(position.x(), position.y(), 2, 2, { 1, 1, 1, 1 })
            .image(0, 0, 1, 1, { 0 })
            .trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 3);
    COMPARE_PIXELS(s.frames[0].image, first);
    COMPARE_PIXELS(s.frames[1].image, first);
    COMPARE_PIXELS(s.frames[2].image, pixels);
}

// The saved area of a 50x40 frame must grow to hold a following 30x60 one.
void tst_pixels::savedAreaGrows()
{
    const int width = 60;
    const int height = 70;
    QVector<int> pattern;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pattern.append((x + y) % 4);
    const QByteArray gif = GifWriter().header().screen(width, height, rgbw)
            .image(0, 0, width, height, pattern)
            .graphicControl(0, GifWriter::DisposalPrevious, -1)
            .image(0, 0, 50, 40, QVector<int>(50 * 40, 1))
            .graphicControl(0, GifWriter::DisposalPrevious, -1)
            .image(5, 5, 30, 60, QVector<int>(30 * 60, 2))
            .image(0, 0, 1, 1, { 0 })
            .trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 4);
    const QVector<quint32> first = rawPixels(s.frames[0].image);
    QVector<quint32> third = first;
    for (int y = 5; y < 65; ++y)
        for (int x = 5; x < 35; ++x)
            third[y * width + x] = B;
    COMPARE_PIXELS(s.frames[2].image, third);
    COMPARE_PIXELS(s.frames[3].image, first);
}

// Colour lookup seen through drawn pixels. Frame 1 paints the row with P from its own
// table; frame 2 draws the given raw codes (code size 8: 256 clears, 257 ends), so
// pixels it passes over keep P.
void tst_pixels::colorLookup_data()
{
    QTest::addColumn<QVector<QRgb>>("global");
    QTest::addColumn<QVector<QRgb>>("local");
    QTest::addColumn<int>("transparent");
    QTest::addColumn<QVector<int>>("codes");
    QTest::addColumn<QVector<quint32>>("pixels");

    const quint32 P = 0xff123456;
    QTest::newRow("index at and beyond the table's end")
            << rgbw << QVector<QRgb>() << -1 << QVector<int>{ 256, 4, 5, 3, 0x80, 257 }
            << QVector<quint32>{ T, T, W, T };
    QTest::newRow("first code above 255 uses its low 8 bits")
            << rgbw << QVector<QRgb>() << -1 << QVector<int>{ 256, 0x102, 257 }
            << QVector<quint32>{ B };
    QTest::newRow("transparent index naming an entry is not drawn")
            << rgbw << QVector<QRgb>() << 1 << QVector<int>{ 256, 0, 1, 2, 1, 257 }
            << QVector<quint32>{ R, P, B, P };
    // The whole first code is compared with the transparent index, its low 8 bits only
    // pick the colour; a string value is compared by its low 8 bits.
    QTest::newRow("first code above 255 with the transparent index in its low bits")
            << rgbw << QVector<QRgb>() << 2 << QVector<int>{ 256, 0x102, 2, 257 }
            << QVector<quint32>{ T, P };
    QTest::newRow("local table bounds the indexes")
            << rgbw << QVector<QRgb>{ R, G } << -1 << QVector<int>{ 256, 1, 2, 3, 257 }
            << QVector<quint32>{ G, T, T };
    QTest::newRow("no table: 0 up to the declared count, transparent above")
            << QVector<QRgb>() << QVector<QRgb>() << -1
            << QVector<int>{ 256, 0, 4, 5, 255, 257 } << QVector<quint32>{ 0, 0, T, T };
}

void tst_pixels::colorLookup()
{
    QFETCH(QVector<QRgb>, global);
    QFETCH(QVector<QRgb>, local);
    QFETCH(int, transparent);
    QFETCH(QVector<int>, codes);
    QFETCH(QVector<quint32>, pixels);

    const int width = int(pixels.size());
    // Without a global table the screen still declares 4 colours (size field 1).
    GifWriter w;
    w.header().screen(width, 1, global, 0, 1)
            .image(0, 0, width, 1, QVector<int>(width, 0), { 0x123456 });
    if (transparent >= 0)
        w.graphicControl(0, GifWriter::DisposalNone, transparent);
    const QByteArray gif = w.imageDescriptor(0, 0, width, 1, local)
            .imageData(GifWriter::lzwCodes(codes, 8), 8).trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 2);
    COMPARE_PIXELS(s.frames[1].image, pixels);
}

// A frame without a graphic control extension keeps the transparent index of the one
// before; an extension without transparency ends it.
void tst_pixels::transparencyAcrossFrames()
{
    const QByteArray gif = GifWriter().header().screen(2, 1, rgbw)
            .graphicControl(0, GifWriter::DisposalNone, 1)
            .image(0, 0, 2, 1, { 0, 0 })
            .image(0, 0, 2, 1, { 1, 2 })
            .graphicControl(0, GifWriter::DisposalNone, -1)
            .image(0, 0, 2, 1, { 1, 1 })
            .trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 3);
    COMPARE_PIXELS(s.frames[0].image, (QVector<quint32>{ R, R }));
    COMPARE_PIXELS(s.frames[1].image, (QVector<quint32>{ R, B }));
    COMPARE_PIXELS(s.frames[2].image, (QVector<quint32>{ G, G }));
    for (const GifTest::Frame &frame : s.frames)
        QCOMPARE(frame.image.format(), QImage::Format_ARGB32);
}

// A stream that ends inside a frame's data hands that frame out as far as it was
// decoded: a leading run of pixels as in the complete frame, the rest still 0.
void tst_pixels::truncatedFrame_data()
{
    QTest::addColumn<int>("keep"); // data bytes kept; -3: all but the last three
    QTest::addColumn<int>("chunk"); // 0 for QImageReader

    for (int chunk : { 0, 1, 5 }) {
        for (int keep : { 2, 9, 30, -3 })
            QTest::addRow("keep %d, chunk %d", keep, chunk) << keep << chunk;
    }
}

void tst_pixels::truncatedFrame()
{
    QFETCH(int, keep);
    QFETCH(int, chunk);

    const QVector<QRgb> colors = sixteen();
    QVector<int> indexes;
    quint32 seed = 5;
    for (int i = 0; i < 64; ++i) {
        seed = seed * 1103515245 + 12345;
        indexes.append(int(seed >> 16) % 16);
    }
    const QByteArray lzw = GifWriter::lzwEncode(indexes, 4);
    QVERIFY2(lzw.size() > 33 && lzw.size() < 255, QByteArray::number(int(lzw.size())));
    const QByteArray head = GifWriter().header().screen(8, 8, colors)
            .imageDescriptor(0, 0, 8, 8).byte(4).byte(int(lzw.size())).data();
    const QByteArray gif = head + lzw.left(keep < 0 ? lzw.size() + keep : keep);

    const GifTest::Stream s = chunk == 0 ? GifTest::readAll(gif)
                                         : GifTest::readAllChunked(gif, chunk);
    QCOMPARE(s.frames.size(), 1);
    const QImage &image = s.frames[0].image;
    int decoded = 0;
    while (decoded < 64
           && GifTest::pixel(image, decoded % 8, decoded / 8) == opaque(colors[indexes[decoded]]))
        ++decoded;
    QVERIFY(decoded >= 1);
    QVERIFY(decoded < 64);
    for (int i = decoded; i < 64; ++i)
        QCOMPARE(GifTest::pixel(image, i % 8, i / 8), 0u);
}

// Interlaced frames two pixels wide, each stream row one colour (its position in the
// stream): `order` gives, per stream row, the frame row it must land on. Rows below
// the screen are passed over.
void tst_pixels::interlaceRowOrder_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("screenRows");
    QTest::addColumn<QVector<int>>("order");

    const QVector<QVector<int>> orders = {
        { 0 },
        { 0, 1 },
        { 0, 2, 1 },
        { 0, 2, 1, 3 },
        { 0, 4, 2, 1, 3 },
        { 0, 4, 2, 1, 3, 5 },
        { 0, 4, 2, 6, 1, 3, 5 },
        { 0, 4, 2, 6, 1, 3, 5, 7 },
        { 0, 8, 4, 2, 6, 1, 3, 5, 7 },
    };
    for (int rows = 1; rows <= 9; ++rows)
        QTest::addRow("%d rows", rows) << rows << 0 << rows << orders[rows - 1];
    QTest::newRow("9 rows at top 3") << 9 << 3 << 14 << orders[8];
    // The passes run over the frame's own rows, whatever the screen shows of them: the
    // rows below the screen take their stream rows all the same.
    QTest::newRow("10 rows on a 5-row screen")
            << 10 << 0 << 5 << QVector<int>{ 0, 8, 4, 2, 6, 1, 3, 5, 7, 9 };
    QTest::newRow("16 rows on a 5-row screen")
            << 16 << 0 << 5
            << QVector<int>{ 0, 8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15 };
    QTest::newRow("8 rows at top 2 on a 6-row screen")
            << 8 << 2 << 6 << QVector<int>{ 0, 4, 2, 6, 1, 3, 5, 7 };
}

void tst_pixels::interlaceRowOrder()
{
    QFETCH(int, rows);
    QFETCH(int, top);
    QFETCH(int, screenRows);
    QFETCH(QVector<int>, order);

    const QVector<QRgb> colors = sixteen();
    QVector<int> indexes;
    for (int row = 0; row < rows; ++row)
        indexes << row << row;
    // Background index 15: the rows outside the frame.
    const QByteArray gif = GifWriter().header().screen(2, screenRows, colors, 15)
            .image(0, top, 2, rows, indexes, {}, true).trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 1);
    const QImage &image = s.frames[0].image;

    QVector<quint32> expected(2 * screenRows, rows < screenRows || top > 0
                                                      ? opaque(colors[15]) : 0u);
    for (int position = 0; position < rows; ++position) {
        const int y = top + order[position];
        if (y < screenRows)
            expected[2 * y] = expected[2 * y + 1] = opaque(colors[position]);
    }
    COMPARE_PIXELS(image, expected);
}

// A 16-row interlaced frame cut off after some of its rows. Without a transparent
// index the rows of passes 1 to 3 are repeated into the rows under them that later
// passes fill; with one, rows not yet received keep what frame 1 painted there.
void tst_pixels::interlaceRowCopies_data()
{
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("extra"); // pixels of the next stream row
    QTest::addColumn<bool>("transparent");
    // The stream row shown on each canvas row, -1: frame 1; on the row being received,
    // the stream row shown right of its extra pixels.
    QTest::addColumn<QVector<int>>("rows");

    QTest::newRow("pass 1 only")
            << 2 << 0 << false
            << QVector<int>{ 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1 };
    QTest::newRow("passes 1 and 2")
            << 4 << 0 << false
            << QVector<int>{ 0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 1, 1, 3, 3, 3, 3 };
    // Row 12 has its first 3 pixels: the rest of it still shows the copy of row 8.
    QTest::newRow("passes 1 and 2, cut inside a row")
            << 3 << 3 << false
            << QVector<int>{ 0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1 };
    QTest::newRow("passes 1 to 3")
            << 8 << 0 << false
            << QVector<int>{ 0, 0, 4, 4, 2, 2, 5, 5, 1, 1, 6, 6, 3, 3, 7, 7 };
    QTest::newRow("pass 4 copies nothing")
            << 10 << 0 << false
            << QVector<int>{ 0, 8, 4, 9, 2, 2, 5, 5, 1, 1, 6, 6, 3, 3, 7, 7 };
    QTest::newRow("pass 1 only, transparent")
            << 2 << 0 << true
            << QVector<int>{ 0, -1, -1, -1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1 };
    QTest::newRow("passes 1 to 3, transparent")
            << 8 << 0 << true
            << QVector<int>{ 0, -1, 4, -1, 2, -1, 5, -1, 1, -1, 6, -1, 3, -1, 7, -1 };
}

void tst_pixels::interlaceRowCopies()
{
    QFETCH(int, sent);
    QFETCH(int, extra);
    QFETCH(bool, transparent);
    QFETCH(QVector<int>, rows);
    // The canvas row of stream row sent, the one being received when extra > 0.
    static constexpr int order[16] = { 0, 8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15 };

    const QVector<QRgb> colors = sixteen();
    GifWriter w;
    // Four pixels a row: the zero bits that pad the last byte are then always fewer
    // than a code, so the cut stream carries no stray code 0.
    w.header().screen(4, 16, colors).image(0, 0, 4, 16, QVector<int>(64, 14));
    if (transparent)
        w.graphicControl(0, GifWriter::DisposalNone, 15);
    const QByteArray lzw = truncatedRows(4, sent, 4, extra);
    const QByteArray gif = w.imageDescriptor(0, 0, 4, 16, {}, true)
            .byte(4).byte(int(lzw.size())).raw(lzw).data();

    for (int chunk : { 0, 3 }) {
        const GifTest::Stream s = chunk == 0 ? GifTest::readAll(gif)
                                             : GifTest::readAllChunked(gif, chunk);
        QCOMPARE(s.frames.size(), 2);
        QVector<quint32> expected;
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 4; ++x) {
                const int row = extra > 0 && y == order[sent] && x < extra ? sent : rows[y];
                expected << opaque(colors[row < 0 ? 14 : row]);
            }
        }
        COMPARE_PIXELS(s.frames[1].image, expected);
    }
}

// A 16-row interlaced frame on a 5-row screen, cut off after some of its rows: the
// passes are those of the frame's own rows, so the screen shows the rows the frame sent
// for it and their copies, whole and cut.
void tst_pixels::interlaceTallPreview_data()
{
    QTest::addColumn<int>("sent");
    QTest::addColumn<QVector<int>>("rows"); // the stream row shown on each screen row
    QTest::newRow("pass 1") << 2 << QVector<int>{ 0, 0, 0, 0, 0 };
    QTest::newRow("pass 2") << 3 << QVector<int>{ 0, 0, 0, 0, 2 };
    QTest::newRow("pass 3 begun") << 5 << QVector<int>{ 0, 0, 4, 4, 2 };
}

void tst_pixels::interlaceTallPreview()
{
    QFETCH(int, sent);
    QFETCH(QVector<int>, rows);

    const QVector<QRgb> colors = sixteen();
    const QByteArray lzw = truncatedRows(4, sent, 4);
    const QByteArray gif = GifWriter().header().screen(4, 5, colors)
            .image(0, 0, 4, 5, QVector<int>(20, 14))
            .imageDescriptor(0, 0, 4, 16, {}, true).byte(4).byte(int(lzw.size())).raw(lzw).data();
    QVector<quint32> expected;
    for (int row : rows)
        expected << QVector<quint32>(4, opaque(colors[row]));
    for (int chunk : { 0, 3 }) {
        const GifTest::Stream s = chunk == 0 ? GifTest::readAll(gif)
                                             : GifTest::readAllChunked(gif, chunk);
        QCOMPARE(s.frames.size(), 2);
        COMPARE_PIXELS(s.frames[1].image, expected);
    }
}

// Frames that reach past the screen (or past the canvas): columns from the screen's
// width on and rows from its height on are passed over, and each row still ends at the
// frame's own right edge.
void tst_pixels::frameOutsideScreen_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QVector<quint32>>("pixels"); // the last frame

    QTest::newRow("wider than the screen")
            << GifWriter().header().screen(4, 2, rgbw, 3)
                       .image(2, 0, 5, 2, { 0, 1, 2, 0, 1, 1, 2, 0, 1, 2 }).trailer().data()
            << 1 << QVector<quint32>{ W, W, R, G, W, W, G, B };
    QTest::newRow("taller than the screen")
            << GifWriter().header().screen(2, 2, rgbw)
                       .image(0, 0, 2, 5, { 0, 1, 2, 3, 1, 1, 2, 2, 3, 3 }).trailer().data()
            << 1 << QVector<quint32>{ R, G, B, W };
    QTest::newRow("left beyond the screen")
            << GifWriter().header().screen(2, 2, rgbw)
                       .image(0, 0, 2, 2, { 0, 0, 0, 0 })
                       .image(3, 0, 2, 2, { 1, 1, 1, 1 }).trailer().data()
            << 2 << QVector<quint32>{ R, R, R, R };
    QTest::newRow("below the screen")
            << GifWriter().header().screen(2, 2, rgbw)
                       .image(0, 0, 2, 2, { 0, 0, 0, 0 })
                       .image(0, 2, 2, 2, { 1, 1, 1, 1 }).trailer().data()
            << 2 << QVector<quint32>{ R, R, R, R };
    // A frame takes its width x height pixels and no more: data beyond them is dropped,
    // also in the middle of a string, instead of running into the rows below the frame
    // (every second row for an interlaced one).
    QTest::newRow("data beyond the last row")
            << GifWriter().header().screen(2, 3, rgbw)
                       .image(0, 0, 2, 3, QVector<int>(6, 0))
                       .image(0, 0, 2, 1, { 1, 1, 2, 2 }).trailer().data()
            << 2 << QVector<quint32>{ G, G, R, R, R, R };
    QTest::newRow("interlaced, data beyond the last row")
            << GifWriter().header().screen(1, 8, rgbw)
                       .image(0, 0, 1, 8, QVector<int>(8, 3))
                       .image(0, 0, 1, 4, { 0, 1, 2, 0, 1, 2 }, {}, true).trailer().data()
            << 2 << QVector<quint32>{ R, B, G, R, W, W, W, W };
    // No columns to copy: the frame's first column lies right of its clipped last one.
    QTest::newRow("interlaced, left at the screen edge, cut after pass 1")
            << GifWriter().header().screen(2, 8, rgbw)
                       .image(0, 0, 2, 8, QVector<int>(16, 1))
                       .imageDescriptor(2, 0, 2, 8, {}, true)
                       .byte(2).byte(int(truncatedRows(2, 1, 2).size()))
                       .raw(truncatedRows(2, 1, 2)).data()
            << 2 << QVector<quint32>(16, G);
}

void tst_pixels::frameOutsideScreen()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, frames);
    QFETCH(QVector<quint32>, pixels);
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), frames);
    COMPARE_PIXELS(s.frames.last().image, pixels);
}

// A frame that reaches past the canvas's end on a big screen: its drawing, saving and
// disposal must stay inside, and a later frame small enough to have failed the
// screen-size check does not change the screen, which the check leaves alone once the
// canvas exists. Frame 1 paints a 2010x2 (or 2x2010) canvas red, frame 2 at column (row)
// 1950, 100 long, draws green with the disposal code, frame 3 (blue, 205 long) shows the
// disposal.
void tst_pixels::screenLargerThanCanvas_data()
{
    QTest::addColumn<bool>("vertical");
    QTest::addColumn<bool>("interlaced");
    QTest::addColumn<int>("code");
    QTest::addColumn<quint32>("disposed");

    for (bool vertical : { false, true }) {
        const char *axis = vertical ? "taller" : "wider";
        QTest::addRow("%s, keep", axis) << vertical << false << 0 << G;
        QTest::addRow("%s, background", axis) << vertical << false << 2 << W;
        QTest::addRow("%s, previous", axis) << vertical << false << 3 << R;
        // The row copies of the first passes reach the screen's last column and row.
        QTest::addRow("%s, interlaced, keep", axis) << vertical << true << 0 << G;
        QTest::addRow("%s, interlaced, previous", axis) << vertical << true << 3 << R;
    }
}

void tst_pixels::screenLargerThanCanvas()
{
    QFETCH(bool, vertical);
    QFETCH(bool, interlaced);
    QFETCH(int, code);
    QFETCH(quint32, disposed);

    // (along, across) in canvas coordinates: along runs over the 2010 columns (rows).
    const auto rect = [vertical](int along, int across, int length, int thickness) {
        return vertical ? QRect(across, along, thickness, length)
                        : QRect(along, across, length, thickness);
    };
    GifWriter w;
    const QRect canvas = rect(0, 0, 2010, 2);
    w.header().screen(canvas.width(), canvas.height(), rgbw, 3);
    for (const auto &frame : { std::make_tuple(rect(0, 0, 2010, 2), 0, -1),
                               std::make_tuple(rect(1950, 0, 100, 2), 1, code),
                               std::make_tuple(rect(0, 1, 205, 1), 2, -1) }) {
        const QRect r = std::get<0>(frame);
        if (std::get<2>(frame) >= 0)
            w.graphicControl(0, std::get<2>(frame), -1);
        w.image(r.x(), r.y(), r.width(), r.height(),
                QVector<int>(r.width() * r.height(), std::get<1>(frame)), {},
                interlaced && std::get<1>(frame) == 1);
    }
    const GifTest::Stream s = GifTest::readAll(w.trailer().data());
    QCOMPARE(s.frames.size(), 3);
    const auto at = [vertical](const QImage &image, int along, int across) {
        return vertical ? GifTest::pixel(image, across, along)
                        : GifTest::pixel(image, along, across);
    };
    for (const GifTest::Frame &frame : s.frames)
        QCOMPARE(frame.image.size(), canvas.size());

    const QImage &second = s.frames[1].image;
    QCOMPARE(at(second, 1949, 0), R);
    QCOMPARE(at(second, 1950, 0), G);
    QCOMPARE(at(second, 2009, 0), G);
    QCOMPARE(at(second, 2009, 1), G);
    // Pixels past the canvas's end must not wrap into the next row (or column).
    for (int along = 0; along < 50; ++along)
        QCOMPARE(at(second, along, 1), R);

    const QImage &third = s.frames[2].image;
    QCOMPARE(at(third, 1949, 0), R);
    QCOMPARE(at(third, 1950, 0), disposed);
    QCOMPARE(at(third, 2009, 0), disposed);
    QCOMPARE(at(third, 2009, 1), disposed);
    QCOMPARE(at(third, 204, 1), B);
    QCOMPARE(at(third, 205, 1), R);
}

// Zero-width (zero-height) frames on a screen of 2010 leave the screen as it is: the
// screen-size check runs only until the canvas exists. Frame 1 paints the canvas red,
// frame 2 (empty, with the disposal code) and frame 3 (empty) draw nothing; the
// disposal of frame 2 acts on its clamped rectangle, the first column (row) at the
// origin. Frame 4 draws one blue pixel at (0,0).
void tst_pixels::zeroScreenDimension_data()
{
    QTest::addColumn<bool>("vertical");
    QTest::addColumn<int>("code");

    for (bool vertical : { false, true })
        for (int code : { 2, 3 })
            QTest::addRow("%s, code %d", vertical ? "height 0" : "width 0", code)
                    << vertical << code;
}

void tst_pixels::zeroScreenDimension()
{
    QFETCH(bool, vertical);
    QFETCH(int, code);

    const QSize size = vertical ? QSize(2, 2010) : QSize(2010, 2);
    const QSize empty = vertical ? QSize(2, 0) : QSize(0, 2);
    const QByteArray gif = GifWriter().header().screen(size.width(), size.height(), rgbw, 3)
            .image(0, 0, size.width(), size.height(), QVector<int>(2 * 2010, 0))
            .graphicControl(0, code, -1)
            .image(0, 0, empty.width(), empty.height(), {})
            .image(0, 0, empty.width(), empty.height(), {})
            .image(0, 0, 1, 1, { 2 })
            .trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 4);
    const QVector<quint32> red(2 * 2010, R);
    COMPARE_PIXELS(s.frames[1].image, red);
    QVector<quint32> disposed = red;
    if (code == GifWriter::DisposalBackground) {
        // The clamped rectangle of the empty frame: (0,0) and (0,1), or (0,0) and (1,0).
        disposed[0] = W;
        disposed[vertical ? 1 : 2010] = W;
    }
    COMPARE_PIXELS(s.frames[2].image, disposed);
    const QImage &last = s.frames[3].image;
    QCOMPARE(last.size(), size);
    QCOMPARE(GifTest::pixel(last, 0, 0), B);
    QCOMPARE(GifTest::pixel(last, 1, 1), R);
    QCOMPARE(GifTest::pixel(last, size.width() - 1, size.height() - 1), R);
}

// A first frame of 0x0 on a 0x0 screen leaves the canvas null: that read fails without
// handing out a frame or counting it, and the next read creates the canvas (the second
// frame sets the screen to 3x2) and hands out the second frame. The first frame's
// disposal then acts on its clamped rectangle, the pixel (0,0), of the new canvas.
void tst_pixels::nullCanvas_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<quint32>("origin");

    QTest::newRow("keep") << 1 << 0u;
    QTest::newRow("background") << 2 << W;
    QTest::newRow("previous, nothing saved") << 3 << 0u;
}

void tst_pixels::nullCanvas()
{
    QFETCH(int, code);
    QFETCH(quint32, origin);

    const QByteArray gif = GifWriter().header().screen(0, 0, rgbw, 3)
            .graphicControl(0, code, -1)
            .image(0, 0, 0, 0, {})
            .image(1, 1, 2, 1, { 1, 1 })
            .trailer().data();
    const QVector<quint32> expected = { origin, 0, 0, 0, G, G };

    QByteArray copy = gif;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QImage image;
    QVERIFY(!reader.read(&image));
    QVERIFY(image.isNull());
    QCOMPARE(reader.currentImageNumber(), -1);
    QVERIFY(reader.read(&image));
    QCOMPARE(reader.currentImageNumber(), 0);
    QCOMPARE(image.size(), QSize(3, 2));
    COMPARE_PIXELS(image, expected);
    QVERIFY(!reader.read(&image));

    const GifTest::Stream chunked = GifTest::readAllChunked(gif, 2);
    QCOMPARE(chunked.frames.size(), 1);
    COMPARE_PIXELS(chunked.frames[0].image, expected);
}

// The allocation limit refuses a 3000x3000 canvas (36 MB) under a 10 MB limit (Qt 6:
// the reader's limit, Qt 5: QT_IMAGEIO_MAXALLOC): that frame is not handed out. The
// second frame, 100x100, replaces the screen in the screen-size check, which runs while
// there is no canvas, so its canvas fits and it is read as frame 0. Under a 40 MB limit
// both frames come on the full canvas.
void tst_pixels::allocationLimit()
{
    const QByteArray gif = GifWriter().header().screen(3000, 3000, rgbw)
            .image(0, 0, 300, 300, QVector<int>(300 * 300, 1))
            .image(0, 0, 100, 100, QVector<int>(100 * 100, 2))
            .trailer().data();
    for (int limit : { 10, 40 }) {
        const bool fits = limit == 40;
        QByteArray copy = gif;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "gif");
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        reader.setAllocationLimit(limit);
        if (!fits)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                                       "exceeds the current allocation limit")));
#else
        qputenv("QT_IMAGEIO_MAXALLOC", QByteArray::number(limit));
        const auto restore = qScopeGuard([] { qunsetenv("QT_IMAGEIO_MAXALLOC"); });
#endif
        QImage image;
        QCOMPARE(reader.read(&image), fits);
        QCOMPARE(image.isNull(), !fits);
        if (fits) {
            QCOMPARE(image.size(), QSize(3000, 3000));
            QCOMPARE(GifTest::pixel(image, 299, 299), G);
            QCOMPARE(GifTest::pixel(image, 2999, 2999), R);
        } else {
            QCOMPARE(reader.currentImageNumber(), -1);
        }
        QVERIFY(reader.read(&image));
        QCOMPARE(reader.currentImageNumber(), fits ? 1 : 0);
        QCOMPARE(image.size(), fits ? QSize(3000, 3000) : QSize(100, 100));
        QCOMPARE(GifTest::pixel(image, 99, 99), B);
    }
}

// Once the canvas exists the screen keeps its size: a small frame later in a big
// animation does not shrink it, so a frame after it far from the origin still shows.
void tst_pixels::laterFramesKeepScreen_data()
{
    QTest::addColumn<bool>("vertical");
    QTest::newRow("2010 wide") << false;
    QTest::newRow("2010 high") << true;
}

void tst_pixels::laterFramesKeepScreen()
{
    QFETCH(bool, vertical);
    const auto at = [vertical](int along) { return vertical ? QPoint(0, along) : QPoint(along, 0); };
    const QSize size = vertical ? QSize(1, 2010) : QSize(2010, 1);
    const QPoint far = at(2000);
    const QByteArray gif = GifWriter().header().screen(size.width(), size.height(), rgbw)
            .image(0, 0, size.width(), size.height(), QVector<int>(2010, 0))
            .image(0, 0, 1, 1, { 1 })
            .image(far.x(), far.y(), 1, 1, { 2 })
            .trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 3);
    const QImage &last = s.frames[2].image;
    QCOMPARE(last.size(), size);
    QCOMPARE(GifTest::pixel(last, 0, 0), G);
    QCOMPARE(GifTest::pixel(last, far.x(), far.y()), B);
    const QPoint next = at(2001);
    QCOMPARE(GifTest::pixel(last, next.x(), next.y()), R);
}

QTEST_GUILESS_MAIN(tst_pixels)
#include "tst_pixels.moc"
