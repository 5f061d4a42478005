// The fast path of the LZW image data decoder. It takes whole runs of data sub-blocks
// with the LZW state in locals, and writes each code's string straight into the canvas
// row through a colour lookup built once per frame, instead of pushing values through
// the pixel stack one at a time. It keeps the decoder record exactly as the
// byte-by-byte path in qgifdecoder.cpp would leave it after the same bytes, so input
// may still be cut anywhere, and it hands every code it cannot decode exactly to that
// path's handleCode().
//
// LZW in GIF: after a clear code the table holds one root code per pixel value, then
// each further code adds an entry made of the previous code's string and the first
// value of the current code's string. A code equal to the next free entry (the "KwKwK"
// case) names the entry about to be made. The fast path remembers, for every entry it
// made since the last clear code, the length and first value of its string
// (codeInfo), so a string can be written backwards from its last pixel by walking the
// prefix chain, exactly length steps, never through stale or corrupt entries.
//
// It handles a code itself when the table is clean: the first code after a clear code
// is a root, and every later code is at most the next free entry. Anything else (a
// first code that is not a root, a code beyond the next free entry) goes to
// handleCode(), and the table counts as unclean until the next clear code, as the
// plain path may then have made entries whose strings are not known here.

#include "qgifhandler_p.h"

#include <QtCore/qendian.h>

#include <cstring>

QT_BEGIN_NAMESPACE

// The helpers below are lambdas over the loop's locals; inlined, those locals stay in
// registers instead of living in memory for the lambdas to reach.
#if defined(__GNUC__)
#  define Q_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
#else
#  define Q_ALWAYS_INLINE_LAMBDA
#endif

struct QGifFastPath
{
    static constexpr quint32 ControlCode = 0x80000000u;
    template <bool Transparency>
    static int run(QGifDecoder &d, QImage *canvas, const uchar *data, int length);
};

int QGifDecoder::decodeDataRun(QImage *canvas, const uchar *data, int length)
{
    if (lookupFrame != frameIndex) {
        // First data of a new frame: its colours (colorAt folds in the transparent
        // index and values beyond the table) and its roots, one value each.
        constexpr quint32 ControlCode = QGifFastPath::ControlCode;
        lookupFrame = frameIndex;
        for (int value = 0; value < 256; ++value)
            colorLookup[value] = colorAt(value);
        for (int code = 0; code < clearCode; ++code)
            codeInfo[code] = 1u << 8 | quint32(code);
        // The clear and end codes are marked, so that the main path tells them from
        // entries with the lookup it makes anyway.
        codeInfo[clearCode] = codeInfo[clearCode + 1] = ControlCode;
        tableClean = true;
    }
    return transparentIndex >= 0 ? QGifFastPath::run<true>(*this, canvas, data, length)
                                 : QGifFastPath::run<false>(*this, canvas, data, length);
}

template <bool Transparency>
int QGifFastPath::run(QGifDecoder &d, QImage *canvas, const uchar *data, int length)
{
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
    qint16 (&prefix)[QGifDecoder::TableSize + 1] = d.prefixTable;
    qint16 (&suffix)[QGifDecoder::TableSize + 1] = d.suffixTable;

    // The cursor: column x of the current row, which ends at rowEnd; columns below
    // writeEnd may be written (none while the row lies where nothing may be written).
    const qptrdiff rowStart = d.frameLeft;
    const qptrdiff rowEnd = qptrdiff(d.frameLeft) + d.frameWidth;
    qptrdiff x = d.cursorX;
    quint32 *row = nullptr;
    qptrdiff writeEnd = 0;
    const auto loadRow = [&]() Q_ALWAYS_INLINE_LAMBDA {
        d.fetchRow(canvas);
        row = d.row;
        writeEnd = row ? qMin<qptrdiff>(rowEnd, d.writableWidth) : 0;
    };
    // The row change of QGifDecoder::advanceCursor, once the cursor has reached rowEnd.
    const auto nextRow = [&]() Q_ALWAYS_INLINE_LAMBDA {
        d.cursorX = rowStart;
        d.outOfBounds = rowStart >= d.screenWidth || d.cursorY >= d.screenHeight;
        d.advanceRow(canvas);
        loadRow();
        x = rowStart;
    };
    const auto store = [&]() Q_ALWAYS_INLINE_LAMBDA {
        const bool hot = hotLimit >= 0;
        d.bitBuffer = quint32(bits);
        d.bitCount = int(bitCount);
        d.codeSize = int(codeSize);
        d.codeLimit = int(mask) + 1;
        d.nextCode = int(hot ? hotLimit : nextCode);
        d.prevCode = prevCode;
        d.firstChar = hot ? int(info[prevCode] & 0xFF) : firstChar;
        d.currentCode = hot ? prevCode : d.currentCode;
        d.expectFirstCode = expectFirst;
        d.tableClean = clean;
        d.cursorX = x;
        if (x >= d.screenWidth) {
            d.outOfBounds = true;
            d.row = nullptr;
        }
    };
    const auto load = [&]() Q_ALWAYS_INLINE_LAMBDA {
        codeSize = d.codeSize;
        mask = (1u << codeSize) - 1;
        nextCode = d.nextCode;
        prevCode = d.prevCode;
        firstChar = d.firstChar;
        expectFirst = d.expectFirstCode;
        clean = d.tableClean;
        x = d.cursorX;
        loadRow();
    };
    const auto put = [&](quint32 *out, int value) Q_ALWAYS_INLINE_LAMBDA {
        if (!Transparency || value != transparent)
            *out = lookup[value];
    };

    // Bytes go into the bit buffer eight at a time where the sub-block has them, as the
    // codes they complete are the same. Where the byte-by-byte path would have stopped
    // inside the buffer (an end code, a failed stream), the whole bytes it would not
    // yet have taken are given back: the bits after a code's last bit that come from
    // its own byte are fewer than 8.
    const auto giveBack = [&]() Q_ALWAYS_INLINE_LAMBDA {
        p -= bitCount >> 3;
        bitCount &= 7;
        bits &= (quint64(1) << bitCount) - 1;
    };

    loadRow();
    int blockLeft = d.blockLength - d.byteCount;
    for (;;) {
        const uchar *const blockEnd = p + qMin<qptrdiff>(blockLeft, end - p);
        const uchar *const blockStart = p;
        if (d.endCodeSeen) {
            // The frame takes no further code; its bytes are only counted.
            p = blockEnd;
        } else {
            for (;;) {
                if (bitCount < codeSize) {
                    if (blockEnd - p >= 8) {
                        quint64 word;
                        std::memcpy(&word, p, 8);
                        word = qFromLittleEndian(word);
                        bits |= word << bitCount;
                        p += (63 - bitCount) >> 3;
                        bitCount |= 56;
                    } else {
                        do {
                            if (p == blockEnd)
                                goto blockDone;
                            bits |= quint64(*p++) << bitCount;
                            bitCount += 8;
                        } while (bitCount < codeSize);
                    }
                }
                const qptrdiff code = qptrdiff(bits & mask);
                bits >>= codeSize;
                bitCount -= codeSize;

                // The main path: a clean table past its first code, and a code that is
                // an entry or the one about to be made. The new entry (the previous
                // string plus this string's first value) gets its info first, so that
                // a code naming it reads it like any other; for a clear or end code that
                // write only touches the free slot (a full table has a spare one).
                quint32 codeData;
                if (Q_LIKELY(code <= hotLimit
                             && ((info[hotLimit] = info[prevCode] + (1u << 8)),
                                 !((codeData = info[code]) & ControlCode)))) {
                    // A full table makes no entry: what goes to its spare slot is
                    // never read, and the next code stays at the table size.
                    prefix[hotLimit] = qint16(prevCode);
                    suffix[hotLimit] = qint16(codeData & 0xFF);
                    if (Q_UNLIKELY(++hotLimit > int(mask))) {
                        if (mask < QGifDecoder::TableSize - 1) {
                            ++codeSize;
                            mask = (1u << codeSize) - 1;
                        } else {
                            hotLimit = QGifDecoder::TableSize;
                        }
                    }
                    prevCode = code;
                    const qptrdiff stringLength = codeData >> 8;

                    if (x + stringLength < writeEnd) {
                        // The whole string lands in the writable part of this row, short
                        // of its end (a string that ends the row takes the last branch,
                        // once per row, so this one needs no row end test). Its
                        // first value is in the code's info, the second of a two-value
                        // string is the code's suffix; longer ones walk the chain from
                        // their last value back, two values per step (half the loop
                        // branches, for strings that are mostly a few values long).
                        quint32 *const first = row + x;
                        put(first, int(codeData & 0xFF));
                        if (stringLength == 2) {
                            put(first + 1, suffix[code]);
                        } else if (stringLength > 2) {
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
                    } else if (x >= writeEnd && x + stringLength < rowEnd) {
                        // Nothing of it can be written and it ends inside this row.
                        x += stringLength;
                    } else {
                        // It crosses the writable limit or the row end: unpack it, then
                        // write it row piece by row piece.
                        uchar string[QGifDecoder::TableSize];
                        qptrdiff c = code;
                        for (int i = int(stringLength) - 1; i >= 0; --i) {
                            string[i] = uchar(suffix[c]);
                            c = prefix[c];
                        }
                        for (int i = 0; i < stringLength;) {
                            const int n = int(qMin(stringLength - i, rowEnd - x));
                            const int writable = int(qMin(x + n, writeEnd) - x);
                            for (int k = 0; k < writable; ++k)
                                put(row + x + k, string[i + k]);
                            x += n;
                            i += n;
                            if (x == rowEnd)
                                nextRow();
                        }
                    }
                    continue;
                }

                if (code == clearCode) {
                    if (!expectFirst) {
                        codeSize = d.minCodeSize + 1;
                        mask = (1u << codeSize) - 1;
                        nextCode = clearCode + 2;
                    }
                    expectFirst = true;
                    clean = true;
                    hotLimit = -1;
                    continue;
                }
                if (code == endCode) {
                    d.endCodeSeen = true;
                    giveBack();
                    p = blockEnd;
                    goto blockDone;
                }
                if (expectFirst && code < clearCode) {
                    // A root after a clear code: one pixel.
                    if (x < writeEnd)
                        put(row + x, code);
                    if (++x == rowEnd)
                        nextRow();
                    prevCode = code;
                    firstChar = code;
                    expectFirst = false;
                    hotLimit = clean ? nextCode : -1;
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
            }
        }
    blockDone:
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
        if (p == end || *p == 0)
            break;
        d.blockLength = *p++;
        d.state = QGifDecoder::ExpectDataBlock;
        blockLeft = d.blockLength;
    }
    store();
    return int(p - data);
}

QT_END_NAMESPACE
