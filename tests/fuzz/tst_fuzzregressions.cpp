// Replays every input that ever made a fuzz target fail: each file in the regressions
// folder goes through the decoder contract check, the whole-against-pieces comparisons
// of decoder and handler, and QImageReader with the plugin from this build tree. A file
// is named for the fault it showed; one whose name starts with "devices-" is an input
// of fuzz_devices (control bytes, then the stream) and one starting with "lzw-" a code
// stream description of fuzz_lzw, and each goes through that target's checks as well.

#include <QtTest/QtTest>

#include "codestream.h"
#include "devicecheck.h"
#include "streamcheck.h"
#include "testsupport.h"

#include <QtCore/qpluginloader.h>
#include <QtGui/qimageiohandler.h>

class tst_fuzzregressions : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void replay_data();
    void replay();
};

void tst_fuzzregressions::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
}

void tst_fuzzregressions::replay_data()
{
    QTest::addColumn<QString>("path");
    const QDir dir(QStringLiteral(REGRESSIONS_DIR));
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    for (const QString &name : files) {
        if (!name.endsWith(QLatin1String(".md")))
            QTest::newRow(qPrintable(name)) << dir.filePath(name);
    }
}

void tst_fuzzregressions::replay()
{
    // Qt 5 runs a data-driven test once without data when the table is empty.
    if (!QTest::currentDataTag())
        QSKIP("no regression inputs");
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray input = file.readAll();

    const QString name = QFileInfo(path).fileName();
    QString why;
    if (name.startsWith(QLatin1String("devices-"))) {
        QPluginLoader loader(QStringLiteral(PLUGIN_FILE));
        auto *plugin = qobject_cast<QImageIOPlugin *>(loader.instance());
        QVERIFY(plugin);
        why = GifCheck::checkDevices(input, plugin);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        input = input.mid(GifCheck::DeviceControlBytes);
    } else if (name.startsWith(QLatin1String("lzw-"))) {
        input = GifCheck::expandCodeStream(input);
        why = GifCheck::compareWithReference(input, GifCheck::wholePieces());
        QVERIFY2(why.isEmpty(), qPrintable(why));
        why = GifCheck::compareWithReference(input, GifCheck::randomPieces(input));
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    why = GifCheck::checkDecoder(input);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    why = GifCheck::checkHandlers(input);
    QVERIFY2(why.isEmpty(), qPrintable(why));

    const GifTest::Stream stream = GifTest::readAll(input, GifCheck::MaxFrames);
    for (const GifTest::Frame &frame : stream.frames)
        QVERIFY(!frame.image.isNull());
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_fuzzregressions)
#include "tst_fuzzregressions.moc"
