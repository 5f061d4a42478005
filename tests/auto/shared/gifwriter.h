// A small GIF writer for tests: assembles a stream block by block and LZW-encodes index
// arrays, so that a fixture for any case, valid or deliberately broken, is a few lines.
//
//     const QByteArray gif = GifWriter()
//             .header()
//             .screen(4, 2, { 0xff0000, 0x00ff00 })
//             .graphicControl(5, GifWriter::DisposalNone, 1)
//             .image(0, 0, 4, 2, { 0, 1, 1, 0, 1, 0, 0, 1 })
//             .trailer()
//             .data();

#ifndef GIFWRITER_H
#define GIFWRITER_H

#include <QtCore/qbytearray.h>
#include <QtCore/qvector.h>
#include <QtGui/qrgb.h>

class GifWriter
{
public:
    enum Disposal { DisposalNone = 0, DisposalKeep = 1, DisposalBackground = 2, DisposalPrevious = 3 };

    // "GIF89a" unless another signature is given.
    GifWriter &header(const QByteArray &signature = "GIF89a");
    // Logical screen descriptor. With colours, a global table follows, padded with black
    // to the next power of two (at least 2 entries); sizeBits forces the size field.
    GifWriter &screen(int width, int height, const QVector<QRgb> &colors = {},
                      int background = 0, int sizeBits = -1);
    // Graphic control extension; delay in hundredths of a second, transparent -1 for none.
    GifWriter &graphicControl(int delay, int disposal = DisposalNone, int transparent = -1);
    // The block that opens an application extension: its length byte and the given
    // identifier and authentication code (11 bytes in a well-formed file). Sub-blocks or
    // raw bytes follow.
    GifWriter &application(const QByteArray &identifierAndCode);
    // NETSCAPE2.0 looping extension with the raw 16-bit loop value.
    GifWriter &loop(int value);
    GifWriter &comment(const QByteArray &text);
    // XMP extension: the packet's raw bytes, the magic trailer and the terminator.
    GifWriter &xmp(const QByteArray &packet);
    // ICC profile extension, the profile in sub-blocks.
    GifWriter &iccProfile(const QByteArray &profile);
    // Image descriptor with an optional local table (padded like the global one).
    GifWriter &imageDescriptor(int left, int top, int width, int height,
                               const QVector<QRgb> &localColors = {}, bool interlaced = false,
                               int sizeBits = -1);
    // The LZW code size byte, the given bytes as sub-blocks of at most chunk bytes, and
    // the zero-length terminator.
    GifWriter &imageData(const QByteArray &lzw, int minCodeSize, int chunk = 255);
    // Descriptor plus encoded data for row-major (or, when interlaced, stream-order)
    // indexes; the code size is the smallest that holds every index (at least 2).
    GifWriter &image(int left, int top, int width, int height, const QVector<int> &indexes,
                     const QVector<QRgb> &localColors = {}, bool interlaced = false);
    GifWriter &trailer();

    // Raw bytes, for anything the helpers above do not cover.
    GifWriter &raw(const QByteArray &bytes);
    GifWriter &byte(int value);
    GifWriter &word(int value); // 16-bit little-endian
    // A chain of sub-blocks carrying the payload, then the zero-length terminator.
    GifWriter &subBlocks(const QByteArray &payload, int chunk = 255);

    QByteArray data() const { return bytes; }
    int size() const { return int(bytes.size()); }

    // LZW-encodes indexes (each below 2^minCodeSize): clear code, codes, end code.
    static QByteArray lzwEncode(const QVector<int> &indexes, int minCodeSize);
    // Packs the given codes exactly, each with the width a decoder expects at that
    // point (growing as entries are made, back to the start width after a clear
    // code). Use it for hand-made and broken code streams.
    static QByteArray lzwCodes(const QVector<int> &codes, int minCodeSize);
    // The smallest LZW minimum code size for this many colours (at least 2).
    static int codeSizeFor(int colors);
    // The 257 bytes behind an XMP packet: 0x01, then 0xFF down to 0x00. Walked as
    // sub-blocks from any byte the packet's walk can land on, they lead to the byte
    // behind them, the extension's terminator.
    static QByteArray xmpTrailer();

private:
    void colorTable(const QVector<QRgb> &colors, int sizeBits);
    static int tableBits(int colors);

    QByteArray bytes;
};

#endif // GIFWRITER_H
