// Reading a GIF from sequential devices that deliver it in small pieces, as a network
// stream does: a TCP connection on the loopback interface and a local socket. Such a
// device reports its end whenever nothing has arrived yet, so a read that runs out of
// data in the middle of a frame must fail and keep its state, and the next read, once
// more data is there, must carry on with the same frame. Every frame is handed out
// exactly once, bit-identical to reading the file, with the frame number in step.

#include <QtTest/QtTest>

#include "gifwriter.h"
#include "testsupport.h"

#include <QtGui/qimagereader.h>
#include <QtNetwork/qlocalserver.h>
#include <QtNetwork/qlocalsocket.h>
#include <QtNetwork/qtcpserver.h>
#include <QtNetwork/qtcpsocket.h>

#include <memory>
#include <thread>

namespace {

// Writes data into a connected socket in pieces, waiting a little after each so that the
// reader sees them arrive one by one, then closes the connection.
template <typename Socket>
void sendInPieces(Socket *socket, const QByteArray &data, int piece)
{
    for (int i = 0; i < data.size(); i += piece) {
        socket->write(data.mid(i, piece));
        socket->waitForBytesWritten(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    socket->close();
}

// Reads frames through QImageReader until the connection has closed and a read finds
// nothing more; a failed read while data may still come waits for it.
template <typename Socket>
QVector<QImage> readFrames(Socket *socket, QVector<int> *numbers)
{
    QImageReader reader(socket, "gif");
    QVector<QImage> frames;
    QImage image;
    for (;;) {
        if (reader.read(&image)) {
            frames.append(image);
            numbers->append(reader.currentImageNumber());
            continue;
        }
        if (socket->state() != Socket::ConnectedState && socket->bytesAvailable() == 0)
            break;
        socket->waitForReadyRead(100);
    }
    return frames;
}

// Sends the data from a thread of its own through a socket that connect() connects to
// the listening server, and reads the frames on this side of the connection.
template <typename Socket, typename Server, typename Connect>
bool transfer(Server *server, const QByteArray &gif, int piece, QVector<QImage> *frames,
              QVector<int> *numbers, Connect connect)
{
    std::thread sender([&gif, piece, connect] {
        Socket socket;
        connect(&socket);
        if (socket.waitForConnected(5000))
            sendInPieces(&socket, gif, piece);
    });
    const bool connected = server->waitForNewConnection(5000);
    std::unique_ptr<Socket> socket(connected ? server->nextPendingConnection() : nullptr);
    if (socket)
        *frames = readFrames(socket.get(), numbers);
    sender.join();
    return bool(socket);
}

} // namespace

class tst_socket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pieces_data();
    void pieces();
};

void tst_socket::initTestCase()
{
    QVERIFY(GifTest::pinPluginPath());
}

void tst_socket::pieces_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("piece");

    QFile sample(QStringLiteral(GIF_SOURCE_DIR "/samples/sample.gif"));
    QVERIFY(sample.open(QIODevice::ReadOnly));
    const QByteArray sampleGif = sample.readAll();
    // An interlaced frame over a frame with transparency: its rows are copied down in the
    // first passes, which a half-received frame must not leave behind as a frame.
    const QVector<QRgb> palette = { 0xff0000, 0x00ff00, 0x0000ff, 0xffffff };
    QVector<int> rows(64 * 64);
    for (int i = 0; i < rows.size(); ++i)
        rows[i] = (i / 64 + i % 7) % 4;
    const QByteArray interlaced = GifWriter().header().screen(64, 64, palette).loop(0)
            .graphicControl(3, GifWriter::DisposalNone, 3).image(0, 0, 64, 64, rows)
            .graphicControl(4).image(8, 8, 48, 48, rows.mid(0, 48 * 48), {}, true)
            .trailer().data();

    for (const char *transport : { "tcp", "local" }) {
        const QString name = QLatin1String(transport);
        QTest::addRow("%s, sample, 200-byte pieces", transport) << name << sampleGif << 200;
        QTest::addRow("%s, sample, 7-byte pieces", transport) << name << sampleGif << 7;
        QTest::addRow("%s, interlaced, 61-byte pieces", transport) << name << interlaced << 61;
    }
}

void tst_socket::pieces()
{
    QFETCH(QString, transport);
    QFETCH(QByteArray, gif);
    QFETCH(int, piece);

    const GifTest::Stream reference = GifTest::readAll(gif);
    QVERIFY(reference.frames.size() > 1);

    QVector<QImage> frames;
    QVector<int> numbers;
    bool connected = false;
    if (transport == QLatin1String("tcp")) {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const quint16 port = server.serverPort();
        connected = transfer<QTcpSocket>(&server, gif, piece, &frames, &numbers,
                                         [port](QTcpSocket *socket) {
                                             socket->connectToHost(QHostAddress::LocalHost, port);
                                         });
    } else {
        QLocalServer server;
        const QString name = QStringLiteral("qgif-test-%1").arg(QCoreApplication::applicationPid());
        QLocalServer::removeServer(name);
        QVERIFY(server.listen(name));
        connected = transfer<QLocalSocket>(&server, gif, piece, &frames, &numbers,
                                           [name](QLocalSocket *socket) {
                                               socket->connectToServer(name);
                                           });
    }
    QVERIFY(connected);

    QCOMPARE(frames.size(), reference.frames.size());
    for (int i = 0; i < frames.size(); ++i) {
        QCOMPARE(numbers[i], i);
        QVERIFY2(frames[i] == reference.frames[i].image,
                 qPrintable(QStringLiteral("frame %1").arg(i)));
    }
    QString why;
    QVERIFY2(GifTest::builtPluginIsLoaded(&why), qPrintable(why));
}

QTEST_GUILESS_MAIN(tst_socket)
#include "tst_socket.moc"
