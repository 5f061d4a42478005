// Tests of random access: jumps to any frame land on exactly the frame reading in order
// gives there, from a file and from a buffer; jumps that cannot be made leave reading
// where it was; and what the handler answers before its first read.

#include <QtTest/QtTest>

#include <QtCore/qbuffer.h>
#include <QtCore/qfile.h>
#include <QtCore/qrandom.h>
#include <QtCore/qtemporarydir.h>
#include <QtGui/qimagereader.h>

#include "gifwriter.h"
#include "testsupport.h"

namespace {

const QVector<QRgb> palette = { 0xff0000, 0x00ff00, 0x0000ff, 0xffffff,
                                0x000000, 0xffff00, 0x00ffff, 0xff00ff };

// Indexes for a width x height area: a pattern that moves with the seed, with every
// fourth pixel the value `hole` (the transparent index, when one is in force).
QVector<int> pattern(int width, int height, int seed, int hole = -1)
{
    QVector<int> indexes;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int i = x + y * width;
            indexes << (hole >= 0 && (i + seed) % 4 == 0 ? hole : (x * 3 + y + seed) % 7);
        }
    }
    return indexes;
}

// An animation of `frames` frames over a 24x12 screen, looping forever: a full first
// frame, then frames of the given kind.
enum Kind { Delta, Previous, LocalTables, Interlaced };
QByteArray animation(Kind kind, int frames)
{
    GifWriter w;
    w.header().screen(24, 12, palette, 4).loop(0);
    w.graphicControl(3).image(0, 0, 24, 12, pattern(24, 12, 0));
    for (int i = 1; i < frames; ++i) {
        const int x = (i * 5) % 17;
        const int y = (i * 3) % 7;
        switch (kind) {
        case Delta:
            // Changed parts over transparency, disposal none.
            w.graphicControl(i % 5 + 2, GifWriter::DisposalNone, 7)
                    .image(x, y, 7, 5, pattern(7, 5, i, 7));
            break;
        case Previous:
            // Sprites restored to what was under them, now and then one that stays or
            // is disposed of to the background.
            w.graphicControl(2, i % 3 == 0 ? GifWriter::DisposalNone
                                 : i % 3 == 1 ? GifWriter::DisposalPrevious
                                              : GifWriter::DisposalBackground, 7)
                    .image(x, y, 6, 4, pattern(6, 4, i, 7));
            break;
        case LocalTables: {
            QVector<QRgb> local = palette;
            std::rotate(local.begin(), local.begin() + i % 8, local.end());
            w.graphicControl(4).image(x, 0, 7, 12, pattern(7, 12, i), local);
            break;
        }
        case Interlaced:
            w.graphicControl(5).image(0, y, 24, 5, pattern(24, 5, i), {}, true);
            break;
        }
    }
    return w.trailer().data();
}

// The same delta animation with the LZW data of frame `broken` failing (a code whose
// chain leads to itself): reading hands it out as far as it got, then stops.
QByteArray brokenAnimation(int frames, int broken)
{
    GifWriter w;
    w.header().screen(24, 12, palette, 4).loop(0);
    w.graphicControl(3).image(0, 0, 24, 12, pattern(24, 12, 0));
    for (int i = 1; i < frames; ++i) {
        w.graphicControl(2, GifWriter::DisposalNone, 7);
        if (i == broken) {
            const QByteArray lzw = GifWriter::lzwCodes({ 8, 1, 11, 11, 11 }, 3)
                    + QByteArray(2, '\0');
            w.imageDescriptor(2, 2, 7, 5).imageData(lzw, 3);
        } else {
            w.image((i * 5) % 17, (i * 3) % 7, 7, 5, pattern(7, 5, i, 7));
        }
    }
    return w.trailer().data();
}

QByteArray sample()
{
    QFile file(QStringLiteral(GIF_SOURCE_DIR "/samples/sample.gif"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A sequential device over a byte array: a pipe that already holds the whole stream.
class Pipe : public QIODevice
{
public:
    explicit Pipe(const QByteArray &data) : data(data) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return data.size() - offset + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 n = qMin(max, qint64(data.size()) - offset);
        if (n <= 0)
            return -1;
        memcpy(out, data.constData() + offset, size_t(n));
        offset += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
    qint64 offset = 0;
};

// A buffer that cannot be positioned: the frame scan and every jump fail on it.
class UnseekableBuffer : public QBuffer
{
public:
    using QBuffer::QBuffer;
    bool seek(qint64) override { return false; }
};

// Compares what a read gave with frame n of the stream read in order.
QString differs(const QImage &image, int delay, const GifTest::Frame &expected, int n)
{
    if (image != expected.image)
        return QStringLiteral("frame %1: other pixels").arg(n);
    if (delay != expected.delay)
        return QStringLiteral("frame %1: delay %2, expected %3").arg(n).arg(delay).arg(expected.delay);
    return QString();
}

} // namespace

class tst_jumps : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void jumpSequences_data();
    void jumpSequences();
    void jumpToNext();
    void sequentialDevice_data();
    void sequentialDevice();
    void answersBeforeRead_data();
    void answersBeforeRead();

private:
    QTemporaryDir dir;
};

void tst_jumps::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    QVERIFY(dir.isValid());
}

void tst_jumps::jumpSequences_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QVector<int>>("jumps"); // -1 stands for the frame count

    const QVector<QPair<const char *, QByteArray>> files = {
        { "sample", sample() },
        { "delta over transparency", animation(Delta, 40) },
        { "restore to previous", animation(Previous, 30) },
        { "local tables", animation(LocalTables, 20) },
        { "interlaced", animation(Interlaced, 20) },
        { "cut inside frame 30", animation(Delta, 40).left(animation(Delta, 31).size() - 12) },
        { "broken frame 17 of 30", brokenAnimation(30, 17) },
    };
    QVector<int> random;
    QRandomGenerator generator(7);
    for (int i = 0; i < 40; ++i)
        random << generator.bounded(-3, 44);
    QVector<int> reverse;
    for (int i = 39; i >= 0; --i)
        reverse << i;
    const QVector<QPair<const char *, QVector<int>>> sequences = {
        { "reverse", reverse },
        { "random", random },
        { "repeated", { 5, 5, 5, 0, 0, 9, 9 } },
        { "out of range", { -1, 3, -2, 1000, 2 } },
    };
    for (const auto &file : files) {
        for (const auto &sequence : sequences) {
            for (bool fromFile : { true, false }) {
                QTest::addRow("%s, %s, %s", file.first, sequence.first,
                              fromFile ? "file" : "buffer")
                        << file.second << fromFile << sequence.second;
            }
        }
    }
}

// Every jump inside the frames reading in order gives succeeds, and the read after it
// gives that frame exactly, with its delay and number; any other jump fails, and the
// read after it gives the frame that was next before. A read follows every jump.
void tst_jumps::jumpSequences()
{
    QFETCH(QByteArray, gif);
    QFETCH(bool, fromFile);
    QFETCH(QVector<int>, jumps);

    const GifTest::Stream inOrder = GifTest::readAll(gif);
    const int count = int(inOrder.frames.size());
    QVERIFY(count > 0);

    QBuffer buffer;
    buffer.setData(gif);
    QImageReader reader;
    reader.setDecideFormatFromContent(true);
    const QString path = dir.filePath(QStringLiteral("jumps.gif"));
    if (fromFile) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(gif), qint64(gif.size()));
        file.close();
        reader.setFileName(path);
    } else {
        reader.setDevice(&buffer);
    }
    QVERIFY(reader.canRead());
    QVERIFY(reader.imageCount() >= count);

    int next = 0; // the frame the next read gives
    QImage image;
    for (int target : jumps) {
        if (target == -1)
            target = count;
        const bool reachable = target >= 0 && target < count;
        QVERIFY2(reader.jumpToImage(target) == reachable, qPrintable(QString::number(target)));
        if (reachable)
            next = target;
        if (next >= count) {
            QVERIFY(!reader.read(&image));
            continue;
        }
        QVERIFY2(reader.read(&image), qPrintable(QStringLiteral("frame %1").arg(next)));
        const QString why = differs(image, reader.nextImageDelay(), inOrder.frames[next], next);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(reader.currentImageNumber(), next);
        QVERIFY(QRect(QPoint(0, 0), image.size()).contains(reader.currentImageRect()));
        ++next;
    }
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

// jumpToNextImage() moves past a frame without handing it out; at the end it fails.
void tst_jumps::jumpToNext()
{
    const QByteArray gif = animation(Previous, 12);
    const GifTest::Stream inOrder = GifTest::readAll(gif);
    QBuffer buffer;
    buffer.setData(gif);
    QImageReader reader(&buffer);
    QImage image;
    for (int i = 0; i < 12; i += 2) {
        QVERIFY(reader.jumpToNextImage());
        QVERIFY(reader.read(&image));
        QCOMPARE(image, inOrder.frames[i + 1].image);
        QCOMPARE(reader.currentImageNumber(), i + 1);
    }
    QVERIFY(!reader.jumpToNextImage());
}

// A sequential device cannot go back or look ahead, nor can a device that cannot seek:
// every jump fails and reading goes on as if none had been asked for.
void tst_jumps::sequentialDevice_data()
{
    QTest::addColumn<bool>("pipe");
    QTest::newRow("pipe") << true;
    QTest::newRow("no seeking") << false;
}

void tst_jumps::sequentialDevice()
{
    QFETCH(bool, pipe);
    const QByteArray gif = animation(Delta, 12);
    const GifTest::Stream inOrder = GifTest::readAll(gif);
    Pipe sequential(gif);
    QByteArray bytes = gif;
    UnseekableBuffer unseekable(&bytes);
    unseekable.open(QIODevice::ReadOnly);
    QImageReader reader(pipe ? static_cast<QIODevice *>(&sequential) : &unseekable, "gif");
    QImage image;
    for (int i = 0; i < 12; ++i) {
        for (int target : { 0, i, i + 1, 11 })
            QVERIFY(!reader.jumpToImage(target));
        QVERIFY(reader.read(&image));
        QCOMPARE(image, inOrder.frames[i].image);
    }
    QVERIFY(!reader.jumpToImage(0));
    QVERIFY(!reader.read(&image));
}

void tst_jumps::answersBeforeRead_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("loopCount");
    QTest::addColumn<int>("delay");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QSize>("size");

    QTest::newRow("sample") << sample() << -1 << 600 << QImage::Format_ARGB32 << QSize(80, 48);
    QTest::newRow("opaque, looping 3 times")
            << GifWriter().header().screen(4, 2, palette).loop(3).graphicControl(25)
                       .image(0, 0, 4, 2, pattern(4, 2, 1)).trailer().data()
            << 3 << 250 << QImage::Format_RGB32 << QSize(4, 2);
    QTest::newRow("no extensions")
            << GifWriter().header().screen(4, 2, palette).image(0, 0, 4, 2, pattern(4, 2, 1))
                       .trailer().data()
            << 0 << 0 << QImage::Format_RGB32 << QSize(4, 2);
    QTest::newRow("transparent first frame")
            << GifWriter().header().screen(4, 2, palette).graphicControl(0, 0, 1)
                       .image(0, 0, 4, 2, pattern(4, 2, 1)).trailer().data()
            << 0 << 100 << QImage::Format_ARGB32 << QSize(4, 2);
}

// Before any read the handler gives the loop count, the first frame's delay, the format
// and the size, without handing out a frame; the reads that follow are unchanged.
void tst_jumps::answersBeforeRead()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, loopCount);
    QFETCH(int, delay);
    QFETCH(QImage::Format, format);
    QFETCH(QSize, size);

    QBuffer buffer;
    buffer.setData(gif);
    QImageReader reader(&buffer);
    QVERIFY(reader.supportsOption(QImageIOHandler::ImageFormat));
    QCOMPARE(reader.loopCount(), loopCount);
    QCOMPARE(reader.nextImageDelay(), delay);
    QCOMPARE(reader.imageFormat(), format);
    QCOMPARE(reader.size(), size);
    QCOMPARE(reader.currentImageNumber(), -1);
    QCOMPARE(reader.currentImageRect(), QRect());

    const GifTest::Stream inOrder = GifTest::readAll(gif);
    QImage image;
    QVERIFY(reader.read(&image));
    QCOMPARE(image, inOrder.frames[0].image);
    QCOMPARE(image.format(), format);
    QCOMPARE(reader.nextImageDelay(), delay);
    QCOMPARE(reader.loopCount(), loopCount);
}

QTEST_GUILESS_MAIN(tst_jumps)
#include "tst_jumps.moc"
