// gifinfo: reads a GIF file the way a Qt application does, through QImageReader and the
// plugin built in this tree (or, on request, the one installed with Qt), and reports what
// the reader hands out: the canvas size, the pixel format, the loop count and every frame
// with its delay. It can also write the frames as PNG files with an info.json beside them,
// print the same facts as JSON, and lay all frames out on one contact sheet. With --chunk
// it drives the tool's own copy of the handler through a device that delivers a few bytes
// at a time, which exercises the decoder's resumable path on a real file.

#include "qgifhandler_p.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qdir.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qtextstream.h>
#include <QtGui/qfontmetrics.h>
#include <QtGui/qguiapplication.h>
#include <QtGui/qimagereader.h>
#include <QtGui/qpainter.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// The exit codes, also listed in --help.
enum ExitCode {
    ExitOk = 0,
    ExitUsage = 1,       // bad options or arguments
    ExitCannotRead = 2,  // the file is missing, a folder, or cannot be read
    ExitNotGif = 3,      // no GIF signature, or not a single frame could be decoded
    ExitCannotWrite = 4, // a frame, info.json or the sheet could not be written
    ExitPlugin = 5,      // no GIF plugin, or not the one asked for served the read
};

const char *const ExitCodeHelp =
        "Exit codes:\n"
        "  0  success\n"
        "  1  usage error (unknown option, missing or extra argument, bad value)\n"
        "  2  the file is missing, is a folder, or cannot be read\n"
        "  3  not a GIF file, or not a single frame could be decoded\n"
        "  4  an output file or folder could not be written\n"
        "  5  no GIF plugin found, or another library than the requested one read the file";

// Progress lines appear once a dump reaches this many frames (and stderr is a terminal).
constexpr int ProgressFrames = 50;
// Contact sheet layout, in pixels: the box a frame is scaled into, the space around a
// cell, and the size of the checkerboard squares that show transparent pixels.
constexpr int SheetBox = 160;
constexpr int SheetMaxUpscale = 8;
constexpr int SheetPadding = 8;
constexpr int SheetChecker = 8;

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

int fail(int code, const QString &message)
{
    err() << "gifinfo: " << message << Qt::endl;
    return code;
}

QString formatName(QImage::Format format)
{
    switch (format) {
    case QImage::Format_ARGB32:
        return QStringLiteral("ARGB32");
    case QImage::Format_RGB32:
        return QStringLiteral("RGB32");
    case QImage::Format_Invalid:
        return QStringLiteral("none");
    default:
        return QStringLiteral("format %1").arg(int(format));
    }
}

// QImageIOHandler's loop count: -1 loops forever, 0 plays once, N repeats N more times.
QString loopMeaning(int loopCount)
{
    if (loopCount < 0)
        return QStringLiteral("loops forever");
    if (loopCount == 0)
        return QStringLiteral("plays once");
    if (loopCount == 1)
        return QStringLiteral("repeats once (plays 2 times in all)");
    return QStringLiteral("repeats %1 times (plays %2 times in all)").arg(loopCount).arg(loopCount + 1);
}

// The shared libraries mapped into this process from folders named "imageformats": the
// image plugins Qt has loaded. Linux only; elsewhere the list is empty.
QStringList mappedImagePlugins()
{
    QStringList plugins;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return plugins;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const int slash = int(line.indexOf('/'));
        if (slash < 0)
            continue;
        const QFileInfo library(QString::fromLocal8Bit(line.mid(slash)));
        if (library.dir().dirName() != QLatin1String("imageformats"))
            continue;
        const QString path = library.canonicalFilePath();
        if (!path.isEmpty() && !plugins.contains(path))
            plugins.append(path);
    }
    return plugins;
}

// A sequential device over a file that delivers at most chunk bytes per read, the way a
// slow network or pipe would.
class ChunkDevice : public QIODevice
{
public:
    ChunkDevice(QIODevice *source, qint64 chunk) : source(source), chunk(chunk)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return source->bytesAvailable() + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = source->read(data, qMin(maxSize, chunk));
        return n == 0 && source->atEnd() ? -1 : n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice *source;
    qint64 chunk;
};

// Where the frames come from: Qt's image reader, or the handler fed in small chunks.
class FrameSource
{
public:
    virtual ~FrameSource() = default;
    virtual bool read(QImage *image) = 0;
    virtual int delay() const = 0;
    virtual int loopCount() const = 0;
};

class ReaderSource : public FrameSource
{
public:
    explicit ReaderSource(QIODevice *device) : reader(device, "gif") { }
    bool read(QImage *image) override { return reader.read(image); }
    int delay() const override { return reader.nextImageDelay(); }
    int loopCount() const override { return reader.loopCount(); }

private:
    QImageReader reader;
};

class ChunkSource : public FrameSource
{
public:
    ChunkSource(QIODevice *file, qint64 chunk) : device(file, chunk)
    {
        handler.setDevice(&device);
        handler.setFormat("gif");
    }
    bool read(QImage *image) override { return handler.read(image); }
    int delay() const override { return handler.nextImageDelay(); }
    int loopCount() const override { return handler.loopCount(); }

private:
    ChunkDevice device;
    QGifHandler handler;
};

struct Stream
{
    QSize size;
    QImage::Format format = QImage::Format_Invalid;
    int loopCount = 0;
    QVector<int> delays;
};

QJsonObject toJson(const Stream &stream)
{
    QJsonArray frames;
    for (int delay : stream.delays)
        frames.append(QJsonObject{ { QStringLiteral("delay_ms"), delay } });
    return QJsonObject{
        { QStringLiteral("width"), stream.size.width() },
        { QStringLiteral("height"), stream.size.height() },
        { QStringLiteral("format"), formatName(stream.format) },
        { QStringLiteral("loop_count"), stream.loopCount },
        { QStringLiteral("frames"), frames },
    };
}

void printText(const QString &fileName, const Stream &stream, const QString &plugin)
{
    QTextStream out(stdout);
    out << "file:       " << fileName << '\n';
    if (!plugin.isEmpty())
        out << "read by:    " << plugin << '\n';
    out << "canvas:     " << stream.size.width() << " x " << stream.size.height() << '\n';
    out << "format:     " << formatName(stream.format)
        << (stream.format == QImage::Format_ARGB32 ? " (with transparency)" : "") << '\n';
    out << "loop count: " << stream.loopCount << " (" << loopMeaning(stream.loopCount) << ")\n";
    out << "frames:     " << stream.delays.size() << '\n';
    const int width = int(QString::number(stream.delays.size() - 1).size());
    for (int i = 0; i < stream.delays.size(); ++i)
        out << "frame " << QString::number(i).rightJustified(width) << ": "
            << stream.delays.at(i) << " ms\n";
}

// The scale that fits the canvas into the sheet's box: a whole factor for small
// canvases, so pixel art stays sharp, a fraction for large ones.
QSize thumbnailSize(const QSize &canvas)
{
    const int longest = qMax(canvas.width(), canvas.height());
    if (longest <= SheetBox) {
        const int factor = qBound(1, SheetBox / longest, SheetMaxUpscale);
        return canvas * factor;
    }
    return canvas.scaled(SheetBox, SheetBox, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QImage thumbnail(const QImage &frame, const QSize &size)
{
    if (size == frame.size())
        return frame;
    const bool enlarge = size.width() > frame.width();
    return frame.scaled(size, Qt::IgnoreAspectRatio,
                        enlarge ? Qt::FastTransformation : Qt::SmoothTransformation);
}

// A grid of all frames, each on a checkerboard that shows its transparent pixels, with
// its number and delay below it.
QImage contactSheet(const QVector<QImage> &thumbnails, const QVector<int> &delays, int columns)
{
    const QSize thumb = thumbnails.first().size();
    QFont font;
    font.setPixelSize(12);
    const QFontMetrics metrics(font);
    int labelWidth = 0;
    for (int i = 0; i < delays.size(); ++i)
        labelWidth = qMax(labelWidth, metrics.horizontalAdvance(
                                              QStringLiteral("#%1  %2 ms").arg(i).arg(delays.at(i))));
    const int cellWidth = qMax(thumb.width(), labelWidth) + SheetPadding;
    const int cellHeight = thumb.height() + metrics.height() + SheetPadding + 4;
    columns = qMin(columns, int(thumbnails.size()));
    const int rows = (int(thumbnails.size()) + columns - 1) / columns;

    QImage sheet(columns * cellWidth + SheetPadding, rows * cellHeight + SheetPadding,
                 QImage::Format_RGB32);
    if (sheet.isNull())
        return sheet;
    sheet.fill(QColor(0xf4, 0xf4, 0xf4));

    QImage checker(2 * SheetChecker, 2 * SheetChecker, QImage::Format_RGB32);
    checker.fill(Qt::white);
    {
        QPainter p(&checker);
        p.fillRect(0, 0, SheetChecker, SheetChecker, QColor(0xcc, 0xcc, 0xcc));
        p.fillRect(SheetChecker, SheetChecker, SheetChecker, SheetChecker, QColor(0xcc, 0xcc, 0xcc));
    }

    QPainter painter(&sheet);
    painter.setFont(font);
    for (int i = 0; i < thumbnails.size(); ++i) {
        const int cellX = SheetPadding + (i % columns) * cellWidth;
        const int cellY = SheetPadding + (i / columns) * cellHeight;
        const QRect frame(cellX + (cellWidth - SheetPadding - thumb.width()) / 2, cellY,
                          thumb.width(), thumb.height());
        painter.fillRect(frame, QBrush(checker));
        painter.drawImage(frame.topLeft(), thumbnails.at(i));
        painter.setPen(QColor(0x99, 0x99, 0x99));
        painter.drawRect(frame.adjusted(-1, -1, 0, 0));
        painter.setPen(QColor(0x22, 0x22, 0x22));
        const QRect label(cellX, frame.bottom() + 4, cellWidth - SheetPadding, metrics.height());
        painter.drawText(label, Qt::AlignHCenter | Qt::AlignTop,
                         QStringLiteral("#%1  %2 ms").arg(i).arg(delays.at(i)));
    }
    return sheet;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size()
            && file.flush();
}

} // namespace

int main(int argc, char *argv[])
{
    // Drawing the sheet's labels needs a GUI application for its fonts, though never a
    // display; everything else needs only the core application, which starts faster and
    // quietly.
    bool wantsSheet = false;
    for (int i = 1; i < argc; ++i)
        wantsSheet = wantsSheet || qstrncmp(argv[i], "--sheet", 7) == 0;
    std::unique_ptr<QCoreApplication> app;
    if (wantsSheet) {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Starting a GUI application outside a desktop session makes Qt warn about its
        // runtime folder, which is of no concern to a tool that only draws into images.
        const QtMessageHandler previous = qInstallMessageHandler(
                [](QtMsgType, const QMessageLogContext &, const QString &) { });
        app = std::make_unique<QGuiApplication>(argc, argv);
        qInstallMessageHandler(previous);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("gifinfo"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Reads a GIF file through Qt's image reader and prints its canvas size,\n"
                           "pixel format, loop count and frames with their delays.\n"
                           "By default the plugin built in this tree reads it:\n  %1/imageformats\n"
                           "and gifinfo checks that no other library did.\n\n%2")
                    .arg(QStringLiteral(PLUGIN_DIR), QString::fromLatin1(ExitCodeHelp)));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("The GIF file to read."));
    const QCommandLineOption framesOption(
            QStringLiteral("frames"),
            QStringLiteral("Write every frame as <dir>/frame-000.png, frame-001.png, ... and the "
                           "facts as <dir>/info.json. The folder is created when missing."),
            QStringLiteral("dir"));
    const QCommandLineOption jsonOption(
            QStringLiteral("json"),
            QStringLiteral("Print the facts as JSON (the fields of info.json: width, height, "
                           "format, loop_count, frames with delay_ms) instead of text."));
    const QCommandLineOption sheetOption(
            QStringLiteral("sheet"),
            QStringLiteral("Write a contact sheet of all frames, with number and delay under "
                           "each, as a PNG file."),
            QStringLiteral("file.png"));
    const QCommandLineOption columnsOption(
            QStringLiteral("columns"),
            QStringLiteral("Frames per row of the contact sheet (default: about the square root "
                           "of twice the frame count)."),
            QStringLiteral("n"));
    const QCommandLineOption chunkOption(
            QStringLiteral("chunk"),
            QStringLiteral("Read with the tool's own copy of the GIF handler, fed through a "
                           "device that delivers at most <n> bytes per read."),
            QStringLiteral("n"));
    const QCommandLineOption installedOption(
            QStringLiteral("installed"),
            QStringLiteral("Use whatever GIF plugin Qt finds on its normal plugin path instead "
                           "of the one built in this tree (when several claim \"gif\", Qt "
                           "picks one of them; --verbose says which)."));
    const QCommandLineOption pluginDirOption(
            QStringLiteral("plugin-dir"),
            QStringLiteral("Use only the plugins below <dir> (a folder holding "
                           "imageformats/), for example a staged install."),
            QStringLiteral("dir"));
    const QCommandLineOption verboseOption(
            { QStringLiteral("V"), QStringLiteral("verbose") },
            QStringLiteral("Also say which library read the file."));
    parser.addOptions({ framesOption, jsonOption, sheetOption, columnsOption, chunkOption,
                        installedOption, pluginDirOption, verboseOption });

    if (!parser.parse(QCoreApplication::arguments()))
        return fail(ExitUsage, parser.errorText() + QStringLiteral(" (try --help)"));
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(ExitOk);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    const QStringList files = parser.positionalArguments();
    if (files.size() != 1)
        return fail(ExitUsage, files.isEmpty() ? QStringLiteral("no file given (try --help)")
                                               : QStringLiteral("give exactly one file (try --help)"));
    const QString fileName = files.first();

    auto positive = [&parser](const QCommandLineOption &option, int *value) {
        bool ok = true;
        if (parser.isSet(option))
            *value = parser.value(option).toInt(&ok);
        return ok && *value > 0;
    };
    int chunk = 4096;
    if (!positive(chunkOption, &chunk))
        return fail(ExitUsage, QStringLiteral("--chunk wants a positive number of bytes"));
    int columns = 1;
    if (!positive(columnsOption, &columns))
        return fail(ExitUsage, QStringLiteral("--columns wants a positive number"));
    const bool chunked = parser.isSet(chunkOption);
    const bool installed = parser.isSet(installedOption);
    if (installed && parser.isSet(pluginDirOption))
        return fail(ExitUsage, QStringLiteral("--installed and --plugin-dir exclude each other"));
    if (chunked && (installed || parser.isSet(pluginDirOption)))
        return fail(ExitUsage, QStringLiteral("--chunk reads with the tool's own handler; "
                                              "--installed and --plugin-dir do not apply"));

    // Pin Qt's plugin search path before any image call, so that no other GIF plugin can
    // be picked: Qt chooses arbitrarily among plugins that claim the same key. The chunked
    // mode reads with its own handler but keeps the pinned path for writing PNG files.
    QString pluginRoot;
    if (chunked) {
        QCoreApplication::setLibraryPaths({ QStringLiteral(PLUGIN_DIR) });
    } else if (!installed) {
        pluginRoot = parser.isSet(pluginDirOption) ? parser.value(pluginDirOption)
                                                   : QStringLiteral(PLUGIN_DIR);
        pluginRoot = QFileInfo(pluginRoot).absoluteFilePath();
        QCoreApplication::setLibraryPaths({ pluginRoot });
        if (!QImageReader::supportedImageFormats().contains("gif"))
            return fail(ExitPlugin, QStringLiteral("no GIF plugin in %1/imageformats").arg(pluginRoot));
    }

    const QFileInfo info(fileName);
    if (!info.exists())
        return fail(ExitCannotRead, fileName + QStringLiteral(": no such file"));
    if (info.isDir())
        return fail(ExitCannotRead, fileName + QStringLiteral(": is a folder, not a file"));
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return fail(ExitCannotRead, fileName + QStringLiteral(": cannot open: ") + file.errorString());
    const QByteArray signature = file.peek(6);
    if (signature.isEmpty() && file.error() != QFileDevice::NoError)
        return fail(ExitCannotRead, fileName + QStringLiteral(": cannot read: ") + file.errorString());
    if (signature != "GIF87a" && signature != "GIF89a")
        return fail(ExitNotGif, fileName + (signature.isEmpty()
                    ? QStringLiteral(": is empty, not a GIF file")
                    : QStringLiteral(": not a GIF file (it does not start with GIF87a or GIF89a)")));

    const QString framesDir = parser.value(framesOption);
    if (!framesDir.isEmpty() && !QDir().mkpath(framesDir))
        return fail(ExitCannotWrite, framesDir + QStringLiteral(": cannot create the folder"));
    const QString sheetFile = parser.value(sheetOption);

    std::unique_ptr<FrameSource> source;
    if (chunked)
        source = std::make_unique<ChunkSource>(&file, chunk);
    else
        source = std::make_unique<ReaderSource>(&file);

    const bool progress = (!framesDir.isEmpty() || !sheetFile.isEmpty()) && isatty(STDERR_FILENO);
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    Stream stream;
    QVector<QImage> thumbnails;
    QSize thumbSize;
    QImage frame;
    while (source->read(&frame)) {
        const int index = int(stream.delays.size());
        if (index == 0) {
            stream.size = frame.size();
            stream.format = frame.format();
            thumbSize = thumbnailSize(frame.size());
        }
        stream.delays.append(source->delay());
        if (!framesDir.isEmpty()) {
            const QString path = QDir(framesDir).filePath(
                    QStringLiteral("frame-%1.png").arg(index, 3, 10, QLatin1Char('0')));
            if (!frame.save(path, "PNG"))
                return fail(ExitCannotWrite, path + QStringLiteral(": cannot write"));
        }
        if (!sheetFile.isEmpty())
            thumbnails.append(thumbnail(frame, thumbSize));
        if (progress && index + 1 >= ProgressFrames && sinceProgress.elapsed() >= 100) {
            err() << "\rgifinfo: frame " << index + 1 << Qt::flush;
            sinceProgress.restart();
        }
    }
    if (progress && stream.delays.size() >= ProgressFrames)
        err() << "\rgifinfo: " << stream.delays.size() << " frames done" << Qt::endl;
    stream.loopCount = source->loopCount();

    // Which library read the file: with a pinned path it must be one from that path.
    QString plugin;
    if (!chunked) {
        const QStringList loaded = mappedImagePlugins();
        const QString root = QFileInfo(pluginRoot).canonicalFilePath() + QLatin1Char('/');
        if (!pluginRoot.isEmpty()) {
            for (const QString &library : loaded) {
                if (!library.startsWith(root))
                    return fail(ExitPlugin, QStringLiteral("a plugin from outside %1 was loaded: %2")
                                                    .arg(pluginRoot, library));
            }
            if (loaded.isEmpty())
                return fail(ExitPlugin, QStringLiteral("the GIF plugin from %1 did not read the file")
                                                .arg(pluginRoot));
        }
        plugin = loaded.join(QStringLiteral(", "));
    } else {
        plugin = QStringLiteral("the tool's own handler, fed at most %1 bytes per read").arg(chunk);
    }

    if (stream.delays.isEmpty())
        return fail(ExitNotGif, fileName + QStringLiteral(": no frame could be decoded"));

    if (!framesDir.isEmpty()) {
        const QString path = QDir(framesDir).filePath(QStringLiteral("info.json"));
        if (!writeFile(path, QJsonDocument(toJson(stream)).toJson()))
            return fail(ExitCannotWrite, path + QStringLiteral(": cannot write"));
    }
    if (!sheetFile.isEmpty()) {
        if (!parser.isSet(columnsOption)) {
            columns = 1;
            while (columns * columns < 2 * thumbnails.size())
                ++columns;
        }
        const QImage sheet = contactSheet(thumbnails, stream.delays, columns);
        if (sheet.isNull())
            return fail(ExitCannotWrite, sheetFile + QStringLiteral(": the sheet is too large"));
        if (!sheet.save(sheetFile, "PNG"))
            return fail(ExitCannotWrite, sheetFile + QStringLiteral(": cannot write"));
    }

    if (parser.isSet(jsonOption)) {
        QTextStream(stdout) << QJsonDocument(toJson(stream)).toJson();
    } else {
        printText(fileName, stream, parser.isSet(verboseOption) ? plugin : QString());
    }
    return ExitOk;
}
