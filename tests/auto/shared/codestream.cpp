// The expansion of code stream descriptions.
//
//     byte 0   bit 0 interlaced, bit 1 a transparent index, bit 2 the colours in a local
//              table, bit 3 an end code after the last code, bits 4-6 how the data is
//              cut into sub-blocks (see subBlockLength), bit 7 no clear code first
//     byte 1   the LZW minimum code size, 1 + byte % 8
//     byte 2   the frame's width, 1 + 2 x byte
//     byte 3   rows more (or fewer, as a signed byte / 8) than the strings fill
//     byte 4   the sub-block length, or the seed of the lengths
//     byte 5   bits 0-2 the colour table's size bits, bits 3-7 the transparent index
//     then     segments of three bytes: kind, count, seed
//
// A segment makes 16 x (count + 1) codes of one kind (bits 0-1 of its kind byte):
// roots (noise), entries of up to 8 values among the last 64 made (photos), the entry
// about to be made or the last one (runs that grow by one value per code), or any code
// up to the next entry. Bits 5-7 narrow the roots to the lowest 2^(8 - n) values, so
// that runs of one value and of the transparent index come up. Bit 2 ends the segment
// with a clear code, bit 3 puts a code beyond the next entry into its middle (a corrupt
// stream, which the decoder's fast path leaves to its plain path), bit 4 ends the
// stream after it. Codes go on after the table is full, at 12 bits, as encoders that
// defer the clear code write them. A string that would take the frame past MaxPixels
// pixels becomes a root.

#include "codestream.h"

#include "gifwriter.h"

#include <QtGui/qrgb.h>

namespace GifCheck {

namespace {

constexpr int HeaderBytes = 6;
constexpr int SegmentBytes = 3;
constexpr int TableSize = 4096;
// Pixels of the frame at most: well below the fuzzers' allocation limit, and enough
// for a full table of short strings.
constexpr int MaxPixels = 1 << 15;
constexpr int MaxCodes = 3 * TableSize;

enum SegmentKind { Roots, ShortEntries, Runs, AnyCode };

// A small generator (xorshift32) seeded per segment.
class Random
{
public:
    explicit Random(quint32 seed) : state(seed * 2654435761u | 1) { }
    quint32 next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    int below(int n) { return n > 0 ? int(next() % quint32(n)) : 0; }

private:
    quint32 state;
};

// The codes of a description, with the table a decoder builds from them, so that every
// code made is one the decoder can decode (unless it is meant to be corrupt).
class CodeMaker
{
public:
    explicit CodeMaker(int minCodeSize) : clear(1 << minCodeSize)
    {
        for (int root = 0; root < clear; ++root)
            lengths[root] = 1;
        reset();
    }

    void add(int code)
    {
        codes.append(code);
        if (code == clear) {
            reset();
            return;
        }
        if (code == clear + 1)
            return;
        // A code beyond the next entry stands for that entry, as the decoder reads it.
        pixels += code >= next && !first ? lengths[prev] + 1 : lengths[code];
        if (!first && next < TableSize)
            lengths[next++] = lengths[prev] + 1;
        first = false;
        prev = code;
    }

    // The length of the string a valid code stands for, 0 for the clear and end codes
    // and codes beyond the next entry.
    int lengthOf(int code) const
    {
        if (code == clear || code == clear + 1 || code > next || (first && code >= clear))
            return 0;
        return code == next ? lengths[prev] + 1 : lengths[code];
    }

    void reset()
    {
        next = clear + 2;
        first = true;
    }

    const int clear;
    QVector<int> codes;
    qint64 pixels = 0;
    int next = 0;
    int prev = 0;
    bool first = true;

private:
    int lengths[TableSize + 1] = {};
};

// Sub-block lengths, by bits 4-6 of the first byte: 255; the given length; 1 to 63 at
// random (short blocks, which the fast path joins); 1 to 255 at random; the given
// length first, then 255; 255 and the given length in turn; the given length below
// 64; 1.
int subBlockLength(int pattern, int given, int index, Random &random)
{
    const int length = 1 + given % 255;
    switch (pattern) {
    case 0:
        return 255;
    case 1:
        return length;
    case 2:
        return 1 + random.below(63);
    case 3:
        return 1 + random.below(255);
    case 4:
        return index == 0 ? length : 255;
    case 5:
        return index % 2 ? length : 255;
    case 6:
        return 1 + given % 63;
    default:
        return 1;
    }
}

} // namespace

QByteArray expandCodeStream(const QByteArray &description)
{
    const auto byte = [&](int i) { return i < description.size() ? uchar(description[i]) : 0; };
    const int flags = byte(0);
    const int minCodeSize = 1 + byte(1) % 8;
    const int width = 1 + 2 * byte(2);
    const int slack = qint8(byte(3)) / 8;
    const int tableBits = byte(5) & 7;
    CodeMaker maker(minCodeSize);
    const int clear = maker.clear;
    const int transparent = (flags & 2) ? (byte(5) >> 3) % clear : -1;

    if (!(flags & 0x80))
        maker.add(clear);
    for (int at = HeaderBytes; at + SegmentBytes <= description.size(); at += SegmentBytes) {
        const int kind = byte(at);
        const int count = 16 * (1 + byte(at + 1));
        Random random(quint32(byte(at + 2)) << 8 | quint32(at));
        const int roots = qMax(1, clear >> ((kind >> 5) & 7));
        for (int i = 0; i < count && maker.codes.size() < MaxCodes; ++i) {
            if ((kind & 8) && i == count / 2) {
                maker.add(qMin(maker.next + 1 + random.below(4), TableSize - 1));
                continue;
            }
            int code = random.below(roots);
            if (!maker.first) {
                switch (SegmentKind(kind & 3)) {
                case Roots:
                    break;
                case ShortEntries: {
                    const int entry = maker.next - 1 - random.below(64);
                    if (entry >= clear + 2 && maker.lengthOf(entry) <= 8)
                        code = entry;
                    break;
                }
                case Runs:
                    code = maker.next < TableSize ? maker.next - random.below(2)
                                                  : TableSize - 1;
                    break;
                case AnyCode:
                    code = random.below(qMin(maker.next + 1, TableSize));
                    if (code == clear || code == clear + 1)
                        code = random.below(roots);
                    break;
                }
            }
            const int length = maker.lengthOf(code);
            if (length == 0 || maker.pixels + length > MaxPixels)
                code = random.below(roots);
            maker.add(code);
        }
        if (kind & 4)
            maker.add(clear);
        if (kind & 16)
            break;
    }
    if (flags & 8)
        maker.add(clear + 1);

    const int filled = int((maker.pixels + width - 1) / width);
    const int height = qBound(1, filled + slack, MaxPixels / width);
    QVector<QRgb> colors;
    for (int i = 0; i < (2 << tableBits); ++i)
        colors.append(qRgb((i * 53) & 0xff, (i * 101 + 17) & 0xff, (255 - i * 29) & 0xff));
    const bool local = flags & 4;

    GifWriter gif;
    gif.header().screen(width, height, local ? QVector<QRgb>() : colors);
    if (transparent >= 0)
        gif.graphicControl(0, GifWriter::DisposalNone, transparent);
    gif.imageDescriptor(0, 0, width, height, local ? colors : QVector<QRgb>(), flags & 1);
    gif.byte(minCodeSize);
    const QByteArray lzw = GifWriter::lzwCodes(maker.codes, minCodeSize);
    Random lengths(byte(4));
    const int pattern = (flags >> 4) & 7;
    for (int at = 0, index = 0; at < lzw.size(); ++index) {
        const int length = qMin(subBlockLength(pattern, byte(4), index, lengths),
                                int(lzw.size()) - at);
        gif.byte(length).raw(lzw.mid(at, length));
        at += length;
    }
    gif.byte(0).trailer();
    return gif.data();
}

QVector<QByteArray> codeStreamSeeds()
{
    const auto seed = [](std::initializer_list<int> bytes) {
        QByteArray d;
        for (int b : bytes)
            d.append(char(b));
        return d;
    };
    return {
        // Noise, 8-bit values: the direct form, then a full table.
        seed({ 0x00, 7, 127, 0, 0, 7, 0, 255, 1 }),
        // The same with a transparent index and short sub-blocks.
        seed({ 0x22, 7, 127, 0, 40, 7, 0, 255, 2 }),
        // Photo-like strings in a wide frame: the one-block form, a clear code, again.
        seed({ 0x00, 7, 100, 0, 0, 7, 0x01, 80, 3, 0x05, 200, 4, 0x01, 255, 5 }),
        // Runs of few values, then short entries: the block form, with a full table.
        seed({ 0x08, 3, 40, 0, 0, 3, 0xC2, 40, 6, 0x01, 255, 7, 0x03, 255, 8 }),
        // Short sub-blocks of one length, joined up to the joining limit.
        seed({ 0x60, 7, 127, 0, 30, 7, 0x01, 255, 9 }),
        // Minimum code size 1, any codes, a corrupt one, interlaced and transparent.
        seed({ 0x33, 0, 60, 8, 9, 0, 0x0B, 255, 10, 0x03, 255, 11 }),
        // No clear code first, a table that stays full, then a cut frame.
        seed({ 0x88, 7, 127, 0xC0, 0, 7, 0x00, 255, 12, 0x01, 255, 13 }),
    };
}

} // namespace GifCheck
