// The GIF image handler: pulls the stream from its device in chunks, feeds the decoder
// and hands out one composited canvas per frame.

#include "qgifhandler_p.h"

#include "qgifdecoder_p.h"
#include "qgifframescan_p.h"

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

class QGifHandlerPrivate final : public QGifDecoder::CanvasKeeper
{
public:
    QGifHandlerPrivate() { decoder.canvasKeeper = this; }
    void ownCanvas(QImage *image) override;
    enum FeedResult { OutOfInput, StreamError, Fed };
    FeedResult feed(QIODevice *source);
    bool imageDataPending(QIODevice *source);
    qint64 streamStartOn(QIODevice *source);
    // Whether any byte of the stream has been taken from the device yet.
    bool streamBegun() const
    {
        return inputOffset < inputBuffer.size() || decoder.currentState() != QGifDecoder::ExpectHeader;
    }

    QGifDecoder decoder;
    QByteArray inputBuffer;
    qsizetype inputOffset = 0; // the first byte of inputBuffer not yet consumed
    QImage canvas;
    // The canvas handed out before the last one, or null (see ownCanvas).
    QImage spare;
    int frameDelay = 0;
    // The raw value of the last NETSCAPE loop sub-block, or -1 while none was parsed.
    int loopSetting = -1;
    int currentFrame = -1;
    QSize canvasSize;
    // The frame count from a walk over the stream's blocks, -1 until it has run.
    int frameCount = -1;
    // Where the stream starts on the device: where the device stood when the handler
    // first looked at it (-1 until then). Qt's reader hands the device over positioned
    // at the start of the data.
    qint64 streamStart = -1;
};

QGifHandler::QGifHandler() : d(new QGifHandlerPrivate) { }

QGifHandler::~QGifHandler() = default;

// A frame handed out shares the canvas with the caller, who mostly keeps it while the
// next frame is read: the usual loop over QImageReader holds it until the next read
// returns, and a player shows it until the next one is there. Writing on the canvas
// would then make Qt copy all of it. Instead the canvas handed out before it is kept
// (spare): once the caller has released that one, it is brought up to date by copying
// what the decoder has written since it was left (the last frame's rectangle and what
// the disposal before it touched), and the decoder goes on in it while the frame handed
// out last becomes the spare. Only when the caller still holds both is the canvas
// copied whole, into a new image. The two canvases must fit the allocation limit
// together; where they do not, there is one, which Qt copies when it is written on.
void QGifHandlerPrivate::ownCanvas(QImage *image)
{
    Q_ASSERT(image == &canvas);
    if (spare.isDetached() && spare.size() == canvas.size()
        && spare.format() == canvas.format()) {
        const qsizetype stride = canvas.bytesPerLine();
        const uchar *from = canvas.constBits();
        uchar *to = spare.bits();
        for (int i = 0; i < decoder.changeCount(); ++i) {
            const QRect rect = decoder.changedRect(i) & canvas.rect();
            const size_t offset = size_t(rect.left()) * 4;
            for (int y = rect.top(); y <= rect.bottom(); ++y)
                std::memcpy(to + y * stride + offset, from + y * stride + offset,
                            size_t(rect.width()) * 4);
        }
        canvas.swap(spare);
    } else if (QGifDecoder::withinAllocationLimit(2 * canvas.sizeInBytes())) {
        QImage copy = QGifDecoder::createImage(canvas.width(), canvas.height(),
                                               canvas.format(), false);
        if (copy.isNull()) {
            spare = QImage();
            return;
        }
        std::memcpy(copy.bits(), canvas.constBits(), size_t(canvas.sizeInBytes()));
        spare = std::move(canvas);
        canvas = std::move(copy);
    } else {
        spare = QImage();
        return;
    }
    decoder.clearChanges();
}

qint64 QGifHandlerPrivate::streamStartOn(QIODevice *source)
{
    if (streamStart < 0 && source && !source->isSequential())
        streamStart = source->pos();
    return streamStart;
}

// One feed step: refill the buffer when it is empty, then let the decoder consume from
// its front (the bytes from inputOffset on; the buffer is read into again once they are
// all used, so consumed bytes are never moved). On a stream error the buffer keeps all
// its bytes, and a stream that failed on the last byte it was given is in error as well.
// Once the stream has ended with its trailer, whatever follows is dropped in bulk
// instead of being fed.
QGifHandlerPrivate::FeedResult QGifHandlerPrivate::feed(QIODevice *source)
{
    if (decoder.currentState() == QGifDecoder::Failed)
        return StreamError;
    streamStartOn(source);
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
bool QGifHandlerPrivate::imageDataPending(QIODevice *source)
{
    while (!decoder.frameStarted && !decoder.frameComplete && feed(source) == Fed) { }
    return decoder.frameStarted || decoder.frameComplete;
}

// Before the handler has taken any byte of the stream, the device is probed for the
// signature, as Qt's reader asks before anything is read; after that, a frame's image
// data must be on the way.
bool QGifHandler::canRead() const
{
    if (!d->streamBegun() && canRead(device())) {
        const_cast<QGifHandler *>(this)->setFormat("gif");
        return true;
    }
    return d->imageDataPending(device());
}

bool QGifHandler::read(QImage *image)
{
    QGifDecoder &decoder = d->decoder;
    QIODevice *source = device();
    QGifHandlerPrivate::FeedResult result = QGifHandlerPrivate::Fed;
    while (!decoder.frameComplete && (result = d->feed(source)) == QGifHandlerPrivate::Fed) { }

    // A frame whose data broke off is handed out as far as it was decoded, once: when
    // the stream failed in it, wherever the device stands, and when the data ended in
    // it on a random-access device at its end. A sequential device (a socket, a pipe)
    // is at its end whenever nothing has arrived yet; there the frame is only waiting.
    bool ready = decoder.frameComplete;
    if (!ready && decoder.frameStarted) {
        ready = result == QGifHandlerPrivate::StreamError
                || (source && !source->isSequential() && source->atEnd());
    }
    if (!ready)
        return false;

    decoder.frameComplete = false;
    decoder.frameStarted = false;
    // A canvas that could not be created (a zero dimension, or over the allocation
    // limit) is not a frame: refuse it rather than hand out a null image as a success.
    // The next read goes on with the next frame.
    if (d->canvas.isNull())
        return false;
    decoder.finishCanvas(&d->canvas);
    *image = d->canvas;
    ++d->currentFrame;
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
        if (d->imageDataPending(device()))
            return d->canvasSize;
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
    if (d->frameCount >= 0)
        return d->frameCount;
    QIODevice *source = device();
    if (!source || !source->isReadable())
        return 0;
    const qint64 start = d->streamStartOn(source);
    d->frameCount = start < 0 ? 0 : QGifFrameScan::scan(source, start).frames;
    return d->frameCount;
}

// Qt's loop count: -1 loops forever, 0 plays once, N repeats N more times. A stored
// NETSCAPE value of 0 means "forever", a stored N means N repeats after the first play,
// and a stream without the extension plays once, as browsers do.
int QGifHandler::loopCount() const
{
    if (d->loopSetting < 0)
        return 0;
    if (d->loopSetting == 0)
        return -1;
    return d->loopSetting;
}

int QGifHandler::nextImageDelay() const
{
    return d->frameDelay;
}

int QGifHandler::currentImageNumber() const
{
    return d->currentFrame;
}

QRect QGifHandler::currentImageRect() const
{
    return QRect();
}

bool QGifHandler::jumpToImage(int)
{
    return false;
}

bool QGifHandler::jumpToNextImage()
{
    return false;
}

QT_END_NAMESPACE
