// The GIF image handler: pulls the stream from its device in chunks, feeds the decoder
// and hands out one composited canvas per frame, with what the stream says about itself
// (comments, an XMP packet, an ICC profile) as the frame's text and colour space.

#include "qgifhandler_p.h"

#include "qgifdecoder_p.h"
#include "qgifframescan_p.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qdebug.h>
#include <QtCore/qendian.h>
#include <QtCore/qiodevice.h>
#include <QtCore/qvariant.h>
#include <QtGui/qcolorspace.h>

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

// Whether bytes are well-formed UTF-8: no stray or missing continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const uchar *const end = p + bytes.size();
    while (p < end) {
        const uchar lead = *p++;
        if (lead < 0x80)
            continue;
        int more;
        uint code;
        uint least;
        if ((lead & 0xE0) == 0xC0) {
            more = 1;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        if (end - p < more)
            return false;
        for (const uchar *const last = p + more; p < last; ++p) {
            if ((*p & 0xC0) != 0x80)
                return false;
            code = code << 6 | (*p & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
    }
    return true;
}

// Text in a GIF has no declared encoding; in practice it is UTF-8 or Latin-1. Bytes that
// are well-formed UTF-8 are read as UTF-8 (Latin-1 text beyond ASCII rarely is), any
// others as Latin-1, which keeps every byte.
QString textFrom(const QByteArray &bytes)
{
    return isUtf8(bytes) ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
}

// Whether bytes have the shape of an ICC profile: the 128-byte header with the "acsp"
// signature, a declared size that the bytes hold, and a tag table inside it. Qt's
// profile parser is asked only about those, as it warns about anything it cannot read,
// and a stream's bad bytes are no reason for messages.
bool looksLikeIccProfile(const QByteArray &bytes)
{
    constexpr int HeaderSize = 128;
    if (bytes.size() < HeaderSize + 4 || std::memcmp(bytes.constData() + 36, "acsp", 4) != 0)
        return false;
    const auto word = [&bytes](int offset) {
        return qFromBigEndian<quint32>(bytes.constData() + offset);
    };
    const quint32 size = word(0);
    const quint32 tags = word(HeaderSize);
    return size >= HeaderSize + 4 && size <= quint32(bytes.size())
            && tags <= (size - HeaderSize - 4) / 12;
}

// The text keys under which a frame carries the stream's comments and XMP packet.
QString commentKey()
{
    return QStringLiteral("Comment");
}

QString xmpKey()
{
    return QStringLiteral("XML:com.adobe.xmp");
}

// Whether the image holds this very string (not only an equal one) under key: a frame
// keeps the strings it was given through every copy, so this tells whether they are
// set without comparing their characters.
bool holdsText(const QImage &image, const QString &key, const QString &value)
{
    const QString held = image.text(key);
    return held.size() == value.size() && held.constData() == value.constData();
}
} // namespace

class QGifHandlerPrivate
{
public:
    enum FeedResult { OutOfInput, StreamError, Fed };
    FeedResult feed(QIODevice *source);
    bool imageDataPending(QIODevice *source);
    void takeMetadata();
    void applyMetadata(QImage *image) const;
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

    // What the stream has said about itself so far, as frames carry it: its comments
    // joined by line breaks, its XMP packet, and the colour space of its ICC profile
    // (none when Qt cannot read the profile). From the decoder's metadata of revision
    // metadataRevision, whose first commentsTaken comments are in comment.
    int metadataRevision = 0;
    int commentsTaken = 0;
    bool profileTaken = false;
    QString comment;
    QString xmp;
    QColorSpace colorSpace;
};

QGifHandler::QGifHandler() : d(new QGifHandlerPrivate) { }

QGifHandler::~QGifHandler() = default;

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

// Takes what the decoder has found since the last call: comments are decoded once each,
// the XMP packet and the profile once per stream.
void QGifHandlerPrivate::takeMetadata()
{
    const QGifMetadata &found = decoder.metadata();
    if (found.revision == metadataRevision)
        return;
    metadataRevision = found.revision;
    for (; commentsTaken < found.comments.size(); ++commentsTaken) {
        if (!comment.isEmpty())
            comment += QLatin1Char('\n');
        comment += textFrom(found.comments.at(commentsTaken));
    }
    if (xmp.isEmpty() && !found.xmp.isEmpty())
        xmp = textFrom(found.xmp);
    if (!profileTaken && !found.iccProfile.isEmpty()) {
        profileTaken = true;
        if (looksLikeIccProfile(found.iccProfile))
            colorSpace = QColorSpace::fromIccProfile(found.iccProfile);
    }
}

// Gives a frame the stream's metadata. A stream without any costs one test per frame;
// with some, a frame that carries it already (the canvas keeps its text and colour
// space from frame to frame) is left as it is, so that a shared canvas is not copied.
void QGifHandlerPrivate::applyMetadata(QImage *image) const
{
    if (metadataRevision == 0)
        return;
    if (image->colorSpace() != colorSpace)
        image->setColorSpace(colorSpace);
    if (!comment.isEmpty() && !holdsText(*image, commentKey(), comment))
        image->setText(commentKey(), comment);
    if (!xmp.isEmpty() && !holdsText(*image, xmpKey(), xmp))
        image->setText(xmpKey(), xmp);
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
    d->takeMetadata();
    d->applyMetadata(&d->canvas);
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
    case Description:
        // The comments known up to the first frame's image data (or, once reading has
        // begun, up to the image data of the frame after the last one read), as
        // "Comment: text". Qt's reader cuts this text into keys at blank lines and folds
        // each value's white space, so the comments are folded here already. The XMP
        // packet cannot go this way: the reader ends a key at its first colon. Frames
        // carry both exactly.
        d->imageDataPending(device());
        d->takeMetadata();
        if (d->comment.isEmpty())
            return QString();
        return QString(commentKey() + QLatin1String(": ") + d->comment.simplified());
    default:
        return QVariant();
    }
}

void QGifHandler::setOption(ImageOption, const QVariant &)
{
}

bool QGifHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Animation || option == Description;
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
