// Replays every input that ever made a fuzz target fail: each file in the regressions
// folder goes through the decoder contract check, the whole-against-pieces comparisons
// of decoder and handler, and QImageReader with the plugin from this build tree. A file
// is named for the fault it showed.

#include <QtTest/QtTest>

#include "streamcheck.h"
#include "testsupport.h"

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
    const QByteArray input = file.readAll();

    QString why = GifCheck::checkDecoder(input);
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
