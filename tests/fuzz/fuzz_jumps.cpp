// libFuzzer target for random access: the input is read in order through QImageReader on
// a QBuffer (up to 64 frames), then a second reader jumps around it, in a sequence drawn
// from the input's hash, and reads after every jump. A jump must succeed exactly for the
// frames reading in order gave, and the read after it must give that frame, bit for bit
// and with its delay and number; after a jump that fails, the read gives the frame that
// was next before. The frame where reading in order stopped may be jumped to or not, but
// its read fails as it did in order (a frame whose canvas cannot be made).

#include "fuzzinit.h"
#include "pluginmaps.h"
#include "streamcheck.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qhash.h>
#include <QtCore/qrandom.h>
#include <QtCore/qvector.h>
#include <QtGui/qimagereader.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void report(const char *why, int frame)
{
    std::fprintf(stderr, "jump misbehaved at frame %d: %s\n", frame, why);
    std::abort();
}

constexpr int Jumps = 24;

void jumpAround(const QByteArray &input)
{
    QByteArray bytes = input;
    QVector<QImage> frames;
    QVector<int> delays;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "gif");
        QImage image;
        while (frames.size() < GifCheck::MaxFrames && reader.read(&image)) {
            frames.append(image);
            delays.append(reader.nextImageDelay());
        }
    }
    const int count = int(frames.size());
    // Beyond a reading stopped by the frame limit, what reading in order gives is not
    // known.
    const bool capped = count == GifCheck::MaxFrames;

    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QRandomGenerator random(qHash(input));
    int next = 0;
    // Whether the frame the next read gives is known: not once reading has gone past
    // where reading in order stopped, until a jump comes back.
    bool known = true;
    QImage image;
    for (int i = 0; i < Jumps; ++i) {
        const int target = int(random.bounded(count + 3)) - 1;
        if (capped && target >= count)
            continue;
        const bool reachable = target >= 0 && target < count;
        const bool jumped = reader.jumpToImage(target);
        if (jumped != reachable && !(jumped && target == count))
            report(reachable ? "a jump to a frame reading reaches failed"
                             : "a jump to a frame reading does not reach succeeded",
                   target);
        if (jumped) {
            next = target;
            known = true;
        }
        if (!known) {
            reader.read(&image);
            continue;
        }
        if (next >= count) {
            if (!capped && reader.read(&image))
                report("the read where reading in order stopped succeeded", next);
            known = false;
            continue;
        }
        if (!reader.read(&image))
            report("the read after a jump failed", next);
        if (image != frames[next])
            report("the frame differs from reading in order", next);
        if (reader.nextImageDelay() != delays[next])
            report("the delay differs from reading in order", next);
        if (reader.currentImageNumber() != next)
            report("currentImageNumber() is not the frame's", next);
        ++next;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    GifFuzz::quietQt();
    static QCoreApplication app(*argc, *argv);
    QCoreApplication::setLibraryPaths({ QStringLiteral(PLUGIN_DIR) });
    if (!QImageReader::supportedImageFormats().contains("gif"))
        report("the plugin from the build tree offers no gif format", -1);
    jumpAround(QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                          "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                          35));
    QString why;
    if (!GifTest::onlyPluginMapped(QStringLiteral(PLUGIN_FILE), &why))
        report(qPrintable(why), -1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    jumpAround(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
