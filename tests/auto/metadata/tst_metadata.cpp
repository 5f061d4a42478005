// What a GIF says about itself: its comments, its XMP packet and its ICC profile, as
// Qt's reader and the frames it hands out show them, read whole and through a device
// that delivers a few bytes at a time. The streams are the "metadata-" seeds, which the
// properties and equivalence tests also cut at every byte and feed to both paths of the
// decoder, and, for the limits, a few large ones made here.

#include <QtTest/QtTest>

#include <QtCore/qbuffer.h>
#include <QtGui/qcolorspace.h>
#include <QtGui/qimagereader.h>

#include "gifwriter.h"
#include "qgifdecoder_p.h"
#include "seeds.h"
#include "streamcheck.h"
#include "testsupport.h"

namespace {

const char *const CommentKey = "Comment";
const char *const XmpKey = "XML:com.adobe.xmp";

QColorSpace displayP3()
{
    return QColorSpace(QColorSpace::DisplayP3);
}

QByteArray seed(const char *name)
{
    const QByteArray gif = GifSeeds::generatedStream(name);
    if (gif.isEmpty())
        qFatal("no seed stream %s", name);
    return gif;
}

// One 2x2 frame after the given extensions.
QByteArray oneFrameAfter(const GifWriter &extensions)
{
    return GifWriter(extensions).image(0, 0, 2, 2, { 0, 1, 1, 0 }).trailer().data();
}

GifWriter screen()
{
    return GifWriter().header().screen(2, 2, { 0xff0000, 0x0000ff });
}

} // namespace

class tst_metadata : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void frames_data();
    void frames();
    void readerText_data();
    void readerText();
    void limits_data();
    void limits();
};

void tst_metadata::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    GifTest::readAll(seed("metadata-comment"));
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

void tst_metadata::frames_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QStringList>("comments"); // the Comment text of each frame
    QTest::addColumn<bool>("xmp");             // every frame carries the packet
    QTest::addColumn<bool>("p3");              // every frame is in Display P3
    QTest::addColumn<int>("loopCount");

    QTest::newRow("one comment") << seed("metadata-comment")
                                 << QStringList{ "made with the test writer" } << false << false
                                 << 0;
    // UTF-8 and Latin-1 text; the comment behind a frame reaches the frames after it.
    const QString first = QStringLiteral("caf\u00e9 first\n\nafter a blank line");
    QTest::newRow("comments around frames")
            << seed("metadata-comments-around-frames")
            << QStringList{ first, first + QStringLiteral("\ncaf\u00e9 second") } << false
            << false << 0;
    QTest::newRow("XMP packet") << seed("metadata-xmp") << QStringList{ "" } << true << false
                                << 0;
    QTest::newRow("ICC profile") << seed("metadata-icc-display-p3") << QStringList{ "" }
                                 << false << true << 0;
    QTest::newRow("all three, looping, two frames")
            << seed("metadata-all-looping")
            << QStringList{ "made with the test writer", "made with the test writer" } << true
            << true << -1;
    QTest::newRow("two packets, two profiles") << seed("metadata-two-of-each")
                                               << QStringList{ "" } << true << true << 0;
    // The looping extension behind the packet is read: the block structure, not the
    // trailer, ends the XMP extension.
    QTest::newRow("damaged XMP trailer") << seed("metadata-xmp-damaged-trailer")
                                         << QStringList{ "" } << false << false << 2;
    // Walked as sub-blocks, the packet leads past the end of the file: the frame behind
    // it lies inside the extension, for the frame count as for the decoder.
    QTest::newRow("XMP without a trailer") << seed("metadata-xmp-no-trailer") << QStringList()
                                           << false << false << 0;
    QTest::newRow("XMP in ordinary sub-blocks") << seed("metadata-xmp-in-sub-blocks")
                                                << QStringList{ "" } << false << false << 0;
    QTest::newRow("ICC profile cut short") << seed("metadata-icc-cut-short")
                                           << QStringList{ "" } << false << false << 0;
    QTest::newRow("comment beyond the limit") << seed("metadata-comment-beyond-limit")
                                              << QStringList{ "first" } << false << false << 0;
}

// Every frame carries the comments met up to its end, joined by line breaks, and the
// XMP packet and colour space exactly; the frame count agrees on where the extensions
// end; nothing is said about bad metadata.
void tst_metadata::frames()
{
    QFETCH(QByteArray, gif);
    QFETCH(QStringList, comments);
    QFETCH(bool, xmp);
    QFETCH(bool, p3);
    QFETCH(int, loopCount);

    GifTest::Silence silence;
    QBuffer buffer(&gif);
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(QImageReader(&buffer, "gif").imageCount(), comments.size());
    for (const int chunk : { 0, 7 }) {
        const GifTest::Stream stream = chunk == 0 ? GifTest::readAll(gif)
                                                  : GifTest::readAllChunked(gif, chunk);
        QCOMPARE(stream.frames.size(), comments.size());
        QCOMPARE(stream.loopCount, loopCount);
        for (int i = 0; i < comments.size(); ++i) {
            const QImage &frame = stream.frames.at(i).image;
            QStringList keys;
            if (!comments.at(i).isEmpty())
                keys << CommentKey;
            if (xmp)
                keys << XmpKey;
            QCOMPARE(frame.textKeys(), keys);
            QCOMPARE(frame.text(CommentKey), comments.at(i));
            QCOMPARE(frame.text(XmpKey).toUtf8(), xmp ? GifSeeds::xmpPacket() : QByteArray());
            QCOMPARE(frame.colorSpace(), p3 ? displayP3() : QColorSpace());
        }
    }
    VERIFY_SILENT();
}

void tst_metadata::readerText_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QString>("before"); // text("Comment") before the first read
    QTest::addColumn<QString>("after");  // the same, asked first after every read

    QTest::newRow("one comment") << seed("metadata-comment") << "made with the test writer"
                                 << "made with the test writer";
    // The reader folds white space; the blank line does not split the comment apart.
    QTest::newRow("comments around frames")
            << seed("metadata-comments-around-frames")
            << QStringLiteral("caf\u00e9 first after a blank line")
            << QStringLiteral("caf\u00e9 first after a blank line caf\u00e9 second at the end");
    // The reader ends a key at its first colon: XMP is left to the frames.
    QTest::newRow("XMP packet") << seed("metadata-xmp") << "" << "";
    QTest::newRow("comment beyond the limit")
            << seed("metadata-comment-beyond-limit") << "first" << "first";
}

// QImageReader::text(): the comments before the first frame's image data are known
// before the first read, as its size is; the rest once reading has passed them (the
// reader keeps the first answer that has any text, so the second reader asks only after
// reading).
void tst_metadata::readerText()
{
    QFETCH(QByteArray, gif);
    QFETCH(QString, before);
    QFETCH(QString, after);

    QBuffer buffer(&gif);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QCOMPARE(reader.textKeys(), before.isEmpty() ? QStringList() : QStringList{ CommentKey });
    QCOMPARE(reader.text(CommentKey), before);
    QCOMPARE(reader.size(), QSize(2, 2));
    QVERIFY(!reader.read().isNull());

    QBuffer again(&gif);
    again.open(QIODevice::ReadOnly);
    QImageReader later(&again, "gif");
    while (!later.read().isNull()) { }
    QCOMPARE(later.textKeys(), after.isEmpty() ? QStringList() : QStringList{ CommentKey });
    QCOMPARE(later.text(CommentKey), after);
}

void tst_metadata::limits_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<bool>("kept");

    const int comments = QGifMetadata::CommentLimit;
    QTest::newRow("comments filling the limit")
            << oneFrameAfter(screen().comment("first").comment(QByteArray(comments - 5, 'x')))
            << QByteArray("comment") << true;
    QTest::newRow("a comment one byte beyond")
            << oneFrameAfter(screen().comment(QByteArray(comments + 1, 'x')))
            << QByteArray("comment") << false;
    // Any packet without zero bytes leads its walk into the trailer.
    QTest::newRow("XMP packet at the limit")
            << oneFrameAfter(screen().xmp(QByteArray(QGifMetadata::XmpLimit, 'x')))
            << QByteArray("xmp") << true;
    QTest::newRow("XMP packet one byte beyond")
            << oneFrameAfter(screen().xmp(QByteArray(QGifMetadata::XmpLimit + 1, 'x')))
            << QByteArray("xmp") << false;
    // Qt reads a profile with bytes behind its declared size.
    QByteArray profile = displayP3().iccProfile();
    profile.append(QByteArray(QGifMetadata::ProfileLimit - profile.size(), '\0'));
    QTest::newRow("ICC profile at the limit")
            << oneFrameAfter(screen().iccProfile(profile)) << QByteArray("icc") << true;
    QTest::newRow("ICC profile one byte beyond")
            << oneFrameAfter(screen().iccProfile(profile + '\0')) << QByteArray("icc") << false;
}

// Metadata up to its limit is kept, beyond it is skipped; the frame is the same either
// way.
void tst_metadata::limits()
{
    QFETCH(QByteArray, gif);
    QFETCH(QByteArray, kind);
    QFETCH(bool, kept);

    const GifTest::Stream plain = GifTest::readAll(oneFrameAfter(screen()));
    const GifTest::Stream stream = GifTest::readAll(gif);
    QCOMPARE(stream.frames.size(), 1);
    const QImage &frame = stream.frames.first().image;
    QVERIFY(GifCheck::sameImage(frame, plain.frames.first().image));
    if (kind == "comment")
        QCOMPARE(int(frame.text(CommentKey).size()), kept ? QGifMetadata::CommentLimit + 1 : 0);
    else if (kind == "xmp")
        QCOMPARE(int(frame.text(XmpKey).size()), kept ? QGifMetadata::XmpLimit : 0);
    else
        QCOMPARE(frame.colorSpace(), kept ? displayP3() : QColorSpace());
}

QTEST_GUILESS_MAIN(tst_metadata)
#include "tst_metadata.moc"
