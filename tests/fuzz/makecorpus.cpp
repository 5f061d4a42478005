// Writes the fuzz seed corpus: every generated seed stream, then every GIF file of at
// most 64 KiB found below the folders given after the output folder (the tests'
// fixtures, the samples, shared conformance suites).
//
//     gif_make_corpus <output folder> [folder ...]

#include "seeds.h"

#include <QtCore/qcryptographichash.h>
#include <QtCore/qdir.h>
#include <QtCore/qdiriterator.h>
#include <QtCore/qfile.h>

#include <cstdio>

namespace {
constexpr qint64 MaxSeedSize = 64 * 1024;

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder> [folder ...]\n", argv[0]);
        return 2;
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(outDir))
        return 1;
    int written = 0;
    for (const auto &seed : GifSeeds::generated()) {
        if (!writeFile(outDir + QLatin1Char('/') + QString::fromLatin1(seed.first) + ".gif",
                       seed.second))
            return 1;
        ++written;
    }
    for (int i = 2; i < argc; ++i) {
        QDirIterator it(QString::fromLocal8Bit(argv[i]), { QStringLiteral("*.gif") }, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.size() > MaxSeedSize || !file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray data = file.readAll();
            // Named by content, so that the same file reached twice is one seed.
            const QByteArray name = QCryptographicHash::hash(data, QCryptographicHash::Sha1)
                                            .toHex()
                                            .left(16);
            if (!writeFile(outDir + QStringLiteral("/file-") + QString::fromLatin1(name) + ".gif",
                           data))
                return 1;
            ++written;
        }
    }
    std::printf("%d seeds in %s\n", written, qPrintable(outDir));
    return 0;
}
