// The generated seed streams. Each one is a few lines of GifWriter calls; the names say
// which corner of the format the stream reaches.

#include "seeds.h"

#include "gifwriter.h"

namespace GifSeeds {

namespace {

QVector<QRgb> palette(int colors)
{
    QVector<QRgb> p;
    for (int i = 0; i < colors; ++i)
        p.append(qRgb((i * 37) & 0xff, (i * 91 + 40) & 0xff, (255 - i * 13) & 0xff));
    return p;
}

// A pattern of width x height indexes below colors, deterministic and not too regular,
// so that the LZW table fills at a varying pace.
QVector<int> pattern(int width, int height, int colors, quint32 seed = 1)
{
    QVector<int> v;
    v.reserve(width * height);
    for (int i = 0; i < width * height; ++i) {
        seed = seed * 1103515245u + 12345u;
        v.append(i % 5 < 2 ? (i / width) % colors : int((seed >> 16) % quint32(colors)));
    }
    return v;
}

QVector<int> run(int count, int value)
{
    return QVector<int>(count, value);
}

// Codes for a run of one value that grows the table up to entry last: the first code,
// then every code as the entry about to be made, then the last entry repeated. The
// strings grow by one value per code, so the run is about (last - clear)^2 / 2 pixels
// long; up to entry 4095 that is 8 million pixels.
QVector<int> longRunCodes(int minCodeSize, int last, int repeats)
{
    const int clear = 1 << minCodeSize;
    QVector<int> codes{ clear, 0 };
    for (int c = clear + 2; c <= last; ++c)
        codes.append(c);
    for (int i = 0; i < repeats; ++i)
        codes.append(last);
    codes.append(clear + 1);
    return codes;
}

} // namespace

QVector<QPair<QByteArray, QByteArray>> generated()
{
    QVector<QPair<QByteArray, QByteArray>> out;
    const auto add = [&out](const char *name, const QByteArray &gif) {
        out.append({ QByteArray(name), gif });
    };

    add("static-4x2", GifWriter().header().screen(4, 2, { 0xff0000, 0x00ff00 })
                              .image(0, 0, 4, 2, { 0, 1, 1, 0, 1, 0, 0, 1 }).trailer().data());
    add("gif87a-no-global-table", GifWriter().header("GIF87a").screen(3, 3)
                                          .image(0, 0, 3, 3, pattern(3, 3, 4)).trailer().data());
    add("local-table-interlaced",
        GifWriter().header().screen(9, 17, palette(4), 1)
                .image(0, 0, 9, 17, pattern(9, 17, 16), palette(16), true).trailer().data());
    add("interlaced-transparent",
        GifWriter().header().screen(5, 11, palette(8)).graphicControl(3, 0, 2)
                .image(0, 0, 5, 11, pattern(5, 11, 8), {}, true).trailer().data());
    add("interlaced-3-rows", GifWriter().header().screen(2, 3, palette(2))
                                     .image(0, 0, 2, 3, pattern(2, 3, 2), {}, true).trailer().data());
    // The passes run over the frame's own 16 rows; the screen shows its first 5.
    add("interlaced-taller-than-screen",
        GifWriter().header().screen(2, 5, palette(16))
                .image(0, 0, 2, 16, pattern(2, 16, 16), {}, true).trailer().data());

    {
        GifWriter w;
        w.header().screen(16, 16, palette(16), 3).loop(0);
        w.graphicControl(0, GifWriter::DisposalNone).image(0, 0, 16, 16, pattern(16, 16, 16));
        w.graphicControl(1, GifWriter::DisposalBackground, 4).image(2, 2, 8, 8, pattern(8, 8, 16, 7));
        w.graphicControl(2, GifWriter::DisposalPrevious, 1).image(4, 4, 10, 10, pattern(10, 10, 16, 3));
        w.graphicControl(65535, 7, -1).image(1, 3, 5, 4, pattern(5, 4, 16, 9), palette(32));
        w.graphicControl(5, GifWriter::DisposalKeep).image(0, 0, 16, 16, pattern(16, 16, 16, 11));
        add("animation-disposals", w.loop(3).trailer().data());
    }
    {
        GifWriter w;
        w.header().screen(20, 20, palette(4));
        for (int i = 0; i < 12; ++i) {
            const int wide = i % 2 ? 18 : 3;
            const int high = i % 2 ? 2 : 17;
            w.graphicControl(2, GifWriter::DisposalPrevious, i % 3 ? -1 : 0)
                    .image(i, i / 2, wide, high, pattern(wide, high, 4, quint32(i)));
        }
        add("restore-previous-varying", w.trailer().data());
    }
    add("first-frame-offset-background",
        GifWriter().header().screen(6, 6, palette(4), 2)
                .image(1, 1, 3, 3, pattern(3, 3, 4), palette(4)).trailer().data());

    // Extensions: comment, plain text, an unknown application, NETSCAPE variants, graphic
    // control blocks of odd lengths.
    add("extensions",
        GifWriter().header().screen(2, 2, palette(2)).comment("a comment")
                .byte(0x21).byte(0x01).subBlocks(QByteArray(13, 'p'))
                .byte(0x21).byte(0xff).byte(11).raw("ANIMEXTS1.0").subBlocks("\x01\x05\x00")
                .byte(0x21).byte(0xff).byte(8).raw("NETSCAPE").byte(5).raw("\x01\x07\x00\x09\x09").byte(0)
                .byte(0x21).byte(0xff).byte(14).raw("NETSCAPE2.0xyz").byte(0).byte(0)
                .byte(0x21).byte(0xf9).byte(0).byte(0)
                .byte(0x21).byte(0xf9).byte(2).byte(0x05).byte(0x10).byte(0)
                .byte(0x21).byte(0xf9).byte(10).raw(QByteArray(10, '\x09')).byte(0)
                .byte(0x21).byte(0x77).subBlocks("unknown label")
                .image(0, 0, 2, 2, { 0, 1, 1, 0 }).trailer().raw("trailing bytes").data());

    // LZW corner cases, written code by code.
    add("lzw-no-clear-code",
        GifWriter().header().screen(4, 1, palette(4)).imageDescriptor(0, 0, 4, 1)
                .imageData(GifWriter::lzwCodes({ 1, 2, 3, 0, 5 }, 2), 2).trailer().data());
    add("lzw-double-clear",
        GifWriter().header().screen(4, 1, palette(4)).imageDescriptor(0, 0, 4, 1)
                .imageData(GifWriter::lzwCodes({ 4, 4, 1, 4, 2, 6, 5 }, 2), 2).trailer().data());
    add("lzw-code-above-next",
        GifWriter().header().screen(8, 2, palette(4)).imageDescriptor(0, 0, 8, 2)
                .imageData(GifWriter::lzwCodes({ 4, 1, 6, 7, 9, 15, 2, 5 }, 2), 2).trailer().data());
    add("lzw-end-code-then-junk",
        GifWriter().header().screen(4, 4, palette(4)).imageDescriptor(0, 0, 4, 4)
                .imageData(GifWriter::lzwCodes({ 4, 1, 5 }, 2) + QByteArray(40, '\x5a'), 2)
                .image(0, 0, 4, 4, pattern(4, 4, 4)).trailer().data());
    add("lzw-code-size-12",
        GifWriter().header().screen(4, 2, palette(4)).imageDescriptor(0, 0, 4, 2)
                .imageData(GifWriter::lzwCodes({ 4096, 1, 4200, 4098, 2, 4097 }, 12), 12)
                .trailer().data());
    add("lzw-code-size-13",
        GifWriter().header().screen(4, 2, palette(4)).imageDescriptor(0, 0, 4, 2)
                .imageData(QByteArray(8, '\x11'), 13).trailer().data());
    add("lzw-code-size-1",
        GifWriter().header().screen(4, 2, palette(2)).imageDescriptor(0, 0, 4, 2)
                .imageData(GifWriter::lzwEncode(pattern(4, 2, 2), 1), 1).trailer().data());
    add("lzw-code-size-1-clears",
        GifWriter().header().screen(96, 64, palette(2)).imageDescriptor(0, 0, 96, 64)
                .imageData(GifWriter::lzwEncode(pattern(96, 64, 2), 1), 1).trailer().data());
    add("lzw-full-table",
        GifWriter().header().screen(64, 64, palette(256))
                .image(0, 0, 64, 64, pattern(64, 64, 256)).trailer().data());
    add("lzw-long-run",
        GifWriter().header().screen(64, 64, palette(4)).imageDescriptor(0, 0, 64, 64)
                .imageData(GifWriter::lzwCodes(longRunCodes(2, 700, 3), 2), 2).trailer().data());
    // Runs of one value over several rows, the transparent index among them, on a
    // covering first frame and on a frame past the screen's edges.
    {
        QVector<int> runs;
        for (int i = 0; runs.size() < 40 * 30; ++i)
            runs += run(i % 3 ? 150 + i * 7 % 200 : 1 + i % 3, i * 5 % 4);
        GifWriter w;
        w.header().screen(40, 30, palette(4)).graphicControl(0, GifWriter::DisposalNone, 2);
        w.image(0, 0, 40, 30, runs.mid(0, 40 * 30));
        w.graphicControl(0, GifWriter::DisposalNone, 3).image(30, 20, 17, 20, runs.mid(100, 400));
        add("runs-transparent", w.trailer().data());
    }
    // Strings of 1 to 51 values on rows of 13: every length around the fast path's
    // 8-value blocks, starting and ending at every place in a row.
    add("lzw-strings-across-blocks",
        GifWriter().header().screen(13, 120, palette(8)).imageDescriptor(0, 0, 13, 120)
                .imageData(GifWriter::lzwCodes(longRunCodes(3, 60, 4), 3), 3).trailer().data());
    // A table grown to entry 200 and cleared; in the next one a code beyond the next
    // free entry (14, where 11 is next) becomes the previous code, so entry 12 is made
    // on it and its chain walks into an entry the first table made.
    {
        QVector<int> codes = longRunCodes(3, 200, 0);
        codes.removeLast(); // the end code
        codes << 8 << 1 << 2 << 14 << 3 << 12 << 9;
        add("lzw-walk-into-an-earlier-table",
            GifWriter().header().screen(200, 100, palette(8)).imageDescriptor(0, 0, 200, 100)
                    .imageData(GifWriter::lzwCodes(codes, 3), 3).trailer().data());
    }
    // Two tables of strings of one and two values in a frame of 160 columns: the first
    // one's clear code gives the second to the fast path's one-block form, in which
    // every tenth code is the entry about to be made.
    {
        QVector<int> codes;
        for (int count : { 101, 150 }) {
            codes << 16 << 1;
            for (int i = 0; i < count; ++i) {
                if (i % 2 || i < 2)
                    codes << (i * 5 + count) % 16;
                else
                    codes << (i % 10 == 0 ? 18 + i : 18 + i - 2);
            }
        }
        codes << 17;
        add("lzw-one-block-form",
            GifWriter().header().screen(160, 4, palette(16)).imageDescriptor(0, 0, 160, 4)
                    .imageData(GifWriter::lzwCodes(codes, 4), 4).trailer().data());
    }
    add("lzw-self-reference",
        GifWriter().header().screen(8, 1, palette(4)).imageDescriptor(0, 0, 8, 1)
                .imageData(GifWriter::lzwCodes({ 4, 3, 6, 6, 7, 5 }, 2), 2, 1).trailer().data());
    add("lzw-one-byte-sub-blocks",
        GifWriter().header().screen(7, 5, palette(8)).imageDescriptor(0, 0, 7, 5)
                .imageData(GifWriter::lzwEncode(pattern(7, 5, 8), 3), 3, 1).trailer().data());
    // Data in sub-blocks of a few bytes, which the fast path joins: a photo-like table
    // (the block form), a noise-like one (the direct form), and a frame whose last pixel
    // comes in the middle of the joined bytes.
    add("short-sub-blocks-block-form",
        GifWriter().header().screen(64, 48, palette(256)).imageDescriptor(0, 0, 64, 48)
                .imageData(GifWriter::lzwEncode(pattern(64, 48, 256), 8), 8, 7).trailer().data());
    add("short-sub-blocks-direct-form",
        GifWriter().header().screen(96, 96, palette(256)).imageDescriptor(0, 0, 96, 96)
                .imageData(GifWriter::lzwEncode(pattern(96, 96, 256, 5), 8), 8, 3)
                .trailer().data());
    add("short-sub-blocks-frame-ends-inside",
        GifWriter().header().screen(5, 5, palette(4)).imageDescriptor(0, 0, 5, 5)
                .imageData(GifWriter::lzwCodes(longRunCodes(2, 30, 3), 2), 2, 2)
                .image(0, 0, 5, 5, pattern(5, 5, 4)).trailer().data());
    // A covering first frame with a transparent index, whose third code lies beyond the
    // next free entry: the plain path takes the codes from there on, with transparent
    // values among them, on a canvas the fast path has not zeroed.
    add("transparent-first-frame-corrupt-code",
        GifWriter().header().screen(8, 4, palette(4)).graphicControl(0, GifWriter::DisposalNone, 1)
                .imageDescriptor(0, 0, 8, 4)
                .imageData(GifWriter::lzwCodes({ 4, 0, 7, 1, 1, 2, 1, 3, 1, 5 }, 2), 2)
                .trailer().data());
    add("no-image-data",
        GifWriter().header().screen(3, 3, palette(2)).imageDescriptor(0, 0, 3, 3)
                .byte(2).byte(0).image(0, 0, 3, 3, pattern(3, 3, 2)).trailer().data());

    // Geometry a hostile file asks for.
    add("frame-beyond-screen",
        GifWriter().header().screen(4, 4, palette(4)).graphicControl(2, GifWriter::DisposalBackground)
                .image(6, 1, 3, 3, pattern(3, 3, 4)).graphicControl(2, GifWriter::DisposalPrevious)
                .image(1, 7, 3, 3, pattern(3, 3, 4)).image(2, 2, 5, 5, pattern(5, 5, 4), {}, true)
                .trailer().data());
    add("screen-zero", GifWriter().header().screen(0, 0, palette(2))
                               .image(1, 2, 3, 2, pattern(3, 2, 2)).trailer().data());
    add("screen-huge-frame-tiny", GifWriter().header().screen(65535, 65535, palette(2))
                                          .image(0, 0, 1, 1, { 1 }).trailer().data());
    add("screen-bogus-frames-grow",
        GifWriter().header().screen(5000, 5000, palette(4)).image(0, 0, 10, 10, pattern(10, 10, 4))
                .graphicControl(2, GifWriter::DisposalPrevious).image(100, 100, 300, 300, run(900, 1))
                .image(3, 3, 400, 400, {}, {}, true).trailer().data());
    add("frame-huge-screen-tiny",
        GifWriter().header().screen(4, 4, palette(4)).imageDescriptor(0, 0, 65535, 65535)
                .imageData(GifWriter::lzwCodes(longRunCodes(2, 500, 2), 2), 2).trailer().data());
    add("frame-edge-sums",
        GifWriter().header().screen(6, 6, palette(4)).imageDescriptor(65535, 65535, 65535, 65535)
                .imageData(GifWriter::lzwEncode(pattern(6, 6, 4), 2), 2)
                .imageDescriptor(65000, 0, 1000, 6, {}, true)
                .imageData(GifWriter::lzwEncode(pattern(8, 6, 4), 2), 2).trailer().data());
    add("frame-zero-width-data",
        GifWriter().header().screen(3, 3, palette(2)).imageDescriptor(1, 1, 0, 3, {}, true)
                .imageData(GifWriter::lzwEncode(run(200, 1), 2), 2).trailer().data());
    add("frame-ends-mid-string",
        GifWriter().header().screen(9, 9, palette(4)).imageDescriptor(0, 0, 7, 3)
                .imageData(GifWriter::lzwCodes(longRunCodes(2, 40, 2), 2), 2)
                .imageDescriptor(1, 1, 7, 5, {}, true)
                .imageData(GifWriter::lzwEncode(pattern(7, 9, 4), 2), 2).trailer().data());
    add("frame-ends-then-self-reference",
        GifWriter().header().screen(2, 2, palette(4)).imageDescriptor(0, 0, 1, 1)
                .imageData(GifWriter::lzwCodes({ 4, 0, 7, 7, 7, 5 }, 2), 2)
                .image(0, 0, 2, 2, pattern(2, 2, 4)).trailer().data());
    add("frame-1x1-lots-of-data",
        GifWriter().header().screen(1, 1, palette(2)).imageDescriptor(0, 0, 1, 1)
                .imageData(GifWriter::lzwEncode(pattern(50, 50, 2), 2), 2).trailer().data());

    // Broken streams.
    const QByteArray twoFrames = GifWriter().header().screen(8, 8, palette(4))
            .graphicControl(4, GifWriter::DisposalBackground, 3).image(0, 0, 8, 8, pattern(8, 8, 4))
            .image(2, 2, 4, 4, pattern(4, 4, 4), {}, true).trailer().data();
    add("truncated-in-second-frame", twoFrames.left(twoFrames.size() - 6));
    add("truncated-in-screen", twoFrames.left(9));
    add("bad-introducer",
        GifWriter().header().screen(2, 2, palette(2)).image(0, 0, 2, 2, { 1, 0, 0, 1 })
                .byte(0x00).image(0, 0, 2, 2, { 0, 1, 1, 0 }).trailer().data());
    add("short-header", QByteArray("GIF8"));
    return out;
}

} // namespace GifSeeds
