// The frame scan: a walk over a GIF stream's block structure that counts its frames and
// finds where it ends, reading the device on a path of its own (seek, read, seek back)
// so that the position the handler reads from is left as it was.
//
// The walk takes a block's fixed-size fields and length bytes and passes over
// everything else unread by meaning: colour tables, extension sub-blocks and the LZW
// image data, which is never decoded.
//
//     header            6 bytes  "GIF87a" or "GIF89a"
//     screen            7 bytes  flags at offset 4: bit 7 global table, bits 0-2 its size
//     global table      3 x (2 << size) bytes when present
//     then blocks, each opened by one byte:
//     0x21 extension    label, then sub-blocks up to a zero length byte
//     0x2C image        9 bytes (flags at offset 8: bit 7 local table, bits 0-2 its size),
//                       the local table, the LZW code size byte, data sub-blocks up to a
//                       zero length byte
//     0x3B trailer      the end of the stream; whatever follows is not part of it
//
// A sub-block is a length byte (1-255) and that many bytes.

#include "qgifframescan_p.h"

#include "qgifdecoder_p.h"

#include <QtCore/qiodevice.h>

QT_BEGIN_NAMESPACE

namespace {

// The device is read through this many bytes at a time.
constexpr int ScanBufferSize = 4096;

// Labels of the extensions whose first sub-block holds fixed fields: the decoder takes
// that first length byte as the length of those fields even when it is 0, so a zero
// there does not end the extension.
constexpr int GraphicControlLabel = 0xF9;
constexpr int ApplicationLabel = 0xFF;

// Sequential reading of the stream through a fixed buffer, counting the bytes taken.
class ScanInput
{
public:
    explicit ScanInput(QIODevice *device) : device(device) { }

    // The next byte, or -1 at the end of the data or on a read error.
    int next()
    {
        if (position == available && !refill())
            return -1;
        ++taken;
        return buffer[position++];
    }

    // Passes over count bytes; false when the data ends (or fails) before them.
    bool skip(qint64 count)
    {
        while (count > 0) {
            if (position == available && !refill())
                return false;
            const int step = int(qMin<qint64>(count, available - position));
            position += step;
            taken += step;
            count -= step;
        }
        return true;
    }

    qint64 taken = 0;    // bytes taken from the stream's start
    bool failed = false; // the device reported an error

private:
    bool refill()
    {
        const qint64 n = device->read(reinterpret_cast<char *>(buffer), ScanBufferSize);
        if (n < 0)
            failed = true;
        available = n > 0 ? int(n) : 0;
        position = 0;
        return available > 0;
    }

    QIODevice *device;
    uchar buffer[ScanBufferSize];
    int available = 0;
    int position = 0;
};

// The walk itself, on a device already positioned at the stream's start.
void walk(ScanInput &in, QGifFrameScan *scan)
{
    // Stops the walk at the end of the data (or a read error) in the given part.
    const auto cut = [&](QGifFrameScan::Part part) {
        scan->part = part;
        scan->ending = in.failed ? QGifFrameScan::DeviceError : QGifFrameScan::EndOfData;
        scan->length = in.taken;
    };
    // Passes over a chain of sub-blocks up to its zero length byte.
    const auto skipSubBlocks = [&]() {
        for (;;) {
            const int length = in.next();
            if (length <= 0)
                return length == 0;
            if (!in.skip(length))
                return false;
        }
    };
    // 2 << size entries of 3 bytes each.
    const auto tableBytes = [](int flags) { return 3 * (qint64(2) << (flags & 7)); };

    uchar head[7];
    for (int i = 0; i < 6; ++i) {
        const int byte = in.next();
        if (byte < 0)
            return cut(QGifFrameScan::Header);
        head[i] = uchar(byte);
    }
    scan->signature = head[0] == 'G' && head[1] == 'I' && head[2] == 'F' && head[3] == '8'
            && (head[4] == '7' || head[4] == '9') && head[5] == 'a';

    for (int i = 0; i < 7; ++i) {
        const int byte = in.next();
        if (byte < 0)
            return cut(QGifFrameScan::ScreenDescriptor);
        head[i] = uchar(byte);
    }
    if ((head[4] & 0x80) && !in.skip(tableBytes(head[4])))
        return cut(QGifFrameScan::GlobalColorTable);

    for (;;) {
        const qint64 blockStart = in.taken;
        const int introducer = in.next();
        if (introducer < 0)
            return cut(QGifFrameScan::BetweenBlocks);
        switch (introducer) {
        case 0x3B:
            scan->part = QGifFrameScan::BetweenBlocks;
            scan->ending = QGifFrameScan::Trailer;
            scan->length = in.taken;
            return;

        case 0x21: {
            const int label = in.next();
            if (label < 0)
                return cut(QGifFrameScan::Extension);
            if (label == GraphicControlLabel || label == ApplicationLabel) {
                const int fields = in.next();
                if (fields < 0 || !in.skip(fields))
                    return cut(QGifFrameScan::Extension);
            }
            if (!skipSubBlocks())
                return cut(QGifFrameScan::Extension);
            break;
        }

        case 0x2C: {
            ++scan->lastFrame;
            uchar descriptor[9];
            for (uchar &field : descriptor) {
                const int byte = in.next();
                if (byte < 0)
                    return cut(QGifFrameScan::ImageDescriptor);
                field = uchar(byte);
            }
            if ((descriptor[8] & 0x80) && !in.skip(tableBytes(descriptor[8])))
                return cut(QGifFrameScan::LocalColorTable);
            // The code size byte, then the first sub-block: its length byte and a byte
            // of data, or a zero length that ends the frame's data at once.
            if (in.next() < 0)
                return cut(QGifFrameScan::ImageData);
            const int first = in.next();
            if (first < 0)
                return cut(QGifFrameScan::ImageData);
            if (first == 0) {
                ++scan->frames;
                break;
            }
            if (!in.skip(1))
                return cut(QGifFrameScan::ImageData);
            ++scan->frames;
            if (!in.skip(first - 1) || !skipSubBlocks())
                return cut(QGifFrameScan::ImageData);
            break;
        }

        default:
            scan->part = QGifFrameScan::BetweenBlocks;
            scan->ending = QGifFrameScan::InvalidBlock;
            scan->invalidByte = introducer;
            scan->length = blockStart;
            return;
        }
    }
}

} // namespace

QGifFrameScan QGifFrameScan::scan(QIODevice *device, qint64 start)
{
    QGifFrameScan result;
    if (!device || !device->isReadable() || device->isSequential() || start < 0)
        return result;
    const qint64 saved = device->pos();
    if (device->seek(start)) {
        ScanInput in(device);
        walk(in, &result);
    }
    // Back to where the handler reads from, whether the walk got anywhere or not.
    if (!device->seek(saved) || device->pos() != saved)
        result.ending = DeviceError;
    return result;
}

QString QGifFrameScan::problem() const
{
    if (ending == Trailer)
        return QString();
    if (ending == DeviceError)
        return QStringLiteral("the data could not be read after %1 bytes").arg(length);

    const QString after = lastFrame < 0 ? QStringLiteral("before the first frame")
                                        : QStringLiteral("after frame %1").arg(lastFrame);
    if (ending == InvalidBlock) {
        return QStringLiteral("byte 0x%1 at offset %2 %3 opens no block, no trailer")
                .arg(invalidByte, 2, 16, QLatin1Char('0'))
                .arg(length)
                .arg(after);
    }

    switch (part) {
    case Header:
        return QStringLiteral("the data ends inside the header");
    case ScreenDescriptor:
        return QStringLiteral("the data ends inside the logical screen descriptor");
    case GlobalColorTable:
        return QStringLiteral("the data ends inside the global colour table");
    case BetweenBlocks:
        return QStringLiteral("the data ends %1, no trailer").arg(after);
    case Extension:
        return QStringLiteral("an extension %1 ends without its terminator, no trailer")
                .arg(after);
    case ImageDescriptor:
        return QStringLiteral("frame %1 ends inside its image descriptor, no trailer")
                .arg(lastFrame);
    case LocalColorTable:
        return QStringLiteral("frame %1 ends inside its local colour table, no trailer")
                .arg(lastFrame);
    case ImageData:
        if (frames <= lastFrame)
            return QStringLiteral("frame %1 ends before its image data, no trailer")
                    .arg(lastFrame);
        return QStringLiteral("frame %1 ends without its terminator, no trailer").arg(lastFrame);
    }
    return QString();
}

QT_END_NAMESPACE
