// The device kinds, the ways into the plugin and the expectations of checkDevices().
//
// The control bytes in front of the stream:
//
//     byte 0  bits 0-3 the device kind (modulo DeviceKinds), bits 4-6 the most bytes a
//             read of a custom device gives, bit 7 a custom device opened unbuffered
//     byte 1  bits 0-1 the way in, bits 2-3 the first questions, bits 4-5 the format
//             name handed to the plugin object
//     byte 2  the fault's parameter: which reads give 0, the offset from which reads
//             fail, which seeks fail
//     byte 3  bits 0-1 bytes of other data before the stream, bits 2-4 how many reads
//             after the first one a device of the last kind is closed

#include "devicecheck.h"

#include "streamcheck.h"

#include "qgifdecoder_p.h"
#include "qgifframescan_p.h"
#include "qgifhandler_p.h"

#include <QtCore/qbuffer.h>
#include <QtGui/qimageiohandler.h>
#include <QtGui/qimagereader.h>

#include <cstring>
#include <memory>

namespace GifCheck {

namespace {

enum Kind {
    PlainBuffer,       // a QBuffer, whose bytes the handler takes as they are
    TextBuffer,        // a QBuffer in text mode, read in chunks, Qt dropping every '\r'
    TransactionBuffer, // a QBuffer inside a read transaction, read in chunks
    Chunked,           // random access, a few bytes per read
    Sequential,        // a pipe holding the whole stream: no seeking, no size
    ZeroReads,         // random access, where read() now and then gives 0 before the end
    ReadError,         // random access, where read() fails from some offset on
    SeekFails,         // random access, where seek() fails now and then
    TurnsUnreadable    // random access, closed after some reads
};

enum Entry {
    ReaderNamed,    // QImageReader told the format "gif"
    ReaderSniffing, // QImageReader left to recognise the content
    PluginObject,   // the plugin object's capabilities() and create() with a given name
    HandlerItself   // a QGifHandler made directly
};

enum Order { CanReadFirst, SizeFirst, CountFirst, ReadFirst };

// Most bytes a read of a custom device gives, by bits 4-6 of the first control byte.
constexpr int ChunkSizes[8] = { 1, 3, 16, 64, 255, 1000, 4096, 1 << 20 };
// Format names for the plugin object, by bits 4-5 of the second control byte.
const char *const FormatNames[4] = { "gif", "", "GIF", "png" };

constexpr int MaxFailures = 3;

struct Control
{
    Kind kind;
    int chunk;
    bool unbuffered;
    Entry entry;
    Order order;
    QByteArray format;
    int parameter;
    int junk;
    int unreadableAfter;

    explicit Control(const QByteArray &input)
    {
        const auto byte = [&](int i) { return i < input.size() ? uchar(input[i]) : 0; };
        kind = Kind((byte(0) & 15) % DeviceKinds);
        chunk = ChunkSizes[(byte(0) >> 4) & 7];
        unbuffered = byte(0) & 0x80;
        entry = Entry(byte(1) & 3);
        order = Order((byte(1) >> 2) & 3);
        format = FormatNames[(byte(1) >> 4) & 3];
        parameter = byte(2);
        junk = byte(3) & 3;
        unreadableAfter = (byte(3) >> 2) & 7;
    }
};

// A device of one of the custom kinds over the given bytes.
class TestDevice : public QIODevice
{
public:
    TestDevice(const QByteArray &data, const Control &control)
        : data(data), control(control),
          errorAt(control.kind == ReadError ? qint64(data.size()) * control.parameter / 256
                                            : data.size())
    {
        open(control.unbuffered ? QIODevice::ReadOnly | QIODevice::Unbuffered
                                : QIODevice::ReadOnly);
    }

    bool isSequential() const override { return control.kind == Sequential; }
    qint64 size() const override { return isSequential() ? bytesAvailable() : data.size(); }
    qint64 bytesAvailable() const override
    {
        return (isSequential() ? data.size() - taken : 0) + QIODevice::bytesAvailable();
    }
    bool seek(qint64 to) override
    {
        if (control.kind == SeekFails && (control.parameter >> (seeks++ % 8)) & 1)
            return false;
        return QIODevice::seek(to);
    }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        ++reads;
        const qint64 at = isSequential() ? taken : pos();
        const qint64 left = qMin<qint64>(data.size(), errorAt) - at;
        if (left <= 0)
            return at >= errorAt && at < data.size() ? -1 : 0;
        if (control.kind == ZeroReads && reads % (2 + control.parameter % 5) == 0)
            return 0;
        const qint64 n = qMin<qint64>(qMin<qint64>(max, control.chunk), left);
        std::memcpy(out, data.constData() + at, size_t(n));
        if (isSequential())
            taken += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray data;
    const Control control;
    const qint64 errorAt;
    qint64 taken = 0;
    int reads = 0;
    int seeks = 0;
};

bool hasSignature(const QByteArray &bytes)
{
    return bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a");
}

// What one reading of the stream gave.
struct Outcome
{
    QVector<QImage> frames;
    QVector<int> delays;
    int count = -1;        // imageCount() once reading has begun
    int loopCount = 0;
    QString why;
};

bool sameFrames(const Outcome &a, const Outcome &b, int n)
{
    for (int i = 0; i < n; ++i) {
        if (!sameImage(a.frames[i], b.frames[i]) || a.delays[i] != b.delays[i])
            return false;
    }
    return true;
}

// QImageReader and QImageIOHandler asked alike.
struct ReaderApi
{
    QImageReader &reader;
    bool canRead() { return reader.canRead(); }
    QSize size() { return reader.size(); }
    int imageCount() { return reader.imageCount(); }
    bool read(QImage *image) { return reader.read(image); }
    int currentImageNumber() { return reader.currentImageNumber(); }
    int loopCount() { return reader.loopCount(); }
    int nextImageDelay() { return reader.nextImageDelay(); }
    bool jumpToImage(int frame) { return reader.jumpToImage(frame); }
    QRect currentImageRect() { return reader.currentImageRect(); }
    QString extra(bool)
    {
        reader.supportsAnimation();
        reader.imageFormat();
        reader.textKeys();
        return QString();
    }
};

struct HandlerApi
{
    QImageIOHandler &handler;
    // The handler made here rather than by the plugin, whose name() can be asked.
    QGifHandler *own = nullptr;
    bool canRead() { return handler.canRead(); }
    QSize size() { return handler.option(QImageIOHandler::Size).toSize(); }
    int imageCount() { return handler.imageCount(); }
    bool read(QImage *image) { return handler.read(image); }
    int currentImageNumber() { return handler.currentImageNumber(); }
    int loopCount() { return handler.loopCount(); }
    int nextImageDelay() { return handler.nextImageDelay(); }
    bool jumpToImage(int frame) { return handler.jumpToImage(frame); }
    QRect currentImageRect() { return handler.currentImageRect(); }
    // What every handler is asked beside reading: only Size, ImageFormat, Animation and
    // Description are options, setting one changes nothing, and the handler writes
    // nothing. Where seeks fail the handler's look ahead may fail one time and not the
    // next, so there the size may differ from one question to the next.
    QString extra(bool seeksHold)
    {
        const QSize before = size();
        for (int o = QImageIOHandler::Size; o <= QImageIOHandler::ImageTransformation; ++o) {
            const auto option = QImageIOHandler::ImageOption(o);
            const bool known = option == QImageIOHandler::Size
                    || option == QImageIOHandler::ImageFormat
                    || option == QImageIOHandler::Animation
                    || option == QImageIOHandler::Description;
            if (handler.supportsOption(option) != known)
                return QStringLiteral("supportsOption(%1) is %2").arg(o).arg(!known);
            handler.setOption(option, QVariant(7));
            if (!known && handler.option(option).isValid())
                return QStringLiteral("option(%1) holds a value").arg(o);
        }
        if (handler.option(QImageIOHandler::Animation) != QVariant(true))
            return QStringLiteral("option(Animation) is not true");
        handler.option(QImageIOHandler::ImageFormat);
        handler.option(QImageIOHandler::Description);
        if (seeksHold && size() != before)
            return QStringLiteral("setOption() changed the size");
        if (handler.write(QImage(1, 1, QImage::Format_RGB32)))
            return QStringLiteral("write() succeeded");
        if (own && own->name() != "gif")
            return QStringLiteral("name() is not gif");
        return QString();
    }
};

// The first questions, then up to MaxFrames frames; reading stops after MaxFailures
// failed reads in a row that took nothing from the device (a refused canvas fails one
// read, a device that has nothing for the moment fails reads while it gives more to the
// next ones), and canRead() and the other questions come last.
// betweenReads runs before every read with the number of reads so far.
template <typename Api, typename Hook>
Outcome drive(Api api, Order order, QIODevice *device, bool seeksHold, Hook betweenReads)
{
    Outcome out;
    QSize size;
    switch (order) {
    case CanReadFirst:
        api.canRead();
        size = api.size();
        break;
    case SizeFirst:
        size = api.size();
        api.canRead();
        break;
    case CountFirst:
        api.imageCount();
        api.canRead();
        break;
    case ReadFirst:
        break;
    }
    int failures = 0;
    for (int reads = 0;
         out.frames.size() < MaxFrames && failures < MaxFailures && out.why.isEmpty(); ++reads) {
        betweenReads(reads);
        QImage image;
        const qint64 before = device && device->isOpen() ? device->pos() : -1;
        if (!api.read(&image)) {
            const bool moved = device && device->isOpen() && device->pos() != before;
            failures = moved ? 0 : failures + 1;
            continue;
        }
        failures = 0;
        if (image.isNull())
            out.why = QStringLiteral("a successful read gave a null image");
        else if (!out.frames.isEmpty()
                 && (image.size() != out.frames[0].size()
                     || image.format() != out.frames[0].format()))
            out.why = QStringLiteral("frame %1 changed size or format").arg(out.frames.size());
        // A refused canvas fails its read, and a later frame may set another screen.
        else if (reads == 0 && size.isValid() && size != image.size())
            out.why = QStringLiteral("the first frame differs from size()");
        if (!QRect(QPoint(0, 0), image.size()).contains(api.currentImageRect())
            && api.currentImageRect().isValid())
            out.why = QStringLiteral("currentImageRect() lies outside the frame");
        out.frames.append(image);
        out.delays.append(api.nextImageDelay());
        if (api.currentImageNumber() != out.frames.size() - 1)
            out.why = QStringLiteral("currentImageNumber() %1 after %2 frames")
                              .arg(api.currentImageNumber()).arg(out.frames.size());
        if (out.frames.size() == 1) {
            const qint64 position = device ? device->pos() : 0;
            out.count = api.imageCount();
            if (seeksHold && device && device->isOpen() && device->pos() != position)
                out.why = QStringLiteral("imageCount() moved the device");
        }
    }
    // Asked again at the end, as a player does before it loops.
    api.canRead();
    out.loopCount = api.loopCount();
    if (out.why.isEmpty())
        out.why = api.extra(seeksHold);
    // A player's repeat: back to the first frame, which must be the one read first. A
    // sequential device refuses the jump.
    if (out.why.isEmpty() && !out.frames.isEmpty() && device && api.jumpToImage(0)) {
        QImage image;
        if (device->isSequential())
            out.why = QStringLiteral("a jump on a sequential device succeeded");
        else if (api.read(&image) && image != out.frames[0])
            out.why = QStringLiteral("the frame after a jump to the start differs");
    }
    return out;
}

// The frame scan from start, and its report: the position kept, the report's text
// matching its ending, its figures in range.
QString checkScanReport(QIODevice *device, qint64 start, const QByteArray &stream,
                        bool seeksHold, QGifFrameScan *scan)
{
    // Where a seek fails, the scan may start elsewhere: at the device's start.
    const qint64 streamSize = seeksHold ? stream.size() : device->size();
    const qint64 position = device->pos();
    *scan = QGifFrameScan::scan(device, start);
    if (seeksHold && device->pos() != position)
        return QStringLiteral("the scan moved the device from %1 to %2")
                .arg(position).arg(device->pos());
    const QString problem = scan->problem();
    if (scan->isComplete() != problem.isEmpty())
        return QStringLiteral("scan: complete %1 with the problem '%2'")
                .arg(scan->isComplete()).arg(problem);
    if (scan->length < 0 || scan->length > streamSize)
        return QStringLiteral("scan: length %1 of %2 bytes").arg(scan->length).arg(streamSize);
    if (scan->frames < 0 || scan->frames > scan->lastFrame + 1 || scan->frames < scan->lastFrame)
        return QStringLiteral("scan: %1 frames, last frame %2")
                .arg(scan->frames).arg(scan->lastFrame);
    // The byte that broke the stream: one that opens no block, or a code size above 12.
    const bool opensBlock = scan->invalidByte == 0x21 || scan->invalidByte == 0x2C
            || scan->invalidByte == 0x3B;
    const bool badByte = scan->part == QGifFrameScan::ImageData ? scan->invalidByte <= 12
                                                                 : opensBlock;
    if (scan->ending == QGifFrameScan::InvalidBlock && seeksHold
        && (badByte
            || scan->invalidByte != (stream.size() > scan->length
                                             ? int(uchar(stream[int(scan->length)])) : -1)))
        return QStringLiteral("scan: invalid byte %1 at %2")
                .arg(scan->invalidByte).arg(scan->length);
    return QString();
}

bool sameScan(const QGifFrameScan &a, const QGifFrameScan &b)
{
    return a.frames == b.frames && a.lastFrame == b.lastFrame && a.ending == b.ending
            && a.part == b.part && a.length == b.length && a.invalidByte == b.invalidByte
            && a.signature == b.signature;
}

// The scan of a whole stream against the decoder, its other reader of the block
// structure: where the decoder reaches the trailer, the scan ends there with as many
// frames; where the decoder runs out of data without failing, so does the scan, with
// the frames whose data began. (Where the decoder fails, its LZW data may be at fault,
// which the scan does not decode.)
QString checkScanAgainstDecoder(const QByteArray &stream, const QGifFrameScan &scan)
{
    DecoderRig rig;
    QGifDecoder &decoder = rig.decoder;
    const auto *data = reinterpret_cast<const uchar *>(stream.constData());
    int offset = 0;
    int before = 0; // where the last decode call started
    int frames = 0;
    while (offset < stream.size() && rig.state() != QGifDecoder::Finished) {
        const int r = rig.feed(data + offset, int(stream.size()) - offset);
        if (r <= 0)
            break;
        before = offset;
        offset += r;
        if (decoder.frameComplete) {
            ++frames;
            decoder.frameComplete = decoder.frameStarted = false;
        }
    }
    if (rig.state() == QGifDecoder::Failed)
        return QString();
    if (rig.state() == QGifDecoder::Finished) {
        // The call that took the trailer may take a byte behind it as well.
        const qint64 trailer = scan.length - 1;
        if (!scan.isComplete() || trailer < before || trailer >= offset
            || scan.frames != frames)
            return QStringLiteral("scan: the decoder takes the trailer among bytes %1 to %2 "
                                  "after %3 frames, the scan ends after %4 bytes and %5 "
                                  "frames ('%6')")
                    .arg(before).arg(offset - 1).arg(frames).arg(scan.length)
                    .arg(scan.frames).arg(scan.problem());
        return QString();
    }
    const int started = frames + (decoder.frameStarted ? 1 : 0);
    if (scan.ending != QGifFrameScan::EndOfData || scan.length != stream.size()
        || scan.frames != started)
        return QStringLiteral("scan: the decoder runs out of data with %1 frames begun, the "
                              "scan stops after %2 of %3 bytes with %4 frames ('%5')")
                .arg(started).arg(scan.length).arg(stream.size()).arg(scan.frames)
                .arg(scan.problem());
    return QString();
}

// The stream read from a plain QBuffer by the handler itself: what every device that
// hands out the same bytes must give.
Outcome reference(const QByteArray &stream)
{
    QByteArray copy = stream;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QGifHandler handler;
    handler.setDevice(&buffer);
    return drive(HandlerApi{ handler }, ReadFirst, &buffer, true, [](int) {});
}

} // namespace

QString checkDevices(const QByteArray &input, QImageIOPlugin *plugin)
{
    const Control control(input);
    const QByteArray stream = input.mid(DeviceControlBytes);
    const QByteArray contents = QByteArray(control.junk, 'x') + stream;

    // The bytes the handler sees: in text mode Qt drops every '\r'.
    QByteArray seen = stream;
    if (control.kind == TextBuffer) {
        QByteArray copy = stream;
        QBuffer text(&copy);
        text.open(QIODevice::ReadOnly | QIODevice::Text);
        seen = text.readAll();
    }
    const Outcome expected = reference(seen);

    QByteArray bytes = contents;
    QBuffer buffer(&bytes);
    std::unique_ptr<TestDevice> custom;
    QIODevice *device = &buffer;
    switch (control.kind) {
    case PlainBuffer:
        buffer.open(QIODevice::ReadOnly);
        break;
    case TextBuffer:
        buffer.open(QIODevice::ReadOnly | QIODevice::Text);
        break;
    case TransactionBuffer:
        buffer.open(QIODevice::ReadOnly);
        break;
    default:
        custom.reset(new TestDevice(contents, control));
        device = custom.get();
        break;
    }
    if (control.kind != Sequential) {
        device->seek(control.junk);
    } else {
        // A sequential device may skip fewer bytes than asked.
        for (qint64 left = control.junk, n = 0; left > 0 && (n = device->skip(left)) > 0;)
            left -= n;
    }
    if (control.kind == TransactionBuffer)
        buffer.startTransaction();
    const bool seeksHold = control.kind != SeekFails;

    // The frame scan on its own, with its report (a sequential device gives none).
    {
        QGifFrameScan scan;
        QString why = checkScanReport(device, device->pos(), seen, seeksHold, &scan);
        if (!why.isEmpty())
            return why;
        if (control.kind == PlainBuffer || control.kind == Chunked
            || control.kind == TransactionBuffer) {
            QByteArray copy = stream;
            QBuffer plain(&copy);
            plain.open(QIODevice::ReadOnly);
            QGifFrameScan onBuffer;
            checkScanReport(&plain, 0, stream, true, &onBuffer);
            if (!sameScan(scan, onBuffer))
                return QStringLiteral("scan: '%1' on the device, '%2' on a buffer")
                        .arg(scan.problem(), onBuffer.problem());
            if (control.kind == PlainBuffer) {
                why = checkScanAgainstDecoder(stream, scan);
                if (!why.isEmpty())
                    return why;
            }
        }
    }

    // Closed after the first read at the earliest: a reader that has no handler yet
    // opens a closed device again.
    const auto turnUnreadable = [&](int reads) {
        if (control.kind == TurnsUnreadable && reads == control.unreadableAfter + 1)
            device->close();
    };

    Outcome got;
    bool ours = true; // the plugin, not one of Qt's own readers, reads the stream
    switch (control.entry) {
    case ReaderNamed:
    case ReaderSniffing: {
        const bool named = control.entry == ReaderNamed;
        QImageReader reader(device, named ? QByteArray("gif") : QByteArray());
        got = drive(ReaderApi{ reader }, control.order, device, seeksHold, turnUnreadable);
        // Sniffing, the plugin claims a stream with a signature, unless the device does
        // not let the signature be seen; Qt's own readers may take what is left.
        if (!named) {
            ours = hasSignature(stream) && reader.error() != QImageReader::UnsupportedFormatError;
        }
        break;
    }
    case PluginObject: {
        const QByteArray &format = control.format;
        const bool byName = format == "gif";
        if (plugin->capabilities(nullptr, format) != (byName ? QImageIOPlugin::CanRead
                                                           : QImageIOPlugin::Capabilities()))
            return QStringLiteral("capabilities() without a device, format '%1'")
                    .arg(QString::fromLatin1(format));
        {
            // A handler without a device reads nothing.
            std::unique_ptr<QImageIOHandler> idle(plugin->create(nullptr, format));
            QImage image;
            if (idle->canRead() || idle->read(&image) || idle->imageCount() != 0
                || idle->option(QImageIOHandler::Size).isValid())
                return QStringLiteral("a handler without a device read something");
        }
        const qint64 position = device->pos();
        const bool capable = plugin->capabilities(device, format) & QImageIOPlugin::CanRead;
        if (seeksHold && device->pos() != position)
            return QStringLiteral("capabilities() moved the device");
        if (byName && !capable)
            return QStringLiteral("capabilities() refuses the format gif");
        ours = capable;
        if (!capable)
            break;
        std::unique_ptr<QImageIOHandler> handler(plugin->create(device, format));
        got = drive(HandlerApi{ *handler }, control.order, device, seeksHold, turnUnreadable);
        break;
    }
    case HandlerItself: {
        QGifHandler handler;
        handler.setDevice(device);
        got = drive(HandlerApi{ handler, &handler }, control.order, device, seeksHold,
                    turnUnreadable);
        break;
    }
    }
    if (!ours)
        return QString();
    if (!got.why.isEmpty())
        return got.why;

    const QString where = QStringLiteral("device kind %1, way in %2: ")
                                  .arg(int(control.kind)).arg(int(control.entry));
    const int n = got.frames.size();
    switch (control.kind) {
    case PlainBuffer:
    case TextBuffer:
    case TransactionBuffer:
    case Chunked:
    case ZeroReads:
        // The same bytes, in whatever pieces: the same frames. A read that got nothing
        // for the moment fails without losing anything.
        if (n != expected.frames.size() || !sameFrames(got, expected, n)
            || got.loopCount != expected.loopCount)
            return where + QStringLiteral("%1 frames, %2 from a buffer, or other pixels, "
                                          "delays or loop count")
                                   .arg(n).arg(expected.frames.size());
        if (control.kind != ZeroReads && n > 0 && got.count != expected.count)
            return where + QStringLiteral("imageCount() %1, %2 from a buffer")
                                   .arg(got.count).arg(expected.count);
        break;
    case Sequential:
        // A frame cut short at the end is not handed out from a pipe; nor is a count made.
        if (n > expected.frames.size() || n < expected.frames.size() - 1
            || !sameFrames(got, expected, n))
            return where + QStringLiteral("%1 frames, %2 from a buffer, or other pixels")
                                   .arg(n).arg(expected.frames.size());
        if (n > 0 && got.count != 0)
            return where + QStringLiteral("imageCount() %1 on a sequential device").arg(got.count);
        break;
    case ReadError:
    case TurnsUnreadable:
        // The frames before the device gave up, as from a buffer. A closed device is at
        // its end, so the frame it broke off is handed out as far as it came.
        if (n > expected.frames.size() || !sameFrames(got, expected, qMax(n - 1, 0)))
            return where + QStringLiteral("%1 frames, %2 from a buffer, or other pixels")
                                   .arg(n).arg(expected.frames.size());
        break;
    case SeekFails:
        // A scan that could not go back leaves the device elsewhere; anything may follow.
        break;
    }
    return QString();
}

} // namespace GifCheck
