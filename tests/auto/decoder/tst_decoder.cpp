#include <QtTest/QtTest>

#include "gifwriter.h"
#include "testsupport.h"

class tst_decoder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(GifTest::pinPluginPath()); }
    void smoke();
    void roundTrip();
};

void tst_decoder::smoke()
{
    const QByteArray gif = GifWriter().header().screen(2, 2, { 0xff0000, 0x0000ff })
            .image(0, 0, 2, 2, { 0, 1, 1, 0 }).trailer().data();
    const GifTest::Stream s = GifTest::readAll(gif);
    QCOMPARE(s.frames.size(), 1);
    QCOMPARE(GifTest::pixel(s.frames[0].image, 1, 0), 0xff0000ffu);
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

void tst_decoder::roundTrip()
{
    for (int colors : { 2, 4, 16, 256 }) {
        QVector<QRgb> palette;
        for (int i = 0; i < colors; ++i)
            palette.append(qRgb(i, 255 - i, i * 7));
        QVector<int> idx;
        quint32 seed = 1;
        for (int i = 0; i < 300 * 200; ++i) {
            seed = seed * 1103515245 + 12345;
            idx.append(i % 7 < 3 ? 0 : int((seed >> 16) % colors));
        }
        const QByteArray gif = GifWriter().header().screen(300, 200, palette)
                .image(0, 0, 300, 200, idx).trailer().data();
        const GifTest::Stream s = GifTest::readAll(gif);
        QCOMPARE(s.frames.size(), 1);
        for (int i = 0; i < idx.size(); ++i)
            QCOMPARE(GifTest::pixel(s.frames[0].image, i % 300, i / 300), palette[idx[i]]);
    }
}

QTEST_GUILESS_MAIN(tst_decoder)
#include "tst_decoder.moc"
