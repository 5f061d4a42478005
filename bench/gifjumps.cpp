// The cost of random access, through QImageReader with the plugin from this build tree
// (the plugin path pinned, the loaded library checked), for each animation given:
// - forward: reading in order, the previous frame held (the canonical loop), per frame;
// - random: a jump to a random frame followed by its read, once the saved places exist
//   (after one pass), in frames of reading in order;
// - reverse: playing backwards through jumpToImage(n - 1), as a share of forward speed;
// - extra memory: the heap the reader holds after the random jumps, beyond what it held
//   after reading in order.
//   gifjumps FILE.gif...

#include "pluginmaps.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qrandom.h>
#include <QtGui/qimage.h>
#include <QtGui/qimagereader.h>

#include <malloc.h>

#include <cstdio>

namespace {

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Runs step until at least minimum seconds have passed; returns seconds per call.
template <typename Step>
double timePerCall(Step step, double minimum = 0.5)
{
    QElapsedTimer timer;
    timer.start();
    qint64 calls = 0;
    do {
        step();
        ++calls;
    } while (timer.nsecsElapsed() < qint64(minimum * 1e9));
    return timer.nsecsElapsed() / 1e9 / double(calls);
}

bool measure(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot open\n", qPrintable(path));
        return false;
    }
    QByteArray bytes = file.readAll();
    int frames = 0;
    // Reading in order, the previous frame held while the next is read.
    const double pass = timePerCall([&] {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "gif");
        QImage image;
        frames = 0;
        while (reader.read(&image))
            ++frames;
    });
    if (frames < 2) {
        std::fprintf(stderr, "%s: not an animation\n", qPrintable(path));
        return false;
    }
    const double perFrame = pass / frames;

    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QImage image;
    while (reader.read(&image)) { }
    const size_t inOrder = heapInUse();

    // One pass to the last frame keeps the saved places; then random jumps.
    reader.jumpToImage(frames - 1);
    reader.read(&image);
    QRandomGenerator random(1);
    const double jump = timePerCall([&] {
        reader.jumpToImage(random.bounded(frames));
        reader.read(&image);
    });
    const size_t afterJumps = heapInUse();

    // Backwards from the last frame, one whole play per step.
    const double reverse = timePerCall([&] {
        for (int n = frames - 1; n >= 0; --n) {
            reader.jumpToImage(n);
            reader.read(&image);
        }
    }) / frames;

    std::printf("%-34s %4d frames  forward %7.3f ms/frame  random jump %5.1f frames"
                "  reverse %5.2f x forward speed  extra memory %6.1f MiB\n",
                qPrintable(QFileInfo(path).fileName()), frames, perFrame * 1e3, jump / perFrame,
                perFrame / reverse, (double(afterJumps) - double(inOrder)) / (1 << 20));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setLibraryPaths({ QStringLiteral(PLUGIN_DIR) });
    bool ok = true;
    for (int i = 1; i < argc; ++i)
        ok = measure(QString::fromLocal8Bit(argv[i])) && ok;
    QString why;
    if (!GifTest::onlyPluginMapped(QStringLiteral(PLUGIN_FILE), &why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    return ok ? 0 : 1;
}
