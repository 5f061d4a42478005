// A tiny Qt application that reads GIFs the way any program does, through QImage and
// QImageReader, with one plugin folder as Qt's whole plugin search path. It writes a
// GIF of its own (two frames, known pixels), reads it by file name, reads any further
// files it is given, and fails unless the libqgif.so below that folder served the reads
// and no library of that name from another folder was mapped.
//
//     QT_PLUGIN_PATH=<plugins> gifclient <plugins> [file.gif ...]
//
// Exit code 0 when every check passed, 1 otherwise.

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include <cstdio>

namespace {

// 3x2 screen, colours red, blue, green. Frame 1 is the whole screen (red blue green /
// green blue red), frame 2 paints pixel (1, 0) red; 50 ms each.
const char probeGif[] =
        "GIF89a\x03\x00\x02\x00\xf1\x00\x00\xff\x00\x00\x00\x00\xff\x00\xff\x00\x00\x00"
        "\x00\x21\xf9\x04\x00\x05\x00\x00\x00\x2c\x00\x00\x00\x00\x03\x00\x02\x00\x00\x02"
        "\x04\x44\x24\x01\x05\x00\x21\xf9\x04\x00\x05\x00\x00\x00\x2c\x01\x00\x00\x00\x01"
        "\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";

int failures = 0;

void fail(const QString &message)
{
    std::fprintf(stderr, "gifclient: %s\n", qPrintable(message));
    ++failures;
}

// Every library named libqgif* that the process has mapped, as canonical paths.
QStringList mappedGifPlugins()
{
    QStringList paths;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return paths;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const int slash = int(line.indexOf('/'));
        if (slash < 0)
            continue;
        const QFileInfo file(QString::fromLocal8Bit(line.mid(slash)));
        if (file.fileName().startsWith(QLatin1String("libqgif"))
                && !paths.contains(file.canonicalFilePath()))
            paths.append(file.canonicalFilePath());
    }
    return paths;
}

// Reads every frame of a file; returns the frame count, or -1 when not even one frame
// could be read.
int readFrames(const QString &path, QImage *first)
{
    QImageReader reader(path);
    int count = 0;
    QImage image;
    while (reader.read(&image)) {
        if (count == 0)
            *first = image;
        ++count;
    }
    if (count == 0)
        fail(path + QStringLiteral(": ") + reader.errorString());
    return count > 0 ? count : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: QT_PLUGIN_PATH=<plugins> gifclient <plugins> [file.gif ...]\n");
        return 1;
    }
    const QString root = QFileInfo(args.at(1)).canonicalFilePath();
    const QString expected = QFileInfo(root + QStringLiteral("/imageformats/libqgif.so"))
                                     .canonicalFilePath();
    if (root.isEmpty() || expected.isEmpty()) {
        fail(args.at(1) + QStringLiteral(" holds no imageformats/libqgif.so"));
        return 1;
    }
    if (QFileInfo(qEnvironmentVariable("QT_PLUGIN_PATH")).canonicalFilePath() != root)
        fail(QStringLiteral("QT_PLUGIN_PATH is not ") + root);
    QCoreApplication::setLibraryPaths({ root });
    if (QCoreApplication::libraryPaths() != QStringList{ root })
        fail(QStringLiteral("the plugin search path is not limited to ") + root);

    QTemporaryDir dir;
    const QString probe = dir.filePath(QStringLiteral("probe.gif"));
    QFile file(probe);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly)
            || file.write(probeGif, sizeof probeGif - 1) != qint64(sizeof probeGif - 1)) {
        fail(QStringLiteral("cannot write ") + probe);
        return 1;
    }
    file.close();

    const QImage image(probe);
    if (image.size() != QSize(3, 2)) {
        fail(probe + QStringLiteral(": QImage did not read the probe GIF"));
    } else if (image.pixel(0, 0) != 0xffff0000 || image.pixel(1, 0) != 0xff0000ff
               || image.pixel(2, 0) != 0xff00ff00 || image.pixel(0, 1) != 0xff00ff00) {
        fail(probe + QStringLiteral(": wrong pixels in the first frame"));
    }
    QImage first;
    QImageReader reader(probe);
    QImage second;
    if (!reader.read(&first) || !reader.read(&second) || second.pixel(1, 0) != 0xffff0000
            || reader.nextImageDelay() != 50) {
        fail(probe + QStringLiteral(": the second frame is wrong"));
    }

    for (int i = 2; i < args.size(); ++i) {
        const int frames = readFrames(args.at(i), &first);
        if (frames > 0)
            std::printf("%s: %dx%d, %d frame(s)\n", qPrintable(args.at(i)), first.width(),
                        first.height(), frames);
    }

    const QStringList mapped = mappedGifPlugins();
    if (mapped != QStringList{ expected })
        fail(QStringLiteral("expected only %1 to be mapped, found: %2")
                     .arg(expected, mapped.isEmpty() ? QStringLiteral("none")
                                                      : mapped.join(QStringLiteral(", "))));
    if (failures == 0)
        std::printf("gifclient: %s served every read\n", qPrintable(expected));
    return failures == 0 ? 0 : 1;
}
