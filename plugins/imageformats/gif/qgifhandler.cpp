// The GIF image handler: pulls the stream from its device in chunks, feeds the decoder
// and hands out one composited canvas per frame.

#include "qgifhandler_p.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qdebug.h>
#include <QtCore/qiodevice.h>
#include <QtCore/qvariant.h>

#include <cstring>

QT_BEGIN_NAMESPACE

namespace {
// The device is read in chunks of this size, and only when the buffer is empty.
constexpr qint64 ChunkSize = 4096;
// Bytes after the trailer are skipped in steps of this size.
constexpr qint64 SkipSize = 1 << 20;
// The most input handed to the decoder in one call.
constexpr qsizetype MaxRun = 1 << 30;
// The bytes of a device that holds them in memory and gives them as they are: a plain
// QBuffer (what QImage::loadFromData() and most in-memory loads read through), not in
// text mode and outside a transaction. Its bytes are shared with the handler instead of
// being copied in chunks. Null for any other device.
const QByteArray *bytesInPlace(QIODevice *device)
{
    if (!device || device->metaObject() != &QBuffer::staticMetaObject)
        return nullptr;
    if ((device->openMode() & QIODevice::Text) || device->isTransactionStarted())
        return nullptr;
    return &static_cast<QBuffer *>(device)->buffer();
}
} // namespace

QGifHandler::QGifHandler() = default;

QGifHandler::~QGifHandler() = default;

// One feed step: refill the buffer when it is empty, then let the decoder consume from
// its front (the bytes from inputOffset on; the buffer is read into again once they are
// all used, so consumed bytes are never moved). On a stream error the buffer keeps all
// its bytes, and a stream that failed on the last byte it was given is in error as well.
// Once the stream has ended with its trailer, whatever follows is dropped in bulk
// instead of being fed.
QGifHandler::FeedResult QGifHandler::feed() const
{
    if (decoder.currentState() == QGifDecoder::Failed)
        return StreamError;
    QIODevice *source = device();
    // An unreadable device has nothing to give; asking it would make Qt warn.
    const bool readable = source && source->isReadable();
    if (decoder.currentState() == QGifDecoder::Finished) {
        inputBuffer.clear();
        inputOffset = 0;
        if (readable) {
            while (source->skip(SkipSize) > 0) { }
        }
        return OutOfInput;
    }
    if (inputOffset == inputBuffer.size()) {
        if (!readable)
            return OutOfInput;
        if (const QByteArray *memory = bytesInPlace(source)) {
            // The rest of the buffer's bytes become the input at once, shared rather
            // than copied, and the device moves on to its end as if they had been read.
            const qint64 at = source->pos();
            if (at >= memory->size())
                return OutOfInput;
            inputBuffer = *memory;
            inputOffset = at;
            source->seek(memory->size());
        } else {
            inputBuffer.resize(ChunkSize);
            const qint64 read = source->read(inputBuffer.data(), ChunkSize);
            inputBuffer.resize(qMax<qint64>(read, 0));
            inputOffset = 0;
            if (inputBuffer.isEmpty())
                return OutOfInput;
        }
    }
    const auto *bytes = reinterpret_cast<const uchar *>(inputBuffer.constData()) + inputOffset;
    const qsizetype left = qMin<qsizetype>(inputBuffer.size() - inputOffset, MaxRun);
    const int consumed = decoder.decode(&canvas, bytes, int(left), &frameDelay, &loopSetting,
                                        &canvasSize);
    if (consumed == -1)
        return StreamError;
    inputOffset += consumed;
    return Fed;
}

// Feeds the decoder until image data of a frame has been seen. A frame that ended
// without any image data (its first data sub-block has length 0) is pending as well:
// feeding on would run its completion into the next frame, and the next read would
// hand out that frame half drawn in its place.
bool QGifHandler::imageDataPending() const
{
    while (!decoder.frameStarted && !decoder.frameComplete && feed() == Fed) { }
    return decoder.frameStarted || decoder.frameComplete;
}

bool QGifHandler::canRead() const
{
    if (frameDelay == 0 && canRead(device())) {
        const_cast<QGifHandler *>(this)->setFormat("gif");
        return true;
    }
    return imageDataPending();
}

bool QGifHandler::read(QImage *image)
{
    FeedResult result = Fed;
    while (!decoder.frameComplete && (result = feed()) == Fed) { }

    // A frame whose data broke off is handed out as far as it was decoded, once: when
    // the stream failed in it, wherever the device stands, and when the data ended in
    // it on a random-access device at its end. A sequential device (a socket, a pipe)
    // is at its end whenever nothing has arrived yet; there the frame is only waiting.
    bool ready = decoder.frameComplete;
    if (!ready && decoder.frameStarted) {
        const QIODevice *source = device();
        ready = result == StreamError
                || (source && !source->isSequential() && source->atEnd());
    }
    if (!ready)
        return false;

    decoder.frameComplete = false;
    decoder.frameStarted = false;
    // A canvas that could not be created (a zero dimension, or over the allocation
    // limit) is not a frame: refuse it rather than hand out a null image as a success.
    // The next read goes on with the next frame.
    if (canvas.isNull())
        return false;
    decoder.finishCanvas(&canvas);
    *image = canvas;
    ++currentFrame;
    return true;
}

bool QGifHandler::write(const QImage &)
{
    return false;
}

bool QGifHandler::canRead(QIODevice *device)
{
    if (!device) {
        qWarning("QGifHandler::canRead() called with no device");
        return false;
    }
    if (!device->isReadable())
        return false;
    char head[6];
    if (device->peek(head, sizeof(head)) != qint64(sizeof(head)))
        return false;
    return std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0;
}

QByteArray QGifHandler::name() const
{
    return QByteArrayLiteral("gif");
}

QVariant QGifHandler::option(ImageOption option) const
{
    switch (option) {
    case Size:
        if (imageDataPending())
            return canvasSize;
        return QVariant();
    case Animation:
        return true;
    default:
        return QVariant();
    }
}

void QGifHandler::setOption(ImageOption, const QVariant &)
{
}

bool QGifHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Animation;
}

// The number of frames in the stream, from a walk over its blocks (QGifFrameScan) on a
// path of its own, run once. A sequential device cannot be walked without taking the
// data from the handler: there the count stays 0, "unknown" in Qt's terms.
int QGifHandler::imageCount() const
{
    if (frameCount >= 0)
        return frameCount;
    QIODevice *source = device();
    if (!source || !source->isReadable())
        return 0;
    if (source->isSequential()) {
        frameCount = 0;
        return frameCount;
    }
    // The stream's start: as recorded by the plugin; else, before the handler has taken
    // a byte, where the device stands; else the device's start, if a GIF begins there.
    qint64 start = streamStart;
    bool needSignature = false;
    if (start < 0) {
        const bool begun = inputOffset < inputBuffer.size()
                || decoder.currentState() != QGifDecoder::ExpectHeader;
        start = begun ? 0 : source->pos();
        needSignature = begun;
    }
    const QGifFrameScan scan = QGifFrameScan::scan(source, start);
    frameCount = needSignature && !scan.signature ? 0 : scan.frames;
    return frameCount;
}

// Qt's loop count: -1 loops forever, 0 plays once, N repeats N more times. A stored
// NETSCAPE value of 0 means "forever", a stored N means N repeats after the first play,
// and a stream without the extension plays once, as browsers do.
int QGifHandler::loopCount() const
{
    if (loopSetting < 0)
        return 0;
    if (loopSetting == 0)
        return -1;
    return loopSetting;
}

int QGifHandler::nextImageDelay() const
{
    return frameDelay;
}

int QGifHandler::currentImageNumber() const
{
    return currentFrame;
}

QT_END_NAMESPACE
