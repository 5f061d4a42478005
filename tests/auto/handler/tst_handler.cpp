// Tests of the GIF image handler: frame numbers, delays and loop counts as Qt's reader
// sees them, the frame count, the options, the content probe, the end of a stream,
// streams cut short or broken, devices that deliver data late, the way the device is
// read, frames as callers keep them, and canvases that cannot be allocated.

#include <QtTest/QtTest>

#include <QtCore/qbuffer.h>
#include <QtGui/qimagereader.h>

#include "gifwriter.h"
#include "qgifframescan_p.h"
#include "seeds.h"
#include "qgifhandler_p.h"
#include "testsupport.h"

namespace {

// A sequential device fed by the test: it hands out the bytes released so far (as much
// as is asked for), reports its end only once the test has closed the stream, and
// records every read request.
class FeedDevice : public QIODevice
{
public:
    explicit FeedDevice(const QByteArray &data = QByteArray()) : data(data)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // Lets the handler read the first count bytes (all of them by default).
    void release(qint64 count = -1) { released = count < 0 ? data.size() : count; }
    void finish() { ended = true; release(); }

    bool isSequential() const override { return true; }
    bool atEnd() const override { return ended && offset >= data.size(); }
    qint64 bytesAvailable() const override { return released - offset; }

    qint64 delivered() const { return offset; }
    QVector<qint64> requests;

protected:
    qint64 readData(char *out, qint64 max) override
    {
        requests.append(max);
        const qint64 n = qMin(max, released - offset);
        if (n <= 0)
            return atEnd() ? -1 : 0;
        memcpy(out, data.constData() + offset, size_t(n));
        offset += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
    qint64 released = 0;
    qint64 offset = 0;
    bool ended = false;
};

// A random-access device whose reads fail from a given offset on.
class FailingDevice : public QIODevice
{
public:
    FailingDevice(const QByteArray &data, qint64 failAt) : data(data), failAt(failAt)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 size() const override { return data.size(); }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 at = pos();
        if (at >= failAt)
            return -1;
        const qint64 n = qMin(max, qMin(failAt, qint64(data.size())) - at);
        memcpy(out, data.constData() + at, size_t(n));
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
    qint64 failAt;
};

// A handler over its own copy of the bytes, as Qt's reader would set it up.
struct BufferedHandler
{
    explicit BufferedHandler(const QByteArray &gif) : bytes(gif), buffer(&bytes)
    {
        buffer.open(QIODevice::ReadOnly);
        handler.setDevice(&buffer);
    }
    QByteArray bytes;
    QBuffer buffer;
    QGifHandler handler;
};

const QVector<QRgb> palette = { 0xff0000, 0x00ff00, 0x0000ff, 0xffffff };

// A 4x2 frame filling the screen.
GifWriter &fullFrame(GifWriter &w, int index = 1)
{
    return w.image(0, 0, 4, 2, QVector<int>(8, index));
}

QByteArray twoFrames(int delay1, int delay2)
{
    GifWriter w;
    w.header().screen(4, 2, palette).graphicControl(delay1);
    fullFrame(w, 0).graphicControl(delay2);
    return fullFrame(w, 1).trailer().data();
}

// Frames with their LZW data split into several sub-blocks, so that a stream can be cut
// inside a frame's image data.
QByteArray chunkyFrames(int frames, int width = 8, int height = 8)
{
    GifWriter w;
    w.header().screen(width, height, palette);
    for (int f = 0; f < frames; ++f) {
        QVector<int> indexes;
        for (int i = 0; i < width * height; ++i)
            indexes.append((i * 7 + f + i / 5) % 4);
        w.graphicControl(3 + f).imageDescriptor(0, 0, width, height)
                .imageData(GifWriter::lzwEncode(indexes, 2), 2, 3);
    }
    return w.trailer().data();
}

} // namespace

class tst_handler : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sequence_data();
    void sequence();
    void delayAhead_data();
    void delayAhead();
    void fixedAnswers();
    void imageCount_data();
    void imageCount();
    void imageCountWhileReading_data();
    void imageCountWhileReading();
    void imageCountSequential();
    void scanReadError();
    void sizeOption_data();
    void sizeOption();
    void canReadFresh_data();
    void canReadFresh();
    void frameWithoutImageData();
    void truncated_data();
    void truncated();
    void lateData();
    void decodeError_data();
    void decodeError();
    void deviceReads();
    void bufferInPlace();
    void nullCanvas();
    void keptFrames_data();
    void keptFrames();
    void keptFramesTightLimit();
    void allocationLimit_data();
    void allocationLimit();
    void builtPluginRead();
};

void tst_handler::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
}

void tst_handler::sequence_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QVector<int>>("delays");
    QTest::addColumn<int>("loopCount");

    {
        GifWriter w;
        w.header().screen(4, 2, palette);
        QTest::newRow("one frame, no extensions") << fullFrame(w).trailer().data()
                                                  << QVector<int>{ 0 } << 0;
    }
    {
        GifWriter w;
        w.header().screen(4, 2, palette);
        for (int delay : { 0, 1, 2, 65535 })
            fullFrame(w.graphicControl(delay));
        QTest::newRow("delays 0, 1, 2, 65535") << w.trailer().data()
                                               << QVector<int>{ 100, 100, 20, 655350 } << 0;
    }
    {
        GifWriter w;
        w.header().screen(4, 2, palette).graphicControl(5);
        fullFrame(fullFrame(w));
        QTest::newRow("frame without control keeps delay") << w.trailer().data()
                                                           << QVector<int>{ 50, 50 } << 0;
    }
    for (int stored : { 0, 1, 5, 65535 }) {
        GifWriter w;
        w.header().screen(4, 2, palette).loop(stored).graphicControl(4);
        fullFrame(fullFrame(w));
        QTest::addRow("loop %d", stored) << w.trailer().data() << QVector<int>{ 40, 40 }
                                         << (stored == 0 ? -1 : stored);
    }
    {
        GifWriter w;
        w.header().screen(4, 2, palette).loop(0);
        fullFrame(w).loop(3);
        QTest::newRow("loop 0, then 3: last wins") << fullFrame(w).trailer().data()
                                                   << QVector<int>{ 0, 0 } << 3;
    }
    {
        GifWriter w;
        w.header().screen(4, 2, palette).loop(5);
        fullFrame(w).loop(0);
        QTest::newRow("loop 5, then 0: last wins") << fullFrame(w).trailer().data()
                                                   << QVector<int>{ 0, 0 } << -1;
    }
    {
        GifWriter w;
        w.header().screen(4, 2, palette);
        fullFrame(fullFrame(w)).loop(4);
        QTest::newRow("loop behind the last frame") << w.trailer().data()
                                                    << QVector<int>{ 0, 0 } << 4;
    }
    {
        GifWriter w;
        w.header().screen(4, 2, palette).byte(0x21).byte(0xff).byte(11).raw("NETSCAPE2.0")
                .byte(0);
        QTest::newRow("loop extension without loop sub-block") << fullFrame(w).trailer().data()
                                                               << QVector<int>{ 0 } << 0;
    }
    {
        GifWriter w;
        w.header().screen(4, 2, palette).graphicControl(7);
        fullFrame(w).trailer().raw(QByteArray(20000, '\x2c'));
        QTest::newRow("bytes after the trailer") << w.data() << QVector<int>{ 70 } << 0;
    }
}

// Frame numbers, delays and the loop count through a whole stream, then the end: reads
// fail, canRead() says no, and nothing moves any more.
void tst_handler::sequence()
{
    QFETCH(QByteArray, gif);
    QFETCH(QVector<int>, delays);
    QFETCH(int, loopCount);

    GifTest::Silence silence;
    BufferedHandler h(gif);
    QGifHandler &handler = h.handler;
    QCOMPARE(handler.currentImageNumber(), -1);
    QCOMPARE(handler.imageCount(), delays.size());
    QCOMPARE(h.buffer.pos(), qint64(0));
    QCOMPARE(handler.nextImageDelay(), delays.at(0));
    QCOMPARE(handler.currentImageRect(), QRect());

    QImage image;
    for (int i = 0; i < delays.size(); ++i) {
        QVERIFY2(handler.read(&image), qPrintable(QString::number(i)));
        QCOMPARE(handler.currentImageNumber(), i);
        QCOMPARE(handler.nextImageDelay(), delays.at(i));
        QCOMPARE(image.size(), QSize(4, 2));
        QCOMPARE(handler.imageCount(), delays.size());
    }
    QVERIFY(!handler.read(&image));
    QVERIFY(!handler.read(&image));
    QVERIFY(!handler.canRead());
    QCOMPARE(handler.currentImageNumber(), delays.size() - 1);
    QCOMPARE(handler.loopCount(), loopCount);
    QVERIFY(h.buffer.atEnd());
    VERIFY_SILENT();

    // A device read in chunks (a QBuffer in a transaction is not taken in place) is at
    // its end after the last frame as well: what follows the trailer is skipped.
    {
        BufferedHandler chunked(gif);
        chunked.buffer.startTransaction();
        for (int i = 0; i < delays.size(); ++i)
            QVERIFY(chunked.handler.read(&image));
        QVERIFY(!chunked.handler.read(&image));
        QVERIFY(chunked.buffer.atEnd());
    }

    // Qt's reader reports the same, and so does the handler fed a few bytes at a time.
    for (const GifTest::Stream &stream : { GifTest::readAll(gif), GifTest::readAllChunked(gif, 1),
                                           GifTest::readAllChunked(gif, 7) }) {
        QCOMPARE(stream.frames.size(), delays.size());
        for (int i = 0; i < delays.size(); ++i)
            QCOMPARE(stream.frames.at(i).delay, delays.at(i));
        QCOMPARE(stream.loopCount, loopCount);
    }
    VERIFY_SILENT();
}

void tst_handler::delayAhead_data()
{
    QTest::addColumn<bool>("viaSize"); // option(Size) rather than canRead()
    QTest::newRow("canRead") << false;
    QTest::newRow("option(Size)") << true;
}

// canRead() and option(Size) feed the decoder into the next frame's image data, past
// that frame's graphic control extension, so its delay shows before it is read.
void tst_handler::delayAhead()
{
    QFETCH(bool, viaSize);
    BufferedHandler h(twoFrames(5, 7));
    QGifHandler &handler = h.handler;
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(handler.nextImageDelay(), 50);
    if (viaSize)
        QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(4, 2));
    else
        QVERIFY(handler.canRead());
    QCOMPARE(handler.nextImageDelay(), 70);
    QCOMPARE(handler.currentImageNumber(), 0);
    QVERIFY(handler.read(&image));
    QCOMPARE(handler.nextImageDelay(), 70);
    QCOMPARE(handler.currentImageNumber(), 1);
}

// The answers that do not depend on the stream, and setOption changing none of them.
void tst_handler::fixedAnswers()
{
    GifWriter w;
    w.header().screen(4, 2, palette);
    BufferedHandler h(fullFrame(w).trailer().data());
    QGifHandler &handler = h.handler;
    QCOMPARE(handler.name(), QByteArray("gif"));
    QVERIFY(!handler.write(QImage(4, 2, QImage::Format_RGB32)));

    const int lastOption = int(QImageIOHandler::ImageTransformation);
    for (int i = 0; i <= lastOption; ++i) {
        const auto option = QImageIOHandler::ImageOption(i);
        const bool supported = option == QImageIOHandler::Size
                || option == QImageIOHandler::ImageFormat || option == QImageIOHandler::Animation
                || option == QImageIOHandler::Description;
        QCOMPARE(handler.supportsOption(option), supported);
        handler.setOption(option, i == 0 ? QVariant(QSize(99, 99)) : QVariant(false));
    }
    QCOMPARE(handler.option(QImageIOHandler::Animation), QVariant(true));
    QCOMPARE(handler.option(QImageIOHandler::Size).toSize(), QSize(4, 2));
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>(),
             QImage::Format_RGB32);
    QVERIFY(!handler.option(QImageIOHandler::ScaledSize).isValid());
    QVERIFY(!handler.option(QImageIOHandler::ClipRect).isValid());
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image.size(), QSize(4, 2));
    QVERIFY(!handler.read(&image));
    QCOMPARE(handler.option(QImageIOHandler::Animation), QVariant(true));
    QCOMPARE(handler.imageCount(), 1);
    QCOMPARE(handler.loopCount(), 0);
}

// Frames with their LZW data in 3-byte sub-blocks, and where each one's blocks begin:
// the graphic control, the descriptor, the code size byte and the terminator.
struct Layout
{
    QByteArray gif;
    QVector<int> control, descriptor, codeSize, terminator;
};

Layout chunkyLayout(int frames)
{
    Layout layout;
    GifWriter w;
    w.header().screen(8, 8, palette);
    QVector<int> indexes;
    for (int i = 0; i < 64; ++i)
        indexes.append(i * 5 % 4);
    for (int f = 0; f < frames; ++f) {
        layout.control.append(w.size());
        w.graphicControl(3 + f);
        layout.descriptor.append(w.size());
        w.imageDescriptor(0, 0, 8, 8);
        layout.codeSize.append(w.size());
        w.imageData(GifWriter::lzwEncode(indexes, 2), 2, 3);
        layout.terminator.append(w.size() - 1);
    }
    layout.gif = w.trailer().data();
    return layout;
}

void tst_handler::imageCount_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("count");
    // read() hands out exactly count frames; in a broken stream it may hand out fewer.
    QTest::addColumn<bool>("wellFormed");
    QTest::addColumn<QString>("problem"); // why the stream is incomplete, or empty

    GifWriter one;
    one.header().screen(4, 2, palette);
    const QByteArray oneFrame = fullFrame(one).trailer().data();
    QTest::newRow("one frame") << oneFrame << 1 << true << QString();

    GifWriter many;
    many.header().screen(4, 2, palette).loop(0).comment("made by a test");
    for (int f = 0; f < 300; ++f)
        fullFrame(many.graphicControl(2, GifWriter::DisposalNone, f % 3 ? -1 : 2), f % 4);
    QTest::newRow("300 frames") << many.trailer().data() << 300 << true << QString();

    QTest::newRow("no frame")
            << GifWriter().header().screen(4, 2, palette).comment("x").trailer().data() << 0
            << true << QString();
    QTest::newRow("frames without image data")
            << GifWriter().header().screen(2, 1, { 0xff0000, 0x0000ff })
                       .imageDescriptor(0, 0, 2, 1).byte(2).byte(0)
                       .graphicControl(5).image(0, 0, 2, 1, { 1, 0 })
                       .imageDescriptor(0, 0, 2, 1, { 0x00ff00, 0xffffff }).byte(2).byte(0)
                       .trailer().data()
            << 3 << true << QString();
    // A graphic control block of length 0 does not end the extension: the decoder takes
    // the chain after it, here one whose bytes look like image separators.
    QTest::newRow("empty graphic control block")
            << fullFrame(GifWriter().header().screen(4, 2, palette).byte(0x21).byte(0xf9)
                                 .byte(0).byte(3).raw("\x2c\x2c\x2c").byte(0))
                       .trailer().data()
            << 1 << true << QString();
    // So does an application block of length 0.
    QTest::newRow("empty application block")
            << fullFrame(GifWriter().header().screen(4, 2, palette).byte(0x21).byte(0xff)
                                 .byte(0).byte(3).raw("\x2c\x2c\x2c").byte(0))
                       .trailer().data()
            << 1 << true << QString();
    QTest::newRow("bytes after the trailer")
            << oneFrame + QByteArray("\x2c\x21\xf9\x04", 4) + oneFrame << 1 << true << QString();

    const Layout cut = chunkyLayout(3);
    QTest::newRow("cut inside image data")
            << cut.gif.left(cut.codeSize[1] + 5) << 2 << false
            << "frame 1 ends without its terminator, no trailer";
    QTest::newRow("cut before a terminator")
            << cut.gif.left(cut.terminator[2]) << 3 << false
            << "frame 2 ends without its terminator, no trailer";
    QTest::newRow("cut after a code size")
            << cut.gif.left(cut.codeSize[1] + 1) << 1 << false
            << "frame 1 ends before its image data, no trailer";
    QTest::newRow("cut after a first length byte")
            << cut.gif.left(cut.codeSize[1] + 2) << 1 << false
            << "frame 1 ends before its image data, no trailer";
    QTest::newRow("cut inside a descriptor")
            << cut.gif.left(cut.descriptor[1] + 4) << 1 << false
            << "frame 1 ends inside its image descriptor, no trailer";
    QTest::newRow("cut inside a graphic control")
            << cut.gif.left(cut.control[1] + 4) << 1 << false
            << "an extension after frame 0 ends without its terminator, no trailer";
    QTest::newRow("cut between frames")
            << cut.gif.left(cut.control[2]) << 2 << false
            << "the data ends after frame 1, no trailer";
    QTest::newRow("cut inside the global table")
            << cut.gif.left(15) << 0 << false << "the data ends inside the global colour table";
    QTest::newRow("empty") << QByteArray() << 0 << false << "the data ends inside the header";

    QByteArray junk = cut.gif.left(cut.control[1]) + '\0' + cut.gif.mid(cut.control[1]);
    QTest::newRow("a byte that opens no block")
            << junk << 1 << false
            << QStringLiteral("byte 0x00 at offset %1 after frame 0 opens no block, no trailer")
                       .arg(cut.control[1]);

    // A broken LZW chain (see decodeError) in the middle frame of three: the frame's data
    // is all there, so it counts, and so does the frame behind it.
    GifWriter lzw;
    lzw.header().screen(4, 2, palette);
    const QByteArray broken = GifWriter::lzwCodes({ 4, 0, 7, 7, 7 }, 2) + QByteArray(2, '\0');
    fullFrame(lzw).imageDescriptor(0, 0, 4, 2).imageData(broken, 2);
    QTest::newRow("a frame whose LZW data fails") << fullFrame(lzw).trailer().data() << 3
                                                  << false << QString();
    // A code size above 12 breaks the stream before the frame's data begins, for the
    // scan as for reading: neither that frame nor the one behind it counts.
    GifWriter codeSize;
    fullFrame(codeSize.header().screen(4, 2, palette));
    codeSize.imageDescriptor(0, 0, 4, 2).imageData("\x01", 13);
    QTest::newRow("a code size above 12")
            << fullFrame(codeSize).trailer().data() << 1 << true
            << QStringLiteral("frame 1 has an LZW code size of 13, more than 12, no trailer");
    // See nullCanvas: the first frame has no canvas to be drawn on.
    QTest::newRow("a frame without a canvas")
            << GifWriter().header().screen(0, 0, palette).image(0, 0, 0, 0, {})
                       .image(0, 0, 3, 2, { 0, 1, 2, 3, 0, 1 }).trailer().data()
            << 2 << false << QString();
}

// The frame count: the scan's own account of the stream, and imageCount() through Qt's
// reader before any frame is read, which leaves the device where it was.
void tst_handler::imageCount()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, count);
    QFETCH(bool, wellFormed);
    QFETCH(QString, problem);

    GifTest::Silence silence;
    QBuffer buffer(&gif);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(gif.size() / 2);
    const QGifFrameScan scan = QGifFrameScan::scan(&buffer, 0);
    QCOMPARE(buffer.pos(), qint64(gif.size() / 2));
    QCOMPARE(scan.frames, count);
    QCOMPARE(scan.isComplete(), problem.isEmpty());
    QCOMPARE(scan.problem(), problem);

    buffer.seek(0);
    QImageReader reader(&buffer, "gif");
    QCOMPARE(reader.imageCount(), count);
    QCOMPARE(buffer.pos(), qint64(0));
    int read = 0;
    QImage image;
    while (read <= count && reader.read(&image))
        ++read;
    QCOMPARE(reader.imageCount(), count);
    if (wellFormed)
        QCOMPARE(read, count);
    else
        QVERIFY2(read <= count, qPrintable(QString::number(read)));
    VERIFY_SILENT();
}

void tst_handler::imageCountWhileReading_data()
{
    QTest::addColumn<int>("offset");  // where the stream starts on the device
    QTest::addColumn<bool>("viaReader"); // a handler made by Qt's reader, else directly
    QTest::newRow("reader") << 0 << true;
    QTest::newRow("reader, stream at offset 5") << 5 << true;
    QTest::newRow("handler") << 0 << false;
    QTest::newRow("handler, stream at offset 5") << 5 << false;
}

// imageCount() asked first after some frames have been read: the count still covers the
// stream from its start, the device stays where reading goes on, and the frames that
// follow are those of an undisturbed read. A handler made directly, not by the plugin,
// takes the stream's start from where the device stood when it first looked at it, as
// one made by Qt's reader does.
void tst_handler::imageCountWhileReading()
{
    QFETCH(int, offset);
    QFETCH(bool, viaReader);

    const QByteArray gif = chunkyFrames(4);
    QVector<QImage> expected;
    for (const GifTest::Frame &frame : GifTest::readAll(gif).frames)
        expected.append(frame.image);
    QCOMPARE(expected.size(), 4);

    for (int before = 0; before <= 4; ++before) {
        QByteArray bytes = QByteArray(offset, 'x') + gif;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        buffer.seek(offset);
        QImageReader reader;
        QGifHandler handler;
        if (viaReader)
            reader.setDevice(&buffer);
        else
            handler.setDevice(&buffer);
        const auto read = [&](QImage *image) {
            return viaReader ? reader.read(image) : handler.read(image);
        };
        QImage image;
        for (int i = 0; i < before; ++i) {
            QVERIFY(read(&image));
            QCOMPARE(image, expected.at(i));
        }
        const qint64 position = buffer.pos();
        const int count = viaReader ? reader.imageCount() : handler.imageCount();
        QCOMPARE(buffer.pos(), position);
        QVERIFY2(count == 4, qPrintable(QStringLiteral("after %1 frames: %2").arg(before).arg(count)));
        for (int i = before; i < 4; ++i) {
            QVERIFY(read(&image));
            QCOMPARE(image, expected.at(i));
        }
        QVERIFY(!read(&image));
    }
}

// A device that fails in the middle of the walk: the scan says so, counts the frames
// it got through, and puts the device back where it was.
void tst_handler::scanReadError()
{
    const Layout layout = chunkyLayout(3);
    FailingDevice device(layout.gif, layout.codeSize[2] + 4);
    QVERIFY(device.seek(7));
    const QGifFrameScan scan = QGifFrameScan::scan(&device, 0);
    QCOMPARE(device.pos(), qint64(7));
    QCOMPARE(scan.ending, QGifFrameScan::DeviceError);
    QCOMPARE(scan.frames, 3);
    QVERIFY(!scan.isComplete());
    QCOMPARE(scan.problem(), QStringLiteral("the data could not be read after %1 bytes")
                                     .arg(layout.codeSize[2] + 4));
}

// On a sequential device the stream cannot be walked without taking its bytes from the
// handler: the count stays 0, and asking for it reads nothing.
void tst_handler::imageCountSequential()
{
    FeedDevice device(twoFrames(2, 3));
    device.finish();
    QGifHandler handler;
    handler.setDevice(&device);
    QCOMPARE(handler.imageCount(), 0);
    QCOMPARE(device.delivered(), qint64(0));
    QImage image;
    QVERIFY(handler.read(&image));
    QVERIFY(handler.read(&image));
    QCOMPARE(handler.imageCount(), 0);
}

void tst_handler::sizeOption_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("framesRead");
    QTest::addColumn<QSize>("size"); // invalid: no answer

    GifWriter w;
    w.header().screen(5, 3, palette);
    const QByteArray oneFrame = w.image(1, 1, 2, 2, { 0, 1, 2, 3 }).trailer().data();
    QTest::newRow("fresh") << oneFrame << 0 << QSize(5, 3);
    QTest::newRow("after the last frame") << oneFrame << 1 << QSize();
    QTest::newRow("after the first of two") << twoFrames(1, 1) << 1 << QSize(4, 2);
    QTest::newRow("no image data")
            << GifWriter().header().screen(5, 3, palette).comment("x").trailer().data() << 0
            << QSize();
    QTest::newRow("not a GIF") << QByteArray("\x89PNG\r\n\x1a\n", 8) + " and more" << 0 << QSize();
    QTest::newRow("empty") << QByteArray() << 0 << QSize();
}

void tst_handler::sizeOption()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, framesRead);
    QFETCH(QSize, size);

    GifTest::Silence silence;
    BufferedHandler h(gif);
    QImage image;
    for (int i = 0; i < framesRead; ++i)
        QVERIFY(h.handler.read(&image));
    const QVariant answer = h.handler.option(QImageIOHandler::Size);
    if (size.isValid())
        QCOMPARE(answer.toSize(), size);
    else
        QVERIFY2(!answer.isValid(), qPrintable(answer.toString()));
    // Asking again gives the same answer.
    QCOMPARE(h.handler.option(QImageIOHandler::Size), answer);
    VERIFY_SILENT();
}

// A frame whose data ends at once (a zero-length first sub-block) is still a frame: a
// question asked before reading must not run its end into the next frame.
void tst_handler::frameWithoutImageData()
{
    const QByteArray gif = GifWriter().header().screen(2, 1, { 0xff0000, 0x0000ff })
            .graphicControl(5).imageDescriptor(0, 0, 2, 1).byte(2).byte(0)
            .graphicControl(5).image(0, 0, 2, 1, { 1, 0 }).trailer().data();
    for (const bool askSize : { false, true }) {
        BufferedHandler h(gif);
        if (askSize)
            QCOMPARE(h.handler.option(QImageIOHandler::Size).toSize(), QSize(2, 1));
        QImage first, second, none;
        QVERIFY(h.handler.canRead());
        QVERIFY(h.handler.read(&first));
        QCOMPARE(GifTest::pixel(first, 0, 0), 0u);
        QVERIFY(h.handler.canRead());
        QVERIFY(h.handler.read(&second));
        QCOMPARE(GifTest::pixel(second, 0, 0), 0xff0000ffu);
        QCOMPARE(GifTest::pixel(second, 1, 0), 0xffff0000u);
        QVERIFY(!h.handler.read(&none));
        QCOMPARE(h.handler.currentImageNumber(), 1);
    }
}

void tst_handler::canReadFresh_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<bool>("canRead");
    QTest::addColumn<bool>("shortcut"); // answered from the signature alone

    GifWriter w89;
    w89.header().screen(4, 2, palette);
    GifWriter w87;
    w87.header("GIF87a").screen(4, 2, palette);
    GifWriter w90;
    w90.header("GIF90a").screen(4, 2, palette);
    const QByteArray noImage = GifWriter().header("GIF90a").screen(4, 2, palette).trailer().data();

    QTest::newRow("GIF89a") << fullFrame(w89).trailer().data() << true << true;
    QTest::newRow("GIF87a") << fullFrame(w87).trailer().data() << true << true;
    QTest::newRow("GIF89a, no image") << GifWriter().header().screen(4, 2).trailer().data()
                                      << true << true;
    QTest::newRow("other version, image follows") << fullFrame(w90).trailer().data() << true
                                                  << false;
    QTest::newRow("other version, no image") << noImage << false << false;
    QTest::newRow("not a GIF") << QByteArray("plain text, nothing more") << false << false;
    QTest::newRow("empty") << QByteArray() << false << false;
}

// On a fresh handler canRead() trusts the signature, names the format and reads nothing;
// any other content is fed to the decoder, which decides by whether image data follows.
void tst_handler::canReadFresh()
{
    QFETCH(QByteArray, gif);
    QFETCH(bool, canRead);
    QFETCH(bool, shortcut);

    GifTest::Silence silence;
    BufferedHandler h(gif);
    h.handler.setFormat("png");
    QCOMPARE(h.handler.canRead(), canRead);
    if (shortcut) {
        QCOMPARE(h.handler.format(), QByteArray("gif"));
        QCOMPARE(h.buffer.pos(), qint64(0));
    } else {
        QCOMPARE(h.handler.format(), QByteArray("png"));
        QCOMPARE(h.buffer.pos(), qint64(gif.size()));
    }
    VERIFY_SILENT();
}

void tst_handler::truncated_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("frames");

    // Two frames whose image data are several sub-blocks each.
    GifWriter w;
    w.header().screen(8, 8, palette);
    const int header = w.size();
    w.graphicControl(3).imageDescriptor(0, 0, 8, 8);
    const int descriptor1 = w.size();
    QVector<int> indexes;
    for (int i = 0; i < 64; ++i)
        indexes.append(i * 5 % 4);
    w.imageData(GifWriter::lzwEncode(indexes, 2), 2, 3);
    const int frame1 = w.size();
    w.graphicControl(4).imageDescriptor(0, 0, 8, 8);
    const int descriptor2 = w.size();
    w.imageData(GifWriter::lzwEncode(indexes, 2), 2, 3);
    const int frame2 = w.size();
    const QByteArray gif = w.trailer().data();

    QTest::newRow("inside the header") << gif.left(3) << 0;
    QTest::newRow("inside the screen descriptor") << gif.left(9) << 0;
    QTest::newRow("inside the first control block") << gif.left(header + 4) << 0;
    QTest::newRow("after the first descriptor") << gif.left(descriptor1) << 0;
    QTest::newRow("after the first code size") << gif.left(descriptor1 + 1) << 0;
    QTest::newRow("inside the first image data") << gif.left(descriptor1 + 6) << 1;
    QTest::newRow("before the first terminator") << gif.left(frame1 - 1) << 1;
    QTest::newRow("after the first frame") << gif.left(frame1) << 1;
    QTest::newRow("inside the second control block") << gif.left(frame1 + 5) << 1;
    QTest::newRow("after the second descriptor") << gif.left(descriptor2 + 1) << 1;
    QTest::newRow("inside the second image data") << gif.left(descriptor2 + 3) << 2;
    QTest::newRow("without trailer") << gif.left(frame2) << 2;
}

// A stream cut short: a frame whose image data had begun is handed out once the device
// is at its end; then reading stops.
void tst_handler::truncated()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, frames);

    GifTest::Silence silence;
    BufferedHandler h(gif);
    QImage image;
    for (int i = 0; i < frames; ++i) {
        QVERIFY2(h.handler.read(&image), qPrintable(QString::number(i)));
        QCOMPARE(image.size(), QSize(8, 8));
        QCOMPARE(h.handler.currentImageNumber(), i);
    }
    QVERIFY(!h.handler.read(&image));
    QVERIFY(!h.handler.read(&image));
    QVERIFY(!h.handler.canRead());
    QCOMPARE(h.handler.currentImageNumber(), frames - 1);
    VERIFY_SILENT();
}

// A device that has given part of a frame and has nothing more for now, but is not at
// its end: read() fails without losing anything, and carries on with the same frame once
// more data arrives.
void tst_handler::lateData()
{
    const QByteArray gif = chunkyFrames(2);
    QVector<QImage> expected;
    {
        BufferedHandler h(gif);
        QImage image;
        while (h.handler.read(&image))
            expected.append(image);
        QCOMPARE(expected.size(), 2);
    }

    GifTest::Silence silence;
    FeedDevice device(gif);
    QGifHandler handler;
    handler.setDevice(&device);
    QImage image;
    // Nothing yet, then the first frame in two parts.
    QVERIFY(!handler.read(&image));
    const qint64 descriptorEnd = GifWriter().header().screen(8, 8, palette).size() + 8 + 10;
    device.release(descriptorEnd + 5);
    QVERIFY(!handler.read(&image));
    QVERIFY(!handler.read(&image));
    QCOMPARE(handler.currentImageNumber(), -1);
    QCOMPARE(device.delivered(), descriptorEnd + 5);
    // Up to inside the second frame's image data.
    device.release(gif.size() - 6);
    QVERIFY(handler.read(&image));
    QCOMPARE(handler.currentImageNumber(), 0);
    QCOMPARE(image, expected.at(0));
    QVERIFY(!handler.read(&image));
    QCOMPARE(handler.currentImageNumber(), 0);
    // The rest, and the end.
    device.finish();
    QVERIFY(handler.read(&image));
    QCOMPARE(handler.currentImageNumber(), 1);
    QCOMPARE(image, expected.at(1));
    QVERIFY(!handler.read(&image));
    QCOMPARE(handler.currentImageNumber(), 1);
    VERIFY_SILENT();
}

void tst_handler::decodeError_data()
{
    QTest::addColumn<bool>("moreData"); // bytes follow the point of failure
    QTest::newRow("data behind the error") << true;
    QTest::newRow("error at the end of the data") << false;
}

// A broken LZW chain in the middle of the second frame: that frame is handed out once,
// as far as it was decoded, wherever the error lies (with 6000 bytes after it or in the
// last bytes of the data) and however the data arrives; after it every read fails and
// canRead() says no.
void tst_handler::decodeError()
{
    QFETCH(bool, moreData);

    // With code size 2 (clear 4, end 5), "0, 7, 7" makes entry 7 its own prefix; the
    // next 7 walks into it and fails the stream.
    GifWriter w;
    w.header().screen(4, 2, palette).graphicControl(5);
    fullFrame(w, 2).graphicControl(6).imageDescriptor(0, 0, 4, 2);
    QByteArray broken = GifWriter::lzwCodes({ 4, 0, 7, 7, 7 }, 2);
    if (moreData) {
        broken += QByteArray(2, '\0');
        w.imageData(broken, 2, int(broken.size())).comment(QByteArray(6000, 'x'));
        fullFrame(w).trailer();
    } else {
        w.byte(2).byte(int(broken.size())).raw(broken);
    }
    const QByteArray gif = w.data();

    GifTest::Silence silence;
    FeedDevice device(gif);
    device.finish();
    QGifHandler handler;
    handler.setDevice(&device);
    QImage image;
    QVERIFY(handler.read(&image));
    QVERIFY(handler.read(&image));
    const qint64 delivered = device.delivered();
    for (int i = 0; i < 3; ++i) {
        QVERIFY(!handler.read(&image));
        QVERIFY(!handler.canRead());
    }
    QCOMPARE(handler.currentImageNumber(), 1);
    QCOMPARE(handler.nextImageDelay(), 60);
    // The handler keeps the bytes the decoder refused and asks the device for no more.
    QCOMPARE(device.delivered(), delivered);
    VERIFY_SILENT();

    // The same frames from a buffer through QImageReader and from a trickling device.
    for (const GifTest::Stream &other : { GifTest::readAll(gif), GifTest::readAllChunked(gif, 3) }) {
        QCOMPARE(other.frames.size(), 2);
        QCOMPARE(other.frames[1].image, image);
    }
}

// The device is read 4096 bytes at a time, and only once the decoder has consumed all
// that was read before: after each frame the device has delivered exactly the 4096-byte
// blocks that reach to the frame's end.
void tst_handler::deviceReads()
{
    GifWriter w;
    w.header().screen(40, 40, palette);
    QVector<int> frameEnds;
    quint32 seed = 7;
    for (int f = 0; f < 24; ++f) {
        QVector<int> indexes;
        for (int i = 0; i < 1600; ++i) {
            seed = seed * 1103515245 + 12345;
            indexes.append(int(seed >> 16) % 4);
        }
        w.graphicControl(2).image(0, 0, 40, 40, indexes);
        frameEnds.append(w.size());
    }
    const QByteArray gif = w.trailer().data();
    QVERIFY(gif.size() > 3 * 4096);

    FeedDevice device(gif);
    device.finish();
    QGifHandler handler;
    handler.setDevice(&device);
    QImage image;
    for (int end : frameEnds) {
        QVERIFY(handler.read(&image));
        const qint64 blocks = (end + 4095) / 4096;
        QCOMPARE(device.delivered(), qMin<qint64>(gif.size(), blocks * 4096));
    }
    QVERIFY(!handler.read(&image));
    QCOMPARE(device.delivered(), qint64(gif.size()));
    for (qint64 request : qAsConst(device.requests))
        QVERIFY2(request > 0 && request <= 4096, qPrintable(QString::number(request)));
}

// A plain QBuffer is not read in chunks: its bytes are taken as they are, so it stands
// at its end after the first read, and bytes appended to it later (a download written
// into the buffer) are taken from there on. In text mode it is read like any device.
void tst_handler::bufferInPlace()
{
    GifWriter w;
    w.header().screen(4, 2, palette).graphicControl(3);
    fullFrame(w, 0).graphicControl(4);
    const int firstEnd = w.size();
    const QByteArray gif = fullFrame(w, 1).trailer().data();
    const GifTest::Stream expected = GifTest::readAllChunked(gif, 1);
    QCOMPARE(expected.frames.size(), 2);

    QBuffer buffer;
    buffer.setData(gif.left(firstEnd));
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QGifHandler handler;
    handler.setDevice(&buffer);
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(image, expected.frames[0].image);
    QCOMPARE(buffer.pos(), qint64(firstEnd));
    QVERIFY(!handler.read(&image));
    buffer.buffer().append(gif.mid(firstEnd));
    QVERIFY(handler.read(&image));
    QCOMPARE(image, expected.frames[1].image);
    QCOMPARE(handler.nextImageDelay(), 40);
    QVERIFY(!handler.read(&image));
    QCOMPARE(buffer.pos(), qint64(gif.size()));

    QBuffer text;
    text.setData(gif);
    QVERIFY(text.open(QIODevice::ReadOnly | QIODevice::Text));
    QGifHandler textHandler;
    textHandler.setDevice(&text);
    QVERIFY(textHandler.read(&image));
    QCOMPARE(image, expected.frames[0].image);
}

// How a caller of QImageReader keeps the frames it has read.
enum class Keeping {
    ReleaseEach,  // releases each frame before the next read: the reference
    Previous,     // keeps the previous frame while it reads the next (the usual loop)
    PreviousAsk,  // the same, asking canRead() and size() first, which decode ahead
    Every,        // keeps every frame
    EverySecond,  // keeps every second frame and the previous one
    Sometimes     // keeps the previous frame, but for every third read
};

// Reads every frame of a stream through QImageReader, keeping frames as given, and
// returns a copy of each as it was handed out. Every frame still held is compared with
// its copy after each read: a frame handed out never changes.
QVector<QImage> readKeeping(const QByteArray &gif, Keeping keeping, QString *changed)
{
    QByteArray bytes = gif;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QVector<QImage> copies;
    QVector<QImage> held;     // frames kept by the caller, with their numbers
    QVector<int> heldNumbers;
    QImage image;
    for (int frame = 0; frame < 200; ++frame) {
        if (keeping == Keeping::ReleaseEach || (keeping == Keeping::Sometimes && frame % 3 == 2))
            image = QImage();
        if (keeping == Keeping::PreviousAsk && reader.canRead())
            reader.size();
        if (!reader.read(&image))
            break;
        copies.append(image.copy());
        for (int i = 0; i < held.size(); ++i) {
            if (held[i] != copies[heldNumbers[i]] && changed->isEmpty())
                *changed = QStringLiteral("frame %1 changed while frame %2 was read")
                                   .arg(heldNumbers[i]).arg(frame);
        }
        if (keeping == Keeping::Every || (keeping == Keeping::EverySecond && frame % 2 == 0)) {
            held.append(image);
            heldNumbers.append(frame);
        }
    }
    return copies;
}

// Frames come out the same whether the caller keeps none of them, the previous one,
// every one, every second one or the previous one now and then, and whether it asks
// ahead of each read: the handler
// draws the next frame on another canvas than those handed out, brought up to date from
// the last one. The streams reach every disposal, first frames that leave the screen
// uncovered, interlacing, transparency, frames off the screen, and streams cut short or
// broken.
void tst_handler::keptFrames_data()
{
    QTest::addColumn<QByteArray>("gif");
    for (const auto &seed : GifSeeds::generated())
        QTest::newRow(seed.first.constData()) << seed.second;
    QFile file(QStringLiteral(GIF_SOURCE_DIR "/samples/sample.gif"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray sample = file.readAll();
    QTest::newRow("sample") << sample;
    for (int cut : { 300, 500, 650 })
        QTest::addRow("sample cut at %d", cut) << sample.left(cut);
    // Frames here and there on a wider screen, with each disposal and some with a
    // transparent index, so that the parts changed between two frames lie apart.
    const auto stripes = [](int count, int shift) {
        QVector<int> indexes(count);
        for (int i = 0; i < count; ++i)
            indexes[i] = (i / 3 + shift) % 4;
        return indexes;
    };
    GifWriter w;
    w.header().screen(40, 30, palette);
    w.graphicControl(0).image(0, 0, 40, 30, stripes(1200, 0));
    const int disposals[] = { GifWriter::DisposalKeep, GifWriter::DisposalBackground,
                              GifWriter::DisposalPrevious, GifWriter::DisposalNone };
    for (int i = 0; i < 16; ++i) {
        const int x = (i * 13) % 34, y = (i * 7) % 25;
        w.graphicControl(0, disposals[i % 4], i % 3 ? -1 : 0)
                .image(x, y, 6, 5, stripes(30, i));
    }
    QTest::newRow("small frames apart") << w.trailer().data();
    // A frame over the area its predecessor's disposal cleared, with transparent pixels,
    // then frames elsewhere.
    GifWriter over;
    over.header().screen(20, 20, palette, 2).image(0, 0, 20, 20, stripes(400, 1));
    over.graphicControl(0, GifWriter::DisposalBackground).image(4, 4, 4, 4, stripes(16, 2));
    over.graphicControl(0, GifWriter::DisposalKeep, 0).image(2, 2, 10, 10, stripes(100, 3));
    for (int i = 0; i < 3; ++i)
        over.graphicControl(0, GifWriter::DisposalKeep).image(14, 3 + 5 * i, 4, 4, stripes(16, i));
    QTest::newRow("frame over a disposed area") << over.trailer().data();
    // Frames 8 columns wider than the screen, transparent (index 0) but for a pixel or
    // two per frame, so that long transparent runs pass over whole rows: a pixel in a
    // row's first column, in its last one on the screen, beyond the screen's edge, and
    // on a row of its own. Every third frame is disposed of to the background, and some
    // lie over the area of a disposed smaller frame.
    GifWriter passing;
    passing.header().screen(40, 30, palette).image(0, 0, 40, 30, stripes(1200, 2));
    for (int i = 0; i < 9; ++i) {
        QVector<int> indexes(48 * 30, 0);
        indexes[(3 + i) * 48] = 1 + i % 3;
        indexes[(10 + i) * 48 + 39] = 1 + (i + 1) % 3;
        indexes[(20 + i) * 48 + 44] = 2;
        indexes[25 * 48 + 4 * i] = 3;
        passing.graphicControl(0, i % 3 == 2 ? GifWriter::DisposalBackground
                                             : GifWriter::DisposalKeep, 0)
                .image(0, 0, 48, 30, indexes);
        if (i % 4 == 1)
            passing.graphicControl(0, GifWriter::DisposalBackground)
                    .image(6, 4 + i, 10, 6, stripes(60, i));
    }
    QTest::newRow("transparent runs over whole rows") << passing.trailer().data();
}

void tst_handler::keptFrames()
{
    QFETCH(QByteArray, gif);
    GifTest::Silence silence;
    QString changed;
    const QVector<QImage> reference = readKeeping(gif, Keeping::ReleaseEach, &changed);
    for (Keeping keeping : { Keeping::Previous, Keeping::PreviousAsk, Keeping::Every,
                             Keeping::EverySecond, Keeping::Sometimes }) {
        const QVector<QImage> frames = readKeeping(gif, keeping, &changed);
        QVERIFY2(changed.isEmpty(), qPrintable(changed));
        QCOMPARE(frames.size(), reference.size());
        for (int i = 0; i < frames.size(); ++i)
            QVERIFY2(frames[i] == reference[i], qPrintable(QString::number(i)));
    }
    VERIFY_SILENT();
}

// The second canvas counts against the allocation limit. Where two canvases fit, the
// handler keeps the frame handed out before the last one, to draw on once the caller
// lets go of it; under a limit that holds one canvas but not two it keeps none, and the
// caller that keeps frames gets one copy of the canvas per frame from Qt. The frames are
// the same either way, and nothing is refused.
void tst_handler::keptFramesTightLimit()
{
    GifWriter w;
    w.header().screen(400, 400, palette);
    for (int i = 0; i < 4; ++i)
        w.graphicControl(0).image(i * 10, i * 5, 20, 20, QVector<int>(400, i));
    QByteArray gif = w.trailer().data();
    QString changed;
    const QVector<QImage> reference = readKeeping(gif, Keeping::ReleaseEach, &changed);
    QCOMPARE(reference.size(), 4);
    const auto previousKept = [&gif] {
        QBuffer buffer(&gif);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "gif");
        QImage image;
        QVector<bool> kept;
        for (;;) {
            const QImage previous = image;
            if (!reader.read(&image))
                break;
            if (!previous.isNull())
                kept.append(!previous.isDetached());
        }
        return kept;
    };
    QCOMPARE(previousKept(), QVector<bool>(3, true));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const int previous = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    const auto restore = qScopeGuard([previous] { QImageReader::setAllocationLimit(previous); });
#else
    qputenv("QT_IMAGEIO_MAXALLOC", "1");
    const auto restore = qScopeGuard([] { qunsetenv("QT_IMAGEIO_MAXALLOC"); });
#endif
    GifTest::Silence silence;
    QCOMPARE(previousKept(), QVector<bool>(3, false));
    for (Keeping keeping : { Keeping::Previous, Keeping::Every }) {
        QCOMPARE(readKeeping(gif, keeping, &changed), reference);
        QVERIFY2(changed.isEmpty(), qPrintable(changed));
    }
    VERIFY_SILENT();
}

// A frame that has no canvas to be drawn on (a 0x0 screen and frame) is not handed out
// and does not count; a later frame that has a size is.
void tst_handler::nullCanvas()
{
    GifTest::Silence silence;
    GifWriter w;
    w.header().screen(0, 0, palette).image(0, 0, 0, 0, {});
    const QByteArray gif = w.image(0, 0, 3, 2, { 0, 1, 2, 3, 0, 1 }).trailer().data();
    BufferedHandler h(gif);
    QImage image;
    QVERIFY(!h.handler.read(&image));
    QVERIFY(image.isNull());
    QCOMPARE(h.handler.currentImageNumber(), -1);
    QVERIFY(h.handler.read(&image));
    QCOMPARE(h.handler.currentImageNumber(), 0);
    QCOMPARE(image.size(), QSize(3, 2));
    QVERIFY(!h.handler.read(&image));
    VERIFY_SILENT();
}

// Canvases above the allocation limit are refused on both Qt majors: on Qt 6 the canvas
// is allocated through the image I/O framework, so QImageReader's limit holds (128 MiB by
// default), and Qt 5 keeps the same limit, changed by QT_IMAGEIO_MAXALLOC. Nothing is
// handed out, and a screen whose canvas was refused is not asked for again: Qt 6 warns
// once per stream, Qt 5 says nothing.
void tst_handler::allocationLimit_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("limit"); // MiB, -1 for the default

    QTest::newRow("4 MiB canvas, 1 MiB limit")
            << GifWriter().header().screen(1024, 1024, palette)
                       .image(0, 0, 2, 2, { 0, 1, 2, 3 }).trailer().data()
            << 1;
    GifWriter many;
    many.header().screen(1024, 1024, palette);
    for (int i = 0; i < 50; ++i)
        many.image(0, 0, 2, 2, { 0, 1, 2, 3 });
    QTest::newRow("50 frames under a refused screen") << many.trailer().data() << 1;
    // A 30-byte file asking for a 16 GiB canvas: the frame is just large enough to keep
    // the 65535x65535 screen.
    QTest::newRow("65535x65535 screen, default limit")
            << GifWriter().header().screen(65535, 65535).imageDescriptor(0, 0, 6554, 6554)
                       .imageData(GifWriter::lzwCodes({ 4, 0, 5 }, 2), 2).trailer().data()
            << -1;
}

void tst_handler::allocationLimit()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, limit);

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const int previous = QImageReader::allocationLimit();
    if (limit >= 0)
        QImageReader::setAllocationLimit(limit);
    const auto restore = qScopeGuard([previous] { QImageReader::setAllocationLimit(previous); });
#else
    if (limit >= 0)
        qputenv("QT_IMAGEIO_MAXALLOC", QByteArray::number(limit));
    const auto restore = qScopeGuard([] { qunsetenv("QT_IMAGEIO_MAXALLOC"); });
#endif
    QStringList messages;
    {
        GifTest::Silence silence;
        QBuffer buffer(&gif);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "gif");
        QImage image;
        for (int i = 0; i < 3; ++i)
            QVERIFY(!reader.read(&image));
        QVERIFY(image.isNull());
        QCOMPARE(reader.currentImageNumber(), -1);
        messages = GifTest::Silence::take();
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().contains(QLatin1String("allocation limit")),
             qPrintable(messages.first()));
#else
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
#endif

    // Under a limit that fits the canvas the same stream reads.
    if (limit >= 0) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        QImageReader::setAllocationLimit(previous);
#else
        qunsetenv("QT_IMAGEIO_MAXALLOC");
#endif
        const GifTest::Stream stream = GifTest::readAll(gif);
        QVERIFY(!stream.frames.isEmpty());
        QCOMPARE(stream.frames.first().image.size(), QSize(1024, 1024));
    }
}

// The reads above through QImageReader used the library built here.
void tst_handler::builtPluginRead()
{
    GifWriter w;
    w.header().screen(4, 2, palette);
    QCOMPARE(GifTest::readAll(fullFrame(w).trailer().data()).frames.size(), 1);
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_handler)

#include "tst_handler.moc"
