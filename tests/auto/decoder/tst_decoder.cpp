// Tests of the GIF block parser, driven through QGifDecoder::decode with hand-built
// streams: how many bytes each call takes and where it stops, the state it ends in, the
// values it reports (delay, loop value, canvas size), the skipping of extensions, the
// failures, and the same results whatever pieces the input is cut into.

#include <QtTest/QtTest>

#include "gifwriter.h"
#include "qgifdecoder_p.h"
#include "streamcheck.h"
#include "testsupport.h"

#include <memory>

namespace {

// Out-values that the decoder has not written keep this.
constexpr int Untouched = GifCheck::DecoderRig::Unwritten;

const QVector<QRgb> palette = { 0xff0000, 0x00ff00, 0x0000ff, 0xffffff };

// A decoder with the canvas and out-values a handler would give it.
using GifCheck::DecoderRig;

// Header and a 4x2 screen with the four-colour global table.
GifWriter start()
{
    GifWriter w;
    w.header().screen(4, 2, palette);
    return w;
}

QByteArray oneFrameGif()
{
    return start().image(0, 0, 4, 2, { 0, 1, 2, 3, 3, 2, 1, 0 }).trailer().data();
}

// Feeds all of bytes, going on after each frame's end as the handler does; returns the
// bytes consumed, or -1 when a call refuses them.
int feedFrames(DecoderRig &f, const QByteArray &bytes)
{
    int offset = 0;
    while (offset < bytes.size()) {
        const int result = f.feed(bytes.mid(offset));
        if (result < 0)
            return -1;
        offset += result;
        if (!f.decoder.frameComplete)
            break;
        f.decoder.frameComplete = false;
        f.decoder.frameStarted = false;
    }
    return offset;
}

// With code size 2 (clear 4, end 5), "0, 7, 7" makes entry 7 its own prefix; the next 7
// walks into it, and the stream fails.
QByteArray selfReferencingCodes()
{
    return GifWriter::lzwCodes({ 4, 0, 7, 7, 7 }, 2);
}

} // namespace

Q_DECLARE_METATYPE(QGifDecoder::State)

class tst_decoder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void emptyCalls();
    void trailer_data();
    void trailer();
    void badIntroducer_data();
    void badIntroducer();
    void cutScreenDescriptor_data();
    void cutScreenDescriptor();
    void stopsAfterFrame();
    void globalTable_data();
    void globalTable();
    void skippedExtensions_data();
    void skippedExtensions();
    void looping_data();
    void looping();
    void loopReportedAtSubBlockEnd();
    void graphicControl_data();
    void graphicControl();
    void twoControlsBeforeOneImage();
    void codeSize_data();
    void codeSize();
    void emptyImageData();
    void otherHeader_data();
    void otherHeader();
    void chunking_data();
    void chunking();
    void lzwRoundTrip_data();
    void lzwRoundTrip();

private:
    std::unique_ptr<GifTest::Silence> silence;
};

void tst_decoder::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
}

// The decoder writes no messages, whatever it is fed: every test runs while the
// messages are collected, and fails when there are any.
void tst_decoder::init()
{
    silence.reset(new GifTest::Silence);
}

void tst_decoder::cleanup()
{
    silence.reset();
    VERIFY_SILENT();
}

// A call without bytes changes nothing, in any state.
void tst_decoder::emptyCalls()
{
    DecoderRig f;
    QCOMPARE(f.feed(QByteArray()), 0);
    QCOMPARE(f.state(), QGifDecoder::ExpectHeader);
    QCOMPARE(f.decoder.decode(&f.canvas, nullptr, 0, &f.delay, &f.loop, &f.size), 0);

    const QByteArray gif = start().graphicControl(3).imageDescriptor(0, 0, 4, 2).data();
    QCOMPARE(f.feed(gif), int(gif.size()));
    QCOMPARE(f.state(), QGifDecoder::ExpectCodeSize);
    QCOMPARE(f.feed(QByteArray()), 0);
    QCOMPARE(f.state(), QGifDecoder::ExpectCodeSize);
    QCOMPARE(f.delay, 30);
    QCOMPARE(f.size, QSize(4, 2));
    QVERIFY(!f.decoder.frameStarted);
    QVERIFY(!f.decoder.frameComplete);

    QCOMPARE(f.feed(QByteArray(1, char(13))), 1);
    QCOMPARE(f.state(), QGifDecoder::Failed);
    QCOMPARE(f.feed(QByteArray()), 0);
    QCOMPARE(f.state(), QGifDecoder::Failed);
}

void tst_decoder::trailer_data()
{
    QTest::addColumn<QByteArray>("before"); // the stream up to the trailer
    QTest::newRow("after a frame") << start().image(0, 0, 4, 2, QVector<int>(8, 1)).data();
    QTest::newRow("after the screen") << GifWriter().header().screen(4, 2).data();
    QTest::newRow("after the global table") << start().data();
    QTest::newRow("after an extension") << start().graphicControl(2).data();
}

// The trailer ends the stream and the call; every byte behind it is taken one per call
// and ignored.
void tst_decoder::trailer()
{
    QFETCH(QByteArray, before);
    {
        DecoderRig f;
        QCOMPARE(feedFrames(f, before), int(before.size()));
        QCOMPARE(f.feed(QByteArray(1, '\x3b')), 1);
        QCOMPARE(f.state(), QGifDecoder::Finished);
    }

    DecoderRig f;
    QCOMPARE(feedFrames(f, before), int(before.size()));
    const int delay = f.delay;
    const QImage canvas = f.canvas;
    const QByteArray behind("\x3b\x2c\x21\x3b\0\xff", 6);
    QCOMPARE(f.feed(behind), 1);
    QCOMPARE(f.state(), QGifDecoder::Finished);
    for (int i = 1; i < behind.size(); ++i) {
        QCOMPARE(f.feed(behind.mid(i)), 1);
        QCOMPARE(f.state(), QGifDecoder::Finished);
    }
    QCOMPARE(f.feed(QByteArray()), 0);
    QVERIFY(!f.decoder.frameComplete);
    QCOMPARE(f.delay, delay);
    QCOMPARE(f.loop, Untouched);
    QCOMPARE(f.canvas, canvas);
}

void tst_decoder::badIntroducer_data()
{
    QTest::addColumn<QByteArray>("before"); // the stream up to the introducer
    QTest::addColumn<int>("introducer");

    const QByteArray screen = GifWriter().header().screen(4, 2).data();
    const QByteArray table = start().data();
    const QByteArray frame = start().image(0, 0, 4, 2, QVector<int>(8, 1)).data();
    QTest::newRow("0x00 after the screen") << screen << 0x00;
    QTest::newRow("0x00 after the table") << table << 0x00;
    QTest::newRow("0x00 after a frame") << frame << 0x00;
    QTest::newRow("0x3A after a frame") << frame << 0x3a;
    QTest::newRow("0x2D after a frame") << frame << 0x2d;
    QTest::newRow("0xFF after a comment") << start().comment("abc").data() << 0xff;
}

// A byte other than 0x21, 0x2C or 0x3B where a block starts: the call takes it and stops,
// the stream has failed, and every later call with bytes returns -1.
void tst_decoder::badIntroducer()
{
    QFETCH(QByteArray, before);
    QFETCH(int, introducer);

    DecoderRig f;
    const QByteArray gif = before + char(introducer) + oneFrameGif().mid(6 + 7 + 12);
    int offset = 0;
    // A frame in front stops the call at its end first.
    for (;;) {
        const int result = f.feed(gif.mid(offset));
        QVERIFY(result > 0);
        offset += result;
        if (!f.decoder.frameComplete)
            break;
        f.decoder.frameComplete = false;
    }
    QCOMPARE(offset, int(before.size()) + 1);
    QCOMPARE(f.state(), QGifDecoder::Failed);
    const int delay = f.delay;
    const QImage canvas = f.canvas;
    QCOMPARE(f.feed(gif.mid(offset)), -1);
    QCOMPARE(f.feed(QByteArray(1, '\x3b')), -1);
    QCOMPARE(f.feed(QByteArray()), 0);
    QCOMPARE(f.state(), QGifDecoder::Failed);
    QCOMPARE(f.delay, delay);
    QCOMPARE(f.loop, Untouched);
    QCOMPARE(f.canvas, canvas);
    QVERIFY(!f.decoder.frameComplete);
}

void tst_decoder::cutScreenDescriptor_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QGifDecoder::State>("after");
    QTest::newRow("global table") << oneFrameGif() << QGifDecoder::ExpectGlobalTable;
    QTest::newRow("no global table")
            << GifWriter().header().screen(4, 2).image(0, 0, 4, 2, QVector<int>(8, 1))
                       .trailer().data()
            << QGifDecoder::ExpectIntroducer;
}

// The screen descriptor cut after 4 of its 7 bytes waits for the rest; its first three
// bytes in the next call complete it.
void tst_decoder::cutScreenDescriptor()
{
    QFETCH(QByteArray, gif);
    QFETCH(QGifDecoder::State, after);
    DecoderRig f;
    QCOMPARE(f.feed(gif.left(10)), 10);
    QCOMPARE(f.state(), QGifDecoder::ExpectScreenDescriptor);
    QCOMPARE(f.feed(gif.mid(10, 3)), 3);
    QCOMPARE(f.state(), after);
    QCOMPARE(f.feed(gif.mid(13)), int(gif.size()) - 13 - 1);
    QVERIFY(f.decoder.frameComplete);
    QCOMPARE(f.size, QSize(4, 2));

    DecoderRig whole;
    QCOMPARE(whole.feed(gif), int(gif.size()) - 1);
    QCOMPARE(f.canvas, whole.canvas);
}

// A call that holds a whole frame and the start of the next stops right after the
// frame's zero-length sub-block and leaves the rest.
void tst_decoder::stopsAfterFrame()
{
    GifWriter w = start();
    w.graphicControl(4).image(0, 0, 4, 2, QVector<int>(8, 2));
    const int frameEnd = w.size();
    const QByteArray gif = w.graphicControl(9).image(1, 0, 2, 2, { 1, 1, 1, 1 }).trailer().data();

    DecoderRig f;
    QCOMPARE(f.feed(gif), frameEnd);
    QVERIFY(f.decoder.frameComplete);
    QVERIFY(f.decoder.frameStarted);
    QCOMPARE(f.state(), QGifDecoder::ExpectIntroducer);
    QCOMPARE(f.delay, 40);
    QCOMPARE(f.size, QSize(4, 2));
    QCOMPARE(f.canvas.size(), QSize(4, 2));
    const QImage first = f.canvas;

    // The flags stay set until the caller clears them.
    f.decoder.frameComplete = false;
    f.decoder.frameStarted = false;
    QCOMPARE(f.feed(gif.mid(frameEnd)), int(gif.size()) - frameEnd - 1);
    QVERIFY(f.decoder.frameComplete);
    QCOMPARE(f.delay, 90);
    QCOMPARE(f.feed(gif.right(1)), 1);
    QCOMPARE(f.state(), QGifDecoder::Finished);
    // The first frame handed out is not changed by the second.
    QCOMPARE(GifTest::pixel(first, 1, 0), GifTest::pixel(first, 0, 0));
    QVERIFY(GifTest::pixel(f.canvas, 1, 0) != GifTest::pixel(f.canvas, 0, 0));
}

void tst_decoder::globalTable_data()
{
    QTest::addColumn<int>("sizeBits");
    for (int bits = 0; bits < 8; ++bits)
        QTest::addRow("%d entries", 2 << bits) << bits;
}

// A global table of 2 << n entries takes exactly 3 bytes each; without the table flag
// the size bits read nothing.
void tst_decoder::globalTable()
{
    QFETCH(int, sizeBits);
    const int tableBytes = 3 * (2 << sizeBits);
    const QByteArray gif = GifWriter().header().screen(2, 1, palette, 0, sizeBits)
            .image(0, 0, 2, 1, { 0, 1 }).trailer().data();
    DecoderRig f;
    QCOMPARE(f.feed(gif.left(13 + tableBytes - 1)), 13 + tableBytes - 1);
    QCOMPARE(f.state(), QGifDecoder::ExpectGlobalTable);
    QCOMPARE(f.feed(gif.mid(13 + tableBytes - 1, 1)), 1);
    QCOMPARE(f.state(), QGifDecoder::ExpectIntroducer);
    QCOMPARE(f.feed(gif.mid(13 + tableBytes)), int(gif.size()) - 13 - tableBytes - 1);
    QVERIFY(f.decoder.frameComplete);

    // The same size bits with the table flag clear: an introducer follows at once.
    QByteArray bare = GifWriter().header().screen(2, 1).data();
    bare[10] = char(0x70 | sizeBits);
    DecoderRig g;
    QCOMPARE(g.feed(bare), 13);
    QCOMPARE(g.state(), QGifDecoder::ExpectIntroducer);
    const QByteArray image = GifWriter().image(0, 0, 2, 1, { 0, 1 }).trailer().data();
    QCOMPARE(g.feed(image), int(image.size()) - 1);
    QVERIFY(g.decoder.frameComplete);
    QCOMPARE(g.size, QSize(2, 1));
}

void tst_decoder::skippedExtensions_data()
{
    QTest::addColumn<QByteArray>("extension");
    QTest::newRow("comment") << GifWriter().comment("a comment").data();
    QTest::newRow("long comment") << GifWriter().comment(QByteArray(700, 'c')).data();
    QTest::newRow("empty comment") << GifWriter().comment(QByteArray()).data();
    QTest::newRow("plain text")
            << GifWriter().byte(0x21).byte(0x01).byte(12).raw(QByteArray(12, '\x01'))
                       .subBlocks("text on the canvas").data();
    QTest::newRow("unknown label")
            << GifWriter().byte(0x21).byte(0x42).subBlocks(QByteArray(300, '\xf9')).data();
    QTest::newRow("unknown label, no data") << GifWriter().byte(0x21).byte(0x00).byte(0).data();
    QTest::newRow("other application")
            << GifWriter().byte(0x21).byte(0xff).byte(11).raw("ANIMEXTS1.0").byte(3).byte(1)
                       .word(5).byte(0).data();
    QTest::newRow("NETSCAPE with a zero byte")
            << GifWriter().byte(0x21).byte(0xff).byte(11).raw(QByteArray("NETSCAP\0" "2.0", 11))
                       .byte(3).byte(1).word(5).byte(0).data();
    QTest::newRow("short application id")
            << GifWriter().byte(0x21).byte(0xff).byte(3).raw("NET").byte(3).byte(1).word(5)
                       .byte(0).data();
}

// Comments, plain text, unknown extensions and foreign application blocks are walked
// sub-block by sub-block and change nothing.
void tst_decoder::skippedExtensions()
{
    QFETCH(QByteArray, extension);
    const QByteArray head = start().graphicControl(3).data();
    const QByteArray tail = GifWriter().image(0, 0, 4, 2, { 0, 1, 2, 3, 3, 2, 1, 0 })
            .trailer().data();

    DecoderRig plain;
    QCOMPARE(plain.feed(head + tail), int(head.size() + tail.size()) - 1);

    DecoderRig f;
    QCOMPARE(f.feed(head + extension), int(head.size() + extension.size()));
    QCOMPARE(f.state(), QGifDecoder::ExpectIntroducer);
    QCOMPARE(f.feed(tail), int(tail.size()) - 1);
    QVERIFY(f.decoder.frameComplete);
    QCOMPARE(f.delay, 30);
    QCOMPARE(f.loop, Untouched);
    QCOMPARE(f.size, plain.size);
    QCOMPARE(f.canvas, plain.canvas);
}

namespace {
QByteArray application(int length, const QByteArray &id, const QByteArray &subBlocks)
{
    return GifWriter().byte(0x21).byte(0xff).byte(length).raw(id).raw(subBlocks).data();
}
} // namespace

void tst_decoder::looping_data()
{
    QTest::addColumn<QByteArray>("extension");
    QTest::addColumn<int>("loop");

    const QByteArray five("\x03\x01\x05\x00\x00", 5);
    QTest::newRow("1, 5, 0") << application(11, "NETSCAPE2.0", five) << 5;
    QTest::newRow("1, 0, 0")
            << application(11, "NETSCAPE2.0", QByteArray("\x03\x01\x00\x00\x00", 5)) << 0;
    QTest::newRow("65535")
            << application(11, "NETSCAPE2.0", QByteArray("\x03\x01\xff\xff\x00", 5)) << 65535;
    QTest::newRow("256 + 2")
            << application(11, "NETSCAPE2.0", QByteArray("\x03\x01\x02\x01\x00", 5)) << 258;
    QTest::newRow("identifier byte not examined")
            << application(11, "NETSCAPE2.0", QByteArray("\x03\x07\x05\x00\x00", 5)) << 5;
    QTest::newRow("other authentication code") << application(11, "NETSCAPExyz", five) << 5;
    QTest::newRow("length byte 8") << application(8, "NETSCAPE", five) << 5;
    QTest::newRow("length byte 14") << application(14, "NETSCAPE2.0abc", five) << 5;
    QTest::newRow("loop sub-block of 5 bytes")
            << application(11, "NETSCAPE2.0", QByteArray("\x05\x01\x09\x00\xaa\xbb\x00", 7))
            << 9;
    QTest::newRow("second loop sub-block skipped")
            << application(11, "NETSCAPE2.0", QByteArray("\x03\x01\x05\x00\x03\x01\x09\x00\x00", 9))
            << 5;
    QTest::newRow("zero-length loop sub-block")
            << application(11, "NETSCAPE2.0", QByteArray(1, '\0')) << Untouched;
    QTest::newRow("other identifier") << application(11, "NETSCAPF2.0", five) << Untouched;
    QTest::newRow("lower case identifier") << application(11, "netscape2.0", five) << Untouched;
}

// The NETSCAPE looping extension: its raw 16-bit value is reported; anything else leaves
// the loop value alone. Either way the extension ends at its terminator.
void tst_decoder::looping()
{
    QFETCH(QByteArray, extension);
    QFETCH(int, loop);
    const QByteArray head = start().data();
    DecoderRig f;
    QCOMPARE(f.feed(head + extension), int(head.size() + extension.size()));
    QCOMPARE(f.state(), QGifDecoder::ExpectIntroducer);
    QCOMPARE(f.loop, loop);
    QCOMPARE(f.delay, Untouched);
    const QByteArray tail = GifWriter().image(0, 0, 4, 2, QVector<int>(8, 3)).trailer().data();
    QCOMPARE(f.feed(tail), int(tail.size()) - 1);
    QVERIFY(f.decoder.frameComplete);
}

// A loop sub-block longer than 3 bytes reports its value with its last byte.
void tst_decoder::loopReportedAtSubBlockEnd()
{
    const QByteArray gif = start().data()
            + application(11, "NETSCAPE2.0", QByteArray("\x05\x01\x09\x00\xaa\xbb\x00", 7));
    DecoderRig f;
    QCOMPARE(f.feed(gif.left(gif.size() - 2)), int(gif.size()) - 2);
    QCOMPARE(f.state(), QGifDecoder::ExpectLoopBlock);
    QCOMPARE(f.loop, Untouched);
    QCOMPARE(f.feed(gif.mid(gif.size() - 2, 1)), 1);
    QCOMPARE(f.loop, 9);
    QCOMPARE(f.state(), QGifDecoder::ExpectSkipBlockSize);
}

void tst_decoder::graphicControl_data()
{
    QTest::addColumn<QByteArray>("extension");
    QTest::addColumn<int>("delay");

    const auto control = [](int length, const QByteArray &body) {
        return GifWriter().byte(0x21).byte(0xf9).byte(length).raw(body).data();
    };
    QTest::newRow("delay 0") << GifWriter().graphicControl(0).data() << 100;
    QTest::newRow("delay 1") << GifWriter().graphicControl(1).data() << 100;
    QTest::newRow("delay 2") << GifWriter().graphicControl(2).data() << 20;
    QTest::newRow("delay 10") << GifWriter().graphicControl(10).data() << 100;
    QTest::newRow("delay 300") << GifWriter().graphicControl(300).data() << 3000;
    QTest::newRow("delay 65535") << GifWriter().graphicControl(65535).data() << 655350;
    QTest::newRow("with transparency and disposal")
            << GifWriter().graphicControl(7, GifWriter::DisposalPrevious, 2).data() << 70;
    QTest::newRow("length byte 2") << control(2, QByteArray("\x00\x34\x00", 3)) << 100;
    QTest::newRow("length byte 3") << control(3, QByteArray("\x00\x07\x00\x00", 4)) << 70;
    QTest::newRow("length byte 6")
            << control(6, QByteArray("\x00\x07\x00\x00\xaa\xbb\x00", 7)) << 70;
    QTest::newRow("length byte 0") << control(0, QByteArray(1, '\0')) << 100;
    QTest::newRow("length byte 0, then a sub-block")
            << control(0, QByteArray("\x02\x07\x00\x00", 4)) << 100;
    QTest::newRow("sub-blocks behind the block")
            << control(4, QByteArray("\x00\x07\x00\x00\x03\x01\x02\x03\x01\x09\x00", 11)) << 70;
}

// The delay of a graphic control extension, written when the extension ends, and the
// extension's end at its terminator whatever its length byte says.
void tst_decoder::graphicControl()
{
    QFETCH(QByteArray, extension);
    QFETCH(int, delay);
    const QByteArray head = start().data();
    DecoderRig f;
    QCOMPARE(f.feed(head + extension), int(head.size() + extension.size()));
    QCOMPARE(f.state(), QGifDecoder::ExpectIntroducer);
    QCOMPARE(f.delay, delay);
    QCOMPARE(f.loop, Untouched);
    const QByteArray tail = GifWriter().image(0, 0, 4, 2, QVector<int>(8, 3)).trailer().data();
    QCOMPARE(f.feed(tail), int(tail.size()) - 1);
    QVERIFY(f.decoder.frameComplete);
    QCOMPARE(f.delay, delay);
}

// Of two graphic control extensions before one image, the second's delay, disposal and
// transparency apply, and the frame before them is disposed of once, with its own code.
void tst_decoder::twoControlsBeforeOneImage()
{
    // Background index 3 (white) makes a wrong background disposal visible.
    GifWriter w;
    w.header().screen(3, 1, palette, 3);
    w.graphicControl(1, GifWriter::DisposalKeep).image(0, 0, 3, 1, { 0, 0, 0 });
    const int first = w.size();
    w.graphicControl(5, GifWriter::DisposalBackground, 1).graphicControl(7);
    w.image(1, 0, 1, 1, { 1 });
    const int second = w.size();
    const QByteArray gif = w.graphicControl(2).image(2, 0, 1, 1, { 2 }).trailer().data();

    const quint32 red = 0xffff0000, green = 0xff00ff00, blue = 0xff0000ff;
    DecoderRig f;
    QCOMPARE(f.feed(gif), first);
    f.decoder.frameComplete = false;
    QCOMPARE(f.feed(gif.mid(first)), second - first);
    QCOMPARE(f.delay, 70);
    QCOMPARE(GifTest::pixel(f.canvas, 0, 0), red);
    QCOMPARE(GifTest::pixel(f.canvas, 1, 0), green);
    QCOMPARE(GifTest::pixel(f.canvas, 2, 0), red);
    f.decoder.frameComplete = false;
    QCOMPARE(f.feed(gif.mid(second)), int(gif.size()) - second - 1);
    QCOMPARE(f.delay, 20);
    QCOMPARE(GifTest::pixel(f.canvas, 0, 0), red);
    QCOMPARE(GifTest::pixel(f.canvas, 1, 0), green);
    QCOMPARE(GifTest::pixel(f.canvas, 2, 0), blue);
}

void tst_decoder::codeSize_data()
{
    QTest::addColumn<int>("codeSize");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("2") << 2 << true;
    QTest::newRow("12") << 12 << true;
    QTest::newRow("13") << 13 << false;
    QTest::newRow("255") << 255 << false;
}

// A code size above 12 fails the stream and ends the call with the byte that broke it;
// the next byte meets the failed stream.
void tst_decoder::codeSize()
{
    QFETCH(int, codeSize);
    QFETCH(bool, accepted);
    const QByteArray head = start().imageDescriptor(0, 0, 4, 2).byte(codeSize).data();
    const QByteArray data = GifWriter().subBlocks(QByteArray(4, '\0')).trailer().data();
    {
        DecoderRig f;
        QCOMPARE(f.feed(head), int(head.size()));
        QCOMPARE(f.state(), accepted ? QGifDecoder::ExpectDataBlockSize : QGifDecoder::Failed);
        QCOMPARE(f.size, QSize(4, 2));
        QCOMPARE(f.feed(data), accepted ? int(data.size()) - 1 : -1);
    }
    DecoderRig f;
    QCOMPARE(f.feed(head + data), int(accepted ? head.size() + data.size() - 1 : head.size()));
    QCOMPARE(f.state(), accepted ? QGifDecoder::ExpectIntroducer : QGifDecoder::Failed);
    if (!accepted)
        QCOMPARE(f.decoder.failedState(), QGifDecoder::ExpectCodeSize);
    QCOMPARE(f.decoder.frameComplete, accepted);
    QCOMPARE(f.decoder.frameStarted, accepted);
}

// Image data that is only the terminator completes the frame without starting it;
// frameStarted comes with the first data byte, before its sub-block ends.
void tst_decoder::emptyImageData()
{
    const QByteArray head = start().imageDescriptor(0, 0, 4, 2).data();
    const QByteArray gif = head + GifWriter().byte(2).byte(0).image(0, 0, 4, 2, QVector<int>(8, 1))
            .trailer().data();
    DecoderRig f;
    QCOMPARE(f.feed(gif), int(head.size()) + 2);
    QVERIFY(f.decoder.frameComplete);
    QVERIFY(!f.decoder.frameStarted);
    QCOMPARE(f.state(), QGifDecoder::ExpectIntroducer);
    QCOMPARE(f.size, QSize(4, 2));
    f.decoder.frameComplete = false;

    // Descriptor, code size, length byte, one data byte.
    const int next = int(head.size()) + 2;
    QCOMPARE(f.feed(gif.mid(next, 13)), 13);
    QVERIFY(f.decoder.frameStarted);
    QVERIFY(!f.decoder.frameComplete);
    QCOMPARE(f.state(), QGifDecoder::ExpectDataBlock);
}

void tst_decoder::otherHeader_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::newRow("GIF87a") << QByteArray("GIF87a");
    QTest::newRow("GIF90a") << QByteArray("GIF90a");
    QTest::newRow("gif89a") << QByteArray("gif89a");
    QTest::newRow("zero bytes") << QByteArray(6, '\0');
    QTest::newRow("introducers") << QByteArray("\x21\x2c\x3b\x21\x2c\x3b");
}

// The decoder takes any six bytes as the header; checking the signature is the probe's
// business.
void tst_decoder::otherHeader()
{
    QFETCH(QByteArray, signature);
    const QByteArray gif = GifWriter().header().screen(4, 2, palette).loop(2).graphicControl(6)
            .image(0, 0, 4, 2, { 0, 1, 2, 3, 3, 2, 1, 0 }).trailer().data();
    QByteArray other = gif;
    other.replace(0, 6, signature);
    GifCheck::FrameStepper expected(gif, GifCheck::wholePieces());
    GifCheck::FrameStepper actual(other, GifCheck::wholePieces());
    const QString differs = GifCheck::compareSteppers(expected, actual,
                                                      QStringLiteral("other signature"));
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
    QCOMPARE(expected.frames, 1);
    QCOMPARE(expected.rig.state(), QGifDecoder::Finished);
}

void tst_decoder::chunking_data()
{
    QTest::addColumn<QByteArray>("gif");

    QTest::newRow("one frame") << oneFrameGif();
    {
        // Looping, disposal of every kind, transparency, a local table, interlacing,
        // frames partly off the screen, and extensions between them.
        GifWriter w;
        w.header().screen(8, 6, palette, 3).loop(3).comment("made for a test");
        w.graphicControl(5, GifWriter::DisposalBackground, 0)
                .image(1, 1, 4, 3, { 1, 2, 3, 0, 0, 1, 2, 3, 3, 2, 1, 0 });
        w.graphicControl(2, GifWriter::DisposalPrevious)
                .image(2, 0, 6, 6, QVector<int>(36, 2), { 0x123456, 0xabcdef, 0x777777 });
        w.byte(0x21).byte(0x01).byte(12).raw(QByteArray(12, '\0')).subBlocks("hi");
        QVector<int> rows;
        for (int i = 0; i < 48; ++i)
            rows.append(i / 8 % 4);
        w.graphicControl(65535, GifWriter::DisposalKeep, 1).image(0, 0, 8, 6, rows, {}, true);
        w.graphicControl(3).image(6, 4, 4, 4, QVector<int>(16, 1)).loop(0);
        QTest::newRow("animated") << w.trailer().data();
    }
    QTest::newRow("bytes after the trailer") << oneFrameGif() + QByteArray("\x21\xf9\x04", 3);
    QTest::newRow("bad introducer")
            << start().image(0, 0, 4, 2, QVector<int>(8, 1)).byte(0).raw(oneFrameGif()).data();
    QTest::newRow("code size 13")
            << start().graphicControl(4).imageDescriptor(0, 0, 4, 2).byte(13)
                       .subBlocks(QByteArray(9, '\x55')).trailer().data();
    {
        const QByteArray broken = selfReferencingCodes() + QByteArray(3, '\0');
        QTest::newRow("broken LZW chain")
                << start().image(0, 0, 4, 2, QVector<int>(8, 2)).imageDescriptor(0, 0, 4, 2)
                           .imageData(broken, 2, 2).trailer().data();
    }
    {
        const QByteArray gif = start().graphicControl(8).image(0, 0, 4, 2, { 0, 1, 2, 3, 0, 1, 2, 3 })
                .data();
        QTest::newRow("cut inside image data") << gif.left(gif.size() - 3);
    }
    QTest::newRow("empty image data")
            << start().imageDescriptor(0, 0, 4, 2).byte(2).byte(0).graphicControl(2)
                       .image(0, 0, 4, 2, QVector<int>(8, 1)).trailer().data();
    QTest::newRow("no global table")
            << GifWriter().header("GIF87a").screen(3, 3).image(0, 0, 3, 3, QVector<int>(9, 1))
                       .trailer().data();
    QTest::newRow("zero-size screen and frame")
            << GifWriter().header().screen(0, 0, palette).image(0, 0, 0, 0, {})
                       .image(0, 0, 2, 2, { 0, 1, 2, 3 }).trailer().data();
}

// Cut anywhere, the stream gives the same frames, out-values, flags, states, canvas and
// failure as in one piece, and every call keeps the decode contract: every split into
// two pieces, and single bytes throughout.
void tst_decoder::chunking()
{
    QFETCH(QByteArray, gif);
    for (int cut = 1; cut < gif.size(); ++cut) {
        const QString differs = GifCheck::checkCuts(gif, GifCheck::cutsAt({ cut }),
                                                    QStringLiteral("cut at %1").arg(cut));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }
    const QString differs = GifCheck::checkCuts(gif, GifCheck::fixedPieces(1),
                                                QStringLiteral("single bytes"));
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
}

void tst_decoder::lzwRoundTrip_data()
{
    QTest::addColumn<int>("colors");
    for (int colors : { 2, 4, 16, 256 })
        QTest::addRow("%d colours", colors) << colors;
}

// Indexes encoded by the test writer come back as their colours, through table growth to
// 12 bits and the clear codes that follow a full table.
void tst_decoder::lzwRoundTrip()
{
    QFETCH(int, colors);
    QVector<QRgb> table;
    for (int i = 0; i < colors; ++i)
        table.append(qRgb(i, 255 - i, i * 7));
    QVector<int> indexes;
    quint32 seed = 1;
    for (int i = 0; i < 300 * 200; ++i) {
        seed = seed * 1103515245 + 12345;
        indexes.append(i % 7 < 3 ? 0 : int((seed >> 16) % colors));
    }
    const QByteArray gif = GifWriter().header().screen(300, 200, table)
            .image(0, 0, 300, 200, indexes).trailer().data();
    DecoderRig f;
    QCOMPARE(f.feed(gif), int(gif.size()) - 1);
    QVERIFY(f.decoder.frameComplete);
    for (int i = 0; i < indexes.size(); ++i) {
        if (GifTest::pixel(f.canvas, i % 300, i / 300) != (0xff000000 | table.at(indexes.at(i))))
            QFAIL(qPrintable(QStringLiteral("pixel %1").arg(i)));
    }
}

QTEST_GUILESS_MAIN(tst_decoder)
#include "tst_decoder.moc"
