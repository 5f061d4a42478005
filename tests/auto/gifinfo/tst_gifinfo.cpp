// The gifinfo tool run as a person or a script runs it: on GIF fixtures written to a
// temporary folder, checking its report (a stream cut short or broken included), its
// JSON, the frame files and info.json it writes, its contact sheet in the format its
// name asks for, the line that says what was written, the library it says read the
// file, and the exit code and single stderr line of every kind of failure. The expected
// facts come from reading the same bytes through QImageReader in this process, so the
// tool is checked against what the reader hands out rather than against a second copy of
// the decoder's rules.

#include <QtTest/QtTest>
#include <QtGui/QImageReader>

#include "gifwriter.h"
#include "seeds.h"
#include "testsupport.h"

#include <unistd.h>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run gifinfo(const QStringList &arguments, const QString &program = QStringLiteral(GIFINFO_PATH),
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run run;
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return run; // a crash or hang shows as exit code -1
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Two opaque frames, the second smaller and on top of the first; loop is the stored
// NETSCAPE value, -1 for no looping extension.
QByteArray opaque(int loop)
{
    GifWriter w;
    w.header().screen(5, 3, { 0xff0000, 0x00ff00, 0x0000ff });
    if (loop >= 0)
        w.loop(loop);
    return w.graphicControl(7, GifWriter::DisposalKeep)
            .image(0, 0, 5, 3, { 0, 0, 1, 1, 2, 2, 2, 1, 1, 0, 0, 1, 2, 1, 0 })
            .graphicControl(30, GifWriter::DisposalNone)
            .image(1, 1, 2, 1, { 2, 2 })
            .trailer()
            .data();
}

// Three frames with a transparent colour from the first on, each restored in a
// different way, so the frame files hold alpha and the results of disposal.
QByteArray transparent()
{
    return GifWriter()
            .header()
            .screen(4, 4, { 0x000000, 0xff0000, 0x00ff00, 0x0000ff })
            .loop(0)
            .graphicControl(10, GifWriter::DisposalKeep, 0)
            .image(0, 0, 4, 4, { 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1 })
            .graphicControl(20, GifWriter::DisposalPrevious, 0)
            .image(1, 1, 2, 2, { 2, 0, 0, 2 })
            .graphicControl(40, GifWriter::DisposalBackground, 0)
            .image(2, 0, 2, 2, { 3, 3, 3, 0 })
            .graphicControl(50, GifWriter::DisposalNone, 0)
            .image(0, 3, 1, 1, { 2 })
            .trailer()
            .data();
}

// Three opaque frames whose middle one has LZW data that fails to decode: with code size
// 2 (clear 4, end 5, 3-bit codes up to entry 7), "0, 7, 7" makes entry 7 its own prefix
// and the 4-bit 7 after it walks into that loop, in the second byte of the frame's data.
// Or, with badCodeSize, the middle frame's LZW code size byte is 13, which no stream can
// have. The offset of the byte the decoder fails on goes to failsAt.
QByteArray brokenMiddle(bool badCodeSize, int *failsAt)
{
    GifWriter w;
    w.header().screen(4, 2, { 0xff0000, 0x00ff00, 0x0000ff })
            .graphicControl(10)
            .image(0, 0, 4, 2, { 0, 1, 2, 0, 1, 2, 0, 1 })
            .graphicControl(20)
            .imageDescriptor(0, 0, 4, 2);
    // The code size byte, then the first sub-block's length and data.
    *failsAt = w.size() + (badCodeSize ? 0 : 3);
    if (badCodeSize)
        w.imageData(GifWriter::lzwCodes({ 4, 0, 5 }, 2), 13);
    else
        w.imageData(GifWriter::lzwCodes({ 4, 0, 7, 7, 7 }, 2) + QByteArray(2, '\0'), 2);
    return w.graphicControl(30).image(0, 0, 4, 2, QVector<int>(8, 1)).trailer().data();
}

QString formatName(QImage::Format format)
{
    return format == QImage::Format_ARGB32 ? QStringLiteral("ARGB32") : QStringLiteral("RGB32");
}

QImage argb(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class tst_gifinfo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void report_data();
    void report();
    void jsonAndFrames_data();
    void jsonAndFrames();
    void metadata_data();
    void metadata();
    void sheet();
    void servedBy();
    void errors_data();
    void errors();
    void installedWithoutPlugin();

private:
    QString writeFile(const QString &name, const QByteArray &data);

    QTemporaryDir dir;
};

void tst_gifinfo::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    QVERIFY(dir.isValid());
    QVERIFY2(QFileInfo(QStringLiteral(GIFINFO_PATH)).isExecutable(), GIFINFO_PATH);
    // The tool runs with the default allocation limit.
    qunsetenv("QT_IMAGEIO_MAXALLOC");
}

QString tst_gifinfo::writeFile(const QString &name, const QByteArray &data)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return QString();
    return path;
}

void tst_gifinfo::report_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QString>("loopLine");
    QTest::addColumn<QString>("endLine"); // for a stream that is not complete

    QTest::newRow("no looping extension") << opaque(-1) << "loop count: 0 (plays once)" << "";
    QTest::newRow("stored 0") << opaque(0) << "loop count: -1 (loops forever)" << "";
    QTest::newRow("stored 1") << opaque(1) << "loop count: 1 (repeats once, plays 2 times in all)"
                              << "";
    QTest::newRow("stored 3") << opaque(3)
                              << "loop count: 3 (repeats 3 times, plays 4 times in all)" << "";
    QTest::newRow("transparent") << transparent() << "loop count: -1 (loops forever)" << "";
    const QByteArray cut = transparent();
    QTest::newRow("cut in the last frame")
            << cut.left(cut.size() - 3) << "loop count: -1 (loops forever)"
            << "cut short:  frame 3 ends without its terminator, no trailer";
    QTest::newRow("cut behind a frame")
            << opaque(1).left(opaque(1).size() - 1)
            << "loop count: 1 (repeats once, plays 2 times in all)"
            << "cut short:  the data ends after frame 1, no trailer";
    QTest::newRow("a byte that opens no block")
            << opaque(-1).left(opaque(-1).size() - 1) + "\x01\x3b"
            << "loop count: 0 (plays once)"
            << QStringLiteral("broken:     byte 0x01 at offset %1 after frame 1 opens no block, "
                              "no trailer").arg(opaque(-1).size() - 1);
    // The walk over the blocks reaches the trailer, but the reader stops early: after the
    // broken frame, which it hands out as far as it went, or before the frame that
    // cannot begin.
    int brokenAt = 0;
    int codeSizeAt = 0;
    const QByteArray broken = brokenMiddle(false, &brokenAt);
    const QString failure = QStringLiteral("broken:     the image data of frame 1 fails to "
                                           "decode at offset %1, 2 of 3 frames read").arg(brokenAt);
    QTest::newRow("LZW data that fails") << broken << "loop count: 0 (plays once)" << failure;
    // A code size above 12 breaks the stream for the walk as well.
    QTest::newRow("code size byte over 12")
            << brokenMiddle(true, &codeSizeAt) << "loop count: 0 (plays once)"
            << QStringLiteral("broken:     frame 1 has an LZW code size of 13, more than 12, "
                              "no trailer");
    QTest::newRow("LZW data that fails, cut short")
            << broken.left(broken.size() - 3) << "loop count: 0 (plays once)"
            << failure + "; frame 2 ends without its terminator, no trailer";
}

// The text report: canvas, format, loop count with its meaning, the frame count, what
// keeps the stream from being complete, and one line per frame with the delay the
// reader gives for it.
void tst_gifinfo::report()
{
    QFETCH(QByteArray, gif);
    QFETCH(QString, loopLine);
    QFETCH(QString, endLine);
    const GifTest::Stream expected = GifTest::readAll(gif);
    QVERIFY(!expected.frames.isEmpty());
    const QString path = writeFile(QStringLiteral("report.gif"), gif);

    const Run run = gifinfo({ path });
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.err.isEmpty());
    const QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QImage &first = expected.frames.first().image;
    QStringList wanted = {
        QStringLiteral("file:       ") + path,
        QStringLiteral("canvas:     %1 x %2").arg(first.width()).arg(first.height()),
        QStringLiteral("format:     ") + formatName(first.format())
                + (first.hasAlphaChannel() ? QStringLiteral(" (with transparency)") : QString()),
        loopLine,
        QStringLiteral("frames:     %1").arg(expected.frames.size()),
    };
    if (!endLine.isEmpty())
        wanted << endLine;
    for (int i = 0; i < expected.frames.size(); ++i)
        wanted << QStringLiteral("frame %1: %2 ms").arg(i).arg(expected.frames.at(i).delay);
    QCOMPARE(lines, wanted);
}

void tst_gifinfo::jsonAndFrames_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QStringList>("readOptions");
    QTest::addColumn<QString>("reason"); // why the stream is not complete, or empty

    QTest::newRow("opaque") << opaque(2) << QStringList() << QString();
    QTest::newRow("transparent") << transparent() << QStringList() << QString();
    QTest::newRow("transparent, 1-byte chunks")
            << transparent() << QStringList{ QStringLiteral("--chunk"), QStringLiteral("1") }
            << QString();
    QTest::newRow("transparent, 7-byte chunks")
            << transparent() << QStringList{ QStringLiteral("--chunk=7") } << QString();
    // Cut inside the last frame's image data: the frame comes out as far as it went.
    const QByteArray cut = transparent();
    QTest::newRow("truncated") << cut.left(cut.size() - 3) << QStringList()
                               << "frame 3 ends without its terminator, no trailer";
    QTest::newRow("truncated, 5-byte chunks")
            << cut.left(cut.size() - 3) << QStringList{ QStringLiteral("--chunk=5") }
            << "frame 3 ends without its terminator, no trailer";
    // The broken frame is written as far as it was decoded; the frame after it is not.
    int failsAt = 0;
    const QByteArray broken = brokenMiddle(false, &failsAt);
    const QString failure = QStringLiteral("the image data of frame 1 fails to decode at offset "
                                           "%1, 2 of 3 frames read").arg(failsAt);
    QTest::newRow("LZW data that fails") << broken << QStringList() << failure;
    QTest::newRow("LZW data that fails, 3-byte chunks")
            << broken << QStringList{ QStringLiteral("--chunk=3") } << failure;
}

// --json on stdout, and --frames: info.json with the same object and one PNG per frame
// holding exactly the pixels the reader hands out, and one line on stderr saying so.
void tst_gifinfo::jsonAndFrames()
{
    QFETCH(QByteArray, gif);
    QFETCH(QStringList, readOptions);
    QFETCH(QString, reason);
    const GifTest::Stream expected = GifTest::readAll(gif);
    QVERIFY(!expected.frames.isEmpty());
    const QString path = writeFile(QStringLiteral("json.gif"), gif);
    const QString framesDir = dir.filePath(QStringLiteral("frames-%1").arg(QTest::currentDataTag()));

    const Run run = gifinfo(QStringList{ path, QStringLiteral("--json"), QStringLiteral("--frames"),
                                         framesDir } + readOptions);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QString::fromUtf8(run.err),
             QStringLiteral("gifinfo: wrote %1 frames and info.json to %2\n")
                     .arg(expected.frames.size()).arg(framesDir));

    QJsonArray delays;
    for (const GifTest::Frame &frame : expected.frames)
        delays.append(QJsonObject{ { QStringLiteral("delay_ms"), frame.delay } });
    const QImage &first = expected.frames.first().image;
    QJsonObject wanted{
        { QStringLiteral("width"), first.width() },
        { QStringLiteral("height"), first.height() },
        { QStringLiteral("format"), formatName(first.format()) },
        { QStringLiteral("loop_count"), expected.loopCount },
        { QStringLiteral("frames"), delays },
        { QStringLiteral("complete"), reason.isEmpty() },
    };
    if (!reason.isEmpty())
        wanted.insert(QStringLiteral("reason"), reason);
    QJsonParseError error;
    const QJsonDocument printed = QJsonDocument::fromJson(run.out, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(printed.object(), wanted);

    QFile info(QDir(framesDir).filePath(QStringLiteral("info.json")));
    QVERIFY(info.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(info.readAll()).object(), wanted);

    const QStringList files = QDir(framesDir).entryList({ QStringLiteral("frame-*.png") },
                                                        QDir::Files, QDir::Name);
    QCOMPARE(files.size(), expected.frames.size());
    for (int i = 0; i < files.size(); ++i) {
        QCOMPARE(files.at(i), QStringLiteral("frame-%1.png").arg(i, 3, 10, QLatin1Char('0')));
        const QImage written(QDir(framesDir).filePath(files.at(i)));
        QVERIFY2(argb(written) == argb(expected.frames.at(i).image), qPrintable(files.at(i)));
    }
}

void tst_gifinfo::metadata_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QStringList>("readOptions");
    QTest::addColumn<QString>("icc"); // the profile's description, or empty for none

    const QStringList chunked{ QStringLiteral("--chunk=5") };
    for (const QStringList &options : { QStringList(), chunked }) {
        const QString how = options.isEmpty() ? QStringLiteral("reader") : QStringLiteral("chunks");
        QTest::addRow("all three, %s", qPrintable(how))
                << GifSeeds::generatedStream("metadata-all-looping") << options << "Display P3";
        QTest::addRow("comments around frames, %s", qPrintable(how))
                << GifSeeds::generatedStream("metadata-comments-around-frames") << options << "";
    }
}

// The comments (all of them, folded into one line as the reader gives them), the size
// of the XMP packet and the colour profile's name, in the report and in the JSON.
void tst_gifinfo::metadata()
{
    QFETCH(QByteArray, gif);
    QFETCH(QStringList, readOptions);
    QFETCH(QString, icc);
    QBuffer buffer(&gif);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QImage last;
    for (QImage frame; reader.read(&frame);)
        last = frame;
    const QString comment = reader.text(QStringLiteral("Comment"));
    QVERIFY(!comment.isEmpty());
    const int xmpBytes = int(last.text(QStringLiteral("XML:com.adobe.xmp")).toUtf8().size());
    const QString path = writeFile(QStringLiteral("metadata.gif"), gif);

    Run run = gifinfo(QStringList{ path } + readOptions);
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
    const auto line = [&lines](const QString &field) {
        for (const QString &line : lines) {
            if (line.startsWith(field))
                return line;
        }
        return QString();
    };
    QCOMPARE(line(QStringLiteral("comment:")), QStringLiteral("comment:    ") + comment);
    QCOMPARE(line(QStringLiteral("xmp:")),
             xmpBytes > 0 ? QStringLiteral("xmp:        %1 bytes").arg(xmpBytes) : QString());
    QCOMPARE(line(QStringLiteral("icc:")),
             icc.isEmpty() ? QString() : QStringLiteral("icc:        ") + icc);
    // The three lines come between the frame count and the frames.
    const int at = int(lines.indexOf(line(QStringLiteral("comment:"))));
    QVERIFY(lines.at(at - 1).startsWith(QStringLiteral("frames:")));
    const int after = at + 1 + (xmpBytes > 0) + !icc.isEmpty();
    QVERIFY(lines.at(after).startsWith(QStringLiteral("frame 0:")));

    run = gifinfo(QStringList{ path, QStringLiteral("--json") } + readOptions);
    QCOMPARE(run.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(object.value(QStringLiteral("comment")).toString(), comment);
    QCOMPARE(object.value(QStringLiteral("xmp_bytes")).toInt(-1), xmpBytes > 0 ? xmpBytes : -1);
    QCOMPARE(object.value(QStringLiteral("icc")).toString(), icc);
}

// The contact sheet holds every frame: each frame here is filled with a colour no other
// frame has, and all three colours must be on the sheet, in a grid as wide or as tall as
// asked for, in the format the file name's extension names (PNG without one).
void tst_gifinfo::sheet()
{
    const QByteArray gif = GifWriter()
            .header()
            .screen(6, 6, { 0xff0000, 0x00ff00, 0x0000ff, 0x000000 })
            .graphicControl(10)
            .image(0, 0, 6, 6, QVector<int>(36, 0))
            .graphicControl(20)
            .image(0, 0, 6, 6, QVector<int>(36, 1))
            .graphicControl(30)
            .image(0, 0, 6, 6, QVector<int>(36, 2))
            .trailer()
            .data();
    const QString path = writeFile(QStringLiteral("sheet.gif"), gif);

    struct Layout { QString name; QStringList options; bool wide; QByteArray format; };
    const Layout layouts[] = {
        { QStringLiteral("sheet.png"), {}, true, "png" },
        { QStringLiteral("sheet.png"), { QStringLiteral("--columns"), QStringLiteral("1") }, false,
          "png" },
        { QStringLiteral("sheet.BMP"), {}, true, "bmp" },
        { QStringLiteral("sheet"), {}, true, "png" },
    };
    for (const Layout &layout : layouts) {
        const QString sheetFile = dir.filePath(layout.name);
        QFile::remove(sheetFile);
        const Run run = gifinfo(QStringList{ path, QStringLiteral("--sheet"), sheetFile } + layout.options);
        QCOMPARE(run.exitCode, 0);
        QImageReader reader(sheetFile);
        QCOMPARE(reader.format(), layout.format);
        const QImage sheet = argb(reader.read());
        QVERIFY(!sheet.isNull());
        QCOMPARE(QString::fromUtf8(run.err),
                 QStringLiteral("gifinfo: wrote a contact sheet of 3 frames to %1 (%2, %3 x %4)\n")
                         .arg(sheetFile, QString::fromLatin1(layout.format.toUpper()))
                         .arg(sheet.width()).arg(sheet.height()));
        QCOMPARE(sheet.width() > sheet.height(), layout.wide);
        QSet<QRgb> colors;
        for (int y = 0; y < sheet.height(); ++y)
            for (int x = 0; x < sheet.width(); ++x)
                colors.insert(sheet.pixel(x, y));
        for (QRgb color : { 0xffff0000u, 0xff00ff00u, 0xff0000ffu })
            QVERIFY2(colors.contains(color), qPrintable(QString::number(color, 16)));
    }
}

// --verbose names the library that read the file: by default the plugin built in this
// tree, with --chunk the tool's own handler, with --plugin-dir the copy in that folder
// (as a staged install would hold it), and that copy alone when Qt has loaded another
// image plugin from the folder too (Qt's JPEG plugin, when it is installed).
void tst_gifinfo::servedBy()
{
    const QString path = writeFile(QStringLiteral("served.gif"), opaque(-1));
    const QString built = QFileInfo(QStringLiteral(PLUGIN_FILE)).canonicalFilePath();
    Run run = gifinfo({ QStringLiteral("--verbose"), path });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("read by:    " + built.toUtf8() + '\n'), run.out.constData());

    run = gifinfo({ QStringLiteral("--verbose"), QStringLiteral("--chunk=1"), path });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("read by:    the tool's own handler, fed at most 1 byte per read\n"),
             run.out.constData());

    const QString staged = dir.filePath(QStringLiteral("staged"));
    QVERIFY(QDir().mkpath(staged + QStringLiteral("/imageformats")));
    const QString copy = staged + QStringLiteral("/imageformats/libqgif.so");
    QVERIFY(QFile::copy(built, copy));
    run = gifinfo({ QStringLiteral("-V"), QStringLiteral("--plugin-dir"), staged, path });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("read by:    " + QFileInfo(copy).canonicalFilePath().toUtf8() + '\n'),
             run.out.constData());

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QString qtPlugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
    const QString qtPlugins = QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
    const QString jpeg = qtPlugins + QStringLiteral("/imageformats/libqjpeg.so");
    if (!QFile::exists(jpeg))
        QSKIP("Qt's JPEG plugin is not installed");
    QVERIFY(QFile::copy(jpeg, staged + QStringLiteral("/imageformats/libqjpeg.so")));
    run = gifinfo({ QStringLiteral("-V"), QStringLiteral("--plugin-dir"), staged, path });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("read by:    " + QFileInfo(copy).canonicalFilePath().toUtf8() + '\n'),
             run.out.constData());
}

void tst_gifinfo::errors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // a part of the one stderr line

    const QString gif = writeFile(QStringLiteral("good.gif"), opaque(-1));
    const QString missing = dir.filePath(QStringLiteral("missing.gif"));
    const QString empty = writeFile(QStringLiteral("empty.gif"), QByteArray());
    const QString png = dir.filePath(QStringLiteral("picture.gif"));
    QImage picture(2, 2, QImage::Format_RGB32);
    picture.fill(Qt::red);
    picture.save(png, "PNG");
    const QString lowerCase = writeFile(QStringLiteral("lower.gif"), "gif89a" + opaque(-1).mid(6));
    const QString headerOnly = writeFile(QStringLiteral("header.gif"),
                                         GifWriter().header().screen(4, 4, { 0xff0000 }).trailer().data());
    const QString noCanvas = writeFile(QStringLiteral("zero.gif"), GifWriter().header()
                                               .screen(0, 0, { 0xff0000 })
                                               .image(0, 0, 0, 0, {})
                                               .trailer()
                                               .data());
    const QString unreadable = writeFile(QStringLiteral("unreadable.gif"), opaque(-1));
    QFile::setPermissions(unreadable, QFileDevice::WriteOwner);
    const QString emptyPluginDir = dir.filePath(QStringLiteral("no-plugins"));
    QDir().mkpath(emptyPluginDir + QStringLiteral("/imageformats"));
    // A libqgif that Qt does not take, as one built for another Qt major.
    const QString foreignPluginDir = dir.filePath(QStringLiteral("foreign-plugins"));
    QDir().mkpath(foreignPluginDir + QStringLiteral("/imageformats"));
    writeFile(QStringLiteral("foreign-plugins/imageformats/libqgif.so"), "not a library");
    const QString overLimit = writeFile(QStringLiteral("over-limit.gif"), GifWriter().header()
                                                .screen(30000, 30000, { 0xff0000 })
                                                .imageDescriptor(0, 0, 30000, 30000)
                                                .imageData(GifWriter::lzwCodes({ 4, 0, 5 }, 2), 2)
                                                .trailer()
                                                .data());
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    QDir().mkpath(blocked + QStringLiteral("/frame-000.png"));
    const QString qtMajor = QStringLiteral("Qt %1").arg(QT_VERSION_MAJOR);

    QTest::newRow("no file") << QStringList() << 1 << "no file given";
    QTest::newRow("two files") << QStringList{ gif, gif } << 1 << "exactly one file";
    QTest::newRow("unknown option") << QStringList{ QStringLiteral("--bogus"), gif } << 1 << "bogus";
    QTest::newRow("chunk 0") << QStringList{ QStringLiteral("--chunk=0"), gif } << 1 << "--chunk";
    QTest::newRow("chunk not a number")
            << QStringList{ QStringLiteral("--chunk=x"), gif } << 1 << "--chunk";
    QTest::newRow("columns without a sheet")
            << QStringList{ QStringLiteral("--columns=2"), gif } << 1
            << "--columns lays out the contact sheet and needs --sheet";
    QTest::newRow("installed with plugin dir")
            << QStringList{ QStringLiteral("--installed"), QStringLiteral("--plugin-dir=/tmp"), gif }
            << 1 << "exclude";
    QTest::newRow("missing") << QStringList{ missing } << 2 << missing + ": no such file";
    QTest::newRow("folder") << QStringList{ dir.path() } << 2 << dir.path() + ": is a folder";
    QTest::newRow("unreadable") << QStringList{ unreadable } << 2 << unreadable + ": cannot open";
    QTest::newRow("empty") << QStringList{ empty } << 3 << empty + ": is empty";
    QTest::newRow("png named .gif") << QStringList{ png } << 3 << png + ": not a GIF file";
    QTest::newRow("lower-case signature") << QStringList{ lowerCase } << 3 << lowerCase + ": not a GIF file";
    QTest::newRow("no image") << QStringList{ headerOnly } << 3 << headerOnly + ": no frame could be decoded";
    QTest::newRow("zero-size canvas") << QStringList{ noCanvas } << 3 << noCanvas + ": no frame could be decoded";
    // One line, on Qt 6 in place of Qt's own warning, with what to set to raise the limit.
    QTest::newRow("canvas over the allocation limit")
            << QStringList{ overLimit } << 3
            << overLimit + ": its canvas of 30000 x 30000 pixels (3434 MiB) is over the allocation "
                           "limit of 128 MiB; QT_IMAGEIO_MAXALLOC=<MiB> raises it";
    QTest::newRow("frames under a file")
            << QStringList{ gif, QStringLiteral("--frames"), gif + QStringLiteral("/frames") }
            << 4 << gif + "/frames: cannot create the folder: Not a directory";
    QTest::newRow("frames folder is a file")
            << QStringList{ gif, QStringLiteral("--frames"), gif }
            << 4 << gif + ": cannot create the folder: File exists";
    QTest::newRow("sheet in a missing folder")
            << QStringList{ gif, QStringLiteral("--sheet"), missing + QStringLiteral("/sheet.png") }
            << 4 << missing + "/sheet.png: cannot write: No such file or directory";
    QTest::newRow("frame file taken by a folder")
            << QStringList{ gif, QStringLiteral("--frames"), blocked } << 4
            << blocked + "/frame-000.png: cannot write: Is a directory";
    // The plugin path holds only the plugin built here, which does not write JPEG.
    QTest::newRow("sheet in a format without a writer")
            << QStringList{ gif, QStringLiteral("--sheet"), dir.filePath(QStringLiteral("s.jpg")) }
            << 1 << "s.jpg: cannot write jpg files, --sheet writes bmp, ";
    QTest::newRow("plugin dir without a GIF plugin")
            << QStringList{ QStringLiteral("--plugin-dir"), emptyPluginDir, gif } << 5
            << "no GIF plugin in " + emptyPluginDir + "/imageformats (gifinfo is built for " + qtMajor;
    QTest::newRow("plugin dir with a plugin Qt does not load")
            << QStringList{ QStringLiteral("--plugin-dir"), foreignPluginDir, gif } << 5
            << "no GIF plugin for " + qtMajor + " in " + foreignPluginDir
                    + "/imageformats: the libqgif there does not load into gifinfo, built for "
                    + qtMajor;
}

// Every failure ends with its documented exit code and one line on stderr that says
// what went wrong, and prints nothing on stdout.
void tst_gifinfo::errors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    if (QByteArray(QTest::currentDataTag()) == "unreadable" && geteuid() == 0)
        QSKIP("root reads files whatever their permissions");

    const Run run = gifinfo(arguments);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.out.isEmpty(), run.out.constData());
    QVERIFY2(run.err.startsWith("gifinfo: ") && run.err.endsWith('\n') && run.err.count('\n') == 1,
             run.err.constData());
    QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
}

// --installed with no GIF plugin anywhere on Qt's path: a copy of the tool whose qt.conf
// names an empty plugin folder, so that not even Qt's own folder is searched.
void tst_gifinfo::installedWithoutPlugin()
{
    const QString bin = dir.filePath(QStringLiteral("bare"));
    QVERIFY(QDir().mkpath(bin + QStringLiteral("/plugins/imageformats")));
    const QString tool = bin + QStringLiteral("/gifinfo");
    QFile::remove(tool);
    QVERIFY(QFile::copy(QStringLiteral(GIFINFO_PATH), tool));
    QVERIFY(!writeFile(QStringLiteral("bare/qt.conf"),
                       "[Paths]\nPrefix = " + bin.toUtf8() + "\nPlugins = plugins\n").isEmpty());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_PLUGIN_PATH"));

    const QString gif = writeFile(QStringLiteral("installed.gif"), opaque(-1));
    const Run run = gifinfo({ QStringLiteral("--installed"), gif }, tool, environment);
    QCOMPARE(run.exitCode, 5);
    QVERIFY(run.out.isEmpty());
    QVERIFY2(run.err.startsWith(QStringLiteral("gifinfo: no GIF plugin for Qt %1 on Qt's plugin "
                                               "path (%2")
                                        .arg(QT_VERSION_MAJOR).arg(bin + QStringLiteral("/plugins"))
                                        .toUtf8())
                     && run.err.count('\n') == 1,
             run.err.constData());
}

QTEST_MAIN(tst_gifinfo)
#include "tst_gifinfo.moc"
