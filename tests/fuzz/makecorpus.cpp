// Writes the fuzz seed corpus, one folder per kind of input below the output folder:
// gif/ holds every generated seed stream, then every GIF file of at most 64 KiB found
// below the folders given after the output folder (the tests' fixtures, the samples,
// shared conformance suites); devices/ the same streams, each behind control bytes that
// choose a device kind, the device kinds taken in turn; lzw/ the code stream
// descriptions.
//
//     gif_make_corpus <output folder> [folder ...]

#include "codestream.h"
#include "devicecheck.h"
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
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString outDir = root + QStringLiteral("/gif");
    const QString devicesDir = root + QStringLiteral("/devices");
    const QString lzwDir = root + QStringLiteral("/lzw");
    if (!QDir().mkpath(outDir) || !QDir().mkpath(devicesDir) || !QDir().mkpath(lzwDir))
        return 1;
    int written = 0;
    // Each stream once more behind control bytes for the devices target.
    const auto add = [&](const QString &name, const QByteArray &data) {
        const QByteArray control =
                GifCheck::deviceControl(written, written / GifCheck::DeviceKinds);
        ++written;
        return writeFile(outDir + QLatin1Char('/') + name, data)
                && writeFile(devicesDir + QLatin1Char('/') + name, control + data);
    };
    for (const auto &seed : GifSeeds::generated()) {
        if (!add(QString::fromLatin1(seed.first) + ".gif", seed.second))
            return 1;
    }
    const QVector<QByteArray> descriptions = GifCheck::codeStreamSeeds();
    for (int i = 0; i < descriptions.size(); ++i) {
        if (!writeFile(lzwDir + QStringLiteral("/description-%1").arg(i), descriptions[i]))
            return 1;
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
            if (!add(QStringLiteral("file-") + QString::fromLatin1(name) + ".gif", data))
                return 1;
        }
    }
    std::printf("%d seeds in %s, as many in %s, %d in %s\n", written, qPrintable(outDir),
                qPrintable(devicesDir), int(descriptions.size()), qPrintable(lzwDir));
    return 0;
}
