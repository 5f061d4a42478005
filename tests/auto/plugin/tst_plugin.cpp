// Tests of the plugin object as Qt's plugin loader and image reader see it: the metadata
// in the built library, the keys, the capability answers for names and contents, the
// handlers it creates and the lifetime of its one instance.

#include <QtTest/QtTest>

#include <QtCore/qbuffer.h>
#include <QtCore/qpluginloader.h>
#include <QtGui/qimageiohandler.h>
#include <QtGui/qimagereader.h>

#include "gifwriter.h"
#include "qgifhandler_p.h"
#include "testsupport.h"

namespace {

QByteArray smallGif()
{
    return GifWriter().header().screen(2, 2, { 0xff0000, 0x0000ff })
            .image(0, 0, 2, 2, { 0, 1, 1, 0 }).trailer().data();
}

} // namespace

class tst_plugin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void metadata();
    void keysMatchMetadata();
    void readerListsGif();
    void capabilities_data();
    void capabilities();
    void probeWithoutDevice();
    void create_data();
    void create();
    void instanceLifetime();
    void builtPluginReadsGifs();

private:
    QImageIOPlugin *plugin();
    QPluginLoader loader { QStringLiteral(PLUGIN_FILE) };
};

void tst_plugin::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
}

QImageIOPlugin *tst_plugin::plugin()
{
    return qobject_cast<QImageIOPlugin *>(loader.instance());
}

void tst_plugin::metadata()
{
    const QJsonObject meta = loader.metaData();
    QCOMPARE(meta.value(QLatin1String("IID")).toString(),
             QStringLiteral("org.qt-project.Qt.QImageIOHandlerFactoryInterface"));
    const QJsonObject data = meta.value(QLatin1String("MetaData")).toObject();
    QCOMPARE(data.value(QLatin1String("Keys")).toArray(), QJsonArray{ QStringLiteral("gif") });
    QCOMPARE(data.value(QLatin1String("MimeTypes")).toArray(),
             QJsonArray{ QStringLiteral("image/gif") });
}

void tst_plugin::keysMatchMetadata()
{
    QImageIOPlugin *instance = plugin();
    QVERIFY(instance);
    QStringList keys;
    QVERIFY(QMetaObject::invokeMethod(instance, "keys", Qt::DirectConnection,
                                      Q_RETURN_ARG(QStringList, keys)));
    QStringList metaKeys;
    const QJsonArray array = loader.metaData().value(QLatin1String("MetaData")).toObject()
            .value(QLatin1String("Keys")).toArray();
    for (const QJsonValue &key : array)
        metaKeys.append(key.toString());
    QCOMPARE(keys, QStringList{ QStringLiteral("gif") });
    QCOMPARE(keys, metaKeys);
}

void tst_plugin::readerListsGif()
{
    QVERIFY(QImageReader::supportedImageFormats().contains("gif"));
    QVERIFY(QImageReader::supportedMimeTypes().contains("image/gif"));

    // Recognised by content when the name says nothing.
    QByteArray gif = smallGif();
    QBuffer buffer(&gif);
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(QImageReader::imageFormat(&buffer), QByteArray("gif"));
}

// How the device is handed to capabilities().
enum DeviceKind { NoDevice, Readable, WriteOnly, Closed };

void tst_plugin::capabilities_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("position");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<bool>("canRead");

    const QByteArray gif89 = smallGif();
    QByteArray gif87 = gif89;
    gif87.replace(0, 6, "GIF87a");

    QTest::newRow("no device, gif") << int(NoDevice) << QByteArray() << 0 << QByteArray("gif") << true;
    QTest::newRow("no device, empty") << int(NoDevice) << QByteArray() << 0 << QByteArray() << false;
    QTest::newRow("no device, GIF") << int(NoDevice) << QByteArray() << 0 << QByteArray("GIF") << false;
    QTest::newRow("no device, Gif") << int(NoDevice) << QByteArray() << 0 << QByteArray("Gif") << false;
    QTest::newRow("no device, gif with suffix") << int(NoDevice) << QByteArray() << 0 << QByteArray("gifx") << false;
    QTest::newRow("GIF89a, other name") << int(Readable) << gif89 << 0 << QByteArray("png") << true;
    QTest::newRow("GIF87a, other name") << int(Readable) << gif87 << 0 << QByteArray("png") << true;
    QTest::newRow("GIF89a, GIF") << int(Readable) << gif89 << 0 << QByteArray("GIF") << true;
    QTest::newRow("GIF89a, no name") << int(Readable) << gif89 << 0 << QByteArray() << true;
    QTest::newRow("signature only") << int(Readable) << QByteArray("GIF89a") << 0 << QByteArray() << true;
    QTest::newRow("signature at position 3") << int(Readable) << "abc" + gif89 << 3 << QByteArray() << true;
    QTest::newRow("signature behind position") << int(Readable) << gif89 << 1 << QByteArray() << false;
    QTest::newRow("lower case signature") << int(Readable) << QByteArray("gif89a....") << 0 << QByteArray() << false;
    QTest::newRow("version 90a") << int(Readable) << QByteArray("GIF90a....") << 0 << QByteArray() << false;
    QTest::newRow("PNG content, Gif") << int(Readable) << QByteArray("\x89PNG\r\n\x1a\n", 8) << 0 << QByteArray("Gif") << false;
    QTest::newRow("five bytes") << int(Readable) << QByteArray("GIF89") << 0 << QByteArray() << false;
    QTest::newRow("five bytes, gif") << int(Readable) << QByteArray("GIF89") << 0 << QByteArray("gif") << true;
    QTest::newRow("five bytes left") << int(Readable) << "x" + QByteArray("GIF89") << 1 << QByteArray() << false;
    QTest::newRow("empty device") << int(Readable) << QByteArray() << 0 << QByteArray() << false;
    QTest::newRow("write-only") << int(WriteOnly) << gif89 << 0 << QByteArray() << false;
    QTest::newRow("write-only, gif") << int(WriteOnly) << gif89 << 0 << QByteArray("gif") << true;
    QTest::newRow("closed") << int(Closed) << gif89 << 0 << QByteArray("png") << false;
    QTest::newRow("closed, gif") << int(Closed) << gif89 << 0 << QByteArray("gif") << true;
}

// Only CanRead is ever reported, the probe only peeks, and nothing is written: the probe's
// warning cannot come from here because the plugin checks the device before probing.
// A device that cannot be read is not asked for anything, so Qt has nothing to warn
// about: the handler's own probe answers no, and so does a handler made on it, which
// reads no frame.
void tst_plugin::capabilities()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, content);
    QFETCH(int, position);
    QFETCH(QByteArray, format);
    QFETCH(bool, canRead);

    QImageIOPlugin *instance = plugin();
    QVERIFY(instance);

    QBuffer buffer(&content);
    if (kind == Readable)
        QVERIFY(buffer.open(QIODevice::ReadOnly));
    else if (kind == WriteOnly)
        QVERIFY(buffer.open(QIODevice::WriteOnly | QIODevice::Append));
    if (kind == Readable)
        QVERIFY(buffer.seek(position));
    QIODevice *device = kind == NoDevice ? nullptr : &buffer;

    GifTest::Silence silence;
    const QImageIOPlugin::Capabilities caps = instance->capabilities(device, format);
    VERIFY_SILENT();
    QCOMPARE(caps, canRead ? QImageIOPlugin::Capabilities(QImageIOPlugin::CanRead)
                           : QImageIOPlugin::Capabilities());
    if (kind == Readable)
        QCOMPARE(buffer.pos(), qint64(position));

    if (kind == WriteOnly || kind == Closed) {
        QVERIFY(!QGifHandler::canRead(device));
        VERIFY_SILENT();
        QScopedPointer<QImageIOHandler> handler(instance->create(device, format));
        QVERIFY(!handler->canRead());
        QImage image;
        QVERIFY(!handler->read(&image));
        QVERIFY(!handler->option(QImageIOHandler::Size).isValid());
        QCOMPARE(handler->currentImageNumber(), -1);
        VERIFY_SILENT();
    }
}

// The handler's static probe is the one place that warns, and only for a missing device.
void tst_plugin::probeWithoutDevice()
{
    QTest::ignoreMessage(QtWarningMsg, "QGifHandler::canRead() called with no device");
    QVERIFY(!QGifHandler::canRead(nullptr));

    // The same through a handler of the loaded plugin that was given no device: one
    // warning, and no frame.
    QImageIOPlugin *instance = plugin();
    QVERIFY(instance);
    QScopedPointer<QImageIOHandler> handler(instance->create(nullptr, "gif"));
    QTest::ignoreMessage(QtWarningMsg, "QGifHandler::canRead() called with no device");
    QVERIFY(!handler->canRead());
    QImage image;
    QVERIFY(!handler->read(&image));
    QCOMPARE(handler->currentImageNumber(), -1);
}

void tst_plugin::create_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::newRow("gif") << QByteArray("gif");
    QTest::newRow("other name") << QByteArray("png");
    QTest::newRow("empty") << QByteArray();
}

// create() binds the device and the name it is given and reads GIF data whatever the
// name says.
void tst_plugin::create()
{
    QFETCH(QByteArray, format);
    QImageIOPlugin *instance = plugin();
    QVERIFY(instance);

    QByteArray gif = smallGif();
    QBuffer buffer(&gif);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QScopedPointer<QImageIOHandler> handler(instance->create(&buffer, format));
    QVERIFY(handler);
    QVERIFY(dynamic_cast<QGifHandler *>(handler.data()));
    QCOMPARE(handler->device(), &buffer);
    QCOMPARE(handler->format(), format);

    QImage image;
    QVERIFY(handler->read(&image));
    QCOMPARE(image.size(), QSize(2, 2));
    QCOMPARE(handler->format(), format);
}

void tst_plugin::instanceLifetime()
{
    QObject *first = loader.instance();
    QVERIFY(first);
    QCOMPARE(loader.instance(), first);

    // A marker tells the objects apart even if the allocator reuses the address.
    first->setProperty("tst_plugin_marker", true);
    QPointer<QObject> guard(first);
    delete first;
    QVERIFY(guard.isNull());

    QObject *second = loader.instance();
    QVERIFY(second);
    QVERIFY(!second->property("tst_plugin_marker").isValid());
    QVERIFY(qobject_cast<QImageIOPlugin *>(second));
    QCOMPARE(loader.instance(), second);
}

// Reading through QImageReader maps the library built here and no other of its name.
void tst_plugin::builtPluginReadsGifs()
{
    const GifTest::Stream stream = GifTest::readAll(smallGif());
    QCOMPARE(stream.frames.size(), 1);
    QCOMPARE(stream.frames.first().image.size(), QSize(2, 2));
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_plugin)
#include "tst_plugin.moc"
