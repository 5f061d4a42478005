// The plugin as applications meet it: QMovie playing an animation (frames, delays,
// loop count, frame count, jumps), a viewer that plays only animations, a QLabel
// painting the movie, and QImage, QPixmap and QImageReader
// (with the clip and scale options the framework applies after read()) loading a GIF
// file by name. Every expectation comes from the frames QImageReader hands out for the
// same file, so the clients are checked against the handler, not against a second copy
// of the decoder's rules.

#include <QtTest/QtTest>
#include <QtGui/QImageReader>
#include <QtGui/QMovie>
#include <QtGui/QPixmap>
#include <QtWidgets/QLabel>

#include "gifwriter.h"
#include "testsupport.h"

#include <memory>

namespace {

constexpr int ScreenWidth = 6;
constexpr int ScreenHeight = 4;

// Three opaque frames on a 6x4 screen, each changing part of the canvas, so that a
// client that loses the compositing or a frame shows a different picture. The delays
// are in hundredths of a second; loop is the stored NETSCAPE value, -1 for no block.
QByteArray animation(const QVector<int> &delays, int loop)
{
    GifWriter w;
    w.header().screen(ScreenWidth, ScreenHeight, { 0xff0000, 0x00ff00, 0x0000ff, 0xffffff });
    if (loop >= 0)
        w.loop(loop);
    w.graphicControl(delays.value(0), GifWriter::DisposalKeep)
            .image(0, 0, 6, 4, { 0, 1, 0, 1, 0, 1,
                                 1, 0, 1, 0, 1, 0,
                                 0, 1, 0, 1, 0, 1,
                                 1, 0, 1, 0, 1, 0 });
    w.graphicControl(delays.value(1), GifWriter::DisposalKeep)
            .image(1, 1, 2, 2, { 2, 2, 2, 3 });
    w.graphicControl(delays.value(2), GifWriter::DisposalNone)
            .image(3, 2, 3, 2, { 3, 2, 3, 2, 3, 2 });
    return w.trailer().data();
}

QImage argb(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Whether QMovie's next-frame delay is the frame's own. QMovie takes the milliseconds it
// spent reading the frame off that delay, so a slow build (sanitizers) sees a little
// less; the test frames' delays are 10 ms apart.
bool isFrameDelay(int delay, int expected)
{
    return delay <= expected && delay > expected - 10;
}

} // namespace

// QMovie's error signal carries this enum; Qt 5's QSignalSpy needs it registered.
Q_DECLARE_METATYPE(QImageReader::ImageReaderError)

class tst_clients : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void moviePlaysOnLabel();
    void movieLoops_data();
    void movieLoops();
    void movieLoopRestart_data();
    void movieLoopRestart();
    void viewerStartsAnimation_data();
    void viewerStartsAnimation();
    void movieJumps_data();
    void movieJumps();
    void firstFrame_data();
    void firstFrame();

private:
    QString writeFile(const QString &name, const QByteArray &data);

    QTemporaryDir dir;
};

void tst_clients::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    QVERIFY(dir.isValid());
    qRegisterMetaType<QImageReader::ImageReaderError>();
}

QString tst_clients::writeFile(const QString &name, const QByteArray &data)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return QString();
    return path;
}

// QMovie plays every frame once, with the frame's own delay, and a QLabel showing the
// movie paints exactly the composited frame.
void tst_clients::moviePlaysOnLabel()
{
    const QByteArray gif = animation({ 2, 3, 4 }, -1);
    const QString path = writeFile(QStringLiteral("play.gif"), gif);
    QVERIFY(!path.isEmpty());
    const GifTest::Stream expected = GifTest::readAll(gif);
    QCOMPARE(expected.frames.size(), 3);

    QMovie movie(path);
    QVERIFY(movie.isValid());
    QLabel label;
    label.setFixedSize(ScreenWidth, ScreenHeight);
    label.setMovie(&movie);

    QVector<QImage> movieFrames;
    QVector<QImage> labelFrames;
    QVector<int> frameNumbers;
    QVector<int> delays;
    connect(&movie, &QMovie::frameChanged, this, [&](int frameNumber) {
        frameNumbers.append(frameNumber);
        delays.append(movie.nextFrameDelay());
        movieFrames.append(movie.currentImage());
        labelFrames.append(label.grab().toImage());
    });
    QSignalSpy finished(&movie, &QMovie::finished);
    // The handler counts the frames before any is read.
    QCOMPARE(movie.frameCount(), 3);
    movie.start();
    QVERIFY(finished.wait(5000));

    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
    QCOMPARE(frameNumbers, QVector<int>({ 0, 1, 2 }));
    const QVector<int> expectedDelays = { 20, 30, 40 };
    QCOMPARE(delays.size(), expectedDelays.size());
    for (int i = 0; i < delays.size(); ++i)
        QVERIFY2(isFrameDelay(delays[i], expectedDelays[i]),
                 qPrintable(QStringLiteral("frame %1: delay %2").arg(i).arg(delays[i])));
    QCOMPARE(movie.loopCount(), 0);
    QCOMPARE(movie.frameCount(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(argb(movieFrames[i]), argb(expected.frames[i].image));
        QCOMPARE(labelFrames[i].size(), QSize(ScreenWidth, ScreenHeight));
        QCOMPARE(argb(labelFrames[i]), argb(expected.frames[i].image));
    }
}

// QMovie's loop count and how often it really plays: no looping block plays once, a
// stored 0 loops until stopped, a stored N plays 1 + N times and then finishes. The
// count is known once the first frame has been read (the block comes before it).
// QMovie starts every repeat with a new reader on the same file or device.
enum MovieSource { FromFile, FromBuffer, FromNamedBuffer };
Q_DECLARE_METATYPE(MovieSource)

void tst_clients::movieLoops_data()
{
    QTest::addColumn<int>("stored"); // -1: no looping block
    QTest::addColumn<int>("loopCount");
    QTest::addColumn<MovieSource>("source");

    QTest::newRow("no looping block") << -1 << 0 << FromFile;
    QTest::newRow("stored 0, forever") << 0 << -1 << FromFile;
    QTest::newRow("stored 1") << 1 << 1 << FromFile;
    QTest::newRow("stored 3") << 3 << 3 << FromFile;
    // From a device without a format name: found by its signature, and each repeat
    // reads the rewound device with a new handler.
    QTest::newRow("stored 2, QBuffer") << 2 << 2 << FromBuffer;
    // From a device with the format named, as QMovie(device, "gif") is made.
    QTest::newRow("no looping block, QBuffer named gif") << -1 << 0 << FromNamedBuffer;
    QTest::newRow("stored 0, QBuffer named gif") << 0 << -1 << FromNamedBuffer;
    QTest::newRow("stored 1, QBuffer named gif") << 1 << 1 << FromNamedBuffer;
    QTest::newRow("stored 2, QBuffer named gif") << 2 << 2 << FromNamedBuffer;
    QTest::newRow("stored 5, QBuffer named gif") << 5 << 5 << FromNamedBuffer;
}

void tst_clients::movieLoops()
{
    QFETCH(int, stored);
    QFETCH(int, loopCount);
    QFETCH(MovieSource, source);

    const QByteArray gif = animation({ 2, 2, 2 }, stored);
    QBuffer buffer;
    buffer.setData(gif);
    const QString path = writeFile(QStringLiteral("loop%1.gif").arg(stored), gif);
    QVERIFY(!path.isEmpty());
    std::unique_ptr<QMovie> made;
    switch (source) {
    case FromFile:
        made.reset(new QMovie(path));
        break;
    case FromBuffer:
        made.reset(new QMovie);
        made->setDevice(&buffer);
        break;
    case FromNamedBuffer:
        made.reset(new QMovie(&buffer, "gif"));
        break;
    }
    QMovie &movie = *made;
    QVERIFY(movie.isValid());
    QSignalSpy changed(&movie, &QMovie::frameChanged);
    QSignalSpy finished(&movie, &QMovie::finished);
    QVector<int> firstFrameLoopCount;
    connect(&movie, &QMovie::frameChanged, this, [&]() {
        if (firstFrameLoopCount.isEmpty())
            firstFrameLoopCount.append(movie.loopCount());
    });
    movie.start();

    if (loopCount < 0) {
        // Three full plays and more, and still running.
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 9, 5000);
        QCOMPARE(movie.loopCount(), -1);
        QCOMPARE(movie.state(), QMovie::Running);
        QCOMPARE(finished.count(), 0);
        movie.stop();
    } else {
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(movie.loopCount(), loopCount);
        QCOMPARE(changed.count(), 3 * (1 + loopCount));
        for (int i = 0; i < changed.count(); ++i)
            QCOMPARE(changed.at(i).at(0).toInt(), i % 3);
        QCOMPARE(movie.state(), QMovie::NotRunning);
    }
    QCOMPARE(firstFrameLoopCount, QVector<int>{ loopCount });
}

// A repeat as QMovie starts it: without a cache it asks the reader to jump back to frame
// 0, which the handler does on a file and on a device alike, so the repeats are silent;
// with CacheAll it repeats from its cache. "events" lists what QMovie emits, in order:
// frame numbers, "error" (with "at end" when the device stands at its end), "finished";
// two full plays and the start of a third.
void tst_clients::movieLoopRestart_data()
{
    QTest::addColumn<bool>("fromBuffer");
    QTest::addColumn<QMovie::CacheMode>("cacheMode");
    QTest::addColumn<int>("stored");
    QTest::addColumn<QStringList>("events");

    const QStringList silent = { "0", "1", "2", "0", "1", "2", "0", "1", "2", "0" };
    const QStringList once = { "0", "1", "2", "0", "1", "2", "finished" };
    QTest::newRow("file, forever") << false << QMovie::CacheNone << 0 << silent;
    QTest::newRow("QBuffer, forever") << true << QMovie::CacheNone << 0 << silent;
    QTest::newRow("file, stored 1") << false << QMovie::CacheNone << 1 << once;
    QTest::newRow("QBuffer, stored 1") << true << QMovie::CacheNone << 1 << once;
    QTest::newRow("QBuffer, cache all") << true << QMovie::CacheAll << 0 << silent;
}

void tst_clients::movieLoopRestart()
{
    QFETCH(bool, fromBuffer);
    QFETCH(QMovie::CacheMode, cacheMode);
    QFETCH(int, stored);
    QFETCH(QStringList, events);

    const QByteArray gif = animation({ 2, 2, 2 }, stored);
    const GifTest::Stream expected = GifTest::readAll(gif);
    QCOMPARE(expected.frames.size(), 3);
    QBuffer buffer;
    buffer.setData(gif);
    const QString path = writeFile(QStringLiteral("restart.gif"), gif);
    QVERIFY(!path.isEmpty());
    QMovie movie;
    movie.setCacheMode(cacheMode);
    if (fromBuffer)
        movie.setDevice(&buffer);
    else
        movie.setFileName(path);
    QVERIFY(movie.isValid());

    QSignalSpy changed(&movie, &QMovie::frameChanged);
    QSignalSpy errors(&movie, &QMovie::error);
    QSignalSpy finished(&movie, &QMovie::finished);
    QVERIFY(errors.isValid());
    QStringList seen;
    QVector<QImage> images;
    connect(&movie, &QMovie::frameChanged, this, [&](int frameNumber) {
        seen.append(QString::number(frameNumber));
        images.append(movie.currentImage());
    });
    connect(&movie, &QMovie::error, this, [&] {
        seen.append(buffer.atEnd() ? QStringLiteral("error at end") : QStringLiteral("error"));
    });
    connect(&movie, &QMovie::finished, this, [&] { seen.append(QStringLiteral("finished")); });
    movie.start();
    QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= events.size(), 5000);
    movie.stop();

    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
    // As strings, so that a failure shows both sequences on Qt 5 as well.
    QCOMPARE(seen.mid(0, events.size()).join(QLatin1String(", ")),
             events.join(QLatin1String(", ")));
    for (int i = 0; i < errors.count(); ++i)
        QCOMPARE(errors.at(i).at(0).value<QImageReader::ImageReaderError>(),
                 QImageReader::UnsupportedFormatError);
    // Every frame, the first ones after a restart included, is the composited frame.
    for (int i = 0; i < images.size(); ++i) {
        const int frame = changed.at(i).at(0).toInt();
        QCOMPARE(argb(images[i]), argb(expected.frames[frame].image));
    }
    QCOMPARE(finished.count(), events.contains(QStringLiteral("finished")) ? 1 : 0);
}

void tst_clients::viewerStartsAnimation_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("fromBuffer");
    QTest::newRow("animation, file") << 3 << false;
    QTest::newRow("animation, QBuffer") << 3 << true;
    QTest::newRow("still image, file") << 1 << false;
}

// What image viewers do with a GIF: start the movie only when it has more than one frame,
// else show the first frame as a still image. The animation must then play through.
void tst_clients::viewerStartsAnimation()
{
    QFETCH(int, frames);
    QFETCH(bool, fromBuffer);

    const QByteArray gif = frames == 1
            ? GifWriter().header().screen(2, 2, { 0xff0000, 0x00ff00 })
                      .image(0, 0, 2, 2, { 0, 1, 1, 0 }).trailer().data()
            : animation({ 2, 2, 2 }, -1);
    QBuffer buffer;
    buffer.setData(gif);
    QMovie movie;
    if (fromBuffer) {
        movie.setDevice(&buffer);
    } else {
        const QString path = writeFile(QStringLiteral("viewer%1.gif").arg(frames), gif);
        QVERIFY(!path.isEmpty());
        movie.setFileName(path);
    }
    QVERIFY(movie.isValid());
    QSignalSpy changed(&movie, &QMovie::frameChanged);
    QSignalSpy finished(&movie, &QMovie::finished);

    QCOMPARE(movie.frameCount(), frames);
    if (movie.frameCount() > 1)
        movie.start();
    else
        QVERIFY(movie.jumpToFrame(0));

    if (frames == 1) {
        QCOMPARE(movie.state(), QMovie::NotRunning);
        QCOMPARE(movie.currentImage().size(), QSize(2, 2));
        return;
    }
    QCOMPARE(movie.state(), QMovie::Running);
    QVERIFY(finished.wait(5000));
    QCOMPARE(changed.count(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(changed.at(i).at(0).toInt(), i);
    QCOMPARE(movie.frameCount(), 3);
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

// jumpToFrame lands on the composited frame, forwards and backwards, with or without
// the cache. "landed" is the frame shown after each jump.
void tst_clients::movieJumps_data()
{
    QTest::addColumn<QMovie::CacheMode>("cacheMode");
    QTest::addColumn<QVector<int>>("jumps");
    QTest::addColumn<QVector<int>>("landed");

    QTest::newRow("no cache, frame by frame")
            << QMovie::CacheNone << QVector<int>{ 0, 1, 2 } << QVector<int>{ 0, 1, 2 };
    QTest::newRow("no cache, skip")
            << QMovie::CacheNone << QVector<int>{ 0, 2, 1 } << QVector<int>{ 0, 2, 1 };
    QTest::newRow("no cache, backwards")
            << QMovie::CacheNone << QVector<int>{ 2, 1, 0, 2 } << QVector<int>{ 2, 1, 0, 2 };
    QTest::newRow("cache all, to the end")
            << QMovie::CacheAll << QVector<int>{ 2 } << QVector<int>{ 2 };
    QTest::newRow("cache all, skip then on")
            << QMovie::CacheAll << QVector<int>{ 1, 2 } << QVector<int>{ 1, 2 };
}

void tst_clients::movieJumps()
{
    QFETCH(QMovie::CacheMode, cacheMode);
    QFETCH(QVector<int>, jumps);
    QFETCH(QVector<int>, landed);

    const QByteArray gif = animation({ 2, 3, 4 }, -1);
    const QString path = writeFile(QStringLiteral("jump.gif"), gif);
    QVERIFY(!path.isEmpty());
    const GifTest::Stream expected = GifTest::readAll(gif);

    QMovie movie(path);
    movie.setCacheMode(cacheMode);
    for (int i = 0; i < jumps.size(); ++i) {
        const int frame = landed[i];
        QCOMPARE(movie.jumpToFrame(jumps[i]), jumps[i] == frame);
        QCOMPARE(movie.currentFrameNumber(), frame);
        QCOMPARE(argb(movie.currentImage()), argb(expected.frames[frame].image));
        const int delay = movie.nextFrameDelay();
        const int expectedDelay = expected.frames[frame].delay;
        QVERIFY2(isFrameDelay(delay, expectedDelay),
                 qPrintable(QStringLiteral("delay %1, expected %2").arg(delay).arg(expectedDelay)));
    }
}

// The still-image clients all get the first frame; QImageReader's clip and scale
// options are applied by the framework to that frame, in its order: clip, scale,
// then the clip in scaled coordinates.
enum Client { ImageByName, PixmapLoad, Reader };
Q_DECLARE_METATYPE(Client)

void tst_clients::firstFrame_data()
{
    QTest::addColumn<Client>("client");
    QTest::addColumn<QRect>("clipRect");
    QTest::addColumn<QSize>("scaledSize");
    QTest::addColumn<QRect>("scaledClipRect");

    QTest::newRow("QImage(file)") << ImageByName << QRect() << QSize() << QRect();
    QTest::newRow("QPixmap::load") << PixmapLoad << QRect() << QSize() << QRect();
    QTest::newRow("QImageReader") << Reader << QRect() << QSize() << QRect();
    QTest::newRow("scaled up") << Reader << QRect() << QSize(12, 8) << QRect();
    QTest::newRow("scaled down") << Reader << QRect() << QSize(3, 2) << QRect();
    QTest::newRow("clipped") << Reader << QRect(1, 1, 4, 2) << QSize() << QRect();
    QTest::newRow("clipped and scaled") << Reader << QRect(2, 0, 4, 4) << QSize(8, 8)
                                        << QRect();
    QTest::newRow("scaled clip") << Reader << QRect() << QSize(12, 8) << QRect(2, 2, 6, 4);
}

void tst_clients::firstFrame()
{
    QFETCH(Client, client);
    QFETCH(QRect, clipRect);
    QFETCH(QSize, scaledSize);
    QFETCH(QRect, scaledClipRect);

    const QByteArray gif = animation({ 2, 3, 4 }, 0);
    const QString path = writeFile(QStringLiteral("still.gif"), gif);
    QVERIFY(!path.isEmpty());
    QImage expected = GifTest::readAll(gif).frames.value(0).image;
    QVERIFY(!expected.isNull());
    if (clipRect.isValid())
        expected = expected.copy(clipRect);
    if (scaledSize.isValid())
        expected = expected.scaled(scaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaledClipRect.isValid())
        expected = expected.copy(scaledClipRect);

    QImage image;
    switch (client) {
    case ImageByName:
        image = QImage(path);
        break;
    case PixmapLoad: {
        QPixmap pixmap;
        QVERIFY(pixmap.load(path));
        image = pixmap.toImage();
        break;
    }
    case Reader: {
        QImageReader reader(path);
        reader.setClipRect(clipRect);
        reader.setScaledSize(scaledSize);
        reader.setScaledClipRect(scaledClipRect);
        QVERIFY2(reader.read(&image), qPrintable(reader.errorString()));
        QCOMPARE(reader.format(), QByteArray("gif"));
        break;
    }
    }
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
    QCOMPARE(argb(image), argb(expected));
}

QTEST_MAIN(tst_clients)
#include "tst_clients.moc"
