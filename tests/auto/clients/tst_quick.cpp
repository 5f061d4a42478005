// The plugin under Qt Quick: a QML scene whose AnimatedImage plays a GIF file, drawn by
// the software scene graph on the offscreen platform. Each frame the item reports is
// grabbed from the window and compared with the frame QImageReader hands out, laid over
// the scene's background where the GIF is transparent. Skips when the QtQuick QML
// module is not installed.

#include <QtTest/QtTest>
#include <QtGui/QPainter>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>

#include "gifwriter.h"
#include "testsupport.h"

namespace {

constexpr QRgb Background = 0xff336699;

// Three frames on a 6x4 screen, 20 ms each, played once. With transparent set, index 3
// is transparent in every frame, so the scene's background shows through there.
QByteArray animation(bool transparent)
{
    const int index = transparent ? 3 : -1;
    return GifWriter()
            .header()
            .screen(6, 4, { 0xff0000, 0x00ff00, 0x0000ff, 0xffffff })
            .graphicControl(2, GifWriter::DisposalKeep, index)
            .image(0, 0, 6, 4, { 0, 1, 0, 1, 0, 3,
                                 1, 0, 1, 0, 3, 3,
                                 0, 1, 0, 1, 0, 1,
                                 1, 0, 1, 0, 1, 0 })
            .graphicControl(2, GifWriter::DisposalKeep, index)
            .image(1, 1, 2, 2, { 2, 2, 2, 1 })
            .graphicControl(2, GifWriter::DisposalNone, index)
            .image(3, 2, 3, 2, { 2, 0, 2, 0, 2, 2 })
            .trailer()
            .data();
}

// What the scene shows for a frame: the frame drawn over the background colour.
QImage onBackground(const QImage &frame)
{
    QImage out(frame.size(), QImage::Format_ARGB32);
    out.fill(Background);
    QPainter painter(&out);
    painter.drawImage(0, 0, frame);
    painter.end();
    return out;
}

} // namespace

// Grabs the window each time the AnimatedImage shows another frame.
class FrameGrabber : public QObject
{
    Q_OBJECT
public:
    FrameGrabber(QQuickWindow *window, QObject *item) : window(window), item(item) { }

    QVector<int> frames;
    QVector<QImage> images;

public slots:
    void grab()
    {
        frames.append(item->property("currentFrame").toInt());
        images.append(window->grabWindow().copy(0, 0, 6, 4)
                              .convertToFormat(QImage::Format_ARGB32));
    }

private:
    QQuickWindow *window;
    QObject *item;
};

class tst_quick : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void animatedImage_data();
    void animatedImage();

private:
    QTemporaryDir dir;
};

void tst_quick::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    QVERIFY(dir.isValid());
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void tst_quick::animatedImage_data()
{
    QTest::addColumn<bool>("transparent");
    QTest::newRow("opaque") << false;
    QTest::newRow("transparent over the background") << true;
}

void tst_quick::animatedImage()
{
    QFETCH(bool, transparent);

    const QByteArray gif = animation(transparent);
    const QString gifPath = dir.filePath(QStringLiteral("anim%1.gif").arg(int(transparent)));
    QFile file(gifPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(gif), qint64(gif.size()));
    file.close();
    const GifTest::Stream expected = GifTest::readAll(gif);
    QCOMPARE(expected.frames.size(), 3);

    const QString qmlPath = dir.filePath(QStringLiteral("scene.qml"));
    QFile qml(qmlPath);
    QVERIFY(qml.open(QIODevice::WriteOnly | QIODevice::Truncate));
    qml.write(QStringLiteral(
            "import QtQuick\n"
            "Rectangle {\n"
            "    width: 32; height: 24; color: \"%1\"\n"
            "    AnimatedImage {\n"
            "        objectName: \"movie\"\n"
            "        source: \"%2\"\n"
            "        cache: false; smooth: false; playing: false\n"
            "    }\n"
            "}\n").arg(QColor(Background).name(),
                          QUrl::fromLocalFile(gifPath).toString()).toUtf8());
    qml.close();

    QQuickView view;
    view.setSource(QUrl::fromLocalFile(qmlPath));
    if (view.status() == QQuickView::Error) {
        QString errors;
        for (const QQmlError &error : view.errors())
            errors += error.toString() + QLatin1Char('\n');
        // Debian splits the QML modules: QtQuick needs qml6-module-qtquick,
        // qml6-module-qtqml and qml6-module-qtqml-workerscript (scripts/setup.sh
        // installs them).
        if (errors.contains(QLatin1String("is not installed")))
            QSKIP(qPrintable(QStringLiteral("a QML module is missing: ") + errors));
        QFAIL(qPrintable(errors));
    }
    QVERIFY(view.rootObject());
    QObject *movie = view.rootObject()->findChild<QObject *>(QStringLiteral("movie"));
    QVERIFY(movie);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // A stopped AnimatedImage shows the first frame and knows the frame count before it
    // has played.
    FrameGrabber grabber(&view, movie);
    grabber.grab();
    QCOMPARE(movie->property("frameCount").toInt(), 3);

    // Play once, grabbing the window at every frame the item reports.
    QVERIFY(connect(movie, SIGNAL(frameChanged()), &grabber, SLOT(grab())));
    movie->setProperty("playing", true);
    QTRY_VERIFY_WITH_TIMEOUT(!movie->property("playing").toBool(), 5000);
    QCOMPARE(grabber.frames, QVector<int>({ 0, 1, 2 }));
    QCOMPARE(movie->property("currentFrame").toInt(), 2);
    QCOMPARE(movie->property("frameCount").toInt(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(grabber.images[i], onBackground(expected.frames[i].image));

    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

QTEST_MAIN(tst_quick)
#include "tst_quick.moc"
