// The resumable GIF stream decoder: the block parser, frame setup and disposal, LZW
// decompression and interlaced row order, with all of its state in one record.
//
//  W A R N I N G
//  -------------
//
// This file is not part of any public API. It exists for the implementation of the
// GIF image plugin and its tests. It may change from version to version without
// notice, or even be removed.
//
// We mean it.

#ifndef QGIFDECODER_P_H
#define QGIFDECODER_P_H

#include <QtCore/qrect.h>
#include <QtCore/qbytearray.h>
#include <QtCore/qsize.h>
#include <QtCore/qvarlengtharray.h>
#include <QtCore/qvector.h>
#include <QtGui/qimage.h>

#include <memory>

QT_BEGIN_NAMESPACE

// What a stream says about itself besides its frames, as far as the decoder has read it,
// in raw bytes: the text of its comment extensions, an XMP packet and an ICC colour
// profile. Each is bounded per stream; an extension that would go beyond its kind's
// limit is skipped, and so is every later one of that kind. What is kept never changes
// which frames the stream gives or how they look.
struct QGifMetadata
{
    // Bytes of comment text (all comments together), of an XMP packet (without its
    // trailer) and of an ICC profile that a stream may carry.
    static constexpr int CommentLimit = 1 << 20;
    static constexpr int XmpLimit = 1 << 20;
    static constexpr int ProfileLimit = 4 << 20;

    QVector<QByteArray> comments; // each comment extension that holds text, in stream order
    QByteArray xmp;               // the first intact XMP packet, without its magic trailer
    QByteArray iccProfile;        // the first ICC profile extension's bytes
    int revision = 0;             // grows with every addition, so readers can tell news
};

// Turns one GIF stream (GIF87a or GIF89a) into composited frames on a canvas that the
// caller owns. The decoder is fed bytes in pieces of any size and keeps all of its
// progress in this record, so input may be cut between any two bytes.
//
// A copy of the decoder is its whole state without its working memory: kept beside a
// copy of the canvas and the stream position, it is a saved place in the stream, which
// resumeFrom() makes the decoder's own again.
class QGifDecoder
{
public:
    // Parser states; the comment says which byte each state waits for.
    enum State {
        ExpectHeader,           // the 6 bytes "GIF87a" / "GIF89a" (not examined)
        ExpectScreenDescriptor, // the 7 bytes of the logical screen descriptor
        ExpectGlobalTable,      // red, green, blue of the next global table entry
        ExpectLocalTable,       // red, green, blue of the next local table entry
        ExpectIntroducer,       // 0x21 extension, 0x2C image descriptor, 0x3B trailer
        ExpectImageDescriptor,  // bytes 1 to 9 of the image descriptor
        ExpectCodeSize,         // the LZW minimum code size of a frame
        ExpectDataBlockSize,    // length of the next image data sub-block, 0 ends the frame
        ExpectDataBlock,        // a byte of LZW image data
        ExpectExtensionLabel,   // 0xF9 graphic control, 0xFF application, anything else
        ExpectGraphicControl,   // the graphic control block, starting with its length byte
        ExpectApplicationId,    // the application block, starting with its length byte
        ExpectLoopBlockSize,    // length of the NETSCAPE loop sub-block
        ExpectLoopBlock,        // a byte of the loop sub-block
        ExpectSkipBlockSize,    // length of the next sub-block to skip, 0 ends the chain
        ExpectSkipBlock,        // a byte of a skipped sub-block
        ExpectMetadataBlockSize, // length of the next sub-block of a comment, XMP or ICC
                                 // extension, 0 ends the extension
        ExpectMetadataBlock,    // a byte of such a sub-block, kept
        Finished,               // after the trailer: bytes are consumed one per call
        Failed                  // the stream is broken: every byte is refused
    };

    // Disposal codes of the graphic control extension. The others (1, "keep", and the
    // undefined 4 to 7) leave the frame where it is.
    enum Disposal {
        DisposalNone = 0,
        DisposalBackground = 2,
        DisposalPrevious = 3
    };

    // A colour value standing for "transparent": alpha 0, white.
    static constexpr quint32 TransparentColor = 0x00FFFFFF;

    // How image data is decoded: the fast path takes whole runs of data sub-blocks (and
    // colour tables) at a time, the plain path every byte on its own. Both give the
    // same pixels and the same parser and LZW state after every call; the plain one is
    // the reference the tests hold the fast one to. BlocksOnly walks the same blocks
    // with the same parser but takes image data without decoding it and never creates
    // a canvas: the frame scan runs the decoder so, and so counts the frames reading
    // meets.
    enum Path { FastPath, PlainPath, BlocksOnly };

    explicit QGifDecoder(Path path = FastPath);

    // The most bytes an image may take, 0 for no limit: the canvas and the saved area
    // are refused beyond it (a null image).
    static qint64 allocationLimit();

    // The last frame's rectangle on the screen: its part inside the canvas.
    QRect frameRect() const;

    // Takes the state of a copy made earlier from this decoder (or from one of the same
    // path): decoding goes on from where the copy was made, given the canvas as it was.
    void resumeFrom(const QGifDecoder &saved);
    // The most memory such a copy holds: the record and its string table.
    static qint64 copySize();

    // Consumes bytes from the front of data and returns how many (0 to length), or -1
    // when a byte reaches a decoder whose stream has failed. Returns early right after
    // a frame's image data has ended, after an invalid introducer or LZW code size,
    // after the trailer and after any byte behind it. The three out-pointers are
    // written only when the stream carries the value: the delay (ms) after every
    // graphic control extension, the raw loop value after a NETSCAPE loop sub-block,
    // the canvas size when it is created.
    int decode(QImage *canvas, const uchar *data, int length, int *delayOut, int *loopOut,
               QSize *sizeOut);

    // Set by the decoder, cleared by the handler when it hands out a frame.
    bool frameComplete = false; // the current frame's image data has ended
    bool frameStarted = false;  // image data of the current frame has been taken

    // The canvas is complete only when a frame's data has ended. A new canvas is not
    // zeroed ahead of a first frame that covers it, so the bytes that frame has not
    // reached yet are unset; and the row copies of an interlaced frame's first passes
    // (the coarse bands of a partly received frame) are made only on demand. By the
    // time decode() returns with frameComplete set, the canvas is complete; at any other
    // time finishCanvas() makes it so: it zeroes the unset bytes and makes the pending
    // row copies. Call it before reading the canvas of a frame whose data has not ended
    // (a frame cut short or broken). Decoding may go on afterwards.
    void finishCanvas(QImage *canvas);

    State currentState() const { return state; }
    // The state the parser was in when the stream failed (state() is then Failed).
    State failedState() const { return failedIn; }
    // The number of the last frame whose image descriptor was read, from 0; -1 before
    // the first.
    int lastFrameIndex() const { return frameIndex; }

    // Frames handed out share the canvas (QImage's implicit sharing) and must not change.
    // Before the decoder first writes on a canvas that is shared, in a decode() or
    // finishCanvas() call, it asks the keeper to make the canvas its own: to put an image
    // of the same size, format and contents in its place that nothing else shares.
    // Without a keeper, or where it leaves the canvas shared, Qt copies the canvas at
    // that write.
    class CanvasKeeper
    {
    public:
        virtual void ownCanvas(QImage *canvas) = 0;

    protected:
        ~CanvasKeeper() = default;
    };
    CanvasKeeper *canvasKeeper = nullptr;

    // Where the decoder has written on the canvas since the last clearChanges(): up to
    // two rectangles inside it (the disposal of a frame and the drawing of the next),
    // a third being merged into the second; the whole canvas once it has been created.
    // The drawing of a frame leaves out the rows it only passed over (see
    // noteRowPassed), so it may come in pieces.
    static constexpr int PassedRanges = 8;
    using ChangedRects = QVarLengthArray<QRect, 3 + PassedRanges>;
    ChangedRects changedRects() const;
    void clearChanges()
    {
        changes = 0;
        passedFor = -1;
    }

    // Whether images of this many bytes in all fit the allocation limit that the image
    // I/O framework applies to one image (QImageReader::allocationLimit() on Qt 6, the
    // same 128 MiB or QT_IMAGEIO_MAXALLOC on Qt 5), which every image made through
    // createImage() is held to.
    static bool withinAllocationLimit(qint64 bytes);
    // An image with all bytes 0 (left unset with zeroed false), or a null image when it
    // cannot be had: it goes through the image I/O framework on Qt 6, so that
    // QImageReader's allocation limit applies, and obeys the same limit on Qt 5.
    static QImage createImage(int width, int height, QImage::Format format, bool zeroed = true);

    // The comments, XMP packet and ICC profile met so far.
    const QGifMetadata &metadata() const { return metadataFound; }

private:
    // A rectangle given by its first and last column and row; empty when x0 > x1 or
    // y0 > y1.
    struct Span
    {
        int x0, y0, x1, y1;
        bool isEmpty() const { return x0 > x1 || y0 > y1; }
        int width() const { return x1 - x0 + 1; }
        int height() const { return y1 - y0 + 1; }
    };
    static Span clipTo(Span span, const QImage &image);
    bool addChange(QImage *canvas, Span span);
    Span changed[2] = {};
    int changes = 0;
    // Rows of the frame being drawn that it passed over whole (transparent runs), in up
    // to PassedRanges ranges of rows in the order they came, for the change at passedFor:
    // the frame's rectangle, while it is the last change and nothing has been merged
    // into it (-1 otherwise: no row is left out). A row is noted only when nothing on it
    // was written before or after, which holds as the frame's rows are each drawn once
    // from left to right, and only on the rows of the screen.
    struct RowRange
    {
        int first, last;
    };
    RowRange passedRows[PassedRanges];
    int passedCount = 0;
    int passedFor = -1;
    void noteRowPassed(int y)
    {
        if (passedFor < 0)
            return;
        if (passedCount > 0 && passedRows[passedCount - 1].last == y - 1)
            passedRows[passedCount - 1].last = y;
        else if (passedCount < PassedRanges)
            passedRows[passedCount++] = { y, y };
    }

    int collectBytes(const uchar *data, int length);
    int skipDataRun(const uchar *data, int length);
    void processByte(uchar byte, QImage *canvas, int *delayOut, int *loopOut, QSize *sizeOut);
    void readColorEntries(const uchar *data, int entries);
    void setupFrame(QImage *canvas, QSize *sizeOut);
    void finishFrameSetup(QImage *canvas);
    Span clampedRect() const;
    void applyDisposal(QImage *canvas);
    quint32 colorAt(int index) const;
    void resetFrameDecoding(QImage *canvas);
    void setCodeSize(uchar byte);
    void decodeDataByte(uchar byte, QImage *canvas);
    void handleCode(int code, QImage *canvas);
    // Codes widen by one bit once the next free entry no longer fits in them, up to 12
    // bits: after every entry made, and after the first code of a table (see
    // growCodeSize). Both paths test it here.
    static constexpr bool codesWiden(qptrdiff nextFree, qptrdiff limit)
    {
        return nextFree >= limit && limit < TableSize;
    }
    void growCodeSize();
    // The code size, code limit and next free entry of an empty table: the roots and
    // the clear and end codes, in codes one bit wider than the minimum code size. At the
    // start of a frame's data and at every clear code, on both paths.
    void resetTable()
    {
        codeSize = minCodeSize + 1;
        codeLimit = 2 * clearCode;
        nextCode = clearCode + 2;
    }
    void advanceCursor(QImage *canvas);
    void finishRow(QImage *canvas);
    void advanceRow();
    void applyRowCopies(QImage *canvas);
    void takeCanvas(QImage *canvas);
    uchar *canvasData(QImage *canvas);
    quint32 *canvasRow(QImage *canvas, int y);
    void fillCanvas(QImage *canvas, Span area, quint32 value);
    void fetchRow(QImage *canvas);
    // The fast path for image data (qgifdecoder_fast.cpp): consumes a run of data
    // sub-blocks from the front of data and returns how many bytes it took.
    int decodeDataRun(QImage *canvas, const uchar *data, int length);
    // Tables for the frame whose code size byte has come: the string table, and on the
    // fast path room for all the frame can make (see Tables).
    void makeTables();
    friend struct QGifFastPath;

    // Comment, XMP and ICC extensions, whose sub-blocks are kept rather than skipped.
    enum MetadataKind : quint8 { CommentText, XmpPacket, IccProfile, MetadataKinds };
    void beginMetadata(MetadataKind kind);
    void beginApplicationMetadata();
    void takeMetadataBlockSize(uchar byte);
    int keepMetadataBytes(const uchar *data, int length);
    void finishMetadata();

    Path path;
    // The colour tables, kept in the record: 2 to 256 colours each, with TransparentColor
    // behind the last one. The global table is there when the screen descriptor says so.
    static constexpr int MaxColors = 256;
    quint32 globalColorTable[MaxColors + 1];
    quint32 localColorTable[MaxColors + 1];
    bool hasGlobalTable = false;
    const quint32 *activeTable() const
    {
        return useLocalTable ? localColorTable : hasGlobalTable ? globalColorTable : nullptr;
    }
    QImage savedArea;

    // The lengths of the fixed-size blocks (the image descriptor's with its separator),
    // and how many of their first bytes blockBuffer keeps of the graphic control and
    // application blocks, whose length is their first byte: the length, then the
    // graphic control fields, or the 8-byte application identifier and its 3-byte
    // authentication code.
    static constexpr int HeaderLength = 6;
    static constexpr int ScreenDescriptorLength = 7;
    static constexpr int ImageDescriptorLength = 10;
    static constexpr int GraphicControlKept = 5;
    static constexpr int ApplicationIdKept = 12;
    uchar blockBuffer[16] = {};
    int byteCount = 0;
    int colorCount = 0;
    int blockLength = 0;
    State state = ExpectHeader;
    State failedIn = ExpectHeader;
    void fail();
    int globalColorCount = 0;
    int localColorCount = 0;
    int activeColorCount = 0;
    int minCodeSize = 0;
    bool useLocalTable = false;

    int screenWidth = 0;
    int screenHeight = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    int frameLeft = 0;
    int frameTop = 0;
    int frameRight = 0;
    int frameBottom = 0;

    int disposal = DisposalNone;
    bool disposalDone = true;
    int transparentIndex = -1;
    int backgroundIndex = -1;
    int interlacePass = 0;
    bool rowCopiesPending = false; // see applyRowCopies

    // LZW state of the current frame.
    quint32 bitBuffer = 0;
    int bitCount = 0;
    int codeSize = 0;
    int clearCode = 0;
    int endCode = 0;
    int codeLimit = 0;
    int nextCode = 0;
    int firstChar = 0;
    int prevCode = 0;
    bool expectFirstCode = true;
    // The frame takes no further code: an end code came, or every pixel position of
    // the frame has been passed.
    bool endCodeSeen = false;
    int rowsLeft = 0; // rows of the frame not yet finished

    static constexpr int TableSize = 4096;
    // The longest string a walk may stack (see handleCode).
    static constexpr int StackSize = 8192;
    // Entries of the string table (Tables::prefix and suffix) below tableDefined hold
    // what a frame made there or 0; the rest are set up only when a chain walk of a
    // corrupt stream may reach them (see defineTable), so that a decoder for a small file
    // does not start by zeroing the whole table.
    int tableDefined = 0;
    void defineTable(int end);

    int cursorX = 0;
    int cursorY = 0;
    int frameIndex = -1;
    // The screen size for which a canvas could not be created (a zero dimension, or
    // over the allocation limit); it is not asked for again.
    QSize refusedCanvasSize;
    bool outOfBounds = false;
    bool returnEarly = false;

    // Output cursor into the canvas: the row being written and the columns that may be
    // written (the logical screen clipped to the canvas), refreshed per code and per row.
    quint32 *row = nullptr;
    int writableWidth = 0;
    int canvasHeight = 0;
    // The canvas's first byte and row length for writing, found at the first write of a
    // decode() or finishCanvas() call (see canvasData).
    uchar *canvasBits = nullptr;
    qsizetype canvasStride = 0;

    // How the fast path takes the strings of the current table (see QGifFastPath).
    enum FastForm : quint8 { BlockForm, OneBlockForm, DirectForm };
    // The LZW tables, in one allocation made at the first frame's code size byte (a
    // decoder that only walks the blocks makes none), so that the fast path reaches
    // every table it uses through one pointer.
    //
    // The string table, prefix and suffix: each entry's prefix code and last value. Only
    // a value's low 8 bits are ever drawn, so the values are kept as bytes. The spare
    // last slot takes the entry a full table does not make, so the fast path writes every
    // entry without testing for a full table; the plain path never reaches it. It is part
    // of the decoder's state: a copy of the decoder has a copy of it.
    //
    // The rest is the fast path's working memory (see qgifdecoder_fast.cpp). For every
    // code the fast path made since the last clear code it knows, in codeInfo: the
    // string's first value (bits 0-7) and length (8-19, 0 marks the clear and end codes),
    // and the code whose string is this one without its last block (20-31); in
    // codeBlock, that last block of up to 8 values, one per byte from the lowest, zero
    // beyond the string. With them go a colour lookup for the frame's values and a row
    // buffer: the values of a row's columns before they become pixels, a column for
    // every writable one, with room behind the last for the longest string the tables
    // can hold, in 8-value blocks. On the fast path the record has room in codeBlock for
    // as many entries as a frame of its size can make, and is made again, larger, only
    // for a frame that needs more: a small image has neither blocks for 4096 codes nor a
    // row buffer for the longest string of 4096 codes, and touches the entries of
    // codeInfo its codes make only. This part is no part of the decoder's state: a copy
    // has none, and a decoder that takes another's state sets its own up again for the
    // next image data.
    struct Tables
    {
        // A record with room for capacity entries in codeBlock (0 for the plain path and
        // for a copy) and a row buffer of columns columns, holding from's string table.
        static Tables *create(int capacity, int columns, const Tables *from = nullptr);
        static void operator delete(void *record) { ::operator delete(record); }

        quint32 codeInfo[TableSize + 1];
        quint32 colorLookup[256];
        qint16 prefix[TableSize + 1];
        uchar suffix[TableSize + 1];
        // The entries in codeBlock, and those of codeInfo that are used: the fast path
        // makes none at or beyond it.
        int capacity;
        // Columns in rowValues before the room behind them, which is capacity + 8.
        int rowValuesSize;
        int lookupFrame = -1; // the frame colorLookup and the roots were set up for
        FastForm fastForm = BlockForm;
        bool tableClean = false; // every entry since the last clear code is in codeInfo
        uchar *rowValues; // behind codeBlock
        // As long as the allocation makes it (an array without a length, an extension
        // that GCC, Clang and MSVC share), so that every table lies at a fixed offset from
        // the record.
        quint64 codeBlock[];
    };
    // Copies and assignments take the string table along, not the fast path's part.
    class TablesPtr : public std::unique_ptr<Tables>
    {
    public:
        TablesPtr() = default;
        TablesPtr(const TablesPtr &other);
        TablesPtr &operator=(const TablesPtr &other);
        TablesPtr(TablesPtr &&) = default;
        TablesPtr &operator=(TablesPtr &&) = default;
    };
    TablesPtr tables;
    // A new canvas whose bytes are not all set yet (see finishCanvas): all of them, or
    // those from the cursor on.
    bool canvasUnset = false;
    bool unsetFollowsCursor = false;
    bool unsetInterlaced = false;
    // The fast path writes the transparent index of this frame as 0 (see
    // resetFrameDecoding).
    bool transparentAsZero = false;

    // The metadata found, the bytes of the metadata extension being read and its kind,
    // and for each kind the bytes it may still keep in this stream (an XMP extension
    // keeps its packet with the magic trailer behind it). They come last, so that the
    // fields the decoding loops use keep their places in the record.
    static constexpr int XmpTrailerLength = 257;
    QGifMetadata metadataFound;
    QByteArray metadataBytes;
    MetadataKind metadataKind = CommentText;
    int metadataRoom[MetadataKinds] = { QGifMetadata::CommentLimit,
                                        QGifMetadata::XmpLimit + XmpTrailerLength,
                                        QGifMetadata::ProfileLimit };
};

// A value's colour in the table in force; the transparent index and values beyond the
// table give TransparentColor. Inline, as the fast path builds its lookup from it.
inline quint32 QGifDecoder::colorAt(int index) const
{
    const int i = index & 0xFF;
    if (i == transparentIndex || i > activeColorCount)
        return TransparentColor;
    // The table in force always has activeColorCount + 1 entries, so i is inside it.
    const quint32 *table = activeTable();
    if (!table)
        return 0;
    return table[i];
}

QT_END_NAMESPACE

#endif // QGIFDECODER_P_H
