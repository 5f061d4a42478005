// The GIF image handler: pulls the stream from its device in chunks (or takes a plain
// QBuffer's bytes as they are), feeds the decoder and hands out one composited canvas
// per frame, with what the stream says about itself (comments, an XMP packet, an ICC
// profile) as the frame's text and colour space. It also owns random access: saved
// places in the stream (a copy of the decoder with its canvas) to jump back to, and the
// frame count from the frame scan.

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
#include <map>

QT_BEGIN_NAMESPACE

namespace {
// The device is read in chunks of this size, and only when the buffer is empty.
constexpr qint64 ChunkSize = 4096;
// Bytes after the trailer are skipped in steps of this size.
constexpr qint64 SkipSize = 1 << 20;
// The most input handed to the decoder in one call.
constexpr qsizetype MaxRun = 1 << 30;
// The memory the saved places for jumps may take, and the fewest frames between two.
constexpr qint64 PlacesMemory = qint64(64) << 20;
constexpr int MinPlaceSpacing = 8;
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

// Where reading stands: the decoder with its canvas, what the stream has said so far, and
// the device offset of the next byte to decode. A copy is a saved place in the stream
// that reading can go back to.
struct QGifReadState
{
    QGifDecoder decoder;
    QImage canvas;
    int frameDelay = 0;
    // The raw value of the last NETSCAPE loop sub-block, or -1 while none was parsed.
    int loopSetting = -1;
    int currentFrame = -1;
    QSize canvasSize;
    QRect frameRect; // the last frame handed out, on the screen
    qint64 position = 0;
    // A frame whose canvas could not be made has been passed (not handed out, so not
    // counted): the frame number no longer tells where reading stands.
    bool passedRefused = false;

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
    void takeMetadata();
    void applyMetadata(QImage *image) const;

    // Makes a saved place the state reading goes on from.
    void resumeFrom(const QGifReadState &place)
    {
        *this = place;
        decoder.resumeFrom(place.decoder);
    }
};

class QGifHandlerPrivate final : public QGifDecoder::CanvasKeeper
{
public:
    QGifHandlerPrivate() { state.decoder.canvasKeeper = this; }
    void ownCanvas(QImage *image) override;
    enum FeedResult { OutOfInput, StreamError, Fed };
    FeedResult feed(QIODevice *source);
    bool imageDataPending(QIODevice *source);
    bool readFrame(QIODevice *source, QImage *image);
    qint64 streamStartOn(QIODevice *source);
    // Whether any byte of the stream has been taken from the device yet.
    bool streamBegun() const
    {
        return inputOffset < inputBuffer.size()
                || state.decoder.currentState() != QGifDecoder::ExpectHeader;
    }
    int imageCount(QIODevice *source);
    bool jumpTo(QIODevice *source, int frame);
    bool goTo(QIODevice *source, int frame);
    void keepPlace();

    QGifReadState state;
    // The canvas handed out before the last one, or null (see ownCanvas).
    QImage spare;
    QByteArray inputBuffer;
    qsizetype inputOffset = 0; // the first byte of inputBuffer not yet consumed
    // The frame count from a walk over the stream's blocks, -1 until it has run.
    int frameCount = -1;
    // Where the stream starts on the device: where the device stood when the handler
    // first looked at it (-1 until then). Qt's reader hands the device over positioned
    // at the start of the data.
    qint64 streamStart = -1;
    // Saved places for jumps, by the frame the next read hands out: one every
    // placeSpacing frames, kept once the first jump has been asked for. The spacing is
    // chosen once the canvas exists (0 until then; -1 when not even one place fits into
    // the memory allowed for them).
    std::map<int, QGifReadState> places;
    bool randomAccess = false;
    int placeSpacing = 0;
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
    Q_ASSERT(image == &state.canvas);
    QImage &canvas = state.canvas;
    QGifDecoder &decoder = state.decoder;
    if (spare.isDetached() && spare.size() == canvas.size()
        && spare.format() == canvas.format()) {
        const qsizetype stride = canvas.bytesPerLine();
        const uchar *from = canvas.constBits();
        uchar *to = spare.bits();
        for (const QRect &changed : decoder.changedRects()) {
            const QRect rect = changed & canvas.rect();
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
    if (streamStart < 0 && source && !source->isSequential()) {
        streamStart = source->pos();
        state.position = streamStart;
    }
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
    QGifDecoder &decoder = state.decoder;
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
        // The rest of a plain buffer's bytes become the input at once, shared rather than
        // copied, and the device moves on to its end as if they had been read (when it
        // cannot, it is read in chunks like any other).
        const QByteArray *memory = bytesInPlace(source);
        const qint64 at = memory ? source->pos() : 0;
        if (memory && at >= memory->size())
            return OutOfInput;
        if (memory && source->seek(memory->size())) {
            inputBuffer = *memory;
            inputOffset = at;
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
    const int consumed = decoder.decode(&state.canvas, bytes, int(left), &state.frameDelay,
                                        &state.loopSetting, &state.canvasSize);
    if (consumed == -1)
        return StreamError;
    inputOffset += consumed;
    state.position += consumed;
    return Fed;
}

// Feeds the decoder until image data of a frame has been seen. A frame that ended
// without any image data (its first data sub-block has length 0) is pending as well:
// feeding on would run its completion into the next frame, and the next read would
// hand out that frame half drawn in its place.
bool QGifHandlerPrivate::imageDataPending(QIODevice *source)
{
    const QGifDecoder &decoder = state.decoder;
    while (!decoder.frameStarted && !decoder.frameComplete && feed(source) == Fed) { }
    return decoder.frameStarted || decoder.frameComplete;
}

// Reads the next frame into image, or only moves past it with image null.
bool QGifHandlerPrivate::readFrame(QIODevice *source, QImage *image)
{
    QGifDecoder &decoder = state.decoder;
    FeedResult result = Fed;
    while (!decoder.frameComplete && (result = feed(source)) == Fed) { }

    // A frame whose data broke off is handed out as far as it was decoded, once: when
    // the stream failed in it, wherever the device stands, and when the data ended in
    // it on a random-access device at its end. A sequential device (a socket, a pipe)
    // is at its end whenever nothing has arrived yet; there the frame is only waiting.
    bool ready = decoder.frameComplete;
    if (!ready && decoder.frameStarted) {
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
    if (state.canvas.isNull()) {
        state.passedRefused = true;
        return false;
    }
    decoder.finishCanvas(&state.canvas);
    state.takeMetadata();
    if (image) {
        state.applyMetadata(&state.canvas);
        *image = state.canvas;
    }
    state.frameRect = decoder.frameRect();
    ++state.currentFrame;
    keepPlace();
    return true;
}

// Saves the place after the frame just read when random access is in use and the next
// frame is one that starts a stretch of placeSpacing frames. Only a place between two
// frames is kept, where the decoder waits for the next block.
void QGifHandlerPrivate::keepPlace()
{
    if (!randomAccess || state.canvas.isNull())
        return;
    if (placeSpacing == 0) {
        // A place holds a canvas, possibly a saved area of its own, and the decoder.
        const qint64 limit = QGifDecoder::allocationLimit();
        const qint64 allowed = limit > 0 ? qMin(PlacesMemory, limit) : PlacesMemory;
        const qint64 perPlace = 2 * state.canvas.sizeInBytes() + QGifDecoder::copySize();
        const qint64 count = allowed / perPlace;
        placeSpacing = count == 0 ? -1
                                  : int(qMax<qint64>(MinPlaceSpacing, (frameCount + count - 1) / count));
    }
    const int next = state.currentFrame + 1;
    if (placeSpacing < 0 || next % placeSpacing != 0
        || state.decoder.currentState() != QGifDecoder::ExpectIntroducer)
        return;
    places.emplace(next, state);
}

// The number of frames in the stream, from a walk over its blocks (QGifFrameScan) on a
// path of its own, run once. A sequential device cannot be walked without taking the
// data from the handler: there the count stays 0, "unknown" in Qt's terms.
int QGifHandlerPrivate::imageCount(QIODevice *source)
{
    if (frameCount >= 0)
        return frameCount;
    if (!source || !source->isReadable())
        return 0;
    const qint64 start = streamStartOn(source);
    frameCount = start < 0 ? 0 : QGifFrameScan::scan(source, start).frames;
    return frameCount;
}

// Random access. Reading goes back to the nearest saved place at or before the frame
// (the stream's start is one), or on from where it stands when that is nearer, and
// moves forward to the frame without handing out the frames before it. The saved places
// are one every placeSpacing frames, chosen when the first jump comes so that their
// canvases take at most PlacesMemory bytes (and no more than the allocation limit), so
// that a jump costs decoding at most placeSpacing frames once the places exist. A jump
// that fails leaves reading at the frame it was at.
bool QGifHandlerPrivate::jumpTo(QIODevice *source, int frame)
{
    if (!source || !source->isReadable() || source->isSequential() || streamStartOn(source) < 0
        || frame < 0 || frame >= imageCount(source))
        return false;
    randomAccess = true;
    const int current = state.currentFrame;
    if (goTo(source, frame))
        return true;
    // Back to where reading stood: that frame was reached once, so it can be again.
    goTo(source, current + 1);
    return false;
}

// Moves reading to just before frame, as reading in order would leave it there.
bool QGifHandlerPrivate::goTo(QIODevice *source, int frame)
{
    const QGifDecoder &decoder = state.decoder;
    const int next = state.currentFrame + 1;
    const bool canGoOn = next <= frame && decoder.currentState() != QGifDecoder::Failed
            && !decoder.frameStarted && !decoder.frameComplete && !state.passedRefused;
    auto place = places.upper_bound(frame);
    const QGifReadState *from = place == places.begin() ? nullptr : &std::prev(place)->second;
    if (!canGoOn || (from && from->currentFrame + 1 > next)) {
        QGifReadState start;
        start.position = streamStart;
        state.resumeFrom(from ? *from : start);
        // The canvas is the place's now: the spare no longer follows it.
        state.decoder.canvasKeeper = this;
        spare = QImage();
        inputBuffer.clear();
        inputOffset = 0;
        if (!source->seek(state.position))
            return false;
    }
    while (state.currentFrame + 1 < frame) {
        if (!readFrame(source, nullptr))
            return false;
    }
    // A stream that broke after the frame before cannot give this one.
    return decoder.currentState() != QGifDecoder::Failed || decoder.frameStarted;
}

// Takes what the decoder has found since the last call: comments are decoded once each,
// the XMP packet and the profile once per stream.
void QGifReadState::takeMetadata()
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
void QGifReadState::applyMetadata(QImage *image) const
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
    return d->readFrame(device(), image);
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

// Size, format, loop count and the first frame's delay are known once the first frame's
// image data is on the way: before the first read they take the stream up to there, as
// canRead() does.
QVariant QGifHandler::option(ImageOption option) const
{
    switch (option) {
    case Size:
        if (d->imageDataPending(device()))
            return d->state.canvasSize;
        return QVariant();
    case ImageFormat:
        if (d->imageDataPending(device()) && !d->state.canvas.isNull())
            return d->state.canvas.format();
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
        d->state.takeMetadata();
        if (d->state.comment.isEmpty())
            return QString();
        return QString(commentKey() + QLatin1String(": ") + d->state.comment.simplified());
    default:
        return QVariant();
    }
}

void QGifHandler::setOption(ImageOption, const QVariant &)
{
}

bool QGifHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat || option == Animation
            || option == Description;
}

int QGifHandler::imageCount() const
{
    return d->imageCount(device());
}

// Qt's loop count: -1 loops forever, 0 plays once, N repeats N more times. A stored
// NETSCAPE value of 0 means "forever", a stored N means N repeats after the first play,
// and a stream without the extension plays once, as browsers do.
int QGifHandler::loopCount() const
{
    if (d->state.currentFrame < 0)
        d->imageDataPending(device());
    const int setting = d->state.loopSetting;
    if (setting < 0)
        return 0;
    if (setting == 0)
        return -1;
    return setting;
}

int QGifHandler::nextImageDelay() const
{
    if (d->state.currentFrame < 0)
        d->imageDataPending(device());
    return d->state.frameDelay;
}

int QGifHandler::currentImageNumber() const
{
    return d->state.currentFrame;
}

QRect QGifHandler::currentImageRect() const
{
    return d->state.frameRect;
}

bool QGifHandler::jumpToImage(int imageNumber)
{
    return d->jumpTo(device(), imageNumber);
}

// Moves past the next frame without handing it out.
bool QGifHandler::jumpToNextImage()
{
    return d->readFrame(device(), nullptr);
}

QT_END_NAMESPACE
