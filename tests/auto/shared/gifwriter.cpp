/*
 * Builds GIF streams piece by piece: each block method appends its bytes to one shared buffer and
 * returns the writer, so calls chain in the order the blocks stand in the stream. That order is
 * left to the caller and is not checked. Pixel indexes pass through lzwEncode(), which finds the
 * strings, then CodeEmitter, which picks each code's width, then BitWriter, which packs the bits;
 * subBlocks() cuts the result into length-prefixed pieces. lzwCodes() skips the string search and
 * packs codes given by hand.
 */
#include "gifwriter.h"

#include <QtCore/qhash.h>

#include <algorithm>

namespace {

// Packs codes least significant bit first, as GIF image data stores them.
class BitWriter
{
public:
    // The code is not masked, so it must fit in width bits; a higher bit would be ORed into the
    // place of the next code. Fewer than 8 bits stay behind between calls.
    void put(int code, int width)
    {
        buffer |= quint64(code) << count;
        count += width;
        while (count >= 8) {
            out.append(char(buffer & 0xff));
            buffer >>= 8;
            count -= 8;
        }
    }
    QByteArray finish()
    {
        if (count > 0)
            out.append(char(buffer & 0xff));
        buffer = 0;
        count = 0;
        return out;
    }

private:
    QByteArray out;
    quint64 buffer = 0;
    int count = 0;
};

// Emits codes with the width that a decoder reading them expects: the decoder makes an
// entry for every code after the first one following a clear code, and reads one bit
// more once its next free entry reaches 2^width (up to 12 bits), tested after every
// entry and after that first code (which widens at once with minimum code sizes 0 and
// 1, where the roots and the two control codes fill the first width).
class CodeEmitter
{
public:
    explicit CodeEmitter(int minCodeSize)
        : clearCode(1 << minCodeSize), minWidth(minCodeSize + 1)
    {
        reset();
    }
    // The code goes out at the old width before the state advances. With minimum code size 2, next
    // starts at 6 and limit at 8: the first three codes after a clear take 3 bits, the third
    // brings next to 8, and the fourth takes 4.
    void add(int code)
    {
        bits.put(code, width);
        if (code == clearCode) {
            reset();
        } else if (code == clearCode + 1) {
            // End code: nothing changes.
        } else if (first) {
            first = false;
            grow();
        } else if (next < 4096) {
            ++next;
            grow();
        }
    }
    QByteArray finish() { return bits.finish(); }
    const int clearCode;

private:
    void grow()
    {
        // limit stays equal to 2^width, so stopping it at 4096 holds the width at 12 bits once the
        // table is full.
        if (next >= limit && limit < 4096) {
            limit *= 2;
            ++width;
        }
    }
    void reset()
    {
        width = minWidth;
        next = clearCode + 2;
        limit = 2 * clearCode;
        first = true;
    }
    const int minWidth;
    int width = 0;
    int next = 0;
    int limit = 0;
    bool first = true;
    BitWriter bits;
};

} // namespace

// The size field n stands for 2 << n entries: 5 colors give 2, a table of 8. It stops at 7, or 256
// entries.
int GifWriter::tableBits(int colors)
{
    int bits = 0;
    while ((2 << bits) < colors && bits < 7)
        ++bits;
    return bits;
}

int GifWriter::codeSizeFor(int colors)
{
    return std::max(2, tableBits(colors) + 1);
}

void GifWriter::colorTable(const QVector<QRgb> &colors, int sizeBits)
{
    // The table must have exactly the length its size field announces, so missing colors are
    // padded with black and surplus ones dropped.
    const int entries = 2 << sizeBits;
    for (int i = 0; i < entries; ++i) {
        const QRgb c = i < colors.size() ? colors.at(i) : 0;
        bytes.append(char(qRed(c)));
        bytes.append(char(qGreen(c)));
        bytes.append(char(qBlue(c)));
    }
}

GifWriter &GifWriter::header(const QByteArray &signature)
{
    bytes.append(signature);
    return *this;
}

GifWriter &GifWriter::screen(int width, int height, const QVector<QRgb> &colors,
                             int background, int sizeBits)
{
    word(width);
    word(height);
    const int bits = sizeBits >= 0 ? sizeBits : tableBits(colors.size());
    // The size bits are written even without a color table, unlike in imageDescriptor(), where
    // they go out only with local colors.
    byte((colors.isEmpty() ? 0 : 0x80) | 0x70 | bits);
    byte(background);
    byte(0);
    if (!colors.isEmpty())
        colorTable(colors, bits);
    return *this;
}

GifWriter &GifWriter::graphicControl(int delay, int disposal, int transparent)
{
    byte(0x21);
    byte(0xf9);
    byte(4);
    // A negative transparent index means none: the flag stays clear and the index byte is 0.
    // Disposal 2 with a transparent index gives 2 << 2 | 1 = 9.
    byte((disposal & 7) << 2 | (transparent >= 0 ? 1 : 0));
    word(delay);
    byte(transparent >= 0 ? transparent : 0);
    byte(0);
    return *this;
}

// Leaves the extension open: the caller must add the data sub-blocks and the closing zero byte.
GifWriter &GifWriter::application(const QByteArray &identifierAndCode)
{
    byte(0x21);
    byte(0xff);
    byte(int(identifierAndCode.size()));
    return raw(identifierAndCode);
}

GifWriter &GifWriter::loop(int value)
{
    application("NETSCAPE2.0");
    byte(3);
    byte(1);
    word(value);
    byte(0);
    return *this;
}

GifWriter &GifWriter::comment(const QByteArray &text)
{
    byte(0x21);
    byte(0xfe);
    return subBlocks(text);
}

GifWriter &GifWriter::xmp(const QByteArray &packet)
{
    return application("XMP DataXMP").raw(packet).raw(xmpTrailer()).byte(0);
}

GifWriter &GifWriter::iccProfile(const QByteArray &profile)
{
    return application("ICCRGBG1012").subBlocks(profile);
}

// Lets a reader that takes the unblocked packet for sub-blocks find the end. Wherever it lands,
// value v lies v + 1 bytes before the zero that xmp() adds behind the trailer. The leading 1 keeps
// a last packet byte of 0xff from landing on the trailer's own zero, which would end the extension
// one byte early.
QByteArray GifWriter::xmpTrailer()
{
    QByteArray trailer(1, '\x01');
    for (int value = 0xff; value >= 0; --value)
        trailer.append(char(value));
    return trailer;
}

GifWriter &GifWriter::imageDescriptor(int left, int top, int width, int height,
                                      const QVector<QRgb> &localColors, bool interlaced,
                                      int sizeBits)
{
    byte(0x2c);
    word(left);
    word(top);
    word(width);
    word(height);
    const int bits = sizeBits >= 0 ? sizeBits : tableBits(localColors.size());
    byte((localColors.isEmpty() ? 0 : 0x80 | bits) | (interlaced ? 0x40 : 0));
    if (!localColors.isEmpty())
        colorTable(localColors, bits);
    return *this;
}

GifWriter &GifWriter::imageData(const QByteArray &lzw, int minCodeSize, int chunk)
{
    byte(minCodeSize);
    return subBlocks(lzw, chunk);
}

// The indexes are encoded in the order given; interlaced only sets the flag, so the caller must
// supply the rows in interlaced order.
GifWriter &GifWriter::image(int left, int top, int width, int height,
                            const QVector<int> &indexes, const QVector<QRgb> &localColors,
                            bool interlaced)
{
    imageDescriptor(left, top, width, height, localColors, interlaced);
    // The code size follows the highest index used, not the color table, so that every index up to
    // 255 lies below the clear code.
    int highest = 1;
    for (int v : indexes)
        highest = std::max(highest, v);
    const int codeSize = codeSizeFor(highest + 1);
    return imageData(lzwEncode(indexes, codeSize), codeSize);
}

GifWriter &GifWriter::trailer()
{
    return byte(0x3b);
}

GifWriter &GifWriter::raw(const QByteArray &data)
{
    bytes.append(data);
    return *this;
}

GifWriter &GifWriter::byte(int value)
{
    bytes.append(char(value & 0xff));
    return *this;
}

GifWriter &GifWriter::word(int value)
{
    byte(value);
    return byte(value >> 8);
}

GifWriter &GifWriter::subBlocks(const QByteArray &payload, int chunk)
{
    // A length byte holds at most 255, and a chunk of 0 would never advance the loop. 600 bytes in
    // chunks of 255 become blocks of 255, 255 and 90; an empty payload leaves just the terminator.
    chunk = std::clamp(chunk, 1, 255);
    for (int i = 0; i < payload.size(); i += chunk) {
        const QByteArray part = payload.mid(i, chunk);
        byte(int(part.size()));
        bytes.append(part);
    }
    return byte(0);
}

QByteArray GifWriter::lzwEncode(const QVector<int> &indexes, int minCodeSize)
{
    CodeEmitter out(minCodeSize);
    const int clearCode = out.clearCode;
    out.add(clearCode);
    if (!indexes.isEmpty()) {
        QHash<quint32, int> table;
        int next = clearCode + 2;
        int current = indexes.first();
        for (int i = 1; i < indexes.size(); ++i) {
            const int value = indexes.at(i);
            // A string is known by its prefix code and the index that follows, so indexes must
            // stay within 0 to 255 or keys would collide.
            const quint32 key = quint32(current) << 8 | quint32(value);
            const auto found = table.constFind(key);
            if (found != table.constEnd()) {
                current = found.value();
                continue;
            }
            out.add(current);
            // This counter runs one entry ahead of the emitter's, which adds nothing for the first
            // code after a clear. When it reaches 4096, one more code goes out, then a clear at 12
            // bits, and both start over.
            if (next < 4096) {
                table.insert(key, next++);
            } else {
                out.add(clearCode);
                table.clear();
                next = clearCode + 2;
            }
            // The index that broke the match was not part of the code just written, so it begins
            // the next string, also after a clear.
            current = value;
        }
        out.add(current);
    }
    out.add(clearCode + 1);
    return out.finish();
}

// Adds no clear or end code of its own. Widths start as if a clear had just been read, and each
// code must fit the width reached at its place.
QByteArray GifWriter::lzwCodes(const QVector<int> &codes, int minCodeSize)
{
    CodeEmitter out(minCodeSize);
    for (int code : codes)
        out.add(code);
    return out.finish();
}
