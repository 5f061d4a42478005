// The fast path of the LZW image data decoder. It takes whole runs of data sub-blocks
// with the LZW state in registers, copies each code's string as 8-byte blocks of values
// into a row buffer, and turns that buffer into canvas pixels through a colour lookup
// built once per frame, instead of pushing values through the pixel stack one at a
// time. After the same bytes it leaves the canvas, the parser state and the LZW state
// that later codes depend on (bit buffer and count, code size, next free entry, previous
// code and its first value, the prefix and suffix tables, the cursor) as the byte-by-
// byte path in qgifdecoder.cpp would, so input may still be cut anywhere and either
// path can go on from there; it hands every code it cannot decode exactly to that
// path's handleCode(). Fields of the record that no later code reads may differ.
//
// LZW in GIF: after a clear code the table holds one root code per pixel value, then
// each further code adds an entry made of the previous code's string and the first
// value of the current code's string. A code equal to the next free entry (the "KwKwK"
// case) names the entry about to be made. For every entry made since the last clear
// code the fast path keeps its string's length and first value with the code whose
// string is the rest (a whole number of blocks) in one word, and its last block of up
// to 8 values in another, so that a code costs two independent table reads. A string of
// up to 8 values is then one 8-byte copy, a longer one a copy per block, written
// backwards from its last block. A string whose blocks before the last all hold its
// first value is marked as such, so that a run of one value unpacks without that walk;
// from 16 values on, a run is filled straight into the canvas, or passed over when it
// is transparent (the unchanged parts of animation frames). Entries are only ever
// reached through codes made since the last clear code, never through stale or corrupt
// ones.
//
// Blocks cost a few instructions per entry, which strings of one value (noise-like
// images, where most codes are roots) do not earn back. So each table, from a clear
// code on, runs in one of three forms, chosen at that clear code from the lengths of
// the last entries before it (QGifDecoder::FastForm):
// - the block form, as above;
// - the one-block form, for tables of short strings in wide frames (photos): the block
//   form, with a loop of its own for strings of one block;
// - the direct form, for tables of strings of nearly all one value: it keeps only a
//   string's length and first value and writes its pixels straight into the canvas
//   row, walking the prefix chain back from the last value, with a loop of its own for
//   strings of one or two values.
// Those loops hold only what their strings need, so that the compiler keeps it all in
// registers, and leave any other code to the code loop around them. Every form is built
// from the same steps below (refill the bit buffer, make an entry, write a string,
// widen the codes), each defined once.
//
// A code is handled here when the table is clean: the first code after a clear code is
// a root, and every later code is at most the next free entry. Anything else (a first
// code that is not a root, a code beyond the next free entry) goes to handleCode(), and
// the table counts as unclean until the next clear code, as the plain path may then
// have made entries whose strings are not known here. So does a table whose codes
// outgrow the fast path's tables (see growTable), and the one in force where a decoder
// that took another's state sets its tables up again (see setUpFrame).

#include "qgifdecoder_p.h"

#include <QtCore/qendian.h>
#include <QtCore/qmath.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

QT_BEGIN_NAMESPACE

// The steps of a run are member functions of its state record, a local of run(); forced
// inline, the record's fields stay in registers.
#if defined(__GNUC__)
#  define GIF_ALWAYS_INLINE __attribute__((always_inline))
#else
#  define GIF_ALWAYS_INLINE
#endif

struct QGifFastPath
{
    using FastForm = QGifDecoder::FastForm;
    // The longest string: 4093 values (a minimum code size of 1 leaves 4092 entries).
    static constexpr int MaxString = 4093;
    // The entries whose lengths choose the form for the next table.
    static constexpr int ModeSample = 64;
    // Sub-blocks with fewer bytes left than this are joined with the whole ones after
    // them, up to JoinSize bytes.
    static constexpr int JoinBelow = 64;
    static constexpr int JoinSize = 2048;
    // Runs of one value at least this long go straight to the canvas.
    static constexpr int RunLength = 16;
    // Tables whose last entries are on average shorter than this take the one-block
    // form, in frames at least OneBlockWidth wide; its loop is entered where the row
    // buffer has room for more than OneBlockRoom values.
    static constexpr int OneBlockBelow = 6;
    static constexpr int OneBlockWidth = 128;
    static constexpr int OneBlockRoom = 64;

    // One run over the data sub-blocks in the input. Transparency: values of the
    // transparent index are passed over. Form: how the current table's strings are
    // taken (see above).
    template <bool Transparency, QGifDecoder::FastForm Form>
    static int run(QGifDecoder &d, QImage *canvas, const uchar *data, int length);
    struct Codes;
    template <bool Transparency, FastForm Form>
    struct Run;
    static void setUpFrame(QGifDecoder &d);
    static int joinSubBlocks(uchar *joined, const uchar *p, const uchar *end, int left);
    static const uchar *leaveJoined(QGifDecoder &d, const uchar *from, int first,
                                    qptrdiff taken, int *left);
};

namespace {
inline quint64 load8(const uchar *p)
{
    quint64 word;
    std::memcpy(&word, p, 8);
    return qFromLittleEndian(word);
}

inline void store8(uchar *p, quint64 word)
{
    word = qToLittleEndian(word);
    std::memcpy(p, &word, 8);
}

// The fields of a codeInfo word.
constexpr int LengthShift = 8;
constexpr int BlockPrefixShift = 20;
constexpr quint32 LengthMask = quint32(0xFFF) << LengthShift;
// A block prefix that names no code: every block before the string's last one is eight
// copies of its first value. Runs of one value (flat areas, the transparent parts of
// animation frames) then unpack without walking their blocks. No entry is a block
// prefix of 4095: an entry's block prefix comes before it, and 4095 is the last entry.
constexpr quint32 UniformBlocks = 0xFFF;
constexpr quint64 spread8(quint64 value) { return value * 0x0101010101010101u; }

inline qptrdiff lengthOf(quint64 codeData) { return qptrdiff(codeData >> LengthShift) & 0xFFF; }

// Whether a string of the block form is one value repeated: its blocks before the last
// are, and its last one holds nothing else (for a string whose last block is full, any
// multiple of 8 stands for its length).
inline bool isRun(quint64 codeData, quint64 block, qptrdiff stringLength)
{
    const quint64 inLast = ~quint64(0) >> (8 * ((-stringLength) & 7));
    return (codeData >> BlockPrefixShift) == UniformBlocks
            && block == (spread8(quint8(codeData)) & inLast);
}

// The bits of a string's last block that its values fill, from its info (0 for a full
// block).
inline quint32 filledBits(quint64 info) { return quint32(info >> (LengthShift - 3)) & 0x38; }

// A new entry of the block form, made of the string of prevCode (its info word and last
// block) and one more value. Its info is one longer; after a full last block it starts
// a new block, whose block prefix is prevCode itself, or UniformBlocks when prevCode's
// string is a run.
inline quint64 entryInfo(quint64 prevInfo, quint64 prevBlock, qptrdiff prevCode)
{
    const quint64 grown = prevInfo + (quint64(1) << LengthShift);
    if (Q_LIKELY(filledBits(prevInfo)))
        return grown;
    const bool uniform = isRun(prevInfo, prevBlock, 8);
    return (grown & (LengthMask | 0xFF))
            | quint64(uniform ? UniformBlocks : quint32(prevCode)) << BlockPrefixShift;
}

// The last block of that entry: prevCode's with the value added, or the value alone.
inline quint64 entryBlock(quint64 prevInfo, quint64 prevBlock, quint32 value)
{
    const quint32 filled = filledBits(prevInfo);
    return filled ? prevBlock | quint64(value) << filled : quint64(value);
}

// The codeInfo words and blocks of the roots, the same in every frame: a string of one
// value.
struct RootCodeInfo
{
    quint32 words[256];
    quint64 blocks[256];
    constexpr RootCodeInfo() : words(), blocks()
    {
        for (int code = 0; code < 256; ++code) {
            words[code] = UniformBlocks << BlockPrefixShift | quint32(1) << LengthShift
                    | quint32(code);
            blocks[code] = quint64(code);
        }
    }
};
constexpr RootCodeInfo rootCodeInfo;
} // namespace

// Copies the left bytes of the current sub-block at p, and the data of the whole
// sub-blocks after it up to end, while they fit, into joined; returns how many bytes it
// joined.
int QGifFastPath::joinSubBlocks(uchar *joined, const uchar *p, const uchar *end, int left)
{
    std::memcpy(joined, p, size_t(left));
    int total = left;
    for (const uchar *q = p + left; q < end;) {
        const int length = *q;
        if (length == 0 || length >= end - q || total + length > JoinSize)
            break;
        std::memcpy(joined + total, q + 1, size_t(length));
        total += length;
        q += 1 + length;
    }
    return total;
}

// The input position of the place taken bytes into a joined span that started first
// bytes before the end of the current sub-block at from, with the sub-block it lies in:
// its length goes to d.blockLength, how many of its bytes are left to left.
const uchar *QGifFastPath::leaveJoined(QGifDecoder &d, const uchar *from, int first,
                                        qptrdiff taken, int *left)
{
    if (taken <= first) {
        *left = first - int(taken);
        return from + taken;
    }
    taken -= first;
    const uchar *q = from + first;
    while (taken > *q) {
        taken -= *q;
        q += 1 + *q;
    }
    d.blockLength = *q;
    *left = *q - int(taken);
    return q + 1 + taken;
}

void QGifDecoder::makeTables()
{
    int capacity = 0;
    int columns = 0;
    if (path == FastPath) {
        // After a clear code, a frame of P pixels makes at most P - 1 entries: every code
        // after the first makes one and takes at least one pixel position, and none is
        // taken once the frame's positions are all passed. Its codes then widen at most
        // to the power of two above its last entry, whose spare slot is the last one
        // needed. A table whose codes outgrow the tables all the same leaves the fast
        // path's main path (see growTable), so that no input reaches beyond them.
        const qint64 pixels = qint64(frameWidth) * frameHeight;
        const qint64 lastEntry = qMin<qint64>(clearCode + 1 + pixels, TableSize - 1);
        capacity = int(qNextPowerOfTwo(quint32(lastEntry))) + 1;
        // The row buffer has a column for every writable one.
        columns = qMax(writableWidth, 0);
    }
    const Tables *known = tables.get();
    if (!known)
        tables.reset(Tables::create(capacity, columns));
    else if (known->capacity < capacity || known->rowValuesSize < columns)
        tables.reset(Tables::create(qMax(capacity, known->capacity),
                                    qMax(columns, known->rowValuesSize), known));
}

// The first data of a frame, or the next after a decoder took another's state: its
// colours (colorAt folds in the transparent index and values beyond the table) and its
// roots, one value each.
void QGifFastPath::setUpFrame(QGifDecoder &d)
{
    // A copy's tables are the string table alone.
    d.makeTables();
    QGifDecoder::Tables &t = *d.tables;

    // Only values below the clear code reach the canvas through the lookup: the table's
    // entries (its last one is TransparentColor), TransparentColor beyond it, 0 for all
    // of them without a table, and the transparent index.
    quint32 *const colorLookup = t.colorLookup;
    const quint32 *table = d.activeTable();
    const int inTable = qMin(d.clearCode, d.activeColorCount + 1);
    if (table)
        std::memcpy(colorLookup, table, size_t(inTable) * sizeof(quint32));
    else
        std::fill(colorLookup, colorLookup + inTable, 0u);
    const quint32 transparentColor = QGifDecoder::TransparentColor;
    std::fill(colorLookup + inTable, colorLookup + d.clearCode, transparentColor);
    if (d.transparentIndex >= 0 && d.transparentIndex < d.clearCode)
        colorLookup[d.transparentIndex] = d.transparentAsZero ? 0u : transparentColor;
    quint32 *const codeInfo = t.codeInfo;
    std::memcpy(codeInfo, rootCodeInfo.words, size_t(d.clearCode) * sizeof(quint32));
    std::memcpy(t.codeBlock, rootCodeInfo.blocks, size_t(d.clearCode) * sizeof(quint64));
    // The clear and end codes are marked with a length of 0, so that the main path tells
    // them from entries with the lookup it makes anyway.
    codeInfo[d.clearCode] = codeInfo[d.clearCode + 1] = 0;
    t.codeBlock[d.clearCode] = t.codeBlock[d.clearCode + 1] = 0;
    // The table in force is known here from its start only (a decoder that took another's
    // state may be inside one).
    t.tableClean = d.expectFirstCode;
    t.lookupFrame = d.frameIndex;
}

int QGifDecoder::decodeDataRun(QImage *canvas, const uchar *data, int length)
{
    if (tables->lookupFrame != frameIndex)
        QGifFastPath::setUpFrame(*this);
    // Values of the transparent index are passed over, unless they are written as 0.
    const bool transparency = transparentIndex >= 0 && !transparentAsZero;
    switch (tables->fastForm) {
    case DirectForm:
        return transparency ? QGifFastPath::run<true, DirectForm>(*this, canvas, data, length)
                            : QGifFastPath::run<false, DirectForm>(*this, canvas, data, length);
    case OneBlockForm:
        // Frames whose transparent values are passed over take the block form: they are
        // mostly animation frames, whose long runs of the transparent index (the parts
        // that do not change) would leave the one-block loop again and again.
        if (!transparency)
            return QGifFastPath::run<false, OneBlockForm>(*this, canvas, data, length);
        break;
    case BlockForm:
        break;
    }
    return transparency ? QGifFastPath::run<true, BlockForm>(*this, canvas, data, length)
                        : QGifFastPath::run<false, BlockForm>(*this, canvas, data, length);
}

// The code stream and the table's growth: what every form's loop works on, with the
// steps over it. The forms' own loops work on a copy of it and hand it back when they
// stop, which keeps its values in registers there.
struct QGifFastPath::Codes
{
    // 65536 / codeSize, rounded down (see codesInBlock).
    static constexpr quint16 perCodeSize[13] = { 0, 0, 32768, 21845, 16384, 13107, 10922,
                                                 9362, 8192, 7281, 6553, 5957, 5461 };

    // The current sub-block's bytes lie from p to blockEnd.
    const uchar *p;
    const uchar *blockEnd;
    // The bit buffer, least significant bit first.
    quint64 bits;
    qptrdiff bitCount;
    qptrdiff codeSize;
    // The code limit is always 1 << codeSize here (minimum code sizes 1 to 8, 12 bit
    // codes at most), so the mask stands for both.
    quint32 mask;
    // hotLimit has two jobs. It tells whether the next code may take the main path (a
    // clean table past its first code), and it is the next free entry there: the main
    // path takes codes up to hotLimit, which is the next free entry there and -1
    // elsewhere, so one comparison tests both. While it is not -1 it stands for the
    // run's nextCode, which is kept up to date only while it is -1.
    qptrdiff hotLimit;
    // The previous code. Codes and columns are kept pointer-wide, so that indexing needs
    // no widening.
    qptrdiff prevCode;

    // Refills the bit buffer from the next 8 bytes, which the sub-block holds, to at
    // least 56 bits. The bits above the count are those of the next byte not yet taken,
    // so taking that byte again later changes nothing, and the codes they complete are
    // the same as byte by byte.
    GIF_ALWAYS_INLINE void refillFrom8()
    {
        bits |= load8(p) << bitCount;
        p += (63 - bitCount) >> 3;
        bitCount |= 56;
    }
    GIF_ALWAYS_INLINE bool refill()
    {
        if (blockEnd - p < 8)
            return false;
        refillFrom8();
        return true;
    }
    // How many codes of the current size can be taken from here on, refilling the bit
    // buffer whenever it holds fewer than 12 bits, with the refills all inside the
    // sub-block. Before the k-th code from here, the refill reads 8 bytes from fewer than
    // (k * codeSize + 12 - bitCount) / 8 bytes on, which lie inside while
    // k * codeSize <= 8 * (blockEnd - p) + bitCount - 68. The division is a
    // multiplication that rounds down.
    GIF_ALWAYS_INLINE qptrdiff codesInBlock() const
    {
        const qptrdiff room = 8 * (blockEnd - p) + bitCount - 68;
        return room < 0 ? 0 : ((room * perCodeSize[codeSize]) >> 16) + 1;
    }
    GIF_ALWAYS_INLINE bool hasCodesInBlock() const
    {
        return 8 * (blockEnd - p) + bitCount >= 68;
    }
    // Near the end of a sub-block: bytes one at a time while the next code needs them;
    // false when the sub-block ends first.
    GIF_ALWAYS_INLINE bool refillBytes()
    {
        while (bitCount < codeSize) {
            if (p == blockEnd)
                return false;
            bits |= quint64(*p++) << bitCount;
            bitCount += 8;
        }
        return true;
    }
    GIF_ALWAYS_INLINE qptrdiff peekCode() const { return qptrdiff(bits & mask); }
    GIF_ALWAYS_INLINE void skipCode()
    {
        bits >>= codeSize;
        bitCount -= codeSize;
    }
    // Where the byte-by-byte path would have stopped inside the buffer (an end code, a
    // failed stream), the whole bytes it would not yet have taken are given back: the
    // bits after a code's last bit that come from its own byte are fewer than 8.
    // Decoding does not need the mask: the bits above the count are those of the bytes
    // given back, which are taken again. It stays so that the bit buffer the record
    // keeps holds no bits beyond its count, as the plain path leaves it.
    GIF_ALWAYS_INLINE void giveBack()
    {
        p -= bitCount >> 3;
        bitCount &= 7;
        bits &= (quint64(1) << bitCount) - 1;
    }
    // Codes one bit wider, when the next free entry next no longer fits in them.
    GIF_ALWAYS_INLINE bool widen(qptrdiff next)
    {
        if (!QGifDecoder::codesWiden(next, qptrdiff(mask) + 1))
            return false;
        ++codeSize;
        mask = (1u << codeSize) - 1;
        return true;
    }
    // The plain path's entry at the next free slot: prevCode's string and value.
    GIF_ALWAYS_INLINE void recordEntry(QGifDecoder::Tables &t, quint32 value) const
    {
        t.prefix[hotLimit] = qint16(prevCode);
        t.suffix[hotLimit] = uchar(value);
    }
};

// The state of one run: the decoder's LZW state and cursor taken into fields (store()
// and load() exchange them with the record), and the steps over them.
template <bool Transparency, QGifFastPath::FastForm Form>
struct QGifFastPath::Run : Codes
{
    static constexpr bool Direct = Form == QGifDecoder::DirectForm;
    static constexpr qptrdiff TableSize = QGifDecoder::TableSize;

    // How a step ends: the code loop goes on, the sub-block's bytes are used up, the
    // run stops inside the sub-block (a failed stream), another form takes over from
    // the next code, the frame takes no further code, or (the main path only) the code
    // is the clear or end code.
    enum Step { Next, BlockUsed, Stopped, FormChange, FrameEnd, ControlCode };

    QGifDecoder &d;
    QImage *const canvas;

    // The end of the input.
    const uchar *const end;

    // The table, besides Codes. While hotLimit is not -1, firstChar is the first value
    // of prevCode's string, kept in codeInfo.
    qptrdiff nextCode;
    int firstChar;
    bool expectFirst;
    bool clean;
    // prevCode's info word and last block while the main path may be taken; the direct
    // form reads the info from the table instead, which leaves it a register for the
    // rest. Kept pointer-wide (the load widens them for free), so that taking their
    // fields apart needs no widening on the way to an index.
    quint64 prevData = 0;
    quint64 prevBlock = 0;
    const int clearCode;
    const int endCode;
    const int transparent;

    // The cursor: column x of the current row, which ends at rowEnd. row is the canvas
    // row, null while the row lies where nothing may be written; columns below writeEnd
    // may be written (none while row is null). The row buffer holds the values of
    // columns flushX up to x, not yet on the canvas, each at its column in t.rowValues,
    // which has a column for every writable one and room behind them for the last block
    // of a string to spill over; strings that end before writeEnd take the main path
    // into it. It only ever holds writable columns.
    const qptrdiff rowStart;
    const qptrdiff rowEnd;
    qptrdiff x;
    quint32 *row = nullptr;
    qptrdiff writeEnd = 0;
    qptrdiff flushX = 0;
    // A string that crosses a row end is unpacked here first.
    uchar *const string;

    // The fast path's tables, all at fixed offsets from the record.
    QGifDecoder::Tables &t;

    // With a transparent index: the columns of the current row from rowStart up to
    // passedTo have only been passed over by transparent runs; -1 once anything else may
    // have taken a column there. Only such frames keep it, so that it costs the others
    // nothing.
    qptrdiff passedTo = -1;

    Run(QGifDecoder &decoder, QImage *image, const uchar *data, int length, uchar *stringBuffer)
        : Codes{ data,
                 nullptr,
                 decoder.bitBuffer,
                 decoder.bitCount,
                 decoder.codeSize,
                 (1u << decoder.codeSize) - 1,
                 decoder.tables->tableClean && !decoder.expectFirstCode ? decoder.nextCode
                                                                            : -1,
                 decoder.prevCode },
          d(decoder),
          canvas(image),
          end(data + length),
          nextCode(decoder.nextCode),
          firstChar(decoder.firstChar),
          expectFirst(decoder.expectFirstCode),
          clean(decoder.tables->tableClean),
          clearCode(decoder.clearCode),
          endCode(decoder.endCode),
          transparent(decoder.transparentIndex),
          rowStart(decoder.frameLeft),
          rowEnd(qptrdiff(decoder.frameLeft) + decoder.frameWidth),
          x(decoder.cursorX),
          string(stringBuffer),
          t(*decoder.tables)
    {
        if (!Direct && hotLimit >= 0) {
            prevData = t.codeInfo[prevCode];
            prevBlock = t.codeBlock[prevCode];
        }
        if (Transparency && x == rowStart)
            passedTo = rowStart;
    }

    GIF_ALWAYS_INLINE const quint32 *lookup() const { return t.colorLookup; }
    // The string table, which the plain path shares.
    GIF_ALWAYS_INLINE qint16 *prefix() const { return t.prefix; }
    GIF_ALWAYS_INLINE uchar *suffix() const { return t.suffix; }

    GIF_ALWAYS_INLINE Codes &codes() { return *this; }
    GIF_ALWAYS_INLINE quint64 previousInfo() const
    {
        return Direct ? quint64(t.codeInfo[prevCode]) : prevData;
    }

    // ----- Pixels and the row buffer -----

    GIF_ALWAYS_INLINE void put(quint32 *out, int value) const
    {
        if (!Transparency || value != transparent)
            *out = lookup()[value];
    }
    // Values into canvas pixels. A transparent value leaves its pixel as it is; eight
    // values at a time that are all transparent, or none, are told with one test.
    GIF_ALWAYS_INLINE void toPixels(quint32 *out, const uchar *in, qptrdiff n) const
    {
        const quint32 *const colors = lookup();
        qptrdiff k = 0;
        if (Transparency) {
            const quint64 spread = spread8(quint8(transparent));
            for (; k + 8 <= n; k += 8) {
                const quint64 diff = load8(in + k) ^ spread;
                if (diff == 0)
                    continue;
                const bool noneTransparent =
                        ((diff - 0x0101010101010101u) & ~diff & 0x8080808080808080u) == 0;
                if (noneTransparent) {
                    for (int i = 0; i < 8; ++i)
                        out[k + i] = colors[in[k + i]];
                } else {
                    for (int i = 0; i < 8; ++i) {
                        if (in[k + i] != transparent)
                            out[k + i] = colors[in[k + i]];
                    }
                }
            }
            for (; k < n; ++k) {
                if (in[k] != transparent)
                    out[k] = colors[in[k]];
            }
        } else {
            for (; k + 8 <= n; k += 8) {
                for (int i = 0; i < 8; ++i)
                    out[k + i] = colors[in[k + i]];
            }
            for (; k < n; ++k)
                out[k] = colors[in[k]];
        }
    }
    // Starts an empty row buffer at the cursor.
    GIF_ALWAYS_INLINE void restart()
    {
        flushX = x;
    }
    // Puts the row buffer on the canvas.
    GIF_ALWAYS_INLINE void flush()
    {
        if (!Direct && x > flushX)
            toPixels(row + flushX, t.rowValues + flushX, x - flushX);
        restart();
    }
    GIF_ALWAYS_INLINE void takeRow()
    {
        row = d.row;
        // The row buffer has a column for every writable one (see setUpFrame); the bound
        // stays here all the same, where the buffer's reach is set.
        writeEnd = row ? qMin<qptrdiff>(rowEnd, qMin(d.writableWidth, t.rowValuesSize)) : 0;
    }
    GIF_ALWAYS_INLINE void loadRow()
    {
        d.fetchRow(canvas);
        takeRow();
    }
    // The row change, once the cursor has reached rowEnd (with the row buffer flushed).
    // After the frame's last row d.endCodeSeen is set: the frame takes no further code.
    GIF_ALWAYS_INLINE void nextRow()
    {
        d.finishRow(canvas);
        takeRow();
        x = rowStart;
        if (Transparency)
            passedTo = rowStart;
    }

    // ----- The record -----

    GIF_ALWAYS_INLINE void store()
    {
        flush();
        const bool hot = hotLimit >= 0;
        d.bitBuffer = quint32(bits);
        d.bitCount = int(bitCount);
        d.codeSize = int(codeSize);
        d.codeLimit = int(mask) + 1;
        d.nextCode = int(hot ? hotLimit : nextCode);
        // The entries made here follow on from the defined ones.
        d.tableDefined = qMax(d.tableDefined, qMin(d.nextCode, int(TableSize)));
        d.prevCode = int(prevCode);
        d.firstChar = hot ? int(previousInfo() & 0xFF) : firstChar;
        d.expectFirstCode = expectFirst;
        d.tables->tableClean = clean;
        d.cursorX = int(x);
        if (x >= d.screenWidth) {
            d.outOfBounds = true;
            d.row = nullptr;
        }
    }
    GIF_ALWAYS_INLINE void load()
    {
        codeSize = d.codeSize;
        mask = (1u << codeSize) - 1;
        nextCode = d.nextCode;
        prevCode = d.prevCode;
        firstChar = d.firstChar;
        expectFirst = d.expectFirstCode;
        clean = d.tables->tableClean;
        x = d.cursorX;
        // Nothing on the row yet where the cursor stands at its start.
        if (Transparency)
            passedTo = x == rowStart ? rowStart : -1;
        loadRow();
        restart();
    }

    // ----- Writing a string -----

    // A string's values into the row buffer from at on, its last block first, then the
    // earlier ones back to its start; a block may spill over the string's end.
    GIF_ALWAYS_INLINE void unpack(uchar *at, quint64 codeData, quint64 block,
                                  qptrdiff stringLength) const
    {
        uchar *out = at + ((stringLength - 1) & ~qptrdiff(7));
        store8(out, block);
        if (Q_LIKELY(out <= at))
            return;
        quint64 before = codeData;
        for (;;) {
            const qptrdiff c = qptrdiff(before >> BlockPrefixShift) & 0xFFF;
            if (c == UniformBlocks) {
                const quint64 run = spread8(quint8(codeData));
                do {
                    out -= 8;
                    store8(out, run);
                } while (out > at);
                return;
            }
            before = t.codeInfo[c];
            out -= 8;
            store8(out, t.codeBlock[c]);
            if (out <= at)
                return;
        }
    }
    // A string of one value or two at out, as the direct form writes it, and out moved
    // past it: its first value, from its info, and its last, the code's suffix (a root's
    // suffix is itself, so a root writes its pixel twice), without a branch on which kind
    // of string it is, as they come in no order; transparent values go to a scratch word.
    GIF_ALWAYS_INLINE static void putShort(const QGifDecoder::Tables &t,
                                           int transparent, quint32 *&out,
                                           qptrdiff stringLength, qptrdiff code,
                                           quint64 codeData)
    {
        quint32 scratch;
        const int head = int(codeData & 0xFF);
        const int tail = t.suffix[code];
        *(!Transparency || head != transparent ? out : &scratch) = t.colorLookup[head];
        out += stringLength;
        *(!Transparency || tail != transparent ? out - 1 : &scratch) = t.colorLookup[tail];
    }
    // A longer string of the direct form at first: the chain walked from its last value
    // back, two values per step.
    GIF_ALWAYS_INLINE void putChain(quint32 *first, qptrdiff code, quint64 codeData,
                                    qptrdiff stringLength) const
    {
        put(first, int(codeData & 0xFF));
        quint32 *out = first + stringLength - 1;
        qptrdiff c = code;
        while (out > first + 1) {
            const qptrdiff before = prefix()[c];
            put(out, suffix()[c]);
            put(out - 1, suffix()[before]);
            c = prefix()[before];
            out -= 2;
        }
        if (out > first)
            put(out, suffix()[c]);
    }
    // Values from..length of a string, from the cursor on, row piece by row piece:
    // write(at, n) puts the n writable values from at at row + x. Returns true when the
    // frame's last pixel position was reached; what lies beyond it is dropped.
    template <typename Write>
    GIF_ALWAYS_INLINE bool inRowPieces(qptrdiff from, qptrdiff length, const Write &write)
    {
        for (qptrdiff i = from; i < length;) {
            const qptrdiff n = qMin(length - i, rowEnd - x);
            const qptrdiff writable = qMin(x + n, writeEnd) - x;
            if (writable > 0)
                write(i, writable);
            x += n;
            i += n;
            if (x == rowEnd) {
                nextRow();
                if (d.endCodeSeen)
                    break;
            }
        }
        restart();
        return d.endCodeSeen;
    }
    // A run of one value of the block form: its pixels are filled in, or passed over when
    // it is transparent, straight on the canvas, row piece by row piece.
    GIF_ALWAYS_INLINE bool putRun(quint64 codeData, qptrdiff stringLength)
    {
        flush();
        const int value = int(codeData & 0xFF);
        const bool passOver = Transparency && value == transparent;
        const quint32 pixel = lookup()[value];
        return inRowPieces(0, stringLength, [&](qptrdiff, qptrdiff n) GIF_ALWAYS_INLINE {
            if (!passOver)
                std::fill(row + x, row + x + n, pixel);
            else if (x == passedTo && (passedTo = x + n) == writeEnd)
                d.noteRowPassed(d.cursorY);
        });
    }
    // A string that crosses the writable limit or the row end: unpacked, then written row
    // piece by row piece. Where it ends a row that is written whole (every row of a frame
    // inside the screen) it joins the row buffer instead, which has room behind for the
    // longest string, and the row goes onto the canvas in one piece; what is left of the
    // string starts the next row's buffer when it fits there.
    GIF_ALWAYS_INLINE bool putCrossing(qptrdiff code, quint64 codeData, quint64 block,
                                       qptrdiff stringLength)
    {
        const bool intoBuffer = !Direct && writeEnd == rowEnd;
        if (!intoBuffer)
            flush();
        uchar *const source = intoBuffer ? t.rowValues + x : string;
        if (Direct) {
            qptrdiff c = code;
            for (qptrdiff k = stringLength - 1; k >= 0; --k) {
                string[k] = uchar(suffix()[c]);
                c = prefix()[c];
            }
        } else {
            unpack(source, codeData, block, stringLength);
        }
        qptrdiff i = 0;
        if (intoBuffer) {
            i = rowEnd - x;
            x = rowEnd;
            flush();
            nextRow();
            if (d.endCodeSeen) {
                restart();
                return true;
            }
            const qptrdiff rest = stringLength - i;
            if (rest < rowEnd - rowStart && writeEnd == rowEnd) {
                // Forwards in blocks, which may spill behind the rest: the place it
                // moves to lies before it.
                uchar *const to = t.rowValues + x;
                for (qptrdiff k = 0; k < rest; k += 8)
                    store8(to + k, load8(source + i + k));
                restart();
                x += rest;
                return false;
            }
        }
        return inRowPieces(i, stringLength, [&](qptrdiff at, qptrdiff n) GIF_ALWAYS_INLINE {
            toPixels(row + x, source + at, n);
        });
    }
    // A code's string at the cursor. Returns true when the string reached the frame's
    // last pixel position; what it holds beyond that is dropped.
    GIF_ALWAYS_INLINE bool putString(qptrdiff code, quint64 codeData, quint64 block)
    {
        const qptrdiff stringLength = lengthOf(codeData);
        if (Direct) {
            if (x + stringLength < writeEnd) {
                // Nearly every string of noise-like data has one value or two.
                if (stringLength <= 2) {
                    quint32 *out = row + x;
                    putShort(t, transparent, out, stringLength, code, codeData);
                } else {
                    putChain(row + x, code, codeData, stringLength);
                }
                x += stringLength;
                return false;
            }
        } else {
            if (Q_LIKELY(stringLength <= 8 && x + stringLength < writeEnd)) {
                // One block that lands in the writable part of this row, short of its
                // end: most strings of photos.
                store8(t.rowValues + x, block);
                x += stringLength;
                return false;
            }
            if (stringLength >= RunLength && isRun(codeData, block, stringLength))
                return putRun(codeData, stringLength);
            if (Q_LIKELY(x + stringLength < writeEnd)) {
                // The whole string lands in the writable part of this row, short of its
                // end (a string that ends the row takes putCrossing, once per row, so
                // this needs no row end test).
                unpack(t.rowValues + x, codeData, block, stringLength);
                x += stringLength;
                return false;
            }
        }
        if (x >= writeEnd && x + stringLength < rowEnd) {
            // Nothing of it can be written and it ends inside this row.
            x += stringLength;
            restart();
            return false;
        }
        return putCrossing(code, codeData, block, stringLength);
    }

    // ----- The forms' own loops -----
    //
    // Each takes a copy of the run's Codes with its output position and hands them back
    // where it stopped; its caller takes them over. Working on a copy passed by value
    // keeps the loop's values in registers.
    template <typename Out>
    struct LoopCodes : Codes
    {
        Out *out;
    };

    // The direct form's loop. Noise-like data: nearly every code is a root or a string of
    // two values, and there is little else to do per pixel than to take the code, make
    // its entry and write it. It takes such codes while they land short of outEnd, the
    // writable end of the row, the code size stays and the sub-block holds their refills;
    // it has far fewer values live than the code loop. It leaves any other code, before
    // taking it, to that loop. Its caller enters it only where the sub-block holds a few
    // codes more, not again at every code near the sub-block's end.
    GIF_ALWAYS_INLINE static LoopCodes<quint32> takeShortStrings(LoopCodes<quint32> c,
                                                                 quint32 *const outEnd,
                                                                 QGifDecoder::Tables &t,
                                                                 int transparent)
    {
        quint64 prevInfo = t.codeInfo[c.prevCode];
        for (;;) {
            // Codes that can neither reach outEnd (each writes at most two pixels), nor
            // fill the code size, nor need bytes beyond the sub-block.
            qptrdiff count =
                    qMin<qptrdiff>((outEnd - c.out - 1) / 2, qptrdiff(c.mask) - c.hotLimit);
            count = qMin(count, c.codesInBlock());
            if (count <= 0)
                return c;
            do {
                if (c.bitCount < 12)
                    c.refillFrom8();
                const qptrdiff code = c.peekCode();
                if (code > c.hotLimit)
                    return c;
                // The main path's write of the free slot, should it take the code after
                // all.
                t.codeInfo[c.hotLimit] = quint32(prevInfo + (quint64(1) << LengthShift));
                const quint64 codeData = t.codeInfo[code];
                const qptrdiff stringLength = lengthOf(codeData);
                // One value or two (not the clear or end code, of length 0).
                if (quint64(stringLength - 1) > 1)
                    return c;
                c.skipCode();
                c.recordEntry(t, quint32(codeData));
                ++c.hotLimit;
                c.prevCode = code;
                prevInfo = codeData;
                putShort(t, transparent, c.out, stringLength, code, codeData);
            } while (--count);
        }
    }
    // The one-block form's loop. Photos: most strings are earlier entries of up to 8
    // values, one block each, which go into the row buffer with one store. It takes such
    // codes as the direct form's loop does, short of outEnd, the end of the row buffer's
    // part for main path strings, and holds even fewer values: the previous code's info
    // and block are read back from the table. Unlike that loop it does not count the
    // codes the sub-block holds into each batch: it tests at each refill that the
    // sub-block holds the 8 bytes, which costs photos' codes less than the count does.
    GIF_ALWAYS_INLINE static LoopCodes<uchar> takeOneBlockStrings(LoopCodes<uchar> c,
                                                                  uchar *const outEnd,
                                                                  QGifDecoder::Tables &t)
    {
        for (;;) {
            // Codes that can neither reach outEnd (each writes one block) nor fill the
            // code size.
            qptrdiff count =
                    qMin<qptrdiff>((outEnd - c.out - 1) / 8, qptrdiff(c.mask) - c.hotLimit);
            if (count <= 0)
                return c;
            do {
                if (c.bitCount < 12 && !c.refill())
                    return c;
                const qptrdiff code = c.peekCode();
                if (Q_UNLIKELY(code >= c.hotLimit)) {
                    if (code > c.hotLimit)
                        return c;
                    // The entry about to be made: its info goes to the free slot first,
                    // to be read back as the code's, and its block before the code's
                    // block is read.
                    const qptrdiff prev = c.prevCode;
                    t.codeInfo[code] =
                            quint32(entryInfo(t.codeInfo[prev], t.codeBlock[prev], prev));
                }
                const quint64 codeData = t.codeInfo[code];
                const qptrdiff stringLength = lengthOf(codeData);
                // One block (not the clear or end code, of length 0).
                if (quint64(stringLength - 1) > 7)
                    return c;
                c.skipCode();
                const quint64 before = t.codeInfo[c.prevCode];
                const quint64 lastBlock = t.codeBlock[c.prevCode];
                const quint32 value = quint32(codeData) & 0xFF;
                t.codeInfo[c.hotLimit] = quint32(entryInfo(before, lastBlock, c.prevCode));
                t.codeBlock[c.hotLimit] = entryBlock(before, lastBlock, value);
                c.recordEntry(t, value);
                ++c.hotLimit;
                c.prevCode = code;
                store8(c.out, t.codeBlock[code]);
                c.out += stringLength;
            } while (--count);
        }
    }

    // ----- The code loop's steps -----

    // The main path: a clean table past its first code, and a code that is an entry or
    // the one about to be made. The new entry is the previous string plus the first
    // value of this code's string, which for the entry about to be made is the previous
    // string's own first value. Its info is written before the code is told from a clear
    // or end code (ControlCode); that write only touches the free slot (a full table has
    // a spare one).
    GIF_ALWAYS_INLINE Step takeEntryCode(qptrdiff code)
    {
        quint64 codeData;
        quint64 block = 0;
        quint32 value;
        if (Direct) {
            // Only the first value and the length are kept; the entry about to be made
            // reads back what was just written.
            t.codeInfo[hotLimit] = quint32(previousInfo() + (quint64(1) << LengthShift));
            codeData = t.codeInfo[code];
            value = quint32(codeData) & 0xFF;
        } else {
            const quint64 loaded = t.codeInfo[code];
            const quint64 entry = entryInfo(prevData, prevBlock, prevCode);
            t.codeInfo[hotLimit] = quint32(entry);
            if (Q_LIKELY(code != hotLimit)) {
                value = quint32(loaded) & 0xFF;
                t.codeBlock[hotLimit] = entryBlock(prevData, prevBlock, value);
                codeData = loaded;
                block = t.codeBlock[code];
            } else {
                value = quint32(prevData) & 0xFF;
                codeData = entry;
                block = entryBlock(prevData, prevBlock, value);
                t.codeBlock[hotLimit] = block;
            }
        }
        if (Q_UNLIKELY(!(codeData & LengthMask)))
            return ControlCode;
        recordEntry(t, value);
        prevCode = code;
        if (!Direct) {
            prevData = codeData;
            prevBlock = block;
        }
        if (Q_UNLIKELY(++hotLimit > qptrdiff(mask)))
            growTable();
        return Q_UNLIKELY(putString(code, codeData, block)) ? FrameEnd : Next;
    }

    // The table once an entry has filled the code size: codes one bit wider, or, for a
    // full table, no further entry (what goes to its spare slot is never read, and the
    // next code stays at the table size). Codes that outgrow the fast path's tables
    // (which a frame of the size they were made for never makes, see setUpFrame) leave
    // the table to the plain path until the next clear code.
    GIF_ALWAYS_INLINE void growTable()
    {
        if (!widen(hotLimit)) {
            hotLimit = TableSize;
        } else if (!fitsTables()) {
            nextCode = hotLimit;
            firstChar = int(previousInfo() & 0xFF);
            hotLimit = -1;
            clean = false;
        }
    }
    // Whether every code of the current size, and the spare slot after them, has an entry
    // in the tables.
    GIF_ALWAYS_INLINE bool fitsTables() const
    {
        return qptrdiff(mask) + 2 <= t.capacity;
    }

    // The form for the next table, told at a clear code by the lengths of the last
    // entries made (one more than the strings they followed): the direct one when the
    // strings since the last clear code were nearly all one value long, the one-block
    // one when they were short (photos), the rows are wide enough for its loop and no
    // values are passed over (see decodeDataRun).
    GIF_ALWAYS_INLINE QGifDecoder::FastForm nextForm() const
    {
        if (hotLimit < clearCode + 2 + ModeSample)
            return Form;
        qptrdiff lengths = 0;
        for (qptrdiff e = hotLimit - ModeSample; e < hotLimit; ++e)
            lengths += lengthOf(t.codeInfo[e]);
        if (lengths < ModeSample * 23 / 10)
            return QGifDecoder::DirectForm;
        if (!Transparency && lengths < ModeSample * OneBlockBelow
            && rowEnd - rowStart >= OneBlockWidth)
            return QGifDecoder::OneBlockForm;
        return QGifDecoder::BlockForm;
    }
    // A clear code. Returns FormChange when another form takes over from the next code:
    // its run starts at the byte after the clear code's last bit, unless a whole code is
    // left in that byte's bits.
    GIF_ALWAYS_INLINE Step takeClearCode()
    {
        const QGifDecoder::FastForm form = nextForm();
        if (!expectFirst) {
            // The table's entries stay defined for later walks.
            const qptrdiff made = hotLimit >= 0 ? hotLimit : nextCode;
            d.tableDefined = qMax(d.tableDefined, int(qMin(made, TableSize)));
            d.resetTable();
            codeSize = d.codeSize;
            mask = quint32(d.codeLimit) - 1;
            nextCode = d.nextCode;
        }
        expectFirst = true;
        clean = true;
        hotLimit = -1;
        if (form != Form && (bitCount & 7) < codeSize) {
            d.tables->fastForm = form;
            giveBack();
            return FormChange;
        }
        return Next;
    }
    // A root after a clear code: one pixel.
    GIF_ALWAYS_INLINE Step takeFirstCode(qptrdiff code)
    {
        flush();
        if (x < writeEnd)
            put(row + x, int(code));
        if (++x == rowEnd)
            nextRow();
        restart();
        prevCode = code;
        firstChar = int(code);
        expectFirst = false;
        if (widen(nextCode) && !fitsTables())
            clean = false;
        hotLimit = clean ? nextCode : -1;
        if (!Direct) {
            prevData = t.codeInfo[code];
            prevBlock = t.codeBlock[code];
        }
        return d.endCodeSeen ? FrameEnd : Next;
    }
    // A code not exactly decodable here (a first code that is not a root, a code beyond
    // the next free entry, or an unclean table): the plain path takes it, and the
    // entries it makes are unknown to codeInfo.
    GIF_ALWAYS_INLINE Step handOver(qptrdiff code)
    {
        store();
        clean = false;
        hotLimit = -1;
        d.tables->tableClean = false;
        d.handleCode(int(code), canvas);
        load();
        if (d.state != QGifDecoder::ExpectDataBlock) {
            giveBack();
            return Stopped;
        }
        return d.endCodeSeen ? FrameEnd : Next;
    }

    // The codes of the current sub-block, up to its end (BlockUsed) or another way out.
    GIF_ALWAYS_INLINE Step takeCodes()
    {
        for (;;) {
            if (Direct && hotLimit >= 0 && x < writeEnd && hasCodesInBlock()) {
                const LoopCodes<quint32> c =
                        takeShortStrings({ codes(), row + x }, row + writeEnd, t, transparent);
                codes() = c;
                x = c.out - row;
            }
            // Worth entering where the row buffer has room for a few dozen values;
            // narrow frames (icons) would leave it at once.
            if (Form == QGifDecoder::OneBlockForm && hotLimit >= 0
                && x < writeEnd - OneBlockRoom && hasCodesInBlock()) {
                const LoopCodes<uchar> c =
                        takeOneBlockStrings({ codes(), t.rowValues + x },
                                            t.rowValues + writeEnd, t);
                codes() = c;
                x = c.out - t.rowValues;
                prevData = t.codeInfo[prevCode];
                prevBlock = t.codeBlock[prevCode];
            }
            // Tested against the largest code size, which needs no register; the
            // byte-by-byte refill takes bytes only while a code needs them.
            if (bitCount < 12 && !refill() && !refillBytes())
                return BlockUsed;
            const qptrdiff code = peekCode();
            skipCode();
            if (Q_LIKELY(code <= hotLimit)) {
                const Step step = takeEntryCode(code);
                if (Q_LIKELY(step == Next))
                    continue;
                if (step == FrameEnd)
                    return FrameEnd;
            }
            Step step;
            if (code == clearCode) {
                step = takeClearCode();
            } else if (code == endCode) {
                d.endCodeSeen = true;
                step = FrameEnd;
            } else if (expectFirst && code < clearCode) {
                step = takeFirstCode(code);
            } else {
                step = handOver(code);
            }
            if (step != Next)
                return step;
        }
    }

    // The sub-blocks in the input, from the current one on, up to the end of the frame's
    // data, of the input, or of the run.
    //
    // Short sub-blocks (a stream re-cut, or an encoder that writes a few bytes at a time)
    // would keep the refill on its byte-by-byte branch near every sub-block end. Where the
    // input holds whole short sub-blocks after the current one, their data bytes are first
    // joined into one span, which the code loop takes as one sub-block, 8 bytes at a time
    // across their borders; the place it reaches there is then found again in the input.
    // The block forms join; the direct form does not, as its data rarely comes in short
    // sub-blocks and the join's code costs it more than it brings.
    GIF_ALWAYS_INLINE int takeSubBlocks(const uchar *const data, uchar *const joined)
    {
        loadRow();
        restart();
        int blockLeft = d.blockLength - d.byteCount;
        for (;;) {
            blockEnd = p + qMin<qptrdiff>(blockLeft, end - p);
            const uchar *blockStart = p;
            // The joined span starts with the rest of the current sub-block, joinedFirst
            // bytes from joinedFrom in the input.
            const uchar *joinedFrom = nullptr;
            int joinedFirst = 0;
            if (!Direct && blockLeft < JoinBelow && end - p > blockLeft && p[blockLeft] != 0
                && !d.endCodeSeen) {
                const int total = joinSubBlocks(joined, p, end, blockLeft);
                if (total > blockLeft) {
                    joinedFrom = p;
                    joinedFirst = blockLeft;
                    p = blockStart = joined;
                    blockEnd = joined + total;
                }
            }
            // Once the frame takes no further code, the rest of its data is only counted.
            Step step = BlockUsed;
            if (d.endCodeSeen) {
                p = blockEnd;
            } else {
                step = takeCodes();
                if (step == FrameEnd) {
                    giveBack();
                    p = blockEnd;
                }
            }
            if (joinedFrom)
                p = blockStart = leaveJoined(d, joinedFrom, joinedFirst, p - joined, &blockLeft);
            blockLeft -= int(p - blockStart);
            d.frameStarted = true;
            if (d.state != QGifDecoder::ExpectDataBlock || blockLeft > 0) {
                // A failed stream, or the input ended inside the sub-block.
                d.byteCount = d.blockLength - blockLeft;
                break;
            }
            // The sub-block is done; a next one of non-zero length goes on here, a
            // zero-length one (the end of the frame) is left to the block parser.
            d.byteCount = 0;
            d.state = QGifDecoder::ExpectDataBlockSize;
            if (step == FormChange || p == end || *p == 0)
                break;
            d.blockLength = *p++;
            d.state = QGifDecoder::ExpectDataBlock;
            blockLeft = d.blockLength;
        }
        store();
        return int(p - data);
    }
};

template <bool Transparency, QGifDecoder::FastForm Form>
int QGifFastPath::run(QGifDecoder &d, QImage *canvas, const uchar *data, int length)
{
    alignas(64) uchar string[MaxString + 8];
    alignas(64) uchar joined[JoinSize + 8];
    Run<Transparency, Form> state(d, canvas, data, length, string);
    return state.takeSubBlocks(data, joined);
}

QT_END_NAMESPACE
