#include <QtTest/QtTest>

#include "gifwriter.h"
#include "testsupport.h"

class tst_plugin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(GifTest::pinPluginPath()); }
    void smoke();
};

void tst_plugin::smoke()
{
    const QByteArray gif = GifWriter().header().screen(2, 2, { 0xff0000, 0x0000ff })
            .image(0, 0, 2, 2, { 0, 1, 1, 0 }).trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 1);
    QCOMPARE(GifTest::pixel(s.frames[0].image, 1, 0), 0xff0000ffu);
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_plugin)
#include "tst_plugin.moc"
