// The frame scan: counts a GIF stream's frames and finds where it ends, reading the
// device on a path of its own (seek, read, seek back) so that the position the handler
// reads from is left as it was. The blocks are walked by the decoder's own parser, run
// without decoding image data (QGifDecoder::BlocksOnly), so that the scan and reading
// can never disagree on where a block ends.

#include "qgifframescan_p.h"

#include "qgifdecoder_p.h"

#include <QtCore/qiodevice.h>

#include <cstring>
#include <memory>

QT_BEGIN_NAMESPACE

namespace {

// The device is read through this many bytes at a time.
constexpr int ScanBufferSize = 4096;

// The part of the stream a parser state belongs to.
QGifFrameScan::Part partOf(QGifDecoder::State state)
{
    switch (state) {
    case QGifDecoder::ExpectHeader:
        return QGifFrameScan::Header;
    case QGifDecoder::ExpectScreenDescriptor:
        return QGifFrameScan::ScreenDescriptor;
    case QGifDecoder::ExpectGlobalTable:
        return QGifFrameScan::GlobalColorTable;
    case QGifDecoder::ExpectIntroducer:
    case QGifDecoder::Finished:
    case QGifDecoder::Failed:
        return QGifFrameScan::BetweenBlocks;
    case QGifDecoder::ExpectImageDescriptor:
        return QGifFrameScan::ImageDescriptor;
    case QGifDecoder::ExpectLocalTable:
        return QGifFrameScan::LocalColorTable;
    case QGifDecoder::ExpectCodeSize:
    case QGifDecoder::ExpectDataBlockSize:
    case QGifDecoder::ExpectDataBlock:
        return QGifFrameScan::ImageData;
    case QGifDecoder::ExpectExtensionLabel:
    case QGifDecoder::ExpectGraphicControl:
    case QGifDecoder::ExpectApplicationId:
    case QGifDecoder::ExpectLoopBlockSize:
    case QGifDecoder::ExpectLoopBlock:
    case QGifDecoder::ExpectSkipBlockSize:
    case QGifDecoder::ExpectSkipBlock:
        return QGifFrameScan::Extension;
    }
    return QGifFrameScan::BetweenBlocks;
}

// The walk itself, on a device already positioned at the stream's start.
void walk(QIODevice *device, QGifFrameScan *scan)
{
    const auto decoder = std::make_unique<QGifDecoder>(QGifDecoder::BlocksOnly);
    QImage noCanvas;
    int delay = 0;
    int loop = 0;
    QSize size;
    uchar buffer[ScanBufferSize];
    uchar signature[6];
    qint64 taken = 0;
    bool counted = false; // the current frame has been counted
    qint64 read = 0;
    while ((read = device->read(reinterpret_cast<char *>(buffer), ScanBufferSize)) > 0) {
        if (taken < qint64(sizeof(signature))) {
            const qint64 n = qMin<qint64>(read, qint64(sizeof(signature)) - taken);
            std::memcpy(signature + taken, buffer, size_t(n));
            scan->signature = taken + n == qint64(sizeof(signature))
                    && (std::memcmp(signature, "GIF87a", 6) == 0
                        || std::memcmp(signature, "GIF89a", 6) == 0);
        }
        for (int at = 0; at < read;) {
            const int used = decoder->decode(&noCanvas, buffer + at, int(read - at), &delay,
                                             &loop, &size);
            at += qMax(used, 0);
            taken += qMax(used, 0);
            // A frame counts once its image data has begun (its first data byte, or the
            // terminator that ends data without any), as the handler hands it out then.
            if ((decoder->frameStarted || decoder->frameComplete) && !counted) {
                ++scan->frames;
                counted = true;
            }
            if (decoder->frameComplete) {
                decoder->frameComplete = decoder->frameStarted = false;
                counted = false;
            }
            scan->lastFrame = decoder->lastFrameIndex();
            switch (decoder->currentState()) {
            case QGifDecoder::Finished:
                scan->part = QGifFrameScan::BetweenBlocks;
                scan->ending = QGifFrameScan::Trailer;
                scan->length = taken;
                return;
            case QGifDecoder::Failed:
                // The byte that broke the stream is the last one taken.
                scan->part = partOf(decoder->failedState());
                scan->ending = QGifFrameScan::InvalidBlock;
                scan->invalidByte = buffer[at - 1];
                scan->length = taken - 1;
                return;
            default:
                break;
            }
        }
    }
    // An image descriptor that the data ends in is the last frame met.
    const QGifDecoder::State state = decoder->currentState();
    if (state == QGifDecoder::ExpectImageDescriptor)
        ++scan->lastFrame;
    scan->part = partOf(state);
    scan->ending = read < 0 ? QGifFrameScan::DeviceError : QGifFrameScan::EndOfData;
    scan->length = taken;
}

} // namespace

QGifFrameScan QGifFrameScan::scan(QIODevice *device, qint64 start)
{
    QGifFrameScan result;
    if (!device || !device->isReadable() || device->isSequential() || start < 0)
        return result;
    const qint64 saved = device->pos();
    if (device->seek(start))
        walk(device, &result);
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
    if (ending == InvalidBlock && part == ImageData) {
        return QStringLiteral("frame %1 has an LZW code size of %2, more than 12, no trailer")
                .arg(lastFrame)
                .arg(invalidByte);
    }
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
