// Which GIF plugin this process has loaded, read from /proc/self/maps: the tests, the
// fuzzers and the benchmark use it to prove that the plugin built from this tree, and no
// other library named libqgif, served their reads.

#ifndef PLUGINMAPS_H
#define PLUGINMAPS_H

#include <QtCore/qbytearray.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qstring.h>

namespace GifTest {

// True when the process has mapped the library file given and no other library whose
// name starts with libqgif; otherwise why says what was found.
inline bool onlyPluginMapped(const QString &pluginFile, QString *why)
{
    const QString built = QFileInfo(pluginFile).canonicalFilePath();
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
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
        if (QFileInfo(path).canonicalFilePath() != built) {
            *why = QStringLiteral("a library of the plugin's name from elsewhere is mapped: ")
                    + path;
            return false;
        }
        found = true;
    }
    if (!found)
        *why = QStringLiteral("the built plugin is not mapped: ") + built;
    return found;
}

} // namespace GifTest

#endif // PLUGINMAPS_H
