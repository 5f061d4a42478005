// Conformance against public GIF decoder test suites, read in place from the folder given
// at configure time (GIF_CONFORMANCE_DIR). Each suite has a manifest.json
// (gif-conformance-manifest/1) whose cases name a GIF, the frames another decoder produced
// (8-bit RGBA PNGs of the whole canvas) and, in an object named "intended", what our
// reader is meant to give for the file: frame count, canvas size, delays, loop count and
// which expected PNG equals which frame we hand out. Every case is decoded through
// QImageReader with the plugin of this build tree, and every value that "check" marks
// as fixed is compared.
// Where our rules give another result than the suite, the case is listed in
// knownDifferences below with the rule that makes the difference; the test keeps that
// list and the manifests in step.
//
// The frame count is checked on every GIF file of the suites and of the benchmark corpus
// (GIF_BENCH_CORPUS, when it has been made): the count the reader gives before reading
// equals the number of frames it then hands out.

#include <QtTest/QtTest>

#include "gifwriter.h"
#include "testsupport.h"

#include <QtCore/qdir.h>
#include <QtCore/qdiriterator.h>
#include <QtCore/qfile.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtGui/qimagereader.h>

#include <set>

namespace {

// Cases where the suite's expectation and our reader part ways, with the aspects that
// differ and the rule of ours that gives the other result. The frames, delays and loop
// counts compared for these cases are still our own intended results.
struct KnownDifference
{
    const char *name;    // suite/case
    const char *aspects; // the manifest's differs_in, comma-separated
    const char *rule;
};

// Restore-to-background fills with the background colour of the table in force (opaque)
// unless a transparent index is in force; the suites clear to transparent.
#define DISPOSE_TO_BACKGROUND "restore-to-background without a transparent index fills the " \
    "rectangle with the opaque background colour of the disposed frame's table; the suite " \
    "clears it to transparent"
// A first frame that leaves part of the screen uncovered: the whole screen is filled with
// the background colour first; the suites start from a transparent canvas.
#define FIRST_FRAME_BACKGROUND "a first frame that does not cover the screen gets the whole " \
    "screen filled with the opaque background colour first; the suite leaves it transparent"
// Graphic control delays of 0 and 1 (hundredths) are read as 10, i.e. 100 ms.
#define SHORT_DELAY "a graphic control delay of 0 or 1 is reported as 100 ms; the suite " \
    "reports the raw 0 ms"

const KnownDifference knownDifferences[] = {
    { "peterdn-gif-test-suite/animated_transparent_loop", "pixels", DISPOSE_TO_BACKGROUND },
    { "peterdn-gif-test-suite/animated_transparent_loop_frames_out_of_bounds", "pixels",
      DISPOSE_TO_BACKGROUND },
    { "image-rs/anim/border_touching_layers", "pixels", FIRST_FRAME_BACKGROUND },
    { "image-rs/anim/issue_1455_undersized", "pixels",
      FIRST_FRAME_BACKGROUND "; and " DISPOSE_TO_BACKGROUND },
    { "wuffs/artificial-gif/background-color", "pixels",
      FIRST_FRAME_BACKGROUND "; and " DISPOSE_TO_BACKGROUND },
    { "wuffs/artificial-gif/frame-out-of-bounds", "pixels",
      "the canvas is the logical screen and frames sticking out of it are clipped; the suite "
      "grows the canvas to include the first frame" },
    { "wuffs/artificial-gif/metadata-empty", "pixels", FIRST_FRAME_BACKGROUND },
    { "wuffs/artificial-gif/metadata-full", "pixels", FIRST_FRAME_BACKGROUND },
    { "wuffs/artificial-gif/multiple-loop-counts", "loop_count,pixels",
      "loopCount() after the last read() is the value of the last NETSCAPE block parsed, "
      "which follows the last frame (40); the suite reports the one seen by the end of the "
      "last frame (30); and " FIRST_FRAME_BACKGROUND },
    { "wuffs/artificial-gif/pixel-data-none", "pixels",
      "a frame without any LZW code is handed out with the canvas as it was (zero bytes, "
      "black on an opaque canvas); the suite shows it transparent" },
    { "wuffs/artificial-gif/pixel-data-not-enough", "pixels",
      "pixels the data never reaches keep the canvas's zero bytes (black on an opaque "
      "canvas); the suite leaves them transparent" },
    { "wuffs/artificial-gif/small-frame-interlaced", "pixels", FIRST_FRAME_BACKGROUND },
    { "wuffs/artificial-gif/zero-width-frame", "pixels",
      "a 0x0 first frame still gets the screen filled with the opaque background colour and "
      "draws nothing; the suite hands out a transparent canvas" },
    { "pillow/background_outside_palette", "delays", SHORT_DELAY },
    { "pillow/dispose_bgnd", "pixels", DISPOSE_TO_BACKGROUND },
    { "pillow/dispose_bgnd_rgba", "pixels", DISPOSE_TO_BACKGROUND },
    { "pillow/dispose_none_load_end", "delays", SHORT_DELAY },
    { "pillow/dispose_prev", "delays", SHORT_DELAY },
    { "pillow/iss634", "delays", SHORT_DELAY },
    { "pillow/issue_2811", "pixels",
      "LZW minimum code sizes up to 12 are accepted, so a code size of 11 with a 256-colour "
      "table decodes; the suite's reference decoder rejects it after an empty frame" },
    { "pillow/multiple_comments", "delays", SHORT_DELAY },
    { "pillow/no_palette_with_transparency", "delays", SHORT_DELAY },
    { "pillow/no_palette_with_transparency_after_rgb", "delays", SHORT_DELAY },
};

const char *const suiteNames[] = { "peterdn-gif-test-suite", "image-rs", "wuffs", "pillow" };

// A frame as compared: 8-bit non-premultiplied RGBA in ARGB32. A canvas without alpha
// (RGB32) is opaque, whatever its top byte holds.
QImage comparable(const QImage &frame)
{
    if (frame.format() == QImage::Format_RGB32) {
        QImage opaque(frame.size(), QImage::Format_ARGB32);
        for (int y = 0; y < frame.height(); ++y) {
            const quint32 *in = reinterpret_cast<const quint32 *>(frame.constScanLine(y));
            quint32 *out = reinterpret_cast<quint32 *>(opaque.scanLine(y));
            for (int x = 0; x < frame.width(); ++x)
                out[x] = in[x] | 0xff000000u;
        }
        return opaque;
    }
    return frame.convertToFormat(QImage::Format_ARGB32);
}

// Exact RGBA comparison, except that two fully transparent pixels match whatever their
// colour (the suites write transparent as 0x00000000, our canvas as 0x00FFFFFF). Returns
// an empty string when the images match, else what differs.
QString pixelDifference(const QImage &actual, const QImage &expected)
{
    if (actual.size() != expected.size()) {
        return QStringLiteral("size %1x%2, expected %3x%4")
                .arg(actual.width()).arg(actual.height())
                .arg(expected.width()).arg(expected.height());
    }
    int count = 0;
    QString first;
    for (int y = 0; y < actual.height(); ++y) {
        const quint32 *a = reinterpret_cast<const quint32 *>(actual.constScanLine(y));
        const quint32 *e = reinterpret_cast<const quint32 *>(expected.constScanLine(y));
        for (int x = 0; x < actual.width(); ++x) {
            if (a[x] == e[x] || (qAlpha(a[x]) == 0 && qAlpha(e[x]) == 0))
                continue;
            if (count++ == 0) {
                first = QStringLiteral("(%1,%2) is #%3, expected #%4").arg(x).arg(y)
                        .arg(a[x], 8, 16, QLatin1Char('0')).arg(e[x], 8, 16, QLatin1Char('0'));
            }
        }
    }
    if (count == 0)
        return QString();
    return QStringLiteral("%1 pixels differ, first %2").arg(count).arg(first);
}

QList<int> intList(const QJsonValue &value)
{
    QList<int> list;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &v : array)
        list.append(v.toInt());
    return list;
}

QString listText(const QList<int> &list)
{
    QStringList parts;
    for (int v : list)
        parts.append(QString::number(v));
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

// The aspects a manifest names for a case that does not agree: differs_in, or the
// aspects marked unclear when nothing differs.
QString manifestAspects(const QJsonObject &intended)
{
    QStringList aspects;
    for (const QJsonValue &v : intended.value(QLatin1String("differs_in")).toArray())
        aspects.append(v.toString());
    if (aspects.isEmpty()) {
        const QJsonObject perAspect = intended.value(QLatin1String("aspects")).toObject();
        for (auto it = perAspect.begin(); it != perAspect.end(); ++it) {
            if (it.value().toString() == QLatin1String("unclear"))
                aspects.append(it.key());
        }
    }
    aspects.sort();
    return aspects.join(QLatin1Char(','));
}

const KnownDifference *knownDifference(const QString &name)
{
    for (const KnownDifference &known : knownDifferences) {
        if (name == QLatin1String(known.name))
            return &known;
    }
    return nullptr;
}

} // namespace

class tst_conformance : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void differingCasesAreListed();
    void decode_data();
    void decode();
    void frameCount_data();
    void frameCount();

private:
    struct Suite
    {
        QString name;
        QDir dir;
        QJsonObject manifest;
    };
    QVector<Suite> suites;
};

void tst_conformance::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    const GifTest::Stream probe = GifTest::readAll(GifWriter().header().screen(1, 1, { 0xff0000 })
                                                   .image(0, 0, 1, 1, { 0 }).trailer().data());
    QCOMPARE(probe.frames.size(), 1);
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));

    const QDir root(QStringLiteral(GIF_CONFORMANCE_DIR));
    if (!root.exists()) {
        QSKIP(qPrintable(QStringLiteral("conformance suites not found at %1; point the CMake "
                                        "variable GIF_CONFORMANCE_DIR at them")
                                 .arg(QDir::cleanPath(root.absolutePath()))));
    }
    for (const char *name : suiteNames) {
        Suite suite{ QString::fromLatin1(name), QDir(root.filePath(QLatin1String(name))), {} };
        QFile file(suite.dir.filePath(QStringLiteral("manifest.json")));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        QVERIFY2(doc.isObject(), qPrintable(file.fileName() + QLatin1String(": ")
                                            + error.errorString()));
        suite.manifest = doc.object();
        QCOMPARE(suite.manifest.value(QLatin1String("format")).toString(),
                 QStringLiteral("gif-conformance-manifest/1"));
        QVERIFY(!suite.manifest.value(QLatin1String("cases")).toArray().isEmpty());
        suites.append(suite);
    }
}

// The list of differing cases above must name exactly the cases the manifests mark as
// not agreeing, with the same aspects.
void tst_conformance::differingCasesAreListed()
{
    std::set<QString> listed;
    for (const KnownDifference &known : knownDifferences)
        QVERIFY2(listed.insert(QLatin1String(known.name)).second, known.name);

    QStringList problems;
    std::set<QString> marked;
    for (const Suite &suite : qAsConst(suites)) {
        for (const QJsonValue &value : suite.manifest.value(QLatin1String("cases")).toArray()) {
            const QJsonObject c = value.toObject();
            const QJsonObject intended = c.value(QLatin1String("intended")).toObject();
            if (intended.value(QLatin1String("status")).toString() == QLatin1String("agrees"))
                continue;
            const QString name = suite.name + QLatin1Char('/')
                    + c.value(QLatin1String("name")).toString();
            marked.insert(name);
            const KnownDifference *known = knownDifference(name);
            if (!known)
                problems.append(name + QLatin1String(": marked as differing, not listed"));
            else if (manifestAspects(intended) != QLatin1String(known->aspects))
                problems.append(name + QLatin1String(": listed as differing in ")
                                + QLatin1String(known->aspects) + QLatin1String(", manifest says ")
                                + manifestAspects(intended));
        }
    }
    for (const QString &name : listed) {
        if (!marked.count(name))
            problems.append(name + QLatin1String(": listed, but the manifest has it agreeing "
                                                 "(or has no such case)"));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1String("; "))));
}

void tst_conformance::decode_data()
{
    QTest::addColumn<int>("suite");
    QTest::addColumn<QJsonObject>("entry");
    for (int s = 0; s < suites.size(); ++s) {
        for (const QJsonValue &value : suites[s].manifest.value(QLatin1String("cases")).toArray()) {
            const QJsonObject c = value.toObject();
            const QString name = suites[s].name + QLatin1Char('/')
                    + c.value(QLatin1String("name")).toString();
            QTest::newRow(qPrintable(name)) << s << c;
        }
    }
}

void tst_conformance::decode()
{
    QFETCH(int, suite);
    QFETCH(QJsonObject, entry);
    const Suite &s = suites[suite];
    const QString caseName = entry.value(QLatin1String("name")).toString();
    const QJsonObject intended = entry.value(QLatin1String("intended")).toObject();
    const QJsonObject check = intended.value(QLatin1String("check")).toObject();
    const QJsonObject expected = entry.value(QLatin1String("expected")).toObject();
    const qint64 canvasLimit = s.manifest.value(QLatin1String("intended_basis")).toObject()
            .value(QLatin1String("canvas_limit")).toObject()
            .value(QLatin1String("bytes")).toVariant().toLongLong();
    QVERIFY(canvasLimit > 0);

    QFile file(s.dir.filePath(entry.value(QLatin1String("gif")).toString()));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QImageReader reader(&file, "gif");
    // The expectations assume this limit on canvas bytes; do not depend on the default.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    reader.setAllocationLimit(int(canvasLimit / (1024 * 1024)));
#else
    qputenv("QT_IMAGEIO_MAXALLOC", QByteArray::number(canvasLimit / (1024 * 1024)));
#endif

    // Every read() until the first failure, the delay right after each, the loop count
    // after the failing read (which has parsed up to the trailer).
    const int frameBound = qMax(intended.value(QLatin1String("frame_count")).toInt(), 0) + 16;
    const QSize size = reader.size();
    QVector<QImage> frames;
    QList<int> delays;
    QImage image;
    while (frames.size() < frameBound && reader.read(&image)) {
        frames.append(image);
        delays.append(reader.nextImageDelay());
    }
    const int loopCount = reader.loopCount();

    const auto checked = [&](const char *what) {
        return check.value(QLatin1String(what)).toBool();
    };

    if (checked("frame_count"))
        QCOMPARE(frames.size(), intended.value(QLatin1String("frame_count")).toInt());

    if (checked("size")) {
        const QJsonValue width = intended.value(QLatin1String("width"));
        const QJsonValue height = intended.value(QLatin1String("height"));
        const QSize intendedSize = width.isNull() || height.isNull()
                ? QSize() : QSize(width.toInt(), height.toInt());
        QCOMPARE(size, intendedSize);
        for (const QImage &frame : qAsConst(frames))
            QCOMPARE(frame.size(), intendedSize);
    }

    if (checked("delays")) {
        const QList<int> intendedDelays = intList(intended.value(QLatin1String("delays_ms")));
        QVERIFY2(delays == intendedDelays,
                 qPrintable(QStringLiteral("delays %1, expected %2")
                                    .arg(listText(delays), listText(intendedDelays))));
    }

    if (checked("loop_count"))
        QCOMPARE(loopCount, intended.value(QLatin1String("loop_count")).toInt());

    if (checked("pixels")) {
        const QJsonArray expectedFrames = expected.value(QLatin1String("frames")).toArray();
        const QJsonArray frameMap = intended.value(QLatin1String("frame_map")).toArray();
        QCOMPARE(frameMap.size(), expectedFrames.size());
        const QDir failures(QStringLiteral(CONFORMANCE_FAILURE_DIR));
        const QString failureDir = s.name + QLatin1Char('/')
                + QString(caseName).replace(QLatin1Char('/'), QLatin1Char('_'));
        QStringList mismatches;
        for (int i = 0; i < expectedFrames.size(); ++i) {
            if (frameMap[i].isNull())
                continue;
            const int index = frameMap[i].toInt();
            const QString png = expectedFrames[i].toObject().value(QLatin1String("png")).toString();
            const QImage reference =
                    QImage(s.dir.filePath(png)).convertToFormat(QImage::Format_ARGB32);
            QVERIFY2(!reference.isNull(), qPrintable(s.dir.filePath(png)));
            if (index < 0 || index >= frames.size()) {
                mismatches.append(QStringLiteral("frame %1 was not handed out").arg(index));
                continue;
            }
            const QImage actual = comparable(frames[index]);
            const QString difference = pixelDifference(actual, reference);
            if (difference.isEmpty())
                continue;
            QVERIFY(failures.mkpath(failureDir));
            const QString stem = failures.filePath(
                    failureDir + QStringLiteral("/frame-%1").arg(index, 3, 10, QLatin1Char('0')));
            actual.save(stem + QLatin1String("-actual.png"));
            reference.save(stem + QLatin1String("-expected.png"));
            mismatches.append(QStringLiteral("frame %1 against %2: %3")
                                      .arg(index).arg(png, difference));
        }
        QVERIFY2(mismatches.isEmpty(),
                 qPrintable(mismatches.join(QLatin1String("; "))
                            + QLatin1String("; actual and expected PNGs written to ")
                            + failures.filePath(failureDir)));
    }
}

void tst_conformance::frameCount_data()
{
    QTest::addColumn<QString>("path");
    const QString roots[] = { QStringLiteral(GIF_CONFORMANCE_DIR),
                              QStringLiteral(GIF_BENCH_CORPUS) };
    for (const QString &root : roots) {
        QStringList files;
        QDirIterator it(root, { QStringLiteral("*.gif") }, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(it.next());
        files.sort();
        const QString name = QDir(root).dirName();
        if (files.isEmpty())
            QTest::newRow(qPrintable(name + QLatin1String(": no GIF files"))) << root;
        for (const QString &path : qAsConst(files))
            QTest::newRow(qPrintable(name + QLatin1Char('/') + QDir(root).relativeFilePath(path)))
                    << path;
    }
}

// imageCount() before the first read, leaving the file where it was, against the frames
// read() then hands out.
void tst_conformance::frameCount()
{
    QFETCH(QString, path);
    if (!QFileInfo(path).isFile()) {
        QSKIP(qPrintable(QDir::cleanPath(path)
                         + QLatin1String(" holds no GIF files (the benchmark corpus is made by "
                                         "../shared/bench/make-corpus.sh)")));
    }
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    QImageReader reader(&file, "gif");
    const int count = reader.imageCount();
    QCOMPARE(file.pos(), qint64(0));
    int read = 0;
    QImage image;
    while (read <= count && reader.read(&image))
        ++read;
    QCOMPARE(read, count);
}

QTEST_GUILESS_MAIN(tst_conformance)
#include "tst_conformance.moc"
