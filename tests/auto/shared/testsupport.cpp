/*
 * Reads GIF streams into frame lists by two routes, compares canvases with expected pixels, and
 * controls which plugin and message handler the process uses. One route goes through QImageReader
 * and so depends on the plugin path pinned beforehand; the other drives QGifHandler directly over
 * a trickling device. Messages collect in one list shared by the whole process until they are
 * taken.
 */
#include "testsupport.h"

#include "pluginmaps.h"
#include "streamcheck.h"

#include "qgifhandler_p.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtGui/qimagereader.h>

namespace GifTest {

namespace {
QStringList silenceMessages;

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    silenceMessages.append(text);
}
} // namespace

// Handlers nest like a stack: each object restores the one it replaced, so overlapping objects
// must be destroyed in reverse order.
Silence::Silence() : previous(qInstallMessageHandler(&recordMessage)) { }

Silence::~Silence()
{
    qInstallMessageHandler(previous);
}

QStringList Silence::take()
{
    QStringList messages;
    // The swap hands over the texts and leaves the shared list empty for the next check.
    messages.swap(silenceMessages);
    return messages;
}

bool pinPluginPath()
{
    QCoreApplication::setLibraryPaths({ QStringLiteral(PLUGIN_DIR) });
    // Reading the list back catches a path that Qt did not take exactly as given.
    if (QCoreApplication::libraryPaths() != QStringList{ QStringLiteral(PLUGIN_DIR) })
        return false;
    return QImageReader::supportedImageFormats().contains("gif");
}

bool builtPluginIsLoaded(QString *why)
{
    QString reason;
    const bool loaded = onlyPluginMapped(QStringLiteral(PLUGIN_FILE), &reason);
    if (why)
        *why = reason;
    return loaded;
}

QString mismatch(const QImage &image, const QVector<quint32> &expected)
{
    if (image.isNull())
        return QStringLiteral("null image");
    // This must precede the loop, which derives coordinates from the index: at width 4, index 6 is
    // x 2, y 1.
    if (image.width() * image.height() != expected.size())
        return QStringLiteral("canvas %1x%2 for %3 expected pixels")
                .arg(image.width()).arg(image.height()).arg(expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const int x = i % image.width();
        const int y = i / image.width();
        const quint32 actual = pixel(image, x, y);
        if (actual != expected[i])
            return QStringLiteral("pixel %1 (%2,%3) is %4, expected %5")
                    .arg(i).arg(x).arg(y)
                    .arg(actual, 8, 16, QLatin1Char('0'))
                    .arg(expected[i], 8, 16, QLatin1Char('0'));
    }
    return QString();
}

Stream readAll(const QByteArray &gif, int maxFrames)
{
    QByteArray copy = gif;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    Stream stream;
    stream.size = reader.size();
    QImage image;
    // The limit is tested first, so no frame beyond it is decoded.
    while (stream.frames.size() < maxFrames && reader.read(&image))
        stream.frames.append({ image, reader.nextImageDelay() });
    stream.loopCount = reader.loopCount();
    return stream;
}

Stream readAllChunked(const QByteArray &gif, int chunk, int maxFrames)
{
    GifCheck::TrickleDevice device(gif, GifCheck::fixedPieces(chunk));
    QGifHandler handler;
    handler.setDevice(&device);
    Stream stream;
    QImage image;
    // A failed read is retried while it made the device deliver more bytes.
    while (stream.frames.size() < maxFrames) {
        // A failed read that moved the position may just have run out of its piece; one that moved
        // nothing ends the loop.
        const qint64 before = device.delivered();
        if (handler.read(&image))
            stream.frames.append({ image, handler.nextImageDelay() });
        else if (device.delivered() == before)
            break;
    }
    stream.loopCount = handler.loopCount();
    return stream;
}

} // namespace GifTest
