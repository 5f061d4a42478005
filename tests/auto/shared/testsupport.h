// Helpers shared by the tests: pinning Qt's plugin search path to this build tree,
// proving which library serves "gif", reading streams through the handler, comparing
// pixels, and insisting that nothing is logged.

#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlogging.h>
#include <QtCore/qstring.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qvector.h>
#include <QtGui/qimage.h>

namespace GifTest {

// Replaces Qt's plugin search path by the build tree's plugin root and checks that
// "gif" is offered. Call it from initTestCase() with QVERIFY(GifTest::pinPluginPath()).
bool pinPluginPath();

// True when the process has mapped the plugin built from this tree and no other
// library named libqgif. Read a GIF through QImageReader first.
bool builtPluginIsLoaded(QString *why = nullptr);

// One frame as QImageReader hands it out, with what the handler said right after it.
struct Frame
{
    QImage image;
    int delay = 0;
};

struct Stream
{
    QVector<Frame> frames;
    int loopCount = 0;
    QSize size;
};

// Reads every frame of a stream through QImageReader on a QBuffer (the plugin from the
// build tree), stopping at the first failed read or after maxFrames frames.
Stream readAll(const QByteArray &gif, int maxFrames = 10000);

// Reads every frame through a QGifHandler made directly, on a random-access device that
// delivers at most chunk bytes per read (like a file on a slow disk).
Stream readAllChunked(const QByteArray &gif, int chunk, int maxFrames = 10000);

// The pixel at (x, y) as the raw 32-bit value of the canvas.
inline quint32 pixel(const QImage &image, int x, int y)
{
    return reinterpret_cast<const quint32 *>(image.constScanLine(y))[x];
}

// Collects every message written while it lives, so that a test can insist on
// silence: bad input must not make the plugin talk. While one lives, QtTest sees no
// message, so QTest::ignoreMessage does not work under it.
class Silence
{
public:
    Silence();
    ~Silence();
    // The messages written since the last take(), which are then forgotten.
    static QStringList take();

private:
    Q_DISABLE_COPY(Silence)
    QtMessageHandler previous;
};

// Describes the first pixel where the canvas differs from the expected raw values
// (row-major over the whole canvas), or returns an empty string.
QString mismatch(const QImage &image, const QVector<quint32> &expected);

} // namespace GifTest

// Fails the test with the messages written since the last check, if there were any.
#define VERIFY_SILENT()                                                                  \
    do {                                                                                 \
        const QStringList written = GifTest::Silence::take();                            \
        QVERIFY2(written.isEmpty(), qPrintable(written.join(QLatin1Char('\n'))));        \
    } while (false)

#define COMPARE_PIXELS(image, expected)                                                  \
    do {                                                                                 \
        const QString why = GifTest::mismatch(image, expected);                          \
        QVERIFY2(why.isEmpty(), qPrintable(why));                                        \
    } while (false)

#endif // TESTSUPPORT_H
