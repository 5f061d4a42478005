// The decoder's fast path against its plain byte-by-byte path (QGifDecoder::PlainPath),
// the reference: both are fed the same bytes in the same pieces, in lockstep, and must
// agree after every decode call on the result, the parser state, both frame flags, the
// delay, loop and size outputs, and the canvas (finished, see finishCanvas), byte for
// byte. Inputs: the generated fuzz seeds, hand-made corner cases
// of the LZW stream and the geometry, random and corrupted code streams, the samples,
// the fuzz regressions, the conformance suites and the benchmark corpus when present.
// Small inputs are also fed one byte at a time, in every fixed piece size up to 64 and
// split in two at every offset, so that every cut of the input is covered.

#include "gifwriter.h"
#include "seeds.h"
#include "streamcheck.h"
#include "testsupport.h"

#include <QtCore/qdir.h>
#include <QtCore/qdiriterator.h>
#include <QtCore/qfile.h>
#include <QtCore/qrandom.h>
#include <QtTest/qtest.h>

#include <memory>

namespace {

using GifCheck::Pieces;
using GifCheck::cutsAt;
using GifCheck::fixedPieces;
using GifCheck::randomPieces;
using GifCheck::wholePieces;

// Of the further cuts that every cut adds (the other piece sizes up to 64 and the splits
// at every offset), every Nth is taken under GIF_CUT_SAMPLE=N, from an offset that
// depends on the input, so that the inputs together still reach every kind of cut; by
// default all of them. The sanitizer tree sets it, as every decode costs many times more
// there, and the plain tree takes every cut.
int cutSample()
{
    static const int sample = [] {
        bool ok = false;
        const int n = qEnvironmentVariableIntValue("GIF_CUT_SAMPLE", &ok);
        return ok && n > 1 ? n : 1;
    }();
    return sample;
}

// Every way of cutting an input that the test can afford: whole, in the handler's
// 4096-byte pieces and in random pieces always, in pieces of 1, 2, 3, 7 and 64 bytes
// unless the input is large; unless everyCut is false, in every piece size up to 64 and
// split at every offset (or a sample of those, see cutSample) while a whole decode is
// cheap (a few bytes can make a large canvas and many frames, so the cost is measured,
// not guessed from the size).
QString compareAllCuts(const QByteArray &gif, bool everyCut = true)
{
    qint64 work = 0;
    QString why = GifCheck::compareWithReference(gif, wholePieces(), &work);
    if (!why.isEmpty())
        return QStringLiteral("whole: ") + why;
    QVector<QPair<QString, Pieces>> runs = { { QStringLiteral("4096"), fixedPieces(4096) },
                                             { QStringLiteral("random"),
                                               randomPieces(gif) } };
    constexpr qint64 Budget = 64 * 1024 * 1024;
    const int sample = cutSample();
    int further = int(qHash(gif) % uint(sample));
    const auto sampled = [&]() { return further++ % sample == 0; };
    for (int n = 1; n <= 64; ++n) {
        const bool always = (n <= 3 || n == 7 || n == 64) && work <= Budget / 16;
        if (always || (everyCut && work * 64 <= Budget && sampled()))
            runs.append({ QStringLiteral("pieces of %1").arg(n), fixedPieces(n) });
    }
    if (everyCut && work * gif.size() <= Budget) {
        for (int k = 1; k < gif.size(); ++k) {
            if (sampled())
                runs.append({ QStringLiteral("split at %1").arg(k), cutsAt({ k }) });
        }
    }
    for (const auto &run : runs) {
        why = GifCheck::compareWithReference(gif, run.second);
        if (!why.isEmpty())
            return run.first + QStringLiteral(": ") + why;
    }
    return QString();
}

QVector<QRgb> palette(int n)
{
    QVector<QRgb> colors;
    for (int i = 0; i < n; ++i)
        colors.append(qRgb(i * 37 & 255, i * 91 & 255, i * 53 & 255));
    return colors;
}

QVector<int> randomIndexes(QRandomGenerator &random, int count, int colors, bool runs)
{
    QVector<int> indexes(count);
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (!runs || random.bounded(6) == 0)
            value = int(random.bounded(colors));
        indexes[i] = value;
    }
    return indexes;
}

// Runs of one value, most of them 20 to 400 long (so that the LZW strings over them
// reach 16 values and more), a few of 1 to 3.
QVector<int> runIndexes(QRandomGenerator &random, int count, int colors)
{
    QVector<int> indexes;
    indexes.reserve(count);
    while (indexes.size() < count) {
        const int value = int(random.bounded(colors));
        const int length = random.bounded(4) == 0 ? int(random.bounded(1, 4))
                                                  : int(random.bounded(20, 400));
        for (int i = 0; i < length && indexes.size() < count; ++i)
            indexes.append(value);
    }
    return indexes;
}

// A frame's descriptor and data from a list of codes (packed with the widths a decoder
// expects), in sub-blocks of the given size.
GifWriter &codedFrame(GifWriter &writer, int left, int top, int width, int height,
                      const QVector<int> &codes, int minCodeSize, bool interlaced = false,
                      int chunk = 255)
{
    return writer.imageDescriptor(left, top, width, height, {}, interlaced)
            .imageData(GifWriter::lzwCodes(codes, minCodeSize), minCodeSize, chunk);
}

// Decodes data[from, to) with the decoder, call after call, going on after a frame's end
// as the handler does; false when a call refuses the bytes.
bool decodeRange(QGifDecoder &decoder, QImage *canvas, const QByteArray &data, int from, int to)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    int delay, loop;
    QSize size;
    while (from < to) {
        const int taken = decoder.decode(canvas, bytes + from, to - from, &delay, &loop, &size);
        if (taken <= 0)
            return false;
        from += taken;
        decoder.frameComplete = decoder.frameStarted = false;
    }
    return true;
}

} // namespace

class tst_Equivalence : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void generated_data();
    void generated();
    void randomStreams_data();
    void randomStreams();
    void files_data();
    void files();
    void resumeInsideFrame_data();
    void resumeInsideFrame();
};

void tst_Equivalence::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
}

// The fuzz seeds and the corner cases the fast path must decode exactly or hand to the
// plain path: strings crossing row ends and the writable limit, interlacing with and
// without transparency, out-of-range values, and corrupt code streams.
void tst_Equivalence::generated_data()
{
    QTest::addColumn<QByteArray>("gif");
    for (const auto &seed : GifSeeds::generated())
        QTest::newRow(seed.first.constData()) << seed.second;

    QRandomGenerator random(7);
    // Two-frame streams for every width, plain and interlaced, without and with a
    // transparent index (0), in rows named kind-w<width>-<plain|interlaced>-t<index>.
    const auto twoFrameRows = [](const char *kind, std::initializer_list<int> widths,
                                 const auto &make) {
        for (int width : widths) {
            for (bool interlaced : { false, true }) {
                for (int transparent : { -1, 0 }) {
                    QTest::addRow("%s-w%d-%s-t%d", kind, width,
                                  interlaced ? "interlaced" : "plain", transparent)
                            << make(width, interlaced, transparent);
                }
            }
        }
    };
    // Long strings in narrow frames cross many row ends; frames wider than the screen
    // or reaching past its edge cross the writable limit.
    twoFrameRows("rows", { 1, 2, 3, 5, 8, 13 }, [&](int width, bool interlaced, int transparent) {
        return GifWriter()
                .header()
                .screen(10, 12, palette(4))
                .graphicControl(0, GifWriter::DisposalNone, transparent)
                .image(0, 0, width, 12, randomIndexes(random, width * 12, 4, true), {},
                       interlaced)
                .graphicControl(0, GifWriter::DisposalBackground, transparent)
                .image(7, 3, width + 6, 11, randomIndexes(random, (width + 6) * 11, 4, true),
                       {}, interlaced)
                .trailer()
                .data();
    });
    // Long runs of one value, which go straight to the canvas, transparent or not: a
    // covering first frame (its transparent values are written as 0), then frames
    // narrower than the runs, reaching past the screen's right and bottom edges, with
    // data beyond their last pixel.
    twoFrameRows("runs", { 1, 7, 16, 45, 130 }, [&](int width, bool interlaced, int transparent) {
        return GifWriter()
                .header()
                .screen(60, 40, palette(4))
                .graphicControl(0, GifWriter::DisposalNone, transparent)
                .image(0, 0, 60, 40, runIndexes(random, 60 * 40, 4), {}, interlaced)
                .graphicControl(0, GifWriter::DisposalNone, transparent)
                .image(50 - width / 3, 22, width, 25, runIndexes(random, width * 25 + 40, 4), {},
                       interlaced)
                .trailer()
                .data();
    });
    // Values beyond a 4-entry table with 3-bit codes, and the transparent index among
    // them, on every code size from 1 to 8.
    for (int bits = 1; bits <= 8; ++bits) {
        const int colors = 1 << bits;
        QTest::addRow("values-%d-bits", bits)
                << GifWriter()
                           .header()
                           .screen(9, 7, palette(qMax(2, colors / 2)))
                           .graphicControl(3, GifWriter::DisposalNone, colors - 1)
                           .imageDescriptor(1, 1, 9, 7)
                           .imageData(GifWriter::lzwEncode(randomIndexes(random, 63, colors, true),
                                                           bits),
                                      bits)
                           .trailer()
                           .data();
    }
    // Corrupt code streams, 8-bit values: clear 256, end 257, first entry 258.
    const auto lzwCase = [](const char *name, const QVector<int> &codes, int minCodeSize = 8) {
        GifWriter writer;
        writer.header().screen(6, 4, palette(256));
        codedFrame(writer, 0, 0, 6, 4, codes, minCodeSize);
        QTest::newRow(name) << writer.trailer().data();
    };
    lzwCase("code-above-next", { 256, 1, 2, 300, 1, 2, 259, 257 });
    lzwCase("code-equal-next", { 256, 1, 258, 259, 260, 3, 257 });
    lzwCase("first-code-not-root", { 256, 300, 1, 2, 258, 257 });
    lzwCase("first-code-is-end-plus-one", { 256, 258, 1, 258, 257 });
    lzwCase("clear-then-not-root-then-next", { 256, 5, 6, 256, 270, 258, 259, 257 });
    lzwCase("data-after-end", { 256, 1, 2, 257, 5, 6, 7, 8, 9 });
    // 259 beyond the next entry makes 258 and becomes the previous code, so the next
    // entry, 259, is its own prefix: the walk of the second 259 fails the stream, with
    // more codes behind it in the same sub-block.
    lzwCase("self-reference-fails",
            { 256, 5, 259, 7, 259, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 257 });
    lzwCase("no-end-code", { 256, 1, 2, 3, 258, 259, 260 });
    lzwCase("code-size-0", { 1, 0, 0, 3, 4, 2 }, 0);
    lzwCase("code-size-9", { 512, 1, 300, 514, 515, 513 }, 9);
    lzwCase("code-size-11", { 2048, 7, 2050, 2000, 2049 }, 11);
    lzwCase("code-size-12", { 4096, 5000, 4097 + 3, 12, 4097 }, 12);

    // Chains into entries an earlier frame made: the first frame fills the table, the
    // second starts on codes it has not made.
    {
        QVector<int> first = { 256 };
        for (int i = 0; i < 600; ++i)
            first.append(i % 3 == 0 ? 258 + i / 2 : int(random.bounded(256)));
        first.append(257);
        for (const QVector<int> &second :
             { QVector<int>{ 256, 400, 401, 402, 257 }, QVector<int>{ 256, 1, 700, 258, 257 },
               QVector<int>{ 4, 1, 30, 31, 5 } }) {
            GifWriter writer;
            writer.header().screen(20, 20, palette(256));
            codedFrame(writer, 0, 0, 20, 20, first, 8);
            const int minCodeSize = second.first() == 4 ? 2 : 8;
            codedFrame(writer, 2, 2, 10, 10, second, minCodeSize);
            QTest::addRow("stale-chain-%d-%d", second[1], second[2]) << writer.trailer().data();
        }
    }
    // Tables that switch the fast path between its two forms at their clear codes: runs
    // of roots (one-value strings, the direct form) and chains of growing strings (the
    // block form), on code sizes where a whole code can follow the clear code in its
    // byte, with and without transparency.
    for (int minCodeSize : { 2, 5, 8 }) {
        const int clear = 1 << minCodeSize;
        QVector<int> codes;
        for (int round = 0; round < 2; ++round) {
            codes.append(clear);
            for (int i = 0; i < 100; ++i)
                codes.append(int(random.bounded(clear)));
            codes.append(clear);
            codes.append(int(random.bounded(clear)));
            for (int i = 0; i < 70; ++i)
                codes.append(clear + 2 + i);
        }
        codes.append(clear + 1);
        for (int transparent : { -1, 1 }) {
            GifWriter writer;
            writer.header().screen(64, 80, palette(clear)).graphicControl(0, 0, transparent);
            for (bool interlaced : { false, true })
                codedFrame(writer, 0, 0, 64, 80, codes, minCodeSize, interlaced, 37);
            QTest::addRow("forms-%d-bits-t%d", minCodeSize, transparent) << writer.trailer().data();
        }
    }
    // Noise-like tables in the direct form, with and without a transparent index: random
    // roots and references to recent entries, so that strings of one and two values
    // (their second value often the transparent one) come in no order.
    for (int minCodeSize : { 2, 8 }) {
        const int clear = 1 << minCodeSize;
        QVector<int> codes;
        for (int table = 0; table < 3; ++table) {
            codes.append(clear);
            for (int i = 0; i < 300; ++i) {
                const int made = qMax(0, i - 1);
                codes.append(made > 0 && random.bounded(8) == 0
                                     ? clear + 2 + int(random.bounded(qMax(1, made - 8), made))
                                     : int(random.bounded(clear)));
            }
        }
        codes.append(clear + 1);
        for (int transparent : { -1, 1 }) {
            GifWriter writer;
            // Over an opaque first frame, which the transparent values leave showing.
            writer.header()
                    .screen(64, 40, palette(clear))
                    .image(0, 0, 64, 40, randomIndexes(random, 64 * 40, clear, true))
                    .graphicControl(0, 0, transparent);
            codedFrame(writer, 2, 0, 60, 40, codes, minCodeSize);
            QTest::addRow("direct-form-%d-bits-t%d", minCodeSize, transparent)
                    << writer.trailer().data();
        }
    }
    // Photo-like tables in the one-block form, which takes strings of up to 8 values in
    // frames of at least 128 columns: a gradient with a little noise, so that most
    // strings are short, and some runs among it, whose long strings and entries about to
    // be made leave that form's loop; in sub-blocks of 37 bytes, plain and interlaced.
    // Without a transparent index, and with one: the covering first frame writes it as
    // 0 in that form, the second passes over it in the block form, which frames with
    // transparent values take from the first frame's last form.
    const auto photoLike = [&](int width, int height) {
        QVector<int> indexes(width * height);
        for (int i = 0; i < indexes.size(); ++i) {
            const int x = i % width, y = i / width;
            indexes[i] = x % 50 < 3 ? 3 : (x + 2 * y) / 3 + int(random.bounded(3));
        }
        return GifWriter::lzwEncode(indexes, 8);
    };
    for (bool interlaced : { false, true }) {
        for (int transparent : { -1, 3 }) {
            GifWriter writer;
            writer.header()
                    .screen(200, 150, palette(256))
                    .graphicControl(0, 0, transparent)
                    .imageDescriptor(0, 0, 200, 150, {}, interlaced)
                    .imageData(photoLike(200, 150), 8, 37)
                    .graphicControl(0, 0, transparent)
                    .imageDescriptor(10, 0, 190, 150, {}, interlaced)
                    .imageData(photoLike(190, 150), 8, 37);
            QTest::addRow("one-block-form-%s-t%d", interlaced ? "interlaced" : "plain",
                          transparent)
                    << writer.trailer().data();
        }
    }
    // A canvas wider than the fast path's row buffer: a screen of width 0 takes the
    // frame's right edge, past column 65536.
    {
        QVector<int> indexes(3000);
        for (int i = 0; i < indexes.size(); ++i)
            indexes[i] = i % 97 < 60 ? 5 : int(random.bounded(16));
        for (int transparent : { -1, 5 }) {
            QTest::addRow("wide-canvas-t%d", transparent)
                    << GifWriter()
                               .header()
                               .screen(0, 2, palette(16))
                               .graphicControl(0, 0, transparent)
                               .image(65000, 0, 1500, 2, indexes)
                               .trailer()
                               .data();
        }
    }
    // A full table without a clear code goes on with 12-bit codes and no new entries.
    {
        QVector<int> codes = { 256, 0 };
        for (int i = 0; i < 5000; ++i)
            codes.append(i < 3838 ? 258 + i / 4 : int(random.bounded(4096)));
        codes.append(257);
        GifWriter writer;
        writer.header().screen(64, 64, palette(256));
        codedFrame(writer, 0, 0, 64, 64, codes, 8, true);
        QTest::newRow("full-table-interlaced") << writer.trailer().data();
    }
}

void tst_Equivalence::generated()
{
    QFETCH(QByteArray, gif);
    const QString why = compareAllCuts(gif);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

// Random streams: random geometry, tables, transparency, disposal and interlacing, with
// valid data, data with flipped bytes, random codes and cut-off ends.
void tst_Equivalence::randomStreams_data()
{
    QTest::addColumn<QByteArray>("gif");
    for (int seed = 0; seed < 300; ++seed) {
        QRandomGenerator random(quint32(seed) * 7919u + 1);
        const int screenWidth = int(random.bounded(1, 40));
        const int screenHeight = int(random.bounded(1, 40));
        GifWriter writer;
        writer.header().screen(screenWidth, screenHeight, palette(int(random.bounded(1, 257))),
                               int(random.bounded(256)));
        const int frames = int(random.bounded(1, 4));
        for (int f = 0; f < frames; ++f) {
            const int transparent = random.bounded(3) == 0 ? int(random.bounded(256)) : -1;
            writer.graphicControl(int(random.bounded(5)), int(random.bounded(4)), transparent);
            const int left = int(random.bounded(screenWidth + 8)) - 4;
            const int top = int(random.bounded(screenHeight + 8)) - 4;
            const int width = int(random.bounded(1, 50));
            const int height = int(random.bounded(1, 50));
            const bool interlaced = random.bounded(3) == 0;
            const int bits = int(random.bounded(1, 9));
            const int kind = int(random.bounded(4));
            QByteArray lzw;
            if (kind == 3) {
                QVector<int> codes = { 1 << bits };
                const int count = int(random.bounded(1, 400));
                for (int i = 0; i < count; ++i)
                    codes.append(int(random.bounded(1 << qMin(12, bits + 1 + int(i / 64)))));
                lzw = GifWriter::lzwCodes(codes, bits);
            } else {
                const int count = width * height + int(random.bounded(3)) - 1;
                lzw = GifWriter::lzwEncode(randomIndexes(random, qMax(0, count), 1 << bits,
                                                         kind == 1),
                                           bits);
                if (kind == 2) {
                    for (int i = 0; i < 3 && !lzw.isEmpty(); ++i)
                        lzw[int(random.bounded(int(lzw.size())))] = char(random.bounded(256));
                }
            }
            const QVector<QRgb> local =
                    random.bounded(3) == 0 ? palette(int(random.bounded(1, 257))) : QVector<QRgb>();
            writer.imageDescriptor(qMax(0, left), qMax(0, top), width, height, local, interlaced)
                    .imageData(lzw, bits, int(random.bounded(1, 256)));
        }
        QByteArray gif = writer.trailer().data();
        if (random.bounded(4) == 0)
            gif.truncate(int(random.bounded(int(gif.size()))));
        QTest::addRow("seed-%d", seed) << gif;
    }
}

void tst_Equivalence::randomStreams()
{
    QFETCH(QByteArray, gif);
    for (const Pieces &pieces :
         { wholePieces(), fixedPieces(1), fixedPieces(3), randomPieces(gif) }) {
        const QString why = GifCheck::compareWithReference(gif, pieces);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
}

// GIF files on disk: the samples, the fuzz regressions, the conformance suites and the
// benchmark corpus (each skipped when absent). The corpus's hundreds of icons get the
// shorter set of cuts.
void tst_Equivalence::files_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<bool>("everyCut");
    int found = 0;
    for (const QString &root :
         { QStringLiteral(GIF_SOURCE_DIR "/samples"), QStringLiteral(GIF_SOURCE_DIR "/tests/fuzz/regressions"),
           QStringLiteral(GIF_CONFORMANCE_DIR), QStringLiteral(GIF_BENCH_CORPUS) }) {
        QDirIterator it(root, { QStringLiteral("*.gif") }, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QTest::newRow(qPrintable(QDir(root).relativeFilePath(path)))
                    << file.readAll() << (root != QStringLiteral(GIF_BENCH_CORPUS));
            ++found;
        }
    }
    if (found == 0)
        QSKIP("no GIF files found");
}

void tst_Equivalence::files()
{
    QFETCH(QByteArray, gif);
    QFETCH(bool, everyCut);
    const QString why = compareAllCuts(gif, everyCut);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_Equivalence)
// A decoder that takes the state of a copy made inside a frame, after it has itself
// decoded later tables of the same frame, goes on from there to the reference's canvas:
// the fast path's tables, which a copy does not carry, are set up again, and the table
// the copy was made in is not taken for known. Frames of many tables, of noise (the
// direct form) and of short runs (the block forms), cut at three places.
void tst_Equivalence::resumeInsideFrame_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<double>("cut");
    QRandomGenerator random(11);
    const QByteArray noise = GifWriter()
                                     .header()
                                     .screen(200, 120, palette(256))
                                     .image(0, 0, 200, 120, randomIndexes(random, 200 * 120, 256, false))
                                     .trailer()
                                     .data();
    const QByteArray runs = GifWriter()
                                    .header()
                                    .screen(300, 200, palette(16))
                                    .image(0, 0, 300, 200, randomIndexes(random, 300 * 200, 16, true))
                                    .trailer()
                                    .data();
    for (double cut : { 0.2, 0.5, 0.8 }) {
        QTest::addRow("noise-%.1f", cut) << noise << cut;
        QTest::addRow("runs-%.1f", cut) << runs << cut;
    }
}

void tst_Equivalence::resumeInsideFrame()
{
    QFETCH(QByteArray, gif);
    QFETCH(double, cut);
    const auto reference = std::make_unique<QGifDecoder>(QGifDecoder::PlainPath);
    QImage expected;
    QVERIFY(decodeRange(*reference, &expected, gif, 0, int(gif.size())));

    const int at = int(gif.size() * cut);
    const auto decoder = std::make_unique<QGifDecoder>();
    QImage canvas;
    QVERIFY(decodeRange(*decoder, &canvas, gif, 0, at));
    const auto saved = std::make_unique<QGifDecoder>(*decoder);
    const QImage savedCanvas = canvas.copy();
    QVERIFY(decodeRange(*decoder, &canvas, gif, at, int(gif.size())));
    QCOMPARE(canvas, expected);

    decoder->resumeFrom(*saved);
    canvas = savedCanvas;
    QVERIFY(decodeRange(*decoder, &canvas, gif, at, int(gif.size())));
    QCOMPARE(canvas, expected);
}

#include "tst_equivalence.moc"
