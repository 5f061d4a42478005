// libFuzzer target for the plugin as applications use it: QImageReader on a QBuffer,
// with Qt's plugin search path pinned to this build tree (checked once through
// /proc/self/maps). Reads up to 64 frames and asks everything a reader asks; a frame
// handed out as a null image, frames that change size or format, or a frame count below
// the frames handed out, abort. A second reader beside it lets go of each frame before
// the next read, where the first keeps it (the usual loop, which has the handler draw on
// its other canvas): their frames must be the same.

#include "fuzzinit.h"
#include "pluginmaps.h"
#include "streamcheck.h"

#include <QtCore/qbuffer.h>
#include <QtGui/qimagereader.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void report(const char *why)
{
    std::fprintf(stderr, "handler misbehaved: %s\n", why);
    std::abort();
}

void readAll(const QByteArray &input)
{
    QByteArray copy = input;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    const QSize size = reader.size();
    reader.supportsAnimation();
    reader.canRead();
    QByteArray secondCopy = input;
    QBuffer secondBuffer(&secondCopy);
    secondBuffer.open(QIODevice::ReadOnly);
    QImageReader second(&secondBuffer, "gif");
    QImage released;
    QImage image;
    QSize frameSize;
    QImage::Format format = QImage::Format_Invalid;
    int count = -1;
    int frames = 0;
    for (int i = 0; i < GifCheck::MaxFrames && reader.read(&image); ++i) {
        ++frames;
        released = QImage();
        if (!second.read(&released) || released != image)
            report("a frame read while the last one is kept differs from the frame read after "
                   "letting go of it");
        // The count asked once reading has begun: the walk starts at the stream's start
        // and leaves the device where reading goes on.
        if (i == 0) {
            const qint64 position = buffer.pos();
            count = reader.imageCount();
            if (buffer.pos() != position)
                report("imageCount() moved the device");
        }
        if (image.isNull())
            report("a successful read gave a null image");
        if (i == 0) {
            frameSize = image.size();
            format = image.format();
            if (size.isValid() && size != frameSize)
                report("the frame size differs from size()");
        } else if (image.size() != frameSize || image.format() != format) {
            report("a later frame changed size or format");
        }
        if (reader.currentImageNumber() != i)
            report("currentImageNumber() does not count the frames");
        reader.nextImageDelay();
    }
    reader.loopCount();
    if (frames > 0 && (reader.imageCount() != count || count < frames))
        report("imageCount() is below the frames handed out, or changed");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    GifFuzz::quietQt();
    if (!GifFuzz::pinPluginPath(argc, argv))
        report("the plugin from the build tree offers no gif format");
    readAll(QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                       "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                       35));
    QString why;
    if (!GifTest::onlyPluginMapped(QStringLiteral(PLUGIN_FILE), &why))
        report(qPrintable(why));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    readAll(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
