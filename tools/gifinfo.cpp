// gifinfo: reads a GIF file the way a Qt application does, through QImageReader and the
// plugin that comes with the tool (built beside it, or installed with it; on request
// whichever Qt finds on its normal plugin path), and reports what the reader hands out:
// the canvas size, the pixel format, the loop count, the file's comments, XMP packet and
// colour profile, every frame with its delay, and whether the stream is complete (a walk
// over its blocks finds the trailer, and every frame the walk counts is read) or cut
// short or broken. It can also write the frames as PNG files with an info.json beside
// them, print the same facts as JSON, and lay all frames out on one contact sheet. With
// --chunk it drives the tool's own copy of the handler through a device that delivers a
// few bytes at a time, which exercises the decoder's resumable path on a real file.

#include "qgifframescan_p.h"
#include "qgifhandler_p.h"

#include <QtCore/qcommandlineparser.h>
#include <QtCore/qdir.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qhash.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qtextstream.h>
#include <QtCore/qendian.h>
#include <QtGui/qcolorspace.h>
#include <QtGui/qfontmetrics.h>
#include <QtGui/qguiapplication.h>
#include <QtGui/qimagereader.h>
#include <QtGui/qimagewriter.h>
#include <QtGui/qpainter.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstring>
#include <memory>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/stat.h>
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
        "  3  not a GIF file, or not a single frame could be decoded (a canvas over the\n"
        "     allocation limit included)\n"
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

// Qt 6 warns when an image would be over the allocation limit. gifinfo says so itself,
// in the one line of its failure when no frame could be had (see canvasOverLimit), so
// that warning is held back, and written out after all only when gifinfo ends in any
// other way.
struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};
QtMessageHandler qtMessageHandler = nullptr;
QVector<HeldMessage> heldMessages;

void holdLimitWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.category && qstrcmp(context.category, "qt.gui.imageio") == 0
        && text.contains(QLatin1String("allocation limit"))) {
        heldMessages.append({ type, context.category, text });
        return;
    }
    qtMessageHandler(type, context, text);
}

void releaseHeldMessages()
{
    for (const HeldMessage &message : qExchange(heldMessages, {})) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        qtMessageHandler(message.type, context, message.text);
    }
}

int fail(int code, const QString &message)
{
    releaseHeldMessages();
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
        return QStringLiteral("repeats once, plays 2 times in all");
    return QStringLiteral("repeats %1 times, plays %2 times in all").arg(loopCount).arg(loopCount + 1);
}

// The name an ICC profile gives itself, from its description tag. Qt 6 reads it; for
// Qt 5 the tag is read here: a textDescriptionType ("desc", ICC version 2: an ASCII
// count and string) or a multiLocalizedUnicodeType ("mluc", version 4: the first
// record's UTF-16 string).
QString profileDescription(const QColorSpace &space)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return space.description();
#else
    const QByteArray profile = space.iccProfile();
    const auto *bytes = reinterpret_cast<const uchar *>(profile.constData());
    const quint32 size = quint32(profile.size());
    // A big-endian word at offset, 0 beyond the profile.
    const auto word = [&](quint32 offset) {
        return offset <= size && size - offset >= 4 ? qFromBigEndian<quint32>(bytes + offset) : 0;
    };
    constexpr quint32 TagTable = 128;
    const quint32 tags = word(TagTable);
    // Each entry of the tag table: signature, offset, length.
    for (quint32 i = 0; i < tags && i < (size - TagTable - 4) / 12; ++i) {
        const quint32 entry = TagTable + 4 + 12 * i;
        if (std::memcmp(bytes + entry, "desc", 4) != 0)
            continue;
        const quint32 offset = word(entry + 4);
        const quint32 length = word(entry + 8);
        if (offset > size || length > size - offset || length < 12)
            return QString();
        const char *tag = profile.constData() + offset;
        if (std::memcmp(tag, "desc", 4) == 0) {
            const quint32 count = word(offset + 8);
            if (count > length - 12)
                return QString();
            return QString::fromLatin1(tag + 12, int(qstrnlen(tag + 12, count)));
        }
        if (std::memcmp(tag, "mluc", 4) == 0 && word(offset + 8) > 0 && length >= 28) {
            const quint32 textLength = word(offset + 20);
            const quint32 textOffset = word(offset + 24);
            if (textOffset > length || textLength > length - textOffset)
                return QString();
            QString text;
            for (quint32 c = 0; c + 1 < textLength; c += 2) {
                const auto *unit = reinterpret_cast<const uchar *>(tag + textOffset + c);
                text.append(QChar(ushort(unit[0] << 8 | unit[1])));
            }
            return text;
        }
        return QString();
    }
    return QString();
#endif
}

// The line that names a colour profile.
QString profileName(const QColorSpace &space)
{
    const QString description = profileDescription(space);
    return description.isEmpty() ? QStringLiteral("a profile without a description") : description;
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

// The file being read, noting which image plugin's code asks it for bytes: the first
// library on the call stack of a read that lies in a folder named imageformats. Opened
// unbuffered, every read of the handler reaches it, so it names the library that read
// the file, however many image plugins Qt has loaded. Walking the stack costs far more
// than a read, so it is walked on the first 16 reads and then on every read whose number
// is a power of two. Reads by gifinfo's own code note nothing. Linux (glibc) only;
// elsewhere it names none.
class TracedFile : public QFile
{
public:
    using QFile::QFile;
    QString reader() const { return lastReader; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        ++reads;
        if (reads <= 16 || (reads & (reads - 1)) == 0)
            noteReader();
        return QFile::readData(data, maxSize);
    }

private:
    void noteReader()
    {
        void *frames[64];
        const int depth = backtrace(frames, 64);
        for (int i = 1; i < depth; ++i) {
            Dl_info symbol;
            if (!dladdr(frames[i], &symbol) || !symbol.dli_fname)
                continue;
            auto known = plugins.constFind(symbol.dli_fbase);
            if (known == plugins.constEnd()) {
                const QFileInfo library(QString::fromLocal8Bit(symbol.dli_fname));
                known = plugins.insert(symbol.dli_fbase,
                                       library.dir().dirName() == QLatin1String("imageformats")
                                               ? library.canonicalFilePath()
                                               : QString());
            }
            if (!known->isEmpty()) {
                lastReader = *known;
                return;
            }
        }
    }

    // Per library (by its load address) its path when it is an image plugin, else empty.
    QHash<void *, QString> plugins;
    QString lastReader;
    quint64 reads = 0;
};

// A device over the first limit bytes of a file (all of it for -1) that delivers at most
// chunk bytes per read, the way a slow disk or network share would, and from
// singleBytesFrom on one byte per read. It is random-access like the file itself, so a
// frame cut short at the end of the data comes out as it does from the file.
class ChunkDevice : public QIODevice
{
public:
    ChunkDevice(QIODevice *source, qint64 chunk, qint64 limit = -1)
        : source(source), chunk(chunk),
          end(limit < 0 ? source->size() : qMin(limit, source->size()))
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 size() const override { return end; }
    qint64 singleBytesFrom = std::numeric_limits<qint64>::max();

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 at = pos();
        if (at >= end || !source->seek(at))
            return -1;
        const qint64 step = at < singleBytesFrom ? qMin(chunk, singleBytesFrom - at) : 1;
        const qint64 n = source->read(data, qMin(qMin(maxSize, step), end - at));
        return n <= 0 ? -1 : n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice *source;
    qint64 chunk;
    qint64 end;
};

// Where the frames come from: Qt's image reader, or the handler fed in small chunks.
class FrameSource
{
public:
    virtual ~FrameSource() = default;
    virtual bool read(QImage *image) = 0;
    virtual int delay() const = 0;
    virtual int loopCount() const = 0;
    // The canvas size, as the reader gives it before the first read.
    virtual QSize size() = 0;
    // The file's comments, as far as reading has come, in the reader's words (one line).
    virtual QString comment() const = 0;
};

class ReaderSource : public FrameSource
{
public:
    explicit ReaderSource(QIODevice *device) : reader(device, "gif") { }
    bool read(QImage *image) override { return reader.read(image); }
    int delay() const override { return reader.nextImageDelay(); }
    int loopCount() const override { return reader.loopCount(); }
    QSize size() override { return reader.size(); }
    QString comment() const override { return reader.text(QStringLiteral("Comment")); }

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
    QSize size() override { return handler.option(QImageIOHandler::Size).toSize(); }
    // The handler's description option, "Comment: text", as the reader takes it apart.
    QString comment() const override
    {
        const QString description = handler.option(QImageIOHandler::Description).toString();
        const QString key = QStringLiteral("Comment: ");
        return description.startsWith(key) ? description.mid(key.size()) : QString();
    }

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
    QString comment;        // the comments, as the reader gives them
    QString xmp;            // the XMP packet, as the frames carry it
    QColorSpace colorSpace; // from the ICC profile, as the frames carry it
    bool scanned = false; // the file could be walked (not a pipe)
    QGifFrameScan scan;   // the walk over the file's blocks
    // Why fewer frames were read than the walk counts, or empty.
    QString failure;

    bool isComplete() const { return scan.isComplete() && failure.isEmpty(); }
    bool isBroken() const { return !failure.isEmpty() || scan.ending == QGifFrameScan::InvalidBlock; }
    QString problem() const
    {
        QStringList problems;
        if (!failure.isEmpty())
            problems.append(failure);
        if (!scan.isComplete())
            problems.append(scan.problem());
        return problems.join(QStringLiteral("; "));
    }
};

// Why reading stopped with framesRead frames, short of the framesCounted of the walk over
// the blocks: the decoder failed on a byte of the stream, in the image data of the last
// frame handed out (which comes out as far as it was decoded) or in the code size byte of
// the next. The tool's own copy of the handler reads the file again and takes no byte
// after the one it fails on: in chunks first, then with the chunk it failed in taken a
// byte at a time. The frame is the last one whose image data has begun two bytes later
// (a code size byte is followed by a sub-block length and a first byte), as a walk over
// that much of the file tells. Empty when the copy does not stop where the reader did.
QString decodeFailure(QIODevice *file, int framesRead, int framesCounted)
{
    constexpr qint64 Chunk = 4096;
    qint64 taken = -1;
    for (int pass = 0; pass < 2; ++pass) {
        ChunkDevice device(file, Chunk);
        if (pass == 1)
            device.singleBytesFrom = qMax<qint64>(0, taken - Chunk);
        QGifHandler handler;
        handler.setDevice(&device);
        handler.setFormat("gif");
        QImage frame;
        int frames = 0;
        while (handler.read(&frame))
            ++frames;
        if (frames != framesRead)
            return QString();
        taken = device.pos();
    }
    const qint64 offset = taken - 1;
    ChunkDevice prefix(file, Chunk, offset + 3);
    const int frame = QGifFrameScan::scan(&prefix, 0).frames - 1;
    return QStringLiteral("the image data of frame %1 fails to decode at offset %2, %3 of %4 "
                          "frames read")
            .arg(frame)
            .arg(offset)
            .arg(framesRead)
            .arg(framesCounted);
}

QJsonObject toJson(const Stream &stream)
{
    QJsonArray frames;
    for (int delay : stream.delays)
        frames.append(QJsonObject{ { QStringLiteral("delay_ms"), delay } });
    QJsonObject object{
        { QStringLiteral("width"), stream.size.width() },
        { QStringLiteral("height"), stream.size.height() },
        { QStringLiteral("format"), formatName(stream.format) },
        { QStringLiteral("loop_count"), stream.loopCount },
        { QStringLiteral("frames"), frames },
    };
    if (!stream.comment.isEmpty())
        object.insert(QStringLiteral("comment"), stream.comment);
    if (!stream.xmp.isEmpty())
        object.insert(QStringLiteral("xmp_bytes"), int(stream.xmp.toUtf8().size()));
    if (stream.colorSpace.isValid())
        object.insert(QStringLiteral("icc"), profileName(stream.colorSpace));
    if (stream.scanned) {
        object.insert(QStringLiteral("complete"), stream.isComplete());
        if (!stream.isComplete())
            object.insert(QStringLiteral("reason"), stream.problem());
    }
    return object;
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
    if (stream.scanned && !stream.isComplete())
        out << (stream.isBroken() ? "broken:     " : "cut short:  ") << stream.problem() << '\n';
    if (!stream.comment.isEmpty())
        out << "comment:    " << stream.comment << '\n';
    if (!stream.xmp.isEmpty())
        out << "xmp:        " << stream.xmp.toUtf8().size() << " bytes\n";
    if (stream.colorSpace.isValid())
        out << "icc:        " << profileName(stream.colorSpace) << '\n';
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

// The plugin root the tool reads with by default: the build tree's for the gifinfo in its
// build tree; for an installed one the plugin folder installed with it, found from the
// tool's own folder, so that a staged or relocated install reads with its own plugin.
QString defaultPluginRoot()
{
    const QString here = QCoreApplication::applicationDirPath();
    const QString buildDir = QFileInfo(QStringLiteral(TOOL_BUILD_DIR)).canonicalFilePath();
    if (QFileInfo(here).canonicalFilePath() == buildDir)
        return QStringLiteral(PLUGIN_DIR);
    return QDir::cleanPath(QDir(here).absoluteFilePath(QStringLiteral(INSTALLED_PLUGIN_DIR)));
}

// Writes a file and returns an empty string, or why it could not be written (the
// system's words, as QFile has them).
QString writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(data) != data.size() || !file.flush())
        return file.errorString();
    return QString();
}

// Writes an image in the given format and returns an empty string, or why it could not
// be written.
QString writeImage(const QString &path, const QImage &image, const QByteArray &format)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return file.errorString();
    QImageWriter writer(&file, format);
    if (!writer.write(image))
        return file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
    if (!file.flush())
        return file.errorString();
    return QString();
}

// The format a contact sheet is written in: the one its file name's extension names, or
// PNG when it has none.
QByteArray sheetFormat(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix.isEmpty() ? QByteArray("png") : suffix.toLatin1();
}

// Creates a folder and any missing folders above it, and returns an empty string, or why
// it could not be created: the system's words for the first folder that could not be
// made ("Not a directory" below a file, "File exists" when the folder itself is a file).
QString createFolder(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString folder;
    for (int i = 0; i < parts.size(); ++i) {
        folder += QLatin1Char('/') + parts.at(i);
        const QByteArray name = QFile::encodeName(folder);
        if (::mkdir(name.constData(), 0777) == 0)
            continue;
        const int error = errno;
        // Something of that name is there: the next folder down says whether it is a
        // folder, and for the last one, it must be.
        struct stat status;
        if (error == EEXIST && (i + 1 < parts.size()
                                || (::stat(name.constData(), &status) == 0 && S_ISDIR(status.st_mode))))
            continue;
        return qt_error_string(error);
    }
    return QString();
}

// The most memory in MiB an image may take, 0 for no limit: Qt 6's image reader's limit
// (128 MiB unless QT_IMAGEIO_MAXALLOC or the application sets another), which the plugin
// keeps on Qt 5 as well.
int allocationLimit()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QImageReader::allocationLimit();
#else
    bool ok = false;
    const int limit = qEnvironmentVariableIntValue("QT_IMAGEIO_MAXALLOC", &ok);
    return ok && limit >= 0 ? limit : 128;
#endif
}

// Why no frame could be had when the canvas is over the allocation limit (4 bytes a
// pixel), or empty.
QString canvasOverLimit(const QSize &canvas)
{
    const int limit = allocationLimit();
    const double mib = 4.0 * canvas.width() * canvas.height() / (1024 * 1024);
    if (canvas.isEmpty() || limit <= 0 || mib <= limit)
        return QString();
    return QStringLiteral("its canvas of %1 x %2 pixels (%3 MiB) is over the allocation limit "
                          "of %4 MiB; QT_IMAGEIO_MAXALLOC=<MiB> raises it (0: no limit)")
            .arg(canvas.width())
            .arg(canvas.height())
            .arg(qint64(std::ceil(mib)))
            .arg(limit);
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
    qtMessageHandler = qInstallMessageHandler(holdLimitWarnings);

    const QString ownPluginRoot = defaultPluginRoot();
    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Reads a GIF file through Qt's image reader and prints its canvas size,\n"
                           "pixel format, loop count, comments, XMP packet and colour profile,\n"
                           "frames with their delays, and whether the file is complete. By\n"
                           "default the plugin that comes with gifinfo reads it:\n"
                           "  %1/imageformats\n"
                           "and gifinfo checks that no other library did.\n\n%2")
                    .arg(ownPluginRoot, QString::fromLatin1(ExitCodeHelp)));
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
                           "format, loop_count, frames with delay_ms, complete and, for a "
                           "stream that is not, reason; comment, xmp_bytes and icc when the "
                           "file has them) instead of text."));
    const QCommandLineOption sheetOption(
            QStringLiteral("sheet"),
            QStringLiteral("Write a contact sheet of all frames, with number and delay under "
                           "each, in the image format the file name's extension names (PNG "
                           "without one)."),
            QStringLiteral("file.png"));
    const QCommandLineOption columnsOption(
            QStringLiteral("columns"),
            QStringLiteral("Frames per row of the contact sheet made with --sheet (default: "
                           "about the square root of twice the frame count)."),
            QStringLiteral("n"));
    const QCommandLineOption chunkOption(
            QStringLiteral("chunk"),
            QStringLiteral("Read with the tool's own copy of the GIF handler, fed through a "
                           "device that delivers at most <n> bytes per read."),
            QStringLiteral("n"));
    const QCommandLineOption installedOption(
            QStringLiteral("installed"),
            QStringLiteral("Use whatever GIF plugin Qt finds on its normal plugin path instead "
                           "of the one that comes with gifinfo (when several claim \"gif\", Qt "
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
    if (parser.isSet(columnsOption) && !parser.isSet(sheetOption))
        return fail(ExitUsage, QStringLiteral("--columns lays out the contact sheet and needs "
                                              "--sheet"));
    const bool chunked = parser.isSet(chunkOption);
    const bool installed = parser.isSet(installedOption);
    if (installed && parser.isSet(pluginDirOption))
        return fail(ExitUsage, QStringLiteral("--installed and --plugin-dir exclude each other"));
    if (chunked && (installed || parser.isSet(pluginDirOption)))
        return fail(ExitUsage, QStringLiteral("--chunk reads with the tool's own handler; "
                                              "--installed and --plugin-dir do not apply"));

    // Pin Qt's plugin search path before any image call, so that the plugin read with is
    // ours alone: Qt chooses arbitrarily among plugins that claim the same key. The
    // chunked mode reads with its own handler but keeps the pinned path for writing PNG
    // files.
    QString pluginRoot;
    if (chunked) {
        QCoreApplication::setLibraryPaths({ ownPluginRoot });
    } else if (!installed) {
        pluginRoot = parser.isSet(pluginDirOption) ? parser.value(pluginDirOption) : ownPluginRoot;
        pluginRoot = QFileInfo(pluginRoot).absoluteFilePath();
        QCoreApplication::setLibraryPaths({ pluginRoot });
        if (!QImageReader::supportedImageFormats().contains("gif")) {
            // Qt loads only plugins built for its own major version (and warns about any
            // other it finds); say which one this tool takes.
            const QString folder = pluginRoot + QStringLiteral("/imageformats");
            const bool present = !QDir(folder).entryList({ QStringLiteral("libqgif*") },
                                                         QDir::Files).isEmpty();
            const QString built = QStringLiteral(QT_VERSION_STR);
            return fail(ExitPlugin,
                        present ? QStringLiteral("no GIF plugin for Qt %1 in %2: the libqgif there "
                                                 "does not load into gifinfo, built for Qt %3 "
                                                 "(is it built for another Qt major?)")
                                          .arg(QT_VERSION_MAJOR).arg(folder, built)
                                : QStringLiteral("no GIF plugin in %1 (gifinfo is built for Qt %2)")
                                          .arg(folder, built));
        }
    } else if (!QImageReader::supportedImageFormats().contains("gif")) {
        const QString paths = QCoreApplication::libraryPaths().join(QStringLiteral(", "));
        return fail(ExitPlugin, QStringLiteral("no GIF plugin for Qt %1 on Qt's plugin path (%2)")
                                        .arg(QT_VERSION_MAJOR)
                                        .arg(paths));
    }

    const QFileInfo info(fileName);
    if (!info.exists())
        return fail(ExitCannotRead, fileName + QStringLiteral(": no such file"));
    if (info.isDir())
        return fail(ExitCannotRead, fileName + QStringLiteral(": is a folder, not a file"));
    TracedFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(ExitCannotRead, fileName + QStringLiteral(": cannot open: ") + file.errorString());
    const QByteArray signature = file.peek(6);
    if (signature.isEmpty() && file.error() != QFileDevice::NoError)
        return fail(ExitCannotRead, fileName + QStringLiteral(": cannot read: ") + file.errorString());
    if (signature != "GIF87a" && signature != "GIF89a")
        return fail(ExitNotGif, fileName + (signature.isEmpty()
                    ? QStringLiteral(": is empty, not a GIF file")
                    : QStringLiteral(": not a GIF file (it does not start with GIF87a or GIF89a)")));

    const QString sheetFile = parser.value(sheetOption);
    const QByteArray sheetType = sheetFormat(sheetFile);
    if (!sheetFile.isEmpty() && !QImageWriter::supportedImageFormats().contains(sheetType)) {
        QStringList formats;
        for (const QByteArray &format : QImageWriter::supportedImageFormats())
            formats.append(QString::fromLatin1(format));
        return fail(ExitUsage, QStringLiteral("%1: cannot write %2 files, --sheet writes %3")
                                       .arg(sheetFile, QString::fromLatin1(sheetType),
                                            formats.join(QStringLiteral(", "))));
    }
    const QString framesDir = parser.value(framesOption);
    if (!framesDir.isEmpty()) {
        const QString why = createFolder(framesDir);
        if (!why.isEmpty())
            return fail(ExitCannotWrite, framesDir + QStringLiteral(": cannot create the folder: ")
                                                 + why);
    }

    // The walk over the blocks counts the frames for the progress line and tells whether
    // the file is complete; it leaves the file where the reading starts.
    Stream stream;
    stream.scanned = !file.isSequential();
    if (stream.scanned)
        stream.scan = QGifFrameScan::scan(&file, 0);

    // A source that reads the file from its start.
    const auto newSource = [&]() -> std::unique_ptr<FrameSource> {
        if (!file.isSequential())
            file.seek(0);
        if (chunked)
            return std::make_unique<ChunkSource>(&file, chunk);
        return std::make_unique<ReaderSource>(&file);
    };
    std::unique_ptr<FrameSource> source = newSource();

    const bool progress = (!framesDir.isEmpty() || !sheetFile.isEmpty()) && isatty(STDERR_FILENO);
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    int progressWidth = 0; // characters of the progress line on the terminal
    // A failure once the progress line is showing starts a line of its own.
    const auto abandon = [&](int code, const QString &message) {
        if (progressWidth > 0)
            err() << '\n';
        progressWidth = 0;
        return fail(code, message);
    };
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
        // Shared with the frame, not copied: the frame itself is not kept.
        stream.xmp = frame.text(QStringLiteral("XML:com.adobe.xmp"));
        stream.colorSpace = frame.colorSpace();
        if (!framesDir.isEmpty()) {
            const QString path = QDir(framesDir).filePath(
                    QStringLiteral("frame-%1.png").arg(index, 3, 10, QLatin1Char('0')));
            const QString why = writeImage(path, frame, "png");
            if (!why.isEmpty())
                return abandon(ExitCannotWrite, path + QStringLiteral(": cannot write: ") + why);
        }
        if (!sheetFile.isEmpty())
            thumbnails.append(thumbnail(frame, thumbSize));
        if (progress && index + 1 >= ProgressFrames && sinceProgress.elapsed() >= 100) {
            QString line = QStringLiteral("gifinfo: frame %1").arg(index + 1);
            if (stream.scan.frames > index)
                line += QStringLiteral(" of %1").arg(stream.scan.frames);
            err() << '\r' << line << Qt::flush;
            progressWidth = int(line.size());
            sinceProgress.restart();
        }
    }
    // The closing line of --frames and --sheet takes the progress line's place.
    const auto written = [&](const QString &what) {
        err() << (progressWidth > 0 ? "\r" : "") << "gifinfo: wrote " << what
              << QString(qMax(0, progressWidth - int(what.size()) - 15), QLatin1Char(' '))
              << Qt::endl;
        progressWidth = 0;
    };
    stream.loopCount = source->loopCount();
    stream.comment = source->comment();

    // Which library read the file: with a pinned path it must be one from that path.
    QString plugin;
    if (!chunked) {
        plugin = file.reader();
        const QString root = QFileInfo(pluginRoot).canonicalFilePath() + QLatin1Char('/');
        if (!pluginRoot.isEmpty()) {
            for (const QString &library : mappedImagePlugins()) {
                if (!library.startsWith(root))
                    return abandon(ExitPlugin, QStringLiteral("a plugin from outside %1 was loaded: %2")
                                                    .arg(pluginRoot, library));
            }
            if (plugin.isEmpty())
                return abandon(ExitPlugin, QStringLiteral("the GIF plugin from %1 did not read the file")
                                                .arg(pluginRoot));
        }
    } else {
        plugin = QStringLiteral("the tool's own handler, fed at most %1 %2 per read")
                         .arg(chunk)
                         .arg(chunk == 1 ? QStringLiteral("byte") : QStringLiteral("bytes"));
    }

    if (stream.delays.isEmpty()) {
        // A canvas over the allocation limit is the likeliest reason; a new reader tells
        // the canvas size it asks for.
        source.reset();
        const QString overLimit = canvasOverLimit(newSource()->size());
        if (!overLimit.isEmpty()) {
            heldMessages.clear();
            return abandon(ExitNotGif, fileName + QStringLiteral(": ") + overLimit);
        }
        return abandon(ExitNotGif, fileName + QStringLiteral(": no frame could be decoded"));
    }
    if (stream.scanned && stream.delays.size() < stream.scan.frames) {
        const int read = int(stream.delays.size());
        stream.failure = decodeFailure(&file, read, stream.scan.frames);
        if (stream.failure.isEmpty())
            stream.failure = QStringLiteral("%1 of %2 frames read").arg(read).arg(stream.scan.frames);
    }
    releaseHeldMessages();

    const auto frameCount = [](int frames) {
        return frames == 1 ? QStringLiteral("1 frame") : QStringLiteral("%1 frames").arg(frames);
    };
    if (!framesDir.isEmpty()) {
        const QString path = QDir(framesDir).filePath(QStringLiteral("info.json"));
        const QString why = writeFile(path, QJsonDocument(toJson(stream)).toJson());
        if (!why.isEmpty())
            return abandon(ExitCannotWrite, path + QStringLiteral(": cannot write: ") + why);
        written(QStringLiteral("%1 and info.json to %2")
                        .arg(frameCount(int(stream.delays.size())), framesDir));
    }
    if (!sheetFile.isEmpty()) {
        if (!parser.isSet(columnsOption)) {
            columns = 1;
            while (columns * columns < 2 * thumbnails.size())
                ++columns;
        }
        const QImage sheet = contactSheet(thumbnails, stream.delays, columns);
        if (sheet.isNull())
            return abandon(ExitCannotWrite, sheetFile + QStringLiteral(": the sheet is too large"));
        const QString why = writeImage(sheetFile, sheet, sheetType);
        if (!why.isEmpty())
            return abandon(ExitCannotWrite, sheetFile + QStringLiteral(": cannot write: ") + why);
        written(QStringLiteral("a contact sheet of %1 to %2 (%3, %4 x %5)")
                        .arg(frameCount(int(stream.delays.size())), sheetFile,
                             QString::fromLatin1(sheetType).toUpper())
                        .arg(sheet.width())
                        .arg(sheet.height()));
    }

    if (parser.isSet(jsonOption)) {
        QTextStream(stdout) << QJsonDocument(toJson(stream)).toJson();
    } else {
        printText(fileName, stream, parser.isSet(verboseOption) ? plugin : QString());
    }
    return ExitOk;
}
