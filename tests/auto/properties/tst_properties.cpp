// Whole-file properties and resource bounds of the decoder and handler.
//
// Properties, over every GIF file of the tests, the samples and the shared conformance
// suites (when present) and over the generated seed streams: every prefix of a file
// decodes without a fault and hands out the frames of the full decode, with their text
// and colour space, for every frame that was complete in the prefix; every split of a file into two decode calls gives
// what one call gives. A file is cut at every byte when that fits a time budget per file,
// else at the block boundaries of its first frames and a spread of points.
//
// Resource bounds: a huge logical screen or frame fails cleanly or shrinks without
// allocating what it asks for, the memory a handler holds does not grow with the number
// of frames read (restore-to-previous, background disposal, a local table per frame),
// and the cursor and geometry counters of hostile frames never overflow (the sanitizer
// build makes an overflow fatal).

#include <QtTest/QtTest>

#include "gifwriter.h"
#include "qgifdecoder_p.h"
#include "qgifhandler_p.h"
#include "seeds.h"
#include "streamcheck.h"
#include "testsupport.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qdiriterator.h>
#include <QtCore/qelapsedtimer.h>
#include <QtGui/qimagereader.h>

#include <malloc.h>
#include <memory>
#include <sys/resource.h>

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define GIF_UNDER_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define GIF_UNDER_ASAN 1
#endif
#ifdef GIF_UNDER_ASAN
// From the sanitizer runtime (clang's and gcc's alike; gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Each file is cut at as many points as fit into this much decoding time per test
// function (at least 8, at most every byte); a slower build, the sanitizer one, cuts
// at fewer points. GIF_PROPERTY_BUDGET_MS overrides it.
constexpr int DefaultBudgetMs = 40;

qint64 budgetNs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("GIF_PROPERTY_BUDGET_MS", &ok);
    return qint64(ok && ms > 0 ? ms : DefaultBudgetMs) * 1000000;
}

// Bytes the process has allocated and not freed (the sanitizer's allocator keeps its
// own books; glibc's are in mallinfo2).
qint64 heapInUse()
{
#ifdef GIF_UNDER_ASAN
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

qint64 peakResidentBytes()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Offsets at which the decoder's state changes in the first frames of a stream: every
// block and sub-block boundary there, where a cut stream is most likely to find a
// decoder unprepared.
QVector<qint64> boundaries(const QByteArray &gif, int frames, int limit)
{
    QVector<qint64> out;
    // On the heap, as the handler keeps it: the record holds its tables inline.
    const auto owned = std::make_unique<QGifDecoder>();
    QGifDecoder &decoder = *owned;
    QImage canvas;
    int delay = 0;
    int loop = -1;
    QSize size;
    int done = 0;
    int state = decoder.currentState();
    const uchar *data = reinterpret_cast<const uchar *>(gif.constData());
    for (qint64 i = 0; i < gif.size() && done < frames && out.size() < limit; ++i) {
        if (decoder.decode(&canvas, data + i, 1, &delay, &loop, &size) < 0)
            break;
        if (decoder.frameComplete) {
            decoder.frameComplete = decoder.frameStarted = false;
            ++done;
        }
        if (decoder.currentState() != state) {
            state = decoder.currentState();
            out.append(i + 1);
        }
    }
    return out;
}

// Where to cut a stream: everywhere when decoding it that often fits the budget, else
// the block boundaries of its first frames and an even spread over the rest.
QVector<qint64> cutPoints(const QByteArray &gif, qint64 costNs)
{
    const qint64 n = gif.size();
    const qint64 allowed = qMax<qint64>(8, budgetNs() / qMax<qint64>(1, costNs));
    QVector<qint64> points;
    if (allowed > n) {
        for (qint64 i = 0; i <= n; ++i)
            points.append(i);
        return points;
    }
    points = boundaries(gif, 2, int(allowed / 2));
    const qint64 spread = allowed - points.size();
    for (qint64 i = 0; i <= spread; ++i)
        points.append(n * i / qMax<qint64>(1, spread));
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// Every frame QImageReader hands out, without asking for the size first: size() feeds
// the decoder up to the first image data, which can run past a frame that has none.
// With count, the reader's imageCount() before the first read.
GifTest::Stream readFrames(const QByteArray &gif, int *count = nullptr)
{
    QByteArray copy = gif;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    if (count)
        *count = reader.imageCount();
    GifTest::Stream stream;
    QImage image;
    while (reader.read(&image))
        stream.frames.append({ image, reader.nextImageDelay() });
    stream.loopCount = reader.loopCount();
    return stream;
}

// Where each frame's data ends in the stream (decode returns right behind it).
QVector<qint64> frameEnds(const QByteArray &gif)
{
    GifCheck::FrameStepper stepper(gif, GifCheck::wholePieces());
    QVector<qint64> ends;
    while (stepper.nextFrame())
        ends.append(stepper.offset);
    return ends;
}

// Codes for a run of index 0 that grows the table up to entry last (each entry one
// pixel longer than the one before, so about (last - 4)^2 / 2 pixels) and then repeats
// that entry, last - 4 pixels each time (minimum code size 2).
QByteArray longRun(int repeats, int last = 1500)
{
    QVector<int> codes{ 4, 0 };
    for (int c = 6; c <= last; ++c)
        codes.append(c);
    for (int i = 0; i < repeats; ++i)
        codes.append(last);
    codes.append(5);
    return GifWriter::lzwCodes(codes, 2);
}

QVector<QRgb> grays(int n)
{
    QVector<QRgb> p;
    for (int i = 0; i < n; ++i)
        p.append(qRgb(i * 255 / qMax(1, n - 1), i, 255 - i));
    return p;
}

} // namespace

class tst_properties : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    // Resource bounds run first, while the process's peak memory is still low.
    void hugeCanvas_data();
    void hugeCanvas();
    void allocationLimit_data();
    void allocationLimit();
    void memoryFlat_data();
    void memoryFlat();
    void restorePreviousFrames();
    void counters_data();
    void counters();

    void prefixes_data();
    void prefixes();
    void splits_data();
    void splits();

private:
    void streams();
};

void tst_properties::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    GifTest::readAll(GifWriter().header().screen(1, 1, { 0 }).image(0, 0, 1, 1, { 0 })
                             .trailer().data());
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

// A screen or frame that asks for far more memory than the file holds. The screen-size
// check shrinks a screen more than ten times the frame (and over 2009 pixels) to the
// frame; a screen that passes it and is too big for a canvas gives a null canvas, and
// the read fails without handing anything out. Nothing near the asked-for size may be
// touched.
void tst_properties::hugeCanvas_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QSize>("canvas");

    QTest::newRow("65535 screen, 1x1 frame: shrinks to the frame")
            << GifWriter().header().screen(65535, 65535, { 0xff0000, 0x00ff00 })
                       .image(0, 0, 1, 1, { 1 }).trailer().data()
            << true << QSize(1, 1);
    QTest::newRow("65535 screen, 6554 frame: 16 GiB canvas refused")
            << GifWriter().header().screen(65535, 65535, { 0xff0000, 0x00ff00 })
                       .imageDescriptor(0, 0, 6554, 6554)
                       .imageData(GifWriter::lzwEncode({ 1, 1, 1, 1 }, 2), 2).trailer().data()
            << false << QSize(0, 0);
    QTest::newRow("65535x65535 frame on a 4x4 screen")
            << GifWriter().header().screen(4, 4, { 0xff0000, 0x00ff00 })
                       .imageDescriptor(0, 0, 65535, 65535)
                       .imageData(longRun(200), 2).trailer().data()
            << true << QSize(4, 4);
    QTest::newRow("zero screen, 65535x65535 frame at 65535,65535: refused")
            << GifWriter().header().screen(0, 0, { 0xff0000, 0x00ff00 })
                       .imageDescriptor(65535, 65535, 65535, 65535)
                       .imageData(longRun(10), 2).trailer().data()
            << false << QSize(0, 0);
}

void tst_properties::hugeCanvas()
{
    QFETCH(QByteArray, gif);
    QFETCH(bool, readable);
    QFETCH(QSize, canvas);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5's QImage allocates 65535 x 65535 x 4 bytes (16 GiB, overcommitted) where Qt 6
    // applies the allocation limit, and the decoder then zeroes all of it. Until the
    // decoder caps the canvas size itself on Qt 5, this row would exhaust the machine.
    if (QByteArray(QTest::currentDataTag()).contains("16 GiB"))
        QSKIP("Qt 5: no cap on the canvas size, a 16 GiB canvas would be allocated and zeroed");
#endif

    const qint64 peakBefore = peakResidentBytes();
    QByteArray copy = gif;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QImage image;
    QCOMPARE(reader.read(&image), readable);
    QCOMPARE(image.size(), canvas);
    QCOMPARE(reader.currentImageNumber(), readable ? 0 : -1);
    QVERIFY(!reader.read(&image));
    // A refused canvas is never allocated, and a shrunk one is tiny: the peak stays
    // within a few megabytes of where it was (the sanitizer's shadow memory included).
    const qint64 grown = peakResidentBytes() - peakBefore;
    QVERIFY2(grown < 32 * 1024 * 1024, qPrintable(QString::number(grown)));
    QVERIFY(GifCheck::checkDecoder(gif).isEmpty());
}

// On Qt 6 every canvas and saved area goes through the image I/O allocation limit.
void tst_properties::allocationLimit_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<bool>("readable");
    QTest::newRow("500x500 within 1 MiB") << 500 << true;
    QTest::newRow("513x512 over 1 MiB") << 513 << false;
}

void tst_properties::allocationLimit()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QSKIP("Qt 5 has no image allocation limit");
#else
    QFETCH(int, side);
    QFETCH(bool, readable);
    const QByteArray gif = GifWriter().header().screen(side, 512, { 0xff0000, 0x00ff00 })
            .imageDescriptor(0, 0, side, 512)
            .imageData(GifWriter::lzwEncode({ 1, 0, 1 }, 2), 2).trailer().data();
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    const GifTest::Stream stream = GifTest::readAll(gif);
    QImageReader::setAllocationLimit(limit);
    QCOMPARE(stream.frames.size(), readable ? 1 : 0);
#endif
}

// The memory a handler holds after 100 frames and after 1000 frames is the same: the
// canvas, the saved area at the size of its largest frame, a local table, the input
// buffer. A frame handed out and dropped costs nothing.
void tst_properties::memoryFlat_data()
{
    QTest::addColumn<int>("disposal");
    QTest::addColumn<bool>("localTables");
    QTest::newRow("restore to previous") << int(GifWriter::DisposalPrevious) << false;
    QTest::newRow("restore to background") << int(GifWriter::DisposalBackground) << false;
    QTest::newRow("keep, local table per frame") << int(GifWriter::DisposalKeep) << true;
}

void tst_properties::memoryFlat()
{
    QFETCH(int, disposal);
    QFETCH(bool, localTables);
    constexpr int Frames = 1000;
    GifWriter w;
    w.header().screen(128, 128, grays(4), 1).image(0, 0, 128, 128, QVector<int>(128 * 128, 1));
    for (int i = 1; i < Frames; ++i) {
        const bool wide = i % 2;
        const int width = wide ? 128 : 12;
        const int height = wide ? 12 : 128;
        w.graphicControl(2, disposal, i % 3 == 0 ? 0 : -1)
                .image(wide ? 0 : i % 100, wide ? i % 100 : 0, width, height,
                       QVector<int>(width * height, 2 + i % 2),
                       localTables ? grays(2 << (i % 8)) : QVector<QRgb>());
    }
    QByteArray gif = w.trailer().data();

    QBuffer buffer(&gif);
    buffer.open(QIODevice::ReadOnly);
    QGifHandler handler;
    handler.setDevice(&buffer);
    QImage image;
    for (int i = 0; i < 100; ++i)
        QVERIFY(handler.read(&image));
    image = QImage();
    const qint64 after100 = heapInUse();
    for (int i = 100; i < Frames; ++i)
        QVERIFY(handler.read(&image));
    image = QImage();
    const qint64 after1000 = heapInUse();
    QVERIFY(!handler.read(&image));
    QCOMPARE(handler.currentImageNumber(), Frames - 1);
    QVERIFY2(after1000 - after100 < 16 * 1024,
             qPrintable(QStringLiteral("held %1 bytes after 100 frames, %2 after 1000")
                                .arg(after100)
                                .arg(after1000)));
}

// 1000 restore-to-previous frames over one base frame, alternating wide and tall: each
// frame shows the base with only its own rectangle drawn, so every restore put back
// exactly what the frame covered, however the saved area was sized before.
void tst_properties::restorePreviousFrames()
{
    constexpr int Side = 40;
    constexpr int Frames = 1000;
    const QVector<QRgb> colors = grays(16);
    QVector<int> base;
    for (int i = 0; i < Side * Side; ++i)
        base.append((i * 7 + i / Side) % 4);
    GifWriter w;
    w.header().screen(Side, Side, colors).image(0, 0, Side, Side, base);
    QVector<QRect> rects;
    for (int i = 1; i < Frames; ++i) {
        const QRect r = i % 2 ? QRect(0, i % 37, Side, 3) : QRect(i % 31, 0, 9, Side);
        rects.append(r);
        w.graphicControl(2, GifWriter::DisposalPrevious)
                .image(r.x(), r.y(), r.width(), r.height(),
                       QVector<int>(r.width() * r.height(), 4 + i % 12));
    }
    const GifTest::Stream stream = GifTest::readAll(w.trailer().data());
    QCOMPARE(stream.frames.size(), Frames);
    for (int i = 1; i < Frames; ++i) {
        const QImage &frame = stream.frames.at(i).image;
        const QRect &r = rects.at(i - 1);
        for (int y = 0; y < Side; ++y) {
            for (int x = 0; x < Side; ++x) {
                const quint32 expected = r.contains(x, y) ? colors.at(4 + i % 12)
                                                          : colors.at(base.at(y * Side + x));
                if (GifTest::pixel(frame, x, y) != expected)
                    QFAIL(qPrintable(QStringLiteral("frame %1, pixel %2,%3").arg(i).arg(x).arg(y)));
            }
        }
    }
}

// Frames whose data keeps the cursor going far past their last row, and geometry whose
// 16-bit sums exceed 16 bits. Decoded through the reader and through the decoder checks;
// under UndefinedBehaviorSanitizer an overflow aborts the test.
void tst_properties::counters_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("frames");
    const QVector<QRgb> colors{ 0x102030, 0x405060, 0x708090, 0xa0b0c0 };

    // A frame takes its width x height pixels and no more, so the cursor row stops at
    // the frame's last row, at most 2 x 65535, however much data follows: a 0-width
    // frame takes no code at all, and a 1-pixel-wide one at the bottom of the 16-bit
    // range reaches that highest row, in pass 4 when interlaced.
    QTest::newRow("0-width interlaced frame with 8 million pixels of data")
            << GifWriter().header().screen(3, 3, colors).imageDescriptor(1, 0, 0, 3, {}, true)
                       .imageData(longRun(10), 2).trailer().data()
            << 1;
    for (bool interlaced : { false, true }) {
        QTest::addRow("1x65535 frame at row 65535, %s, with 8 million pixels of data",
                      interlaced ? "interlaced" : "pass 0")
                << GifWriter().header().screen(3, 3, colors)
                           .imageDescriptor(1, 65535, 1, 65535, {}, interlaced)
                           .imageData(longRun(10), 2).image(0, 0, 3, 3, QVector<int>(9, 1))
                           .trailer().data()
                << 2;
    }
    QTest::newRow("1x1 frame with a million pixels, pass 0")
            << GifWriter().header().screen(1, 1, colors).imageDescriptor(0, 0, 1, 1)
                       .imageData(longRun(10), 2).trailer().data()
            << 1;
    QTest::newRow("65535x65535 frame at 65535,65535")
            << GifWriter().header().screen(5, 5, colors).imageDescriptor(65535, 65535, 65535, 65535)
                       .imageData(longRun(100), 2)
                       .graphicControl(1, GifWriter::DisposalBackground).image(0, 0, 5, 5,
                                                                               QVector<int>(25, 2))
                       .trailer().data()
            << 2;
    QTest::newRow("interlaced 65535x65535 frame on a 5x5 screen")
            << GifWriter().header().screen(5, 5, colors)
                       .graphicControl(1, GifWriter::DisposalPrevious)
                       .imageDescriptor(0, 0, 65535, 65535, {}, true).imageData(longRun(100), 2)
                       .imageDescriptor(65534, 2, 2, 65535, {}, true).imageData(longRun(10), 2)
                       .trailer().data()
            << 2;
    QTest::newRow("left plus width beyond 16 bits, interlaced")
            << GifWriter().header().screen(6, 6, colors).imageDescriptor(65000, 3, 1000, 9, {}, true)
                       .imageData(GifWriter::lzwEncode(QVector<int>(9000, 3), 2), 2)
                       .image(0, 0, 6, 6, QVector<int>(36, 1)).trailer().data()
            << 2;
}

void tst_properties::counters()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, frames);
    const GifTest::Stream stream = GifTest::readAll(gif);
    QCOMPARE(stream.frames.size(), frames);
    const QString why = GifCheck::checkContract(gif);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void tst_properties::streams()
{
    QTest::addColumn<QByteArray>("gif");
    for (const auto &seed : GifSeeds::generated())
        QTest::newRow(seed.first.constData()) << seed.second;

    QStringList roots{ QStringLiteral(GIF_SOURCE_DIR "/tests"),
                       QStringLiteral(GIF_SOURCE_DIR "/samples") };
    const QString conformance = QStringLiteral(GIF_CONFORMANCE_DIR);
    if (QFileInfo(conformance).isDir())
        roots.append(conformance);
    for (const QString &root : roots) {
        QDirIterator it(root, { QStringLiteral("*.gif") }, QDir::Files,
                        QDirIterator::Subdirectories);
        QStringList files;
        while (it.hasNext())
            files.append(it.next());
        files.sort();
        for (const QString &path : files)
            QTest::newRow(qPrintable(QDir(root).relativeFilePath(path))) << readFile(path);
    }
}

void tst_properties::prefixes_data()
{
    streams();
}

// Every frame complete in a prefix is handed out with the full decode's pixels, text,
// colour space and delay; at most one more (the frame cut short) follows. The frame count of a prefix is
// never below the frames it hands out, nor above the whole file's.
void tst_properties::prefixes()
{
    QFETCH(QByteArray, gif);
    QElapsedTimer timer;
    timer.start();
    int fullCount = 0;
    const GifTest::Stream full = readFrames(gif, &fullCount);
    const qint64 cost = timer.nsecsElapsed();
    const QVector<qint64> ends = frameEnds(gif);
    for (const qint64 cut : cutPoints(gif, cost)) {
        int count = 0;
        const GifTest::Stream part = readFrames(gif.left(cut), &count);
        const int complete = int(std::count_if(ends.begin(), ends.end(),
                                               [cut](qint64 end) { return end <= cut; }));
        const QString where = QStringLiteral("cut at %1 of %2 bytes: %3 frames, %4 complete, "
                                             "%5 in the whole file, counted %6 of %7")
                                      .arg(cut).arg(gif.size()).arg(part.frames.size())
                                      .arg(complete).arg(full.frames.size())
                                      .arg(count).arg(fullCount);
        QVERIFY2(part.frames.size() >= qMin(complete, full.frames.size())
                         && part.frames.size() <= complete + 1,
                 qPrintable(where));
        QVERIFY2(count >= part.frames.size() && count <= fullCount, qPrintable(where));
        const int same = qMin(complete, int(part.frames.size()));
        for (int i = 0; i < same; ++i) {
            QVERIFY2(GifCheck::sameImage(part.frames.at(i).image, full.frames.at(i).image),
                     qPrintable(where + QStringLiteral(", frame %1 differs").arg(i)));
            QVERIFY2(part.frames.at(i).delay == full.frames.at(i).delay,
                     qPrintable(where + QStringLiteral(", delay of frame %1").arg(i)));
            QVERIFY2(GifCheck::sameImageMetadata(part.frames.at(i).image, full.frames.at(i).image),
                     qPrintable(where + QStringLiteral(", text or colour space of frame %1")
                                                .arg(i)));
        }
        if (!part.frames.isEmpty() && !full.frames.isEmpty()) {
            QCOMPARE(part.frames.last().image.size(), full.frames.first().image.size());
            QCOMPARE(part.frames.last().image.format(), full.frames.first().image.format());
        }
    }
}

void tst_properties::splits_data()
{
    streams();
}

// The stream in two decode calls, cut anywhere, gives what one call gives: frames,
// out-values, results and the final record; in pieces of varying size too, and through
// the handler on a trickling device.
void tst_properties::splits()
{
    QFETCH(QByteArray, gif);
    QElapsedTimer timer;
    timer.start();
    QString why = GifCheck::checkDecoder(gif);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    for (const qint64 cut : cutPoints(gif, timer.nsecsElapsed())) {
        const QString why = GifCheck::checkSplit(gif, int(cut));
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("cut at %1: ").arg(cut) + why));
    }
    why = GifCheck::checkHandlers(gif);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_properties)
#include "tst_properties.moc"
