// The fast path of the LZW image data decoder. It takes whole runs of data sub-blocks
// with the LZW state in locals, copies each code's string as 8-byte blocks of values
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
// case) names the entry about to be made. The fast path remembers, for every entry it
// made since the last clear code, its string's length and first value with the code
// whose string is the rest (a whole number of blocks) in one word, and its last block of
// up to 8 values in another, so that a code costs two independent table reads. A string
// of up to 8 values is then one 8-byte copy, a longer one a copy per block, written
// backwards from its last block: a step along a long string (runs in pixel art, flat
// areas of screen recordings and animations) takes one dependent read per 8 values. A
// string whose blocks before the last all hold its first value is marked as such, so
// that a run of one value unpacks without that walk; from 16 values on, a run is filled
// straight into the canvas, or passed over when it is transparent (the unchanged parts
// of animation frames). Entries are only ever reached through codes made since the
// last clear code, never through stale or corrupt ones. The row buffer needs no test of
// a string's length on the way in, and turns into pixels in a loop of its own, so the
// decoder's branches depend little on how long the strings are.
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
// Those loops hold only what their strings need, so that GCC keeps it all in registers,
// and leave any other code to the code loop around them.
//
// It handles a code itself when the table is clean: the first code after a clear code
// is a root, and every later code is at most the next free entry. Anything else (a
// first code that is not a root, a code beyond the next free entry) goes to
// handleCode(), and the table counts as unclean until the next clear code, as the
// plain path may then have made entries whose strings are not known here.

#include "qgifdecoder_p.h"

#include <QtCore/qendian.h>

#include <algorithm>
#include <cstring>

QT_BEGIN_NAMESPACE

// The helpers below are lambdas over the loop's locals; inlined, those locals stay in
// registers instead of living in memory for the lambdas to reach.
#if defined(__GNUC__)
#  define GIF_ALWAYS_INLINE __attribute__((always_inline))
#else
#  define GIF_ALWAYS_INLINE
#endif

struct QGifFastPath
{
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
    // Transparency: values of the transparent index are passed over. Form: how the
    // current table's strings are taken (see above).
    template <bool Transparency, QGifDecoder::FastForm Form>
    static int run(QGifDecoder &d, QImage *canvas, const uchar *data, int length);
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

int QGifDecoder::decodeDataRun(QImage *canvas, const uchar *data, int length)
{
    if (lookupFrame != frameIndex) {
        // First data of a new frame: its colours (colorAt folds in the transparent
        // index and values beyond the table) and its roots, one value each.
        lookupFrame = frameIndex;
        // Only values below the clear code reach the canvas through it: the table's
        // entries (its last one is TransparentColor), TransparentColor beyond it, 0 for
        // all of them without a table, and the transparent index.
        const quint32 *table = activeTable();
        const int inTable = qMin(clearCode, activeColorCount + 1);
        if (table)
            std::memcpy(colorLookup, table, size_t(inTable) * sizeof(quint32));
        else
            std::fill(colorLookup, colorLookup + inTable, 0u);
        std::fill(colorLookup + inTable, colorLookup + clearCode, TransparentColor);
        if (transparentIndex >= 0 && transparentIndex < clearCode)
            colorLookup[transparentIndex] = transparentAsZero ? 0u : TransparentColor;
        std::memcpy(codeInfo, rootCodeInfo.words, size_t(clearCode) * sizeof(quint32));
        std::memcpy(codeBlock, rootCodeInfo.blocks, size_t(clearCode) * sizeof(quint64));
        // The clear and end codes are marked with a length of 0, so that the main path
        // tells them from entries with the lookup it makes anyway.
        codeInfo[clearCode] = codeInfo[clearCode + 1] = 0;
        codeBlock[clearCode] = codeBlock[clearCode + 1] = 0;
        // The table in force is known here from its start only: a decoder that took the
        // state of a copy (resumeFrom) may be inside one.
        tableClean = expectFirstCode;
    }
    // Values of the transparent index are passed over, unless they are written as 0.
    const bool transparency = transparentIndex >= 0 && !transparentAsZero;
    switch (fastForm) {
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

// One run over the data sub-blocks in the input. Its steps: the state taken into locals,
// the helpers over them (pixel conversion, the row buffer, row changes, store and load
// of the record, the string copy), then a loop over sub-blocks whose inner loop takes a
// code at a time: refill the bit buffer, the main path (an entry or the one about to be
// made), a clear code, an end code, a root after a clear code, and anything else handed
// to the plain path. It stays one function with the code loop in one body on purpose:
// with the refill, the clear code, the root and the plain hand-over as inlined lambdas
// of their own, GCC 12 keeps fewer of the locals in registers, and the same input costs
// 3 to 24% more instructions (noise the most).
template <bool Transparency, QGifDecoder::FastForm Form>
int QGifFastPath::run(QGifDecoder &d, QImage *canvas, const uchar *data, int length)
{
    constexpr bool Direct = Form == QGifDecoder::DirectForm;
    const uchar *p = data;
    const uchar *const end = data + length;

    quint64 bits = d.bitBuffer;
    qptrdiff bitCount = d.bitCount;
    qptrdiff codeSize = d.codeSize;
    // The code limit is always 1 << codeSize here (minimum code sizes 1 to 8, 12 bit
    // codes at most), so the mask stands for both.
    quint32 mask = (1u << codeSize) - 1;
    // Codes and columns are kept pointer-wide, so that indexing needs no widening.
    qptrdiff nextCode = d.nextCode;
    qptrdiff prevCode = d.prevCode;
    int firstChar = d.firstChar;
    bool expectFirst = d.expectFirstCode;
    bool clean = d.tableClean;
    // Whether the next code may take the main path: a clean table past its first code.
    // There firstChar is the first value of prevCode's string, kept in codeInfo. The
    // main path takes codes up to hotLimit, which is the next free entry there and -1
    // elsewhere, so one comparison tests both; there it stands for nextCode, which is
    // only kept up to date while the main path is not taken.
    qptrdiff hotLimit = clean && !expectFirst ? nextCode : -1;
    const int clearCode = d.clearCode;
    const int endCode = d.endCode;
    const int transparent = d.transparentIndex;
    // The tables are reached through d, one base register for all of them.
    const quint32 (&lookup)[256] = d.colorLookup;
    quint32 (&info)[QGifDecoder::TableSize + 1] = d.codeInfo;
    quint64 (&blocks)[QGifDecoder::TableSize + 1] = d.codeBlock;
    qint16 (&prefix)[QGifDecoder::TableSize + 1] = d.prefixTable;
    uchar (&suffix)[QGifDecoder::TableSize + 1] = d.suffixTable;
    // prevCode's info while the main path may be taken (the direct form reads it from
    // the table instead, which leaves it a register for the rest).
    // The info words are kept pointer-wide in registers (the load widens them for free),
    // so that taking their fields apart needs no widening on the way to an index.
    quint64 prevData = !Direct && hotLimit >= 0 ? info[prevCode] : 0;
    quint64 prevBlock = !Direct && hotLimit >= 0 ? blocks[prevCode] : 0;
    const auto previousInfo = [&]() GIF_ALWAYS_INLINE {
        return Direct ? quint64(info[prevCode]) : prevData;
    };

    // The cursor: column x of the current row, which ends at rowEnd; columns below
    // writeEnd may be written (none while the row lies where nothing may be written).
    const qptrdiff rowStart = d.frameLeft;
    const qptrdiff rowEnd = qptrdiff(d.frameLeft) + d.frameWidth;
    qptrdiff x = d.cursorX;
    quint32 *row = nullptr;
    qptrdiff writeEnd = 0;

    // The row buffer: the values of columns flushX up to x, not yet on the canvas, each
    // at its column in the decoder's rowValues, which has room behind for the last block
    // of a string to spill over. Strings that end before limit take the main path.
    const auto rowValues = [&d]() GIF_ALWAYS_INLINE { return d.rowValues.get(); };
    qptrdiff flushX = x;
    qptrdiff limit = 0;
    // A string that crosses a row end is unpacked here first.
    uchar string[MaxString + 8];
    // Values into canvas pixels. A transparent value leaves its pixel as it is; eight
    // values at a time that are all transparent, or none, are told with one test.
    const auto toPixels = [&](quint32 *out, const uchar *in, qptrdiff n) GIF_ALWAYS_INLINE {
        qptrdiff k = 0;
        if (Transparency) {
            const quint64 spread = quint64(quint8(transparent)) * 0x0101010101010101u;
            for (; k + 8 <= n; k += 8) {
                const quint64 diff = load8(in + k) ^ spread;
                if (diff == 0)
                    continue;
                const bool noneTransparent =
                        ((diff - 0x0101010101010101u) & ~diff & 0x8080808080808080u) == 0;
                if (noneTransparent) {
                    for (int i = 0; i < 8; ++i)
                        out[k + i] = lookup[in[k + i]];
                } else {
                    for (int i = 0; i < 8; ++i) {
                        if (in[k + i] != transparent)
                            out[k + i] = lookup[in[k + i]];
                    }
                }
            }
            for (; k < n; ++k) {
                if (in[k] != transparent)
                    out[k] = lookup[in[k]];
            }
        } else {
            for (; k + 8 <= n; k += 8) {
                for (int i = 0; i < 8; ++i)
                    out[k + i] = lookup[in[k + i]];
            }
            for (; k < n; ++k)
                out[k] = lookup[in[k]];
        }
    };
    // Starts an empty row buffer at the cursor.
    const auto restart = [&]() GIF_ALWAYS_INLINE {
        flushX = x;
        limit = qMin<qptrdiff>(writeEnd, d.rowValuesSize);
    };
    // Puts the row buffer on the canvas; it only ever holds writable columns.
    const auto flush = [&]() GIF_ALWAYS_INLINE {
        if (!Direct && x > flushX)
            toPixels(row + flushX, rowValues() + flushX, x - flushX);
        restart();
    };
    const auto takeRow = [&]() GIF_ALWAYS_INLINE {
        row = d.row;
        writeEnd = row ? qMin<qptrdiff>(rowEnd, d.writableWidth) : 0;
    };
    const auto loadRow = [&]() GIF_ALWAYS_INLINE {
        d.fetchRow(canvas);
        takeRow();
    };
    // The row change, once the cursor has reached rowEnd (with the row buffer flushed).
    // After the frame's last row d.endCodeSeen is set: the frame takes no further code.
    const auto nextRow = [&]() GIF_ALWAYS_INLINE {
        d.finishRow(canvas);
        takeRow();
        x = rowStart;
    };
    const auto store = [&]() GIF_ALWAYS_INLINE {
        flush();
        const bool hot = hotLimit >= 0;
        d.bitBuffer = quint32(bits);
        d.bitCount = int(bitCount);
        d.codeSize = int(codeSize);
        d.codeLimit = int(mask) + 1;
        d.nextCode = int(hot ? hotLimit : nextCode);
        // The entries made here follow on from the defined ones.
        d.tableDefined = qMax(d.tableDefined, qMin(d.nextCode, int(QGifDecoder::TableSize)));
        d.prevCode = prevCode;
        d.firstChar = hot ? int(previousInfo() & 0xFF) : firstChar;
        d.expectFirstCode = expectFirst;
        d.tableClean = clean;
        d.cursorX = x;
        if (x >= d.screenWidth) {
            d.outOfBounds = true;
            d.row = nullptr;
        }
    };
    const auto load = [&]() GIF_ALWAYS_INLINE {
        codeSize = d.codeSize;
        mask = (1u << codeSize) - 1;
        nextCode = d.nextCode;
        prevCode = d.prevCode;
        firstChar = d.firstChar;
        expectFirst = d.expectFirstCode;
        clean = d.tableClean;
        x = d.cursorX;
        loadRow();
        restart();
    };

    // Bytes go into the bit buffer eight at a time where the sub-block has them, as the
    // codes they complete are the same. Where the byte-by-byte path would have stopped
    // inside the buffer (an end code, a failed stream), the whole bytes it would not
    // yet have taken are given back: the bits after a code's last bit that come from
    // its own byte are fewer than 8. Decoding does not need the mask: the bits above the
    // count are those of the bytes given back, which are taken again, and or-ing a byte
    // into bits that already hold it changes nothing. It stays so that the bit buffer
    // the record keeps holds no bits beyond its count, as the plain path leaves it.
    const auto giveBack = [&]() GIF_ALWAYS_INLINE {
        p -= bitCount >> 3;
        bitCount &= 7;
        bits &= (quint64(1) << bitCount) - 1;
    };

    // A string's values into the row buffer from at on, its last block first, then the
    // earlier ones back to its start; a block may spill over the string's end.
    const auto unpack = [&](uchar *at, quint64 codeData, quint64 block, qptrdiff stringLength)
            GIF_ALWAYS_INLINE {
        uchar *out = at + ((stringLength - 1) & ~qptrdiff(7));
        store8(out, block);
        if (Q_UNLIKELY(out > at)) {
            quint64 before = codeData;
            for (;;) {
                const qptrdiff c = qptrdiff(before >> BlockPrefixShift) & 0xFFF;
                if (c == UniformBlocks) {
                    const quint64 run = spread8(quint8(codeData));
                    do {
                        out -= 8;
                        store8(out, run);
                    } while (out > at);
                    break;
                }
                before = info[c];
                out -= 8;
                store8(out, blocks[c]);
                if (out <= at)
                    break;
            }
        }
    };
    // Whether a string of the block form is one value repeated: its blocks before the
    // last are, and its last one holds nothing else (for a string whose last block is
    // full, any multiple of 8 stands for its length).
    const auto isRun = [](quint64 codeData, quint64 block, qptrdiff stringLength)
            GIF_ALWAYS_INLINE {
        const quint64 inLast = ~quint64(0) >> (8 * ((-stringLength) & 7));
        return (codeData >> BlockPrefixShift) == UniformBlocks
                && block == (spread8(quint8(codeData)) & inLast);
    };
    const auto put = [&](quint32 *out, int value) GIF_ALWAYS_INLINE {
        if (!Transparency || value != transparent)
            *out = lookup[value];
    };
    // Values from..length of a string, from the cursor on, row piece by row piece:
    // write(at, n) puts the n writable values from at at row + x. Returns true when the
    // frame's last pixel position was reached; what lies beyond it is dropped.
    const auto inRowPieces = [&](qptrdiff from, qptrdiff length, const auto &write)
            GIF_ALWAYS_INLINE {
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
    };
    // A code's string at the cursor. Returns true when the string reached the frame's
    // last pixel position; what it holds beyond that is dropped.
    const auto putString = [&](qptrdiff code, quint64 codeData, quint64 block) GIF_ALWAYS_INLINE {
        const qptrdiff stringLength = qptrdiff(codeData >> LengthShift) & 0xFFF;
        if (Direct) {
            if (x + stringLength < writeEnd) {
                // Its first value is in the code's info, the second of a two-value
                // string is the code's suffix; longer ones walk the chain from their
                // last value back, two values per step.
                quint32 *const first = row + x;
                if (stringLength <= 2) {
                    // One value or two, nearly every string of noise-like data, written
                    // as in the direct form's own loop below.
                    quint32 scratch;
                    const int head = int(codeData & 0xFF);
                    const int tail = suffix[code];
                    *(!Transparency || head != transparent ? first : &scratch) = lookup[head];
                    *(!Transparency || tail != transparent ? first + stringLength - 1
                                                          : &scratch) = lookup[tail];
                } else {
                    put(first, int(codeData & 0xFF));
                    quint32 *out = first + stringLength - 1;
                    qptrdiff c = code;
                    while (out > first + 1) {
                        const qptrdiff before = prefix[c];
                        put(out, suffix[c]);
                        put(out - 1, suffix[before]);
                        c = prefix[before];
                        out -= 2;
                    }
                    if (out > first)
                        put(out, suffix[c]);
                }
                x += stringLength;
                return false;
            }
        }
        if (!Direct && Q_LIKELY(stringLength <= 8 && x + stringLength < limit)) {
            // One block that lands in the writable part of this row, short of its end:
            // most strings of photos.
            store8(rowValues() + x, block);
            x += stringLength;
            return false;
        }
        if (!Direct && stringLength >= RunLength && isRun(codeData, block, stringLength)) {
            // A run of one value: its pixels are filled in, or passed over when it is
            // transparent, straight on the canvas, row piece by row piece.
            flush();
            const int value = int(codeData & 0xFF);
            const bool passOver = Transparency && value == transparent;
            const quint32 pixel = lookup[value];
            return inRowPieces(0, stringLength, [&](qptrdiff, qptrdiff n) GIF_ALWAYS_INLINE {
                if (!passOver)
                    std::fill(row + x, row + x + n, pixel);
            });
        }
        if (!Direct && Q_LIKELY(x + stringLength < limit)) {
            // The whole string lands in the writable part of this row, short of its end
            // (a string that ends the row takes the last branch, once per row, so this
            // one needs no row end test).
            unpack(rowValues() + x, codeData, block, stringLength);
            x += stringLength;
            return false;
        } else if (x >= writeEnd && x + stringLength < rowEnd) {
            // Nothing of it can be written and it ends inside this row.
            x += stringLength;
            restart();
            return false;
        } else {
            // It crosses the writable limit or the row end: unpack it, then write it
            // row piece by row piece. Where it ends a row that is written whole (every
            // row of a frame inside the screen) it joins the row buffer instead, which
            // has room behind for the longest string, and the row goes onto the canvas
            // in one piece; what is left of the string starts the next row's buffer
            // when it fits there.
            const bool intoBuffer = !Direct && writeEnd == rowEnd;
            if (!intoBuffer)
                flush();
            uchar *const source = intoBuffer ? rowValues() + x : string;
            if (Direct) {
                qptrdiff c = code;
                for (qptrdiff k = stringLength - 1; k >= 0; --k) {
                    string[k] = uchar(suffix[c]);
                    c = prefix[c];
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
                    uchar *const to = rowValues() + x;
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
        return false;
    };

    // Short sub-blocks (a stream re-cut, or an encoder that writes a few bytes at a time)
    // would keep the refill on its byte-by-byte branch near every sub-block end. Where the
    // input holds whole short sub-blocks after the current one, their data bytes are
    // first joined into one span, which the code loop takes as one sub-block, 8 bytes at
    // a time across their borders; the place it reaches there is then found again in the
    // input. The span starts with the rest of the current sub-block, joinedFirst bytes
    // from joinedFrom in the input. The block form joins; in the direct form the same
    // code costs 2% more instructions on noise, and such data rarely comes in short
    // sub-blocks.
    uchar joined[JoinSize + 8];
    const uchar *joinedFrom = nullptr;
    int joinedFirst = 0;

    bool modeChange = false;
    loadRow();
    restart();
    int blockLeft = d.blockLength - d.byteCount;
    for (;;) {
        const uchar *blockEnd = p + qMin<qptrdiff>(blockLeft, end - p);
        const uchar *blockStart = p;
        joinedFrom = nullptr;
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
        if (d.endCodeSeen) {
            // The frame takes no further code; its bytes are only counted.
            p = blockEnd;
        } else {
            for (;;) {
                if (Direct && hotLimit >= 0 && x < writeEnd) {
                    // Noise-like data: nearly every code is a root or a string of two
                    // values, and there is little else to do per pixel than to take the
                    // code, make its entry and write it. This loop takes such codes while
                    // they land short of the writable end of the row, 8 input bytes are
                    // at hand for a refill, and the code size stays; it has far fewer
                    // values live than the loop around it, so that GCC keeps them all in
                    // registers. It leaves any other code, before taking it, to that loop.
                    quint32 *out = row + x;
                    quint32 *const outEnd = row + writeEnd;
                    quint64 prevInfo = info[prevCode];
                    for (;;) {
                        // Codes that can neither reach the writable end of the row (each
                        // writes at most two pixels) nor fill the code size.
                        qptrdiff count =
                                qMin<qptrdiff>((outEnd - out - 1) / 2, qptrdiff(mask) - hotLimit);
                        if (count <= 0)
                            break;
                        do {
                            if (bitCount < 12) {
                                if (blockEnd - p < 8)
                                    goto directDone;
                                bits |= load8(p) << bitCount;
                                p += (63 - bitCount) >> 3;
                                bitCount |= 56;
                            }
                            const qptrdiff code = qptrdiff(bits & mask);
                            if (code > hotLimit)
                                goto directDone;
                            // As on the main path below, whose write of the free slot
                            // this is, should it take the code after all.
                            info[hotLimit] = quint32(prevInfo + (quint64(1) << LengthShift));
                            const quint64 codeData = info[code];
                            const qptrdiff stringLength =
                                    qptrdiff(codeData >> LengthShift) & 0xFFF;
                            // One value or two (not the clear or end code, of length 0).
                            if (quint64(stringLength - 1) > 1)
                                goto directDone;
                            bits >>= codeSize;
                            bitCount -= codeSize;
                            prefix[hotLimit] = qint16(prevCode);
                            suffix[hotLimit] = uchar(codeData);
                            ++hotLimit;
                            prevCode = code;
                            prevInfo = codeData;
                            // The first value and the last (a root's suffix is itself, so
                            // a root writes its pixel twice), without a branch on which
                            // kind of string it is, as they come in no order; transparent
                            // values go to a scratch word.
                            quint32 scratch;
                            const int head = int(codeData & 0xFF);
                            const int tail = suffix[code];
                            *(!Transparency || head != transparent ? out : &scratch) =
                                    lookup[head];
                            out += stringLength;
                            *(!Transparency || tail != transparent ? out - 1 : &scratch) =
                                    lookup[tail];
                        } while (--count);
                    }
                directDone:
                    x = out - row;
                }
                if (Form == QGifDecoder::OneBlockForm && hotLimit >= 0
                    && x < limit - OneBlockRoom) {
                    // Photos: most strings are earlier entries of up to 8 values, one
                    // block each, which go into the row buffer with one store. This loop
                    // takes such codes as the direct form's loop does, and holds even
                    // fewer values: the previous code's info and block are read back from
                    // the table. It is worth entering where the row buffer has room for a
                    // few dozen values; narrow frames (icons) would leave it at once.
                    uchar *out = rowValues() + x;
                    uchar *const outEnd = rowValues() + limit;
                    for (;;) {
                        // Codes that can neither reach the end of the row buffer's part
                        // for main path strings (each writes one block) nor fill the code
                        // size.
                        qptrdiff count =
                                qMin<qptrdiff>((outEnd - out - 1) / 8, qptrdiff(mask) - hotLimit);
                        if (count <= 0)
                            break;
                        do {
                            if (bitCount < 12) {
                                if (blockEnd - p < 8)
                                    goto oneBlockDone;
                                bits |= load8(p) << bitCount;
                                p += (63 - bitCount) >> 3;
                                bitCount |= 56;
                            }
                            const qptrdiff code = qptrdiff(bits & mask);
                            if (code >= hotLimit)
                                goto oneBlockDone;
                            const quint64 codeData = info[code];
                            const qptrdiff stringLength =
                                    qptrdiff(codeData >> LengthShift) & 0xFFF;
                            // One block (not the clear or end code, of length 0).
                            if (quint64(stringLength - 1) > 7)
                                goto oneBlockDone;
                            bits >>= codeSize;
                            bitCount -= codeSize;
                            // The new entry, as on the main path below.
                            const quint64 before = info[prevCode];
                            const quint64 lastBlock = blocks[prevCode];
                            const quint32 value = quint32(codeData) & 0xFF;
                            const quint32 filled = quint32(before >> LengthShift) & 7;
                            quint64 entry = before + (quint64(1) << LengthShift);
                            if (Q_UNLIKELY(!filled)) {
                                const bool uniform = isRun(before, lastBlock, 8);
                                entry = (entry & (LengthMask | 0xFF))
                                        | quint64(uniform ? UniformBlocks : quint32(prevCode))
                                                << BlockPrefixShift;
                            }
                            info[hotLimit] = quint32(entry);
                            blocks[hotLimit] = filled ? lastBlock | quint64(value) << (8 * filled)
                                                      : quint64(value);
                            prefix[hotLimit] = qint16(prevCode);
                            suffix[hotLimit] = uchar(value);
                            ++hotLimit;
                            prevCode = code;
                            store8(out, blocks[code]);
                            out += stringLength;
                        } while (--count);
                    }
                oneBlockDone:
                    x = out - rowValues();
                    prevData = info[prevCode];
                    prevBlock = blocks[prevCode];
                }
                // Tested against the largest code size, which needs no register; the
                // byte-by-byte refill below takes bytes only while a code needs them.
                if (bitCount < 12) {
                    if (blockEnd - p >= 8) {
                        // At least 56 bits in the buffer. The bits above the count are
                        // those of the next byte not yet taken, so taking that byte
                        // again later changes nothing.
                        bits |= load8(p) << bitCount;
                        p += (63 - bitCount) >> 3;
                        bitCount |= 56;
                    } else {
                        while (bitCount < codeSize) {
                            if (p == blockEnd)
                                goto blockDone;
                            bits |= quint64(*p++) << bitCount;
                            bitCount += 8;
                        }
                    }
                }
                const qptrdiff code = qptrdiff(bits & mask);
                bits >>= codeSize;
                bitCount -= codeSize;

                // The main path: a clean table past its first code, and a code that is
                // an entry or the one about to be made. The new entry is the previous
                // string plus the first value of this code's string, which for the
                // entry about to be made is the previous string's own first value.
                // Its info is written before the code is told from a clear or end code;
                // that write only touches the free slot (a full table has a spare one).
                // In the block form its last block is the previous string's with the
                // value added, or the value alone when that block was full (its block
                // prefix is then the previous code itself).
                if (Q_LIKELY(code <= hotLimit)) {
                    const quint64 grown = previousInfo() + (quint64(1) << LengthShift);
                    quint64 codeData;
                    quint64 block = 0;
                    quint32 value;
                    if (Direct) {
                        // Only the first value and the length are kept; the entry about
                        // to be made reads back what was just written.
                        info[hotLimit] = quint32(grown);
                        codeData = info[code];
                        value = quint32(codeData) & 0xFF;
                    } else {
                        const quint64 loaded = info[code];
                        const quint32 filled = quint32(prevData >> LengthShift) & 7;
                        // A new block after a full one: its blocks before are the
                        // previous string's, which are all its first value when its
                        // blocks before are and its last one is.
                        quint64 entry = grown;
                        if (Q_UNLIKELY(!filled)) {
                            const bool uniform = isRun(prevData, prevBlock, 8);
                            entry = (grown & (LengthMask | 0xFF))
                                    | quint64(uniform ? UniformBlocks : quint32(prevCode))
                                            << BlockPrefixShift;
                        }
                        const auto blockWith = [&](quint32 added) GIF_ALWAYS_INLINE {
                            return filled ? prevBlock | quint64(added) << (8 * filled)
                                          : quint64(added);
                        };
                        info[hotLimit] = quint32(entry);
                        if (Q_LIKELY(code != hotLimit)) {
                            value = quint32(loaded) & 0xFF;
                            blocks[hotLimit] = blockWith(value);
                            codeData = loaded;
                            block = blocks[code];
                        } else {
                            value = quint32(prevData) & 0xFF;
                            codeData = entry;
                            block = blockWith(value);
                            blocks[hotLimit] = block;
                        }
                    }
                    if (Q_LIKELY(codeData & LengthMask)) {
                        prefix[hotLimit] = qint16(prevCode);
                        suffix[hotLimit] = uchar(value);
                        // A full table makes no entry: what goes to its spare slot is
                        // never read, and the next code stays at the table size.
                        if (Q_UNLIKELY(++hotLimit > int(mask))) {
                            if (mask < QGifDecoder::TableSize - 1) {
                                ++codeSize;
                                mask = (1u << codeSize) - 1;
                            } else {
                                hotLimit = QGifDecoder::TableSize;
                            }
                        }
                        prevCode = code;
                        if (!Direct) {
                            prevData = codeData;
                            prevBlock = block;
                        }
                        if (Q_UNLIKELY(putString(code, codeData, block)))
                            goto frameDone;
                        continue;
                    }
                }

                if (code == clearCode) {
                    // The form for the next table, told by the lengths of the last
                    // entries made (one more than the strings they followed): the
                    // direct one when the strings since the last clear code were
                    // nearly all one value long, the one-block one when they were
                    // short (photos), the rows are wide enough for its loop and no
                    // values are passed over (see decodeDataRun).
                    QGifDecoder::FastForm form = Form;
                    if (hotLimit >= clearCode + 2 + ModeSample) {
                        qptrdiff lengths = 0;
                        for (qptrdiff e = hotLimit - ModeSample; e < hotLimit; ++e)
                            lengths += qptrdiff(info[e] >> LengthShift) & 0xFFF;
                        if (lengths < ModeSample * 23 / 10)
                            form = QGifDecoder::DirectForm;
                        else if (!Transparency && lengths < ModeSample * OneBlockBelow
                                 && rowEnd - rowStart >= OneBlockWidth)
                            form = QGifDecoder::OneBlockForm;
                        else
                            form = QGifDecoder::BlockForm;
                    }
                    if (!expectFirst) {
                        // The table's entries stay defined for later walks.
                        const qptrdiff made = hotLimit >= 0 ? hotLimit : nextCode;
                        d.tableDefined = qMax(d.tableDefined,
                                              int(qMin<qptrdiff>(made, QGifDecoder::TableSize)));
                        codeSize = d.minCodeSize + 1;
                        mask = (1u << codeSize) - 1;
                        nextCode = clearCode + 2;
                    }
                    expectFirst = true;
                    clean = true;
                    hotLimit = -1;
                    if (form != Form) {
                        // The other form takes over from the next code. Its run starts
                        // at the byte after the clear code's last bit, unless a whole
                        // code is left in that byte's bits.
                        if ((bitCount & 7) < codeSize) {
                            d.fastForm = form;
                            giveBack();
                            modeChange = true;
                            goto blockDone;
                        }
                    }
                    continue;
                }
                if (code == endCode) {
                    d.endCodeSeen = true;
                    goto frameDone;
                }
                if (expectFirst && code < clearCode) {
                    // A root after a clear code: one pixel.
                    flush();
                    if (x < writeEnd)
                        put(row + x, int(code));
                    if (++x == rowEnd)
                        nextRow();
                    restart();
                    prevCode = code;
                    firstChar = code;
                    expectFirst = false;
                    // With minimum code size 1 the table is full already: codes widen
                    // right after this first one.
                    if (nextCode > qptrdiff(mask) && mask < QGifDecoder::TableSize - 1) {
                        ++codeSize;
                        mask = (1u << codeSize) - 1;
                    }
                    hotLimit = clean ? nextCode : -1;
                    if (!Direct) {
                        prevData = info[code];
                        prevBlock = blocks[code];
                    }
                    if (d.endCodeSeen)
                        goto frameDone;
                    continue;
                }
                // Not exactly decodable here (a first code that is not a root, a code
                // beyond the next free entry, or an unclean table): the plain path
                // takes it, and the entries it makes are unknown to codeInfo.
                store();
                clean = false;
                hotLimit = -1;
                d.tableClean = false;
                d.handleCode(code, canvas);
                load();
                if (d.state != QGifDecoder::ExpectDataBlock) {
                    giveBack();
                    goto blockDone;
                }
                if (d.endCodeSeen)
                    goto frameDone;
            }
        frameDone:
            // An end code, or the frame's last pixel position: the frame takes no
            // further code, and the rest of the sub-block is only counted.
            giveBack();
            p = blockEnd;
        }
    blockDone:
        if (joinedFrom) {
            p = blockStart = leaveJoined(d, joinedFrom, joinedFirst, p - joined, &blockLeft);
            joinedFrom = nullptr;
        }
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
        if (modeChange || p == end || *p == 0)
            break;
        d.blockLength = *p++;
        d.state = QGifDecoder::ExpectDataBlock;
        blockLeft = d.blockLength;
    }
    store();
    return int(p - data);
}

QT_END_NAMESPACE
