// Tests of LZW decompression as applications see it: hand-made code streams (packed
// with the widths a decoder expects) decoded through QImageReader or fed to the handler
// in small pieces, judged by the pixels of the canvases handed out. They cover the code
// cases (clear, end, first, a code at or above the next free entry), the code sizes,
// a full 4096-entry table, resuming between any two bytes, data after the end code, and
// corrupt chains that walk into entries of earlier frames, into themselves or in a
// cycle; those run under the sanitizers in CI.

#include <QtTest/QtTest>

#include "gifwriter.h"
#include "testsupport.h"

namespace {

// Eight distinct opaque colours; index i of the test streams is colour i.
const QVector<QRgb> colors = { 0xff0000, 0x00ff00, 0x0000ff, 0xffffff,
                               0x00ffff, 0xff00ff, 0xffff00, 0x808080 };
// The value of a pixel drawn with an index beyond the table.
constexpr quint32 T = 0x00ffffff;

// Expected canvas values: an index stands for its colour, -1 for a pixel never
// drawn (0) and -2 for the transparent value.
QVector<quint32> values(const QVector<int> &indexes)
{
    QVector<quint32> out;
    for (int i : indexes)
        out.append(i == -1 ? 0u : i == -2 ? T : 0xff000000u | colors[i]);
    return out;
}

// A one-frame GIF whose image data are exactly these codes.
QByteArray codesGif(const QVector<int> &codes, int minCodeSize, int width, int height = 1)
{
    return GifWriter().header().screen(width, height, colors)
            .imageDescriptor(0, 0, width, height)
            .imageData(GifWriter::lzwCodes(codes, minCodeSize), minCodeSize)
            .trailer().data();
}

GifTest::Stream read(const QByteArray &gif, int chunk)
{
    return chunk == 0 ? GifTest::readAll(gif) : GifTest::readAllChunked(gif, chunk);
}

} // namespace

class tst_lzw : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void codeCases_data();
    void codeCases();
    void codeSizes_data();
    void codeSizes();
    void pixelPositions_data();
    void pixelPositions();
    void fullTable_data();
    void fullTable();
    void resumable_data();
    void resumable();
    void endCodeThenData_data();
    void endCodeThenData();
    void corruptChains_data();
    void corruptChains();
};

void tst_lzw::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    GifTest::readAll(codesGif({ 8, 1, 9 }, 3, 1));
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

// Code size 3 throughout: roots 0-7, clear code 8, end code 9, entries from 10 on.
void tst_lzw::codeCases_data()
{
    QTest::addColumn<QVector<int>>("codes");
    QTest::addColumn<QVector<int>>("pixels");

    QTest::newRow("leading clear code") << QVector<int>{ 8, 1, 2, 10, 9 }
                                        << QVector<int>{ 1, 2, 1, 2 };
    QTest::newRow("no leading clear code") << QVector<int>{ 1, 2, 10, 9 }
                                           << QVector<int>{ 1, 2, 1, 2 };
    QTest::newRow("repeated clear codes") << QVector<int>{ 8, 8, 8, 1, 2, 10, 9 }
                                          << QVector<int>{ 1, 2, 1, 2 };
    // After a clear code the next entry is 10 again, so 10 names the entry about to be
    // made (3 3), not the (1 2) left over in the table.
    QTest::newRow("clear code restarts the table") << QVector<int>{ 8, 1, 2, 8, 3, 10, 9 }
                                                   << QVector<int>{ 1, 2, 3, 3, 3 };
    QTest::newRow("code equal to the next entry") << QVector<int>{ 8, 1, 10, 9 }
                                                  << QVector<int>{ 1, 1, 1 };
    QTest::newRow("code equal to the next entry after a string")
            << QVector<int>{ 8, 1, 2, 10, 12, 9 } << QVector<int>{ 1, 2, 1, 2, 1, 2, 1 };
    QTest::newRow("code above the next entry")
            << QVector<int>{ 8, 1, 2, 10, 14, 9 } << QVector<int>{ 1, 2, 1, 2, 1, 2, 1 };
    QTest::newRow("end code stops the frame") << QVector<int>{ 8, 1, 2, 9, 3, 4 }
                                              << QVector<int>{ 1, 2, -1, -1 };
}

void tst_lzw::codeCases()
{
    QFETCH(QVector<int>, codes);
    QFETCH(QVector<int>, pixels);
    const GifTest::Stream s = GifTest::readAll(codesGif(codes, 3, int(pixels.size())));
    QCOMPARE(s.frames.size(), 1);
    COMPARE_PIXELS(s.frames[0].image, values(pixels));
}

// Code sizes 0 to 12 are accepted, 13 fails the stream. A good one-pixel frame comes
// first, so a failure shows as the second frame missing. With sizes 0 and 1 the roots
// and the control codes fill the first code width, so codes widen right after the first
// code of a table, as encoders write them.
void tst_lzw::codeSizes_data()
{
    QTest::addColumn<int>("minCodeSize");
    QTest::addColumn<QByteArray>("lzw");
    QTest::addColumn<QVector<int>>("pixels"); // empty: the frame is not handed out

    const auto codes = [](const QVector<int> &list, int minCodeSize) {
        return GifWriter::lzwCodes(list, minCodeSize);
    };
    // Size 0: the only root is 0, clear 1, end 2; codes start 1 bit wide, 2 bits after
    // the first code.
    QTest::newRow("0") << 0 << codes({ 1, 0, 0, 3, 2 }, 0) << QVector<int>{ 0, 0, 0, 0 };
    QTest::newRow("1") << 1 << codes({ 2, 1, 0, 4, 3 }, 1) << QVector<int>{ 1, 0, 1, 0 };
    // The same codes packed by hand: clear (2 bits), 1 (2 bits), then 0, 4 and the end
    // code 3 at 3 bits each.
    QTest::newRow("1, packed by hand") << 1 << QByteArray("\x06\x0e", 2)
                                       << QVector<int>{ 1, 0, 1, 0 };
    // A picture of two colours long enough to widen the codes to 12 bits and fill the
    // table, so that the encoder clears it.
    QVector<int> picture;
    for (int i = 0; i < 64 * 96; ++i)
        picture.append((i * 7 / 5 + i / 64) % 3 == 0 ? 1 : 0);
    QTest::newRow("1, encoded picture") << 1 << GifWriter::lzwEncode(picture, 1) << picture;
    QTest::newRow("8") << 8 << codes({ 256, 7, 6, 258, 257 }, 8)
                       << QVector<int>{ 7, 6, 7, 6 };
    // Size 12: clear 4096, end 4097, 13-bit codes, and no entry can be made.
    QTest::newRow("12") << 12 << codes({ 4096, 5, 6, 7, 4097 }, 12) << QVector<int>{ 5, 6, 7 };
    QTest::newRow("13") << 13 << codes({ 8192, 5, 8193 }, 13) << QVector<int>();
}

void tst_lzw::codeSizes()
{
    QFETCH(int, minCodeSize);
    QFETCH(QByteArray, lzw);
    QFETCH(QVector<int>, pixels);

    const int width = qMin(64, qMax(1, int(pixels.size())));
    const int height = qMax(1, int(pixels.size()) / width);
    const QByteArray gif = GifWriter().header().screen(width, height, colors)
            .image(0, 0, width, height, QVector<int>(width * height, 3))
            .imageDescriptor(0, 0, width, height)
            .imageData(lzw, minCodeSize)
            .trailer().data();
    for (int chunk : { 0, 1 }) {
        const GifTest::Stream s = read(gif, chunk);
        if (pixels.isEmpty()) {
            QCOMPARE(s.frames.size(), 1);
            continue;
        }
        QCOMPARE(s.frames.size(), 2);
        COMPARE_PIXELS(s.frames[1].image, values(pixels));
    }
}

// A frame takes exactly width x height pixel positions. Codes after the last one are not
// taken, as after an end code: they draw nothing and cannot fail the stream, and a string
// that crosses the last position draws only up to it. A frame of width or height 0 takes
// no code at all.
void tst_lzw::pixelPositions_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QVector<int>>("pixels"); // the last frame

    // Code size 2: clear 4, end 5; "7, 7, 7" after the pixel would make entry 7 its own
    // prefix and walk into it.
    QTest::newRow("codes that would fail the stream after the last pixel")
            << GifWriter().header().screen(1, 1, colors)
                       .imageDescriptor(0, 0, 1, 1)
                       .imageData(GifWriter::lzwCodes({ 4, 0, 7, 7, 7, 5 }, 2), 2)
                       .image(0, 0, 1, 1, { 1 }).image(0, 0, 1, 1, { 2 }).trailer().data()
            << 3 << QVector<int>{ 2 };
    // Entry 6 is "1, 2"; its second value would be the first pixel of the row below.
    QTest::newRow("string crossing the last pixel")
            << GifWriter().header().screen(3, 2, colors)
                       .image(0, 0, 3, 2, QVector<int>(6, 3))
                       .imageDescriptor(0, 0, 3, 1)
                       .imageData(GifWriter::lzwCodes({ 4, 1, 2, 6, 5 }, 2), 2)
                       .trailer().data()
            << 2 << QVector<int>{ 1, 2, 1, 3, 3, 3 };
    for (const QSize &empty : { QSize(0, 1), QSize(2, 0) }) {
        QTest::addRow("%dx%d frame with data", empty.width(), empty.height())
                << GifWriter().header().screen(2, 1, colors)
                           .image(0, 0, 2, 1, { 3, 3 })
                           .imageDescriptor(0, 0, empty.width(), empty.height())
                           .imageData(GifWriter::lzwCodes({ 4, 1, 1, 7, 7, 7, 5 }, 2), 2)
                           .trailer().data()
                << 2 << QVector<int>{ 3, 3 };
    }
}

void tst_lzw::pixelPositions()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, frames);
    QFETCH(QVector<int>, pixels);
    for (int chunk : { 0, 1 }) {
        const GifTest::Stream s = read(gif, chunk);
        QCOMPARE(s.frames.size(), frames);
        COMPARE_PIXELS(s.frames.last().image, values(pixels));
    }
}

// Code size 3, no clear code until the table holds all 4096 entries: codes stay 12 bits
// wide, no entry is made, entries made last still expand, and a clear code then starts
// over at 4 bits.
void tst_lzw::fullTable_data()
{
    QTest::addColumn<int>("chunk");
    for (int chunk : { 0, 1, 3, 7 })
        QTest::addRow("chunk %d", chunk) << chunk;
}

void tst_lzw::fullTable()
{
    QFETCH(int, chunk);

    QVector<int> codes = { 8 };
    QVector<int> pixels;
    const auto literal = [](int i) { return (i * 3 + 1) % 8; };
    // The first code makes no entry; each of the 4086 after it makes entries 10 to
    // 4095, entry 9 + k being (literal k - 1, literal k).
    for (int k = 0; k < 4087; ++k) {
        codes.append(literal(k));
        pixels.append(literal(k));
    }
    codes << 5 << 4095 << 300 << 8 << 1 << 2 << 9;
    pixels << 5 << literal(4085) << literal(4086) << literal(290) << literal(291) << 1 << 2;
    while (pixels.size() < 64 * 64)
        pixels.append(-1);

    const GifTest::Stream s = read(codesGif(codes, 3, 64, 64), chunk);
    QCOMPARE(s.frames.size(), 1);
    COMPARE_PIXELS(s.frames[0].image, values(pixels));
}

// An animation (background fill, an interlaced frame with transparency and
// restore-to-previous, a frame disposed to the background) whose codes straddle
// sub-blocks of 1 to 3 bytes and reads of 1 to 7 bytes decodes as when every byte
// arrives at once.
void tst_lzw::resumable_data()
{
    QTest::addColumn<int>("subBlock");
    QTest::addColumn<int>("chunk"); // 0 for QImageReader over the whole buffer

    for (int subBlock : { 1, 2, 3, 255 })
        QTest::addRow("sub-blocks of %d", subBlock) << subBlock << 0;
    for (int chunk = 1; chunk <= 7; ++chunk)
        QTest::addRow("reads of %d", chunk) << 255 << chunk;
    QTest::newRow("sub-blocks of 2, reads of 3") << 2 << 3;
    QTest::newRow("sub-blocks of 1, reads of 4096") << 1 << 4096;
}

void tst_lzw::resumable()
{
    QFETCH(int, subBlock);
    QFETCH(int, chunk);

    QVector<QRgb> palette = colors + colors;
    quint32 seed = 7;
    const auto noise = [&seed](int count, int modulo) {
        QVector<int> out;
        for (int i = 0; i < count; ++i) {
            seed = seed * 1103515245 + 12345;
            out.append(i % 5 < 2 ? 1 : int((seed >> 16) % modulo));
        }
        return out;
    };
    const QVector<int> first = noise(20 * 12, 16);
    const auto build = [&](int chunkSize) {
        seed = 99;
        GifWriter w;
        w.header().screen(24, 14, palette, 4).loop(0)
                .graphicControl(5, GifWriter::DisposalNone, -1)
                .imageDescriptor(1, 1, 20, 12)
                .imageData(GifWriter::lzwEncode(first, 4), 4, chunkSize)
                .graphicControl(7, GifWriter::DisposalPrevious, 3)
                .imageDescriptor(3, 2, 10, 7, {}, true)
                .imageData(GifWriter::lzwEncode(noise(70, 16), 4), 4, chunkSize)
                .graphicControl(9, GifWriter::DisposalBackground, -1)
                .imageDescriptor(5, 5, 15, 7)
                .imageData(GifWriter::lzwEncode(noise(105, 16), 4), 4, chunkSize)
                .imageDescriptor(0, 0, 24, 14)
                .imageData(GifWriter::lzwEncode(noise(24 * 14, 16), 4), 4, chunkSize);
        return w.trailer().data();
    };

    const GifTest::Stream reference = GifTest::readAll(build(255));
    QCOMPARE(reference.frames.size(), 4);
    // The first frame against the indexes themselves, background 4 around it.
    QVector<quint32> expected(24 * 14, 0xff000000u | palette[4]);
    for (int i = 0; i < first.size(); ++i)
        expected[(1 + i / 20) * 24 + 1 + i % 20] = 0xff000000u | palette[first[i]];
    COMPARE_PIXELS(reference.frames[0].image, expected);

    const GifTest::Stream s = read(build(subBlock), chunk);
    QCOMPARE(s.frames.size(), reference.frames.size());
    QCOMPARE(s.loopCount, -1);
    for (int i = 0; i < s.frames.size(); ++i) {
        QCOMPARE(s.frames[i].delay, reference.frames[i].delay);
        QCOMPARE(s.frames[i].image.format(), reference.frames[i].image.format());
        QVERIFY2(s.frames[i].image == reference.frames[i].image,
                 qPrintable(QStringLiteral("frame %1 differs").arg(i)));
    }
}

// After an end code a frame takes no further code, however much data follows it; the
// data is still consumed up to the frame's terminator and the next frame decodes.
void tst_lzw::endCodeThenData_data()
{
    QTest::addColumn<int>("garbage");
    QTest::addColumn<int>("chunk");

    for (int garbage : { 1, 100, 4096, 4100, 9000 })
        QTest::addRow("%d bytes", garbage) << garbage << 0;
    QTest::newRow("9000 bytes, reads of 7") << 9000 << 7;
}

void tst_lzw::endCodeThenData()
{
    QFETCH(int, garbage);
    QFETCH(int, chunk);

    // 0xff bytes would draw white strings at the cursor, which still lies in the row.
    const QByteArray data = GifWriter::lzwCodes({ 8, 1, 2, 9 }, 3) + QByteArray(garbage, '\xff');
    const QByteArray gif = GifWriter().header().screen(4, 1, colors)
            .imageDescriptor(0, 0, 4, 1).imageData(data, 3)
            .image(2, 0, 2, 1, { 3, 4 })
            .trailer().data();
    const GifTest::Stream s = read(gif, chunk);
    QCOMPARE(s.frames.size(), 2);
    COMPARE_PIXELS(s.frames[0].image, values({ 1, 2, -1, -1 }));
    COMPARE_PIXELS(s.frames[1].image, values({ 1, 2, 3, 4 }));
}

// Corrupt code streams whose chains walk outside what the frame made. The tables start
// zeroed, so an entry no frame has made reads as (prefix 0, value 0); an entry an
// earlier frame made keeps its string. A chain that meets itself, or one that fills the
// 8192-value stack, fails the stream after the code in hand is drawn (a value that finds
// the stack full is dropped); no later frame is handed out. With code size 12 every
// code above the end code lies outside the table and stands for its own value.
void tst_lzw::corruptChains_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QVector<int>>("pixels"); // of the last frame handed out

    const auto start = [](int width, int height) {
        return GifWriter().header().screen(width, height, colors);
    };
    const auto frame = [](GifWriter &w, int width, int height, const QVector<int> &codes,
                          int minCodeSize = 3) -> GifWriter & {
        return w.imageDescriptor(0, 0, width, height)
                .imageData(GifWriter::lzwCodes(codes, minCodeSize), minCodeSize);
    };

    {
        // 14 lies above the next entry (10) and becomes the previous code; 15 then
        // walks entry 14, which no frame made.
        GifWriter w = start(6, 1);
        QTest::newRow("entry never made")
                << frame(w, 6, 1, { 8, 1, 14, 15, 9 }).trailer().data() << 1
                << QVector<int>{ 1, 1, 1, 0, 0, 1 };
    }
    {
        // Frame 1 makes entries 10 to 22; entry 14 is (5, 6). Frame 2 walks it the same
        // way as above.
        GifWriter w = start(14, 1);
        QVector<int> first = { 8 };
        for (int k = 0; k < 14; ++k)
            first.append((k + 1) % 8);
        first.append(9);
        frame(w, 14, 1, first);
        w.imageDescriptor(0, 0, 6, 1).imageData(GifWriter::lzwCodes({ 8, 5, 14, 15, 9 }, 3), 3);
        QVector<int> pixels = { 5, 5, 5, 5, 6, 5 };
        for (int k = 6; k < 14; ++k)
            pixels.append((k + 1) % 8);
        QTest::newRow("entry of an earlier frame") << w.trailer().data() << 2 << pixels;
    }
    {
        // 4200 and 4300 lie outside the 4096 entries; 4200 as a string's root is the
        // value 4200, drawn by its low 8 bits (104, beyond the table).
        GifWriter w = start(6, 1);
        QTest::newRow("code size 12, codes above the end code")
                << frame(w, 6, 1, { 4096, 5, 4200, 4300, 6, 4097 }, 12).trailer().data() << 1
                << QVector<int>{ 5, 5, 5, -2, 5, 6 };
    }
    {
        // 11 above the next entry, then 2: entry 11 gets prefix 11. Walking it fails the
        // stream after its string (2 2) is drawn; the 3 and the next frame are not taken.
        GifWriter w = start(8, 1);
        frame(w, 8, 1, { 8, 1, 11, 2, 11, 3, 9 });
        QTest::newRow("entry that is its own prefix")
                << frame(w, 8, 1, { 8, 4, 9 }).trailer().data() << 1
                << QVector<int>{ 1, 1, 1, 2, 2, 2, -1, -1 };
    }
    {
        // The same failing walk, completed by the last byte of a 3-byte sub-block: the
        // stream stays failed across the sub-block's end.
        GifWriter w = start(8, 1);
        w.imageDescriptor(0, 0, 8, 1)
                .imageData(GifWriter::lzwCodes({ 8, 1, 11, 2, 11, 3, 9 }, 3), 3, 3);
        QTest::newRow("entry that is its own prefix, at a sub-block's end")
                << frame(w, 8, 1, { 8, 4, 9 }).trailer().data() << 1
                << QVector<int>{ 1, 1, 1, 2, 2, 2, -1, -1 };
    }
    {
        // First code 11 (drawn beyond the table), 10 makes entry 10 = (11, 0), 1 makes
        // entry 11 = (10, 1): walking 10 alternates 0 and 1 until the stack is full.
        GifWriter w = start(4, 4);
        frame(w, 4, 4, { 8, 11, 10, 1, 10, 3, 9 });
        QTest::newRow("cycle filling the stack")
                << frame(w, 4, 4, { 8, 4, 9 }).trailer().data() << 1
                << QVector<int>{ -2, 0, 0, -2, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1 };
    }
    {
        // Frame 1: 0, then 1 makes entry 10, 13 (above the next entry) entry 11, 12
        // (equal to the next entry) entry 12 = (13, 0), and 1 entry 13 = (12, 1).
        // Frame 2 walks that cycle through its previous code 12.
        GifWriter w = start(4, 4);
        frame(w, 4, 2, { 8, 0, 1, 13, 12, 1, 9 });
        frame(w, 4, 4, { 8, 2, 12, 11, 9 });
        QTest::newRow("cycle made by an earlier frame")
                << frame(w, 4, 4, { 8, 4, 9 }).trailer().data() << 2
                << QVector<int>{ 2, 2, 2, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0 };
    }
}

void tst_lzw::corruptChains()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, frames);
    QFETCH(QVector<int>, pixels);
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), frames);
    COMPARE_PIXELS(s.frames.last().image, values(pixels));
}

QTEST_GUILESS_MAIN(tst_lzw)
#include "tst_lzw.moc"
