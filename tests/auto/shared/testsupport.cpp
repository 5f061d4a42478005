#include "testsupport.h"

#include "qgifhandler_p.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtGui/qimagereader.h>

namespace GifTest {

bool pinPluginPath()
{
    QCoreApplication::setLibraryPaths({ QStringLiteral(PLUGIN_DIR) });
    if (QCoreApplication::libraryPaths() != QStringList{ QStringLiteral(PLUGIN_DIR) })
        return false;
    return QImageReader::supportedImageFormats().contains("gif");
}

bool builtPluginIsLoaded(QString *why)
{
    const QString built = QFileInfo(QStringLiteral(PLUGIN_FILE)).canonicalFilePath();
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        if (why)
            *why = QStringLiteral("cannot read /proc/self/maps");
        return false;
    }
    bool found = false;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const int slash = int(line.indexOf('/'));
        if (slash < 0)
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        if (!QFileInfo(path).fileName().startsWith(QLatin1String("libqgif")))
            continue;
        if (QFileInfo(path).canonicalFilePath() == built) {
            found = true;
        } else {
            if (why)
                *why = QStringLiteral("another GIF plugin is mapped: ") + path;
            return false;
        }
    }
    if (!found && why)
        *why = QStringLiteral("the built plugin is not mapped: ") + built;
    return found;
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
    while (stream.frames.size() < maxFrames && reader.read(&image))
        stream.frames.append({ image, reader.nextImageDelay() });
    stream.loopCount = reader.loopCount();
    return stream;
}

namespace {
// A sequential device that hands out at most a few bytes per read.
class TrickleDevice : public QIODevice
{
public:
    TrickleDevice(const QByteArray &data, int chunk) : data(data), chunk(chunk)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return data.size() - offset + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 n = qMin<qint64>(qMin<qint64>(max, chunk), data.size() - offset);
        if (n <= 0)
            return offset >= data.size() ? -1 : 0;
        memcpy(out, data.constData() + offset, size_t(n));
        offset += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

public:
    qint64 delivered() const { return offset; }

private:
    QByteArray data;
    int chunk;
    qint64 offset = 0;
};
} // namespace

Stream readAllChunked(const QByteArray &gif, int chunk, int maxFrames)
{
    TrickleDevice device(gif, chunk);
    QGifHandler handler;
    handler.setDevice(&device);
    Stream stream;
    QImage image;
    // A failed read is retried while it made the device deliver more bytes.
    while (stream.frames.size() < maxFrames) {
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
