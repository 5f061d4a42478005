// Set-up shared by the fuzz targets: Qt's messages are dropped (a hostile stream makes
// Qt warn about refused allocations, and printing costs more than decoding), on Qt 6
// the image allocation limit is lowered so that no input can ask for more than a
// megabyte per canvas, and Qt's plugin path is pinned to the build tree.

#ifndef FUZZINIT_H
#define FUZZINIT_H

#include <QtCore/qcoreapplication.h>
#include <QtCore/qglobal.h>
#include <QtCore/qlogging.h>
#include <QtCore/qstring.h>
#include <QtGui/qimagereader.h>

#include <cstdio>
#include <cstdlib>

namespace GifFuzz {

// Megabytes a canvas or saved area may take during fuzzing: 512 x 512 pixels. Larger
// canvases reach no other code, only cost time per execution.
constexpr int FuzzAllocationLimit = 1;

inline void quietQt()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QImageReader::setAllocationLimit(FuzzAllocationLimit);
#endif
}

// Ends the run with one line on stderr; libFuzzer keeps the input that led here.
[[noreturn]] inline void fail(const char *what, const QString &why)
{
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(why));
    std::abort();
}

// For the targets that read through Qt's plugins: one application for the whole run,
// whose plugin search path is this build tree's alone. False when "gif" is not offered
// there.
inline bool pinPluginPath(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    QCoreApplication::setLibraryPaths({ QStringLiteral(PLUGIN_DIR) });
    return QImageReader::supportedImageFormats().contains("gif");
}

} // namespace GifFuzz

#endif // FUZZINIT_H
