// The GIF stream decoder: a byte-driven block parser, frame setup with disposal and
// colour lookup, LZW decompression straight into the canvas, and interlaced row order.
//
// A GIF stream is a header, a logical screen descriptor with an optional global colour
// table, then a sequence of blocks, each opened by an introducer byte: 0x21 for an
// extension (graphic control, application, comment, plain text), 0x2C for an image
// descriptor followed by an optional local colour table and LZW image data, and 0x3B
// for the trailer. Extensions and image data come in sub-blocks: a length byte (1-255)
// followed by that many bytes, a length of 0 ending the chain. The sub-blocks of comment,
// XMP and ICC extensions are kept as the stream's metadata; those of any other extension
// are skipped.
//
// Every frame is drawn onto the one canvas over what the earlier frames and their
// disposal left there. All positions, counters and tables live in the record, so that
// decode() can stop after any byte and go on with the next call.

#include "qgifdecoder_p.h"

#include <QtCore/qendian.h>
#include <QtCore/qglobal.h>
#include <QtGui/qimageiohandler.h>
#include <QtGui/qimagereader.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

QT_BEGIN_NAMESPACE

bool QGifDecoder::withinAllocationLimit(qint64 bytes)
{
    const qint64 limit = allocationLimit();
    return limit == 0 || bytes <= limit;
}

namespace {

// The magic trailer behind an XMP packet: 0x01, then 0xFF down to 0x00.
bool endsWithXmpTrailer(const QByteArray &bytes, int trailerLength)
{
    if (bytes.size() < trailerLength)
        return false;
    const uchar *trailer = reinterpret_cast<const uchar *>(bytes.constData())
            + (bytes.size() - trailerLength);
    if (trailer[0] != 0x01)
        return false;
    for (int i = 1; i < trailerLength; ++i) {
        if (trailer[i] != uchar(trailerLength - 1 - i))
            return false;
    }
    return true;
}

} // namespace

QImage QGifDecoder::createImage(int width, int height, QImage::Format format, bool zeroed)
{
    QImage image;
    if (width <= 0 || height <= 0)
        return image;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    if (!QImageIOHandler::allocateImage(QSize(width, height), format, &image))
        return QImage();
#else
    if (!withinAllocationLimit(qint64(width) * height * 4))
        return image;
    image = QImage(width, height, format);
    if (image.isNull())
        return image;
#endif
    if (zeroed)
        std::memset(image.bits(), 0, size_t(image.sizeInBytes()));
    return image;
}

namespace {

quint32 *pixelRow(QImage *image, int y)
{
    return reinterpret_cast<quint32 *>(image->scanLine(y));
}

} // namespace

// Qt 6's image reader limits every image it allocates (QImageReader::allocationLimit(),
// 128 MiB by default). Qt 5's has no such limit, so the decoder keeps the same one
// there: 128 MiB, or the number of MiB in QT_IMAGEIO_MAXALLOC (0 for none). A 30-byte
// file can otherwise ask for a 16 GiB canvas.
qint64 QGifDecoder::allocationLimit()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return qint64(qMax(QImageReader::allocationLimit(), 0)) * 1024 * 1024;
#else
    bool ok = false;
    const int limitMiB = qEnvironmentVariableIntValue("QT_IMAGEIO_MAXALLOC", &ok);
    return qint64(ok && limitMiB >= 0 ? limitMiB : 128) * 1024 * 1024;
#endif
}

// The part of a rectangle that lies inside an image; empty for a null image.
QGifDecoder::Span QGifDecoder::clipTo(Span span, const QImage &image)
{
    span.x0 = qMax(span.x0, 0);
    span.y0 = qMax(span.y0, 0);
    span.x1 = qMin(span.x1, image.width() - 1);
    span.y1 = qMin(span.y1, image.height() - 1);
    return span;
}

// Finds the canvas's first byte and row length for writing; a shared canvas goes to the
// keeper first (see CanvasKeeper).
void QGifDecoder::takeCanvas(QImage *canvas)
{
    if (canvasKeeper && !canvas->isDetached())
        canvasKeeper->ownCanvas(canvas);
    canvasBits = canvas->bits();
    canvasStride = canvas->bytesPerLine();
}

// The canvas's first byte, for writing. scanLine() detaches a shared canvas and costs a
// call per row; once the canvas is the decoder's own in a decode() or finishCanvas() call
// nothing can share it until the call returns, so its rows are found from its first
// byte.
inline uchar *QGifDecoder::canvasData(QImage *canvas)
{
    if (!canvasBits)
        takeCanvas(canvas);
    return canvasBits;
}

// Row y of the canvas, for writing; y lies inside it.
inline quint32 *QGifDecoder::canvasRow(QImage *canvas, int y)
{
    return reinterpret_cast<quint32 *>(canvasData(canvas) + qsizetype(y) * canvasStride);
}

// Adds a rectangle inside the canvas to the changes (see changedRects), as it is written
// or before it is: the canvas is made the decoder's own first, which may start the
// changes afresh. A third rectangle is merged into the second, and one that an earlier
// one holds is not kept. Returns whether the rectangle is now the last change and
// stands for nothing else (it holds no change it replaced).
bool QGifDecoder::addChange(QImage *canvas, Span span)
{
    if (span.isEmpty())
        return false;
    canvasData(canvas);
    passedFor = -1;
    const auto holds = [](const Span &outer, const Span &inner) {
        return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1
                && outer.y1 >= inner.y1;
    };
    for (int i = 0; i < changes; ++i) {
        if (holds(changed[i], span))
            return false;
    }
    if (changes > 0 && holds(span, changed[changes - 1])) {
        changed[changes - 1] = span;
        return false;
    }
    if (changes < 2) {
        changed[changes++] = span;
        return true;
    }
    Span &last = changed[1];
    last = { qMin(last.x0, span.x0), qMin(last.y0, span.y0), qMax(last.x1, span.x1),
             qMax(last.y1, span.y1) };
    return false;
}

// The changes as rectangles, the drawing of a frame without the rows it passed over.
QGifDecoder::ChangedRects QGifDecoder::changedRects() const
{
    ChangedRects rects;
    const auto add = [&](const Span &s, int y0, int y1) {
        if (y0 <= y1)
            rects.append(QRect(QPoint(s.x0, y0), QPoint(s.x1, y1)));
    };
    for (int i = 0; i < changes; ++i) {
        const Span &s = changed[i];
        int from = s.y0;
        if (i == passedFor) {
            // Every row left out lies in a range, in whatever order they came.
            for (int k = 0; k < passedCount; ++k) {
                add(s, from, qMin(passedRows[k].first - 1, s.y1));
                from = qMax(from, passedRows[k].last + 1);
            }
        }
        add(s, from, s.y1);
    }
    return rects;
}

QGifDecoder::QGifDecoder(Path path)
    : path(path)
{
}

// Zeroes the string table entries from tableDefined up to end. Entries that no frame has
// made yet read as roots of value 0, so every chain walk through them ends there.
void QGifDecoder::defineTable(int end)
{
    if (end <= tableDefined)
        return;
    const size_t count = size_t(end - tableDefined);
    std::memset(tables->prefix + tableDefined, 0, count * sizeof(tables->prefix[0]));
    std::memset(tables->suffix + tableDefined, 0, count * sizeof(tables->suffix[0]));
    tableDefined = end;
}

QRect QGifDecoder::frameRect() const
{
    if (frameIndex < 0)
        return QRect();
    const QRect frame(frameLeft, frameTop, frameWidth, frameHeight);
    return frame.intersected(QRect(0, 0, writableWidth, qMin(screenHeight, canvasHeight)));
}

void QGifDecoder::resumeFrom(const QGifDecoder &saved)
{
    *this = saved;
}

qint64 QGifDecoder::copySize()
{
    return qint64(sizeof(QGifDecoder) + offsetof(Tables, codeBlock) + 8);
}

QGifDecoder::Tables *QGifDecoder::Tables::create(int capacity, int columns, const Tables *from)
{
    // The row buffer has room behind its columns for the longest string the tables can
    // hold, written in 8-value blocks.
    const size_t bytes = offsetof(Tables, codeBlock) + size_t(capacity) * sizeof(quint64)
            + size_t(columns) + size_t(capacity) + 8;
    Tables *t = new (::operator new(bytes)) Tables;
    t->capacity = capacity;
    t->rowValuesSize = columns;
    t->rowValues = reinterpret_cast<uchar *>(t->codeBlock + capacity);
    if (from) {
        std::memcpy(t->prefix, from->prefix, sizeof(t->prefix));
        std::memcpy(t->suffix, from->suffix, sizeof(t->suffix));
    }
    return t;
}

QGifDecoder::TablesPtr::TablesPtr(const TablesPtr &other)
    : std::unique_ptr<Tables>(other ? Tables::create(0, 0, other.get()) : nullptr)
{
}

QGifDecoder::TablesPtr &QGifDecoder::TablesPtr::operator=(const TablesPtr &other)
{
    if (this == &other)
        return *this;
    if (!*this) {
        if (other)
            reset(Tables::create(0, 0, other.get()));
        return *this;
    }
    // A decoder without tables has read no image data, so no entry of its string table
    // is defined: ours may stay as it is.
    if (other) {
        std::memcpy(get()->prefix, other->prefix, sizeof(other->prefix));
        std::memcpy(get()->suffix, other->suffix, sizeof(other->suffix));
    }
    // The fast path's part is set up again for the next image data.
    get()->lookupFrame = -1;
    return *this;
}

int QGifDecoder::decode(QImage *canvas, const uchar *data, int length, int *delayOut,
                        int *loopOut, QSize *sizeOut)
{
    returnEarly = false;
    canvasBits = nullptr;
    int consumed = 0;
    while (consumed < length) {
        // Image data with 1 to 8 bit values and a frame at least one pixel wide goes to
        // the fast path, which leaves the pixels and the parser and LZW state as the
        // byte-by-byte path would.
        if (path == FastPath && state == ExpectDataBlock && minCodeSize >= 1
            && minCodeSize <= 8 && frameWidth > 0) {
            consumed += decodeDataRun(canvas, data + consumed, length - consumed);
            continue;
        }
        if (path == BlocksOnly && state == ExpectDataBlock) {
            consumed += skipDataRun(data + consumed, length - consumed);
            continue;
        }
        if (path != PlainPath && (state == ExpectGlobalTable || state == ExpectLocalTable)
            && byteCount == 0) {
            // Whole colour table entries straight from the input, all but the table's
            // last, whose byte-by-byte handling ends the table.
            const int entries = qMin((length - consumed) / 3,
                                     activeColorCount - colorCount - 1);
            if (entries > 0) {
                readColorEntries(data + consumed, entries);
                consumed += 3 * entries;
                continue;
            }
        }
        if (path != PlainPath) {
            const int taken = collectBytes(data + consumed, length - consumed);
            if (taken > 0) {
                consumed += taken;
                continue;
            }
        }
        const uchar byte = data[consumed++];
        if (state == Failed)
            return -1;
        processByte(byte, canvas, delayOut, loopOut, sizeOut);
        if (returnEarly)
            break;
    }
    if (frameComplete)
        finishCanvas(canvas);
    return consumed;
}

// Image data taken without decoding it (BlocksOnly): the rest of the current data
// sub-block and the whole ones after it, up to the zero length byte that ends the frame,
// which is left to processByte, or to the end of the input.
int QGifDecoder::skipDataRun(const uchar *data, int length)
{
    frameStarted = true;
    int at = 0;
    for (;;) {
        const int left = blockLength - byteCount;
        if (length - at < left) {
            byteCount += length - at;
            return length;
        }
        at += left;
        byteCount = 0;
        state = ExpectDataBlockSize;
        if (at == length || data[at] == 0)
            return at;
        blockLength = data[at++];
        state = ExpectDataBlock;
    }
}

// Entries of the colour table being read, as processByte takes them one byte at a
// time; the table's last entry is left to it.
void QGifDecoder::readColorEntries(const uchar *data, int entries)
{
    quint32 *const table = state == ExpectGlobalTable ? globalColorTable : localColorTable;
    const int stored = state == ExpectGlobalTable ? activeColorCount : localColorCount;
    const int count = qBound(0, stored - colorCount, entries);
    quint32 *out = table + colorCount;
    // Red, green and blue as the top three bytes of a big-endian word; the fourth byte
    // belongs to the next entry, so the last entry is read byte by byte.
    const uchar *in = data;
    for (quint32 *const last = out + count - 1; out < last; ++out, in += 3) {
        quint32 word;
        std::memcpy(&word, in, 4);
        *out = 0xFF000000u | qFromBigEndian(word) >> 8;
    }
    if (count > 0)
        *out = 0xFF000000u | quint32(in[0]) << 16 | quint32(in[1]) << 8 | in[2];
    colorCount += entries;
}

// The bytes of a fixed-size block (header, descriptors, the graphic control and
// application blocks) or of a skipped sub-block that only wait their turn: they are
// stored or counted as processByte does, all but the one that completes the block, which
// is left to processByte. Returns how many bytes it took.
int QGifDecoder::collectBytes(const uchar *data, int length)
{
    int size = 0;  // the block's length
    int stored = 0; // how many of its first bytes blockBuffer keeps
    switch (state) {
    case ExpectHeader:
        size = stored = HeaderLength;
        break;
    case ExpectScreenDescriptor:
        size = stored = ScreenDescriptorLength;
        break;
    case ExpectImageDescriptor:
        size = stored = ImageDescriptorLength;
        break;
    case ExpectGraphicControl:
    case ExpectApplicationId:
        // The first byte is the block's length.
        if (byteCount == 0)
            return 0;
        size = blockBuffer[0] + 1;
        stored = state == ExpectGraphicControl ? GraphicControlKept : ApplicationIdKept;
        break;
    case ExpectSkipBlock:
        size = blockLength;
        break;
    case ExpectMetadataBlock:
        return keepMetadataBytes(data, length);
    default:
        return 0;
    }
    const int taken = qMin(size - byteCount - 1, length);
    if (taken <= 0)
        return 0;
    // Positions past those kept are only counted (byteCount may then lie beyond
    // blockBuffer).
    const int copied = qBound(0, stored - byteCount, taken);
    if (copied > 0)
        std::memcpy(blockBuffer + byteCount, data, size_t(copied));
    byteCount += taken;
    return taken;
}

// The stream is broken: every later byte is refused.
void QGifDecoder::fail()
{
    failedIn = state;
    state = Failed;
}

void QGifDecoder::processByte(uchar byte, QImage *canvas, int *delayOut, int *loopOut,
                              QSize *sizeOut)
{
    switch (state) {
    case ExpectHeader:
        blockBuffer[byteCount++] = byte;
        if (byteCount == HeaderLength) {
            byteCount = 0;
            state = ExpectScreenDescriptor;
        }
        break;

    case ExpectScreenDescriptor:
        // Logical screen descriptor:
        //   0-1 width, 2-3 height (little-endian)
        //   4   flags: bit 7 global table present, bits 0-2 table size (2 << n entries)
        //   5   background colour index
        //   6   pixel aspect ratio (not used)
        blockBuffer[byteCount++] = byte;
        if (byteCount == ScreenDescriptorLength) {
            screenWidth = blockBuffer[0] | blockBuffer[1] << 8;
            screenHeight = blockBuffer[2] | blockBuffer[3] << 8;
            const uchar flags = blockBuffer[4];
            globalColorCount = 2 << (flags & 7);
            backgroundIndex = (flags & 0x80) ? blockBuffer[5] : -1;
            transparentIndex = -1;
            byteCount = 0;
            activeColorCount = globalColorCount;
            if (flags & 0x80) {
                colorCount = 0;
                state = ExpectGlobalTable;
                hasGlobalTable = true;
                std::fill_n(globalColorTable, globalColorCount, 0u);
                globalColorTable[globalColorCount] = TransparentColor;
            } else {
                state = ExpectIntroducer;
            }
        }
        break;

    case ExpectGlobalTable:
    case ExpectLocalTable:
        // One table entry: red, green, blue.
        blockBuffer[byteCount++] = byte;
        if (byteCount == 3) {
            const quint32 color = 0xFF000000u | quint32(blockBuffer[0]) << 16
                    | quint32(blockBuffer[1]) << 8 | blockBuffer[2];
            if (state == ExpectGlobalTable)
                globalColorTable[colorCount] = color;
            else if (colorCount < localColorCount)
                localColorTable[colorCount] = color;
            ++colorCount;
            byteCount = 0;
            if (colorCount == activeColorCount) {
                if (state == ExpectGlobalTable) {
                    state = ExpectIntroducer;
                } else {
                    state = ExpectCodeSize;
                    finishFrameSetup(canvas);
                }
            }
        }
        break;

    case ExpectIntroducer:
        blockBuffer[byteCount++] = byte;
        switch (byte) {
        case 0x21:
            state = ExpectExtensionLabel;
            break;
        case 0x2C:
            // The separator stays at position 0 of the image descriptor.
            state = ExpectImageDescriptor;
            break;
        case 0x3B:
            state = Finished;
            returnEarly = true;
            break;
        default:
            fail();
            returnEarly = true;
            break;
        }
        break;

    case ExpectImageDescriptor:
        // Image descriptor:
        //   0   separator 0x2C
        //   1-2 left, 3-4 top, 5-6 width, 7-8 height (little-endian)
        //   9   flags: bit 7 local table present, bit 6 interlaced, bits 0-2 table size
        blockBuffer[byteCount++] = byte;
        if (byteCount == ImageDescriptorLength) {
            setupFrame(canvas, sizeOut);
            byteCount = 0;
            if (useLocalTable) {
                colorCount = 0;
                state = ExpectLocalTable;
            } else {
                state = ExpectCodeSize;
                finishFrameSetup(canvas);
            }
            resetFrameDecoding(canvas);
        }
        break;

    case ExpectCodeSize:
        setCodeSize(byte);
        break;

    case ExpectDataBlockSize:
        blockLength = byte;
        if (byte != 0) {
            state = ExpectDataBlock;
        } else {
            state = ExpectIntroducer;
            frameComplete = true;
            returnEarly = true;
        }
        break;

    case ExpectDataBlock:
        decodeDataByte(byte, canvas);
        break;

    case ExpectExtensionLabel:
        if (byte == 0xF9)
            state = ExpectGraphicControl;
        else if (byte == 0xFF)
            state = ExpectApplicationId;
        else if (byte == 0xFE)
            beginMetadata(CommentText);
        else
            state = ExpectSkipBlockSize;
        byteCount = 0;
        break;

    case ExpectGraphicControl:
        // Graphic control extension:
        //   0   block length (4 in a well-formed file)
        //   1   flags: bits 2-4 disposal code, bit 0 transparent index present
        //   2-3 delay in hundredths of a second (little-endian)
        //   4   transparent colour index
        // Positions the block does not reach keep what an earlier block left there.
        if (byteCount < GraphicControlKept)
            blockBuffer[byteCount] = byte;
        ++byteCount;
        if (byteCount == blockBuffer[0] + 1) {
            applyDisposal(canvas);
            disposal = (blockBuffer[1] >> 2) & 7;
            // Delays of 0 and 1 are read as 10, like browsers do: many files carry 0
            // and mean "as fast as sensible", not "no pause at all".
            int delay = blockBuffer[2] | blockBuffer[3] << 8;
            if (byteCount < 4 || delay < 2)
                delay = 10;
            *delayOut = delay * 10;
            transparentIndex = (blockBuffer[1] & 1) ? blockBuffer[4] : -1;
            byteCount = 0;
            state = ExpectSkipBlockSize;
        }
        break;

    case ExpectApplicationId:
        // Application extension: 0 block length (11), 1-8 identifier, 9-11
        // authentication code. "NETSCAPE" carries the loop count; XMP and ICC
        // extensions carry metadata (see beginApplicationMetadata).
        if (byteCount < ApplicationIdKept)
            blockBuffer[byteCount] = byte;
        ++byteCount;
        if (byteCount == blockBuffer[0] + 1) {
            byteCount = 0;
            if (std::memcmp(blockBuffer + 1, "NETSCAPE", 8) == 0)
                state = ExpectLoopBlockSize;
            else
                beginApplicationMetadata();
        }
        break;

    case ExpectLoopBlockSize:
        blockLength = byte;
        byteCount = 0;
        state = byte != 0 ? ExpectLoopBlock : ExpectIntroducer;
        break;

    case ExpectLoopBlock:
        // Loop sub-block: 0 identifier (1, not examined), 1-2 loop value (little-endian).
        if (byteCount < 3)
            blockBuffer[byteCount] = byte;
        ++byteCount;
        if (byteCount == blockLength) {
            *loopOut = blockBuffer[1] | blockBuffer[2] << 8;
            state = ExpectSkipBlockSize;
        }
        break;

    case ExpectSkipBlockSize:
        blockLength = byte;
        byteCount = 0;
        state = byte != 0 ? ExpectSkipBlock : ExpectIntroducer;
        break;

    case ExpectSkipBlock:
        ++byteCount;
        if (byteCount == blockLength)
            state = ExpectSkipBlockSize;
        break;

    case ExpectMetadataBlockSize:
        takeMetadataBlockSize(byte);
        break;

    case ExpectMetadataBlock:
        metadataBytes.append(char(byte));
        if (++byteCount == blockLength)
            state = ExpectMetadataBlockSize;
        break;

    case Finished:
        returnEarly = true;
        break;
    case Failed:
        break;
    }
}

// Metadata: comment, XMP and ICC extensions.
//
// A comment extension (label 0xFE) holds text in its sub-blocks. Two application
// extensions hold metadata, after an application block of length 11:
//
//     identifier  code   sub-blocks
//     "XMP Data"  "XMP"  an XMP packet in raw bytes, then a 257-byte magic trailer
//     "ICCRGBG1"  "012"  an ICC profile
//
// The XMP packet is not cut into sub-blocks: its bytes follow the application block as
// they are. Walked as sub-blocks, each length byte leads to a later byte, and the walk
// runs into the magic trailer 0x01, 0xFF, 0xFE, ..., 0x01, 0x00: from whichever of its
// bytes the walk lands on, the next length it reads leads right behind the trailer (from
// the first byte, by way of the third), to the zero terminator. So the sub-blocks of the
// extension, length bytes included, are the packet followed by the trailer. They are
// walked like the sub-blocks of any other extension: the block structure alone says
// where the extension ends, whatever its bytes hold.
//
// Each kind may keep only so many bytes per stream (QGifMetadata). An extension whose
// bytes would go beyond that is skipped from there on and drops what it kept, and every
// later extension of its kind is skipped whole. The first XMP packet and the first ICC
// profile are kept; later ones are skipped.

void QGifDecoder::beginMetadata(MetadataKind kind)
{
    metadataKind = kind;
    // Without decoding (the frame scan) nothing is kept: the same sub-blocks are skipped.
    state = metadataRoom[kind] > 0 && path != BlocksOnly ? ExpectMetadataBlockSize
                                                         : ExpectSkipBlockSize;
}

// An application block that names an XMP or an ICC extension: exactly 11 bytes of
// identifier and authentication code. Any other is skipped.
void QGifDecoder::beginApplicationMetadata()
{
    const auto names = [this](const char *identifier) {
        return blockBuffer[0] == 11 && std::memcmp(blockBuffer + 1, identifier, 11) == 0;
    };
    if (names("XMP DataXMP"))
        beginMetadata(XmpPacket);
    else if (names("ICCRGBG1012"))
        beginMetadata(IccProfile);
    else
        state = ExpectSkipBlockSize;
}

void QGifDecoder::takeMetadataBlockSize(uchar byte)
{
    blockLength = byte;
    byteCount = 0;
    if (byte == 0) {
        finishMetadata();
        state = ExpectIntroducer;
        return;
    }
    // An XMP packet keeps the length bytes as well.
    const int withLength = metadataKind == XmpPacket ? 1 : 0;
    if (metadataBytes.size() + withLength + byte > metadataRoom[metadataKind]) {
        metadataBytes = QByteArray();
        metadataRoom[metadataKind] = 0;
        state = ExpectSkipBlock;
        return;
    }
    if (withLength)
        metadataBytes.append(char(byte));
    state = ExpectMetadataBlock;
}

// The bytes of a metadata sub-block, all but the last one, which processByte takes.
int QGifDecoder::keepMetadataBytes(const uchar *data, int length)
{
    const int taken = qMin(blockLength - byteCount - 1, length);
    if (taken <= 0)
        return 0;
    metadataBytes.append(reinterpret_cast<const char *>(data), taken);
    byteCount += taken;
    return taken;
}

// The terminator of a metadata extension: what it holds joins the metadata found.
void QGifDecoder::finishMetadata()
{
    QByteArray bytes;
    bytes.swap(metadataBytes);
    if (bytes.isEmpty())
        return;
    int &room = metadataRoom[metadataKind];
    switch (metadataKind) {
    case CommentText:
        room -= int(bytes.size());
        metadataFound.comments.append(bytes);
        break;
    case XmpPacket:
        // Only an intact trailer says where the packet ends. Without one the walk may
        // have stopped inside the packet (at a zero byte) or run on past it into the
        // blocks behind it, so what it took is no packet, or not this one alone, and
        // nothing is handed out: XMP readers want a whole packet, not a guess at one.
        if (!endsWithXmpTrailer(bytes, XmpTrailerLength)) {
            room -= int(bytes.size());
            return;
        }
        bytes.chop(XmpTrailerLength);
        if (bytes.isEmpty())
            return;
        metadataFound.xmp = bytes;
        room = 0;
        break;
    case IccProfile:
        metadataFound.iccProfile = bytes;
        room = 0;
        break;
    case MetadataKinds:
        return;
    }
    ++metadataFound.revision;
}

// The frame's rectangle clamped to the last column and row of the logical screen, as
// disposal and saving use it. A screen dimension of 0 gives -1 there.
QGifDecoder::Span QGifDecoder::clampedRect() const
{
    return { qMin(frameLeft, screenWidth - 1), qMin(frameTop, screenHeight - 1),
             qMin(frameRight, screenWidth - 1), qMin(frameBottom, screenHeight - 1) };
}

void QGifDecoder::setupFrame(QImage *canvas, QSize *sizeOut)
{
    const int left = blockBuffer[1] | blockBuffer[2] << 8;
    const int top = blockBuffer[3] | blockBuffer[4] << 8;
    const int width = blockBuffer[5] | blockBuffer[6] << 8;
    const int height = blockBuffer[7] | blockBuffer[8] << 8;
    // The frame before has ended with its data, which made its row copies; a frame
    // whose data did not end has no frame after it.
    applyRowCopies(canvas);

    if (canvas->isNull()) {
        // A logical screen far larger than the first frame is taken to be bogus: a
        // screen more than ten times the frame's size (and over 2009 pixels) gives way
        // to the frame's own extent, so a tiny file cannot ask for a huge canvas. Once
        // the canvas exists the screen stays as it is, so that small frames later in a
        // big animation (the changed parts of a screen recording) keep their places.
        if (screenWidth / 10 > qMax(width, 200))
            screenWidth = -1;
        if (screenHeight / 10 > qMax(height, 200))
            screenHeight = -1;
        if (screenWidth <= 0)
            screenWidth = left + width;
        if (screenHeight <= 0)
            screenHeight = top + height;

        // A screen whose canvas was refused is not asked for again, so a stream of many
        // frames under it costs neither an allocation attempt nor a warning per frame.
        const QSize screen(screenWidth, screenHeight);
        if (screen != refusedCanvasSize && path != BlocksOnly) {
            // The canvas is zeroed when something first needs its bytes, or by
            // finishCanvas(); a first frame that covers it is written over it without
            // that.
            canvasBits = nullptr;
            *canvas = createImage(screenWidth, screenHeight,
                                  transparentIndex >= 0 ? QImage::Format_ARGB32
                                                        : QImage::Format_RGB32,
                                  false);
            addChange(canvas, { 0, 0, canvas->width() - 1, canvas->height() - 1 });
            canvasUnset = !canvas->isNull();
            unsetFollowsCursor = false;
            if (canvas->isNull())
                refusedCanvasSize = screen;
            *sizeOut = screen;
        }
    }

    applyDisposal(canvas);

    frameLeft = left;
    frameTop = top;
    frameWidth = width;
    frameHeight = height;
    disposalDone = false;
    frameRight = qMax(0, qMin(left + width, screenWidth) - 1);
    frameBottom = qMax(0, qMin(top + height, screenHeight) - 1);
    // The frame draws inside its rectangle, and so do the row copies of an interlaced one.
    // The rows it passes over are left out where the change is that rectangle alone.
    if (addChange(canvas, clipTo(clampedRect(), *canvas))) {
        passedFor = changes - 1;
        passedCount = 0;
    }

    const uchar flags = blockBuffer[9];
    useLocalTable = flags & 0x80;
    interlacePass = (flags & 0x40) ? 1 : 0;
    localColorCount = useLocalTable ? 2 << (flags & 7) : 0;
    if (localColorCount != 0) {
        std::fill_n(localColorTable, localColorCount, 0u);
        localColorTable[localColorCount] = TransparentColor;
        activeColorCount = localColorCount;
    } else {
        activeColorCount = globalColorCount;
    }
    ++frameIndex;
}

// The first frame's background and the saving of the area under a restore-to-previous
// frame. For a frame with a local colour table this runs once the table has been read:
// the background index of a first frame is then looked up in colours that exist,
// rather than in a table whose entries have not arrived yet. Nothing touches the canvas
// in between, so for every other case the result is the same as running it at once.
void QGifDecoder::finishFrameSetup(QImage *canvas)
{
    if (frameIndex == 0
        && (frameLeft != 0 || frameTop != 0 || frameWidth < screenWidth
            || frameHeight < screenHeight)) {
        bool fill = true;
        quint32 value = 0;
        if (transparentIndex >= 0)
            value = colorAt(transparentIndex);
        else if (backgroundIndex >= 0)
            value = colorAt(backgroundIndex);
        else
            fill = false;
        if (fill) {
            finishCanvas(canvas);
            fillCanvas(canvas, clipTo({ 0, 0, screenWidth - 1, screenHeight - 1 }, *canvas),
                       value);
        }
    }

    if (disposal == DisposalPrevious) {
        // Only the part inside the canvas can be saved and restored, so savedArea is
        // never larger than the canvas, whatever the screen size says.
        const Span area = clipTo(clampedRect(), *canvas);
        if (area.isEmpty())
            return;
        finishCanvas(canvas);
        const int w = area.width();
        const int h = area.height();
        if (savedArea.width() < w || savedArea.height() < h) {
            savedArea = createImage(qMax(savedArea.width(), w), qMax(savedArea.height(), h),
                                    QImage::Format_RGB32);
            if (savedArea.isNull())
                return;
        }
        for (int i = 0; i < h; ++i)
            std::memcpy(pixelRow(&savedArea, i),
                        reinterpret_cast<const quint32 *>(canvas->constScanLine(area.y0 + i))
                                + area.x0,
                        size_t(w) * 4);
    }
}

void QGifDecoder::applyDisposal(QImage *canvas)
{
    if (disposalDone)
        return;
    finishCanvas(canvas);
    const Span area = clipTo(clampedRect(), *canvas);
    switch (disposal) {
    case DisposalBackground:
        if (!area.isEmpty()) {
            quint32 value;
            if (transparentIndex >= 0)
                value = TransparentColor;
            else if (backgroundIndex >= 0)
                value = colorAt(backgroundIndex);
            else
                value = *reinterpret_cast<const quint32 *>(canvas->constScanLine(0));
            fillCanvas(canvas, area, value);
        }
        break;
    case DisposalPrevious:
        if (!area.isEmpty()) {
            const int w = qMin(area.width(), savedArea.width());
            const int h = qMin(area.height(), savedArea.height());
            for (int i = 0; i < h; ++i)
                std::memcpy(canvasRow(canvas, area.y0 + i) + area.x0,
                            savedArea.constScanLine(i), size_t(w) * 4);
            addChange(canvas, area);
        }
        break;
    default:
        break;
    }
    disposal = DisposalNone;
    disposalDone = true;
}

void QGifDecoder::resetFrameDecoding(QImage *canvas)
{
    cursorX = frameLeft;
    cursorY = frameTop;
    bitBuffer = 0;
    bitCount = 0;
    firstChar = 0;
    prevCode = 0;
    expectFirstCode = true;
    // A frame takes exactly width x height pixel positions; one without any takes no
    // code at all.
    rowsLeft = frameHeight;
    // Without decoding (BlocksOnly) the frame takes no code at all.
    endCodeSeen = frameWidth == 0 || frameHeight == 0 || path == BlocksOnly;
    outOfBounds = frameLeft >= screenWidth || frameTop >= screenHeight;
    // Columns are tested against the logical screen, which the canvas matches once it
    // exists; the columns written are kept inside the canvas all the same.
    writableWidth = qMin(screenWidth, canvas->width());
    canvasHeight = canvas->height();
    row = nullptr;
    // A frame that fills the new canvas row by row, every pixel written, leaves the
    // bytes from its cursor on unset until its data ends. So does an interlaced one: its
    // first pass copies each row into the seven under it, so the rows above the cursor
    // are set during that pass, and all of them after it.
    //
    // A covering first frame with a transparent index leaves the pixels of that index
    // as they are, which on a new canvas is 0: the fast path writes them as 0 instead,
    // so that such a frame (most small files) is not zeroed first either. Its row
    // copies are skipped (transparency), so only a frame that is not interlaced can.
    transparentAsZero = false;
    if (canvasUnset) {
        const bool covering = frameLeft == 0 && frameTop == 0
                && frameWidth == canvas->width() && frameHeight == canvas->height()
                && screenWidth == canvas->width() && screenHeight == canvas->height();
        if (covering && interlacePass <= 1 && transparentIndex < 0) {
            unsetFollowsCursor = true;
            unsetInterlaced = interlacePass == 1;
        } else if (covering && interlacePass == 0 && path == FastPath) {
            unsetFollowsCursor = true;
            unsetInterlaced = false;
            transparentAsZero = true;
        } else {
            finishCanvas(canvas);
        }
    }
}

// The row copies of an interlaced frame's first three passes, made when the canvas is
// looked at before the frame has all its rows. While the frame's data keeps coming every
// copied row is written again by a later pass, so the copies are not made as the rows
// finish: at the end of the frame's data (or when finishCanvas() is asked for) each row
// not received yet takes the finished row that copied into it last, the pass-3 row right
// above it, else the pass-2 row, else the pass-1 row, as the copies would have left it.
// Of the row being received only the columns from the cursor on take the copy.
void QGifDecoder::applyRowCopies(QImage *canvas)
{
    if (!rowCopiesPending)
        return;
    rowCopiesPending = false;
    // The pass of the frame row offset rows below its first one, and the current pass
    // (the second row of a two-row frame comes in pass 0, which acts as pass 4).
    const auto passOf = [](int offset) {
        return offset % 8 == 0 ? 1 : offset % 8 == 4 ? 2 : offset % 4 == 2 ? 3 : 4;
    };
    const int pass = interlacePass == 0 ? 4 : interlacePass;
    const auto finished = [&](int r) {
        const int p = passOf(r - frameTop);
        return p < pass || (p == pass && r < cursorY);
    };
    // Copies stay inside the canvas: the frame's columns and rows are clipped to the
    // screen, and the canvas is clipped to as well.
    const Span span = clipTo({ frameLeft, frameTop + 1, frameRight, frameBottom }, *canvas);
    if (span.isEmpty())
        return;
    for (int r = span.y0; r <= span.y1; ++r) {
        if (finished(r))
            continue;
        const int offset = r - frameTop;
        const int first = r - offset % 8;
        int source = -1;
        if (offset % 4 == 3 && finished(r - 1))
            source = r - 1;
        else if (offset % 8 > 4 && finished(first + 4))
            source = first + 4;
        else if (offset % 8 != 0 && finished(first))
            source = first;
        if (source < 0)
            continue;
        const int x0 = r == cursorY ? qMax(span.x0, cursorX) : span.x0;
        if (x0 <= span.x1)
            std::memcpy(canvasRow(canvas, r) + x0, canvasRow(canvas, source) + x0,
                        size_t(span.x1 - x0 + 1) * 4);
    }
}

// Zeroes the bytes of a new canvas that nothing has set: all of them, or those from the
// cursor on while a covering first frame is being written. The interlaced frame's row
// copies come first.
void QGifDecoder::finishCanvas(QImage *canvas)
{
    // The canvas may have been handed out since the last call.
    canvasBits = nullptr;
    applyRowCopies(canvas);
    if (!canvasUnset)
        return;
    canvasUnset = false;
    const int height = canvas->height();
    int y = 0;
    if (unsetFollowsCursor) {
        if (unsetInterlaced && interlacePass != 1)
            return;
        y = cursorY;
        if (y >= height)
            return;
        quint32 *const line = canvasRow(canvas, y);
        std::fill(line + qMin(cursorX, canvas->width()), line + canvas->width(), 0u);
        ++y;
    }
    if (y < height)
        std::memset(canvasRow(canvas, y), 0, size_t(height - y) * size_t(canvas->bytesPerLine()));
}

// The LZW minimum code size byte that opens a frame's image data.
void QGifDecoder::setCodeSize(uchar byte)
{
    minCodeSize = byte;
    byteCount = 0;
    if (byte > 12) {
        // decode() returns right after it, so that the frame scan knows where the
        // stream broke.
        fail();
        returnEarly = true;
        return;
    }
    clearCode = 1 << byte;
    endCode = clearCode + 1;
    resetTable();
    // The roots, then the clear and end codes' places, so that every entry below the
    // first free one is defined.
    static constexpr struct Roots {
        uchar values[TableSize];
        constexpr Roots() : values()
        {
            for (int i = 0; i < TableSize; ++i)
                values[i] = uchar(i);
        }
    } roots;
    makeTables();
    std::memcpy(tables->suffix, roots.values, size_t(clearCode));
    std::memset(tables->prefix, 0, size_t(clearCode) * sizeof(tables->prefix[0]));
    tableDefined = qMax(tableDefined, clearCode);
    defineTable(qMin(nextCode, int(TableSize)));
    state = ExpectDataBlockSize;
}

// One byte of image data: its bits join the accumulator, least significant bit first,
// and every code they complete is expanded into the canvas.
void QGifDecoder::decodeDataByte(uchar byte, QImage *canvas)
{
    ++byteCount;
    if (!endCodeSeen) {
        bitBuffer |= quint32(byte) << bitCount;
        bitCount += 8;
        while (bitCount >= codeSize && state == ExpectDataBlock && !endCodeSeen) {
            const int code = int(bitBuffer & ((1u << codeSize) - 1));
            bitBuffer >>= codeSize;
            bitCount -= codeSize;
            handleCode(code, canvas);
        }
    }
    frameStarted = true;
    if (byteCount == blockLength && state == ExpectDataBlock) {
        byteCount = 0;
        state = ExpectDataBlockSize;
    }
}

void QGifDecoder::handleCode(int code, QImage *canvas)
{
    // This path passes transparent values over, where the fast path may have written
    // them as 0 on a canvas not zeroed yet: the bytes from the cursor on are zeroed now.
    if (transparentAsZero)
        finishCanvas(canvas);
    if (code == clearCode) {
        if (!expectFirstCode)
            resetTable();
        expectFirstCode = true;
        return;
    }
    if (code == endCode) {
        // The frame takes no further code; its remaining data bytes are still
        // consumed up to the zero-length sub-block that ends it.
        endCodeSeen = true;
        return;
    }

    fetchRow(canvas);
    if (expectFirstCode) {
        // Any value stands for a single pixel, drawn with its low 8 bits.
        prevCode = code;
        firstChar = code;
        if (row && code != transparentIndex && cursorX < writableWidth)
            row[cursorX] = colorAt(code);
        advanceCursor(canvas);
        expectFirstCode = false;
        growCodeSize();
        return;
    }

    // The code's string is walked from its end, so its values go onto a stack and come
    // off in order. The stack lives only while this code is handled. It never
    // overflows: a push onto a full stack is dropped.
    uchar pixelStack[StackSize];
    uchar *stackTop = pixelStack;
    const auto push = [&](int value) {
        if (stackTop < pixelStack + StackSize)
            *stackTop++ = uchar(value);
    };
    // A corrupt stream's walk can reach any entry of the table.
    defineTable(TableSize);

    const int currentCode = code;
    if (code >= nextCode) {
        // The code names the entry about to be made: the previous string followed by
        // its own first value.
        push(firstChar);
        code = prevCode;
    }
    // Codes at or above the table size exist only with a code size byte of 12, where
    // clearCode is 4096 and no entry is ever made; they act as roots of their own
    // value, like a first code, so no read leaves the table.
    qint16 *const prefixTable = tables->prefix;
    uchar *const suffixTable = tables->suffix;
    while (code >= clearCode + 2 && code < TableSize) {
        push(suffixTable[code]);
        const int prefix = prefixTable[code];
        if (prefix == code || stackTop == pixelStack + StackSize) {
            fail();
            break;
        }
        code = prefix;
    }
    firstChar = code < TableSize ? suffixTable[code] : code;
    push(firstChar);

    if (nextCode < TableSize) {
        prefixTable[nextCode] = qint16(prevCode);
        suffixTable[nextCode] = uchar(firstChar);
        ++nextCode;
        tableDefined = qMax(tableDefined, nextCode);
        growCodeSize();
    }
    prevCode = currentCode;

    // Values past the frame's last pixel position are dropped.
    while (stackTop > pixelStack && !endCodeSeen) {
        const int value = *--stackTop;
        if (row && value != transparentIndex && cursorX < writableWidth)
            row[cursorX] = colorAt(value);
        advanceCursor(canvas);
    }
}

// Codes widen by one bit once the next free entry no longer fits, up to 12 bits. The
// test runs after every entry and after the first code of a table: with minimum code
// sizes 0 and 1 the roots and the two control codes already fill the first width, and
// encoders widen right after that first code.
void QGifDecoder::growCodeSize()
{
    if (codesWiden(nextCode, codeLimit)) {
        codeLimit *= 2;
        ++codeSize;
    }
}

// Fills a rectangle inside the canvas with one value.
void QGifDecoder::fillCanvas(QImage *canvas, Span area, quint32 value)
{
    if (area.isEmpty())
        return;
    for (int y = area.y0; y <= area.y1; ++y)
        std::fill_n(canvasRow(canvas, y) + area.x0, area.width(), value);
    addChange(canvas, area);
}

// The canvas row under the cursor, or null while the cursor lies where nothing may be
// written. Taken once per code and again after every row change.
void QGifDecoder::fetchRow(QImage *canvas)
{
    if (outOfBounds || cursorY >= canvasHeight) {
        row = nullptr;
        return;
    }
    row = canvasRow(canvas, cursorY);
}

void QGifDecoder::advanceCursor(QImage *canvas)
{
    ++cursorX;
    if (cursorX >= screenWidth) {
        outOfBounds = true;
        row = nullptr;
    }
    if (cursorX >= frameLeft + frameWidth)
        finishRow(canvas);
}

// The end of a frame row: the cursor goes to the start of the next row, and after the
// frame's last row the frame takes no further code.
void QGifDecoder::finishRow(QImage *canvas)
{
    cursorX = frameLeft;
    advanceRow();
    outOfBounds = frameLeft >= screenWidth || cursorY >= screenHeight;
    if (--rowsLeft == 0) {
        endCodeSeen = true;
        outOfBounds = true;
    }
    fetchRow(canvas);
}

// Moves the cursor to the frame's next row. Interlaced frames send their rows in four
// passes: every 8th row from row 0, every 8th from row 4, every 4th from row 2, every
// 2nd from row 1. During the first three passes a finished row is also copied into the
// rows under it that a later pass fills (up to 7, 3 and 1 rows), so a partly received
// frame shows in coarse bands over its full height; see applyRowCopies. The copies are
// skipped while a transparent index is in force, so that what earlier frames left
// there keeps showing. The passes run over the frame's own rows, on the screen or not:
// rows below the screen take their pixels without being written.
void QGifDecoder::advanceRow()
{
    static constexpr int rowStep[5] = { 1, 8, 8, 4, 2 };

    if (interlacePass >= 1 && interlacePass <= 3 && transparentIndex < 0)
        rowCopiesPending = true;

    cursorY += rowStep[interlacePass];

    const int lastRow = frameTop + frameHeight - 1;
    if (interlacePass >= 1 && interlacePass <= 3 && cursorY > lastRow) {
        if (interlacePass == 1 && frameTop + 4 <= lastRow) {
            interlacePass = 2;
            cursorY = frameTop + 4;
        } else if (interlacePass <= 2 && frameTop + 2 <= lastRow) {
            interlacePass = 3;
            cursorY = frameTop + 2;
        } else if (interlacePass == 3) {
            interlacePass = 4;
            cursorY = frameTop + 1;
        } else {
            interlacePass = 0;
            cursorY = frameTop + 1;
        }
    }
}

QT_END_NAMESPACE
