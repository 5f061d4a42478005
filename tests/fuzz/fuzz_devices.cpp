// libFuzzer target for the plugin on every kind of device: the input's first bytes
// choose a QBuffer (plain, in text mode, in a transaction) or a device of the test's own
// (chunked, sequential, with reads that give 0 or fail, seeks that fail, or closed
// while it is read), the way in (QImageReader with the format named or sniffing, the
// plugin object, the handler itself) and the first questions; the rest is the stream.
// The frame scan's report is checked on the same device. See GifCheck::checkDevices;
// any broken expectation aborts.

#include "devicecheck.h"
#include "fuzzinit.h"
#include "pluginmaps.h"

#include <QtCore/qpluginloader.h>
#include <QtGui/qimageiohandler.h>


namespace {

constexpr char Failure[] = "devices";
QImageIOPlugin *plugin = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    GifFuzz::quietQt();
    if (!GifFuzz::pinPluginPath(argc, argv))
        GifFuzz::fail(Failure,
                      QStringLiteral("the plugin from the build tree offers no gif format"));
    // The plugin object itself, as Qt's loader holds it: the same library as the one
    // QImageReader uses.
    static QPluginLoader loader(QStringLiteral(PLUGIN_FILE));
    plugin = qobject_cast<QImageIOPlugin *>(loader.instance());
    if (!plugin)
        GifFuzz::fail(Failure, QStringLiteral("the built plugin has no image I/O plugin object"));
    QStringList keys;
    if (!QMetaObject::invokeMethod(plugin, "keys", Q_RETURN_ARG(QStringList, keys))
        || keys != QStringList{ QStringLiteral("gif") })
        GifFuzz::fail(Failure, QStringLiteral("the plugin object's keys are not gif"));
    const QString why = GifCheck::checkDevices(
            GifCheck::deviceControl(0, 0)
                    + QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                                 "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                                 35),
            plugin);
    if (!why.isEmpty())
        GifFuzz::fail(Failure, why);
    QString mapped;
    if (!GifTest::onlyPluginMapped(QStringLiteral(PLUGIN_FILE), &mapped))
        GifFuzz::fail(Failure, mapped);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString why = GifCheck::checkDevices(
            QByteArray(reinterpret_cast<const char *>(data), int(size)), plugin);
    if (!why.isEmpty())
        GifFuzz::fail(Failure, why);
    return 0;
}
