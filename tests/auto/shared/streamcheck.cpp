// The decoder contract check, the whole-against-pieces comparisons of the decoder and of
// the handler, and the check of which GIF plugin the process has mapped.

#include "fuzzcheck.h"

#include "pluginmaps.h"

#include "qgifhandler_p.h"
#include "referencedecoder.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qiodevice.h>

#include <cstring>

namespace GifFuzz {

namespace {

quint64 fnv1a(const char *data, qint64 size)
{
    quint64 h = 0xcbf29ce484222325ull;
    for (qint64 i = 0; i < size; ++i) {
        h ^= uchar(data[i]);
        h *= 0x100000001b3ull;
    }
    return h;
}

QString describe(const QSize &s)
{
    return QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
}

// A sequential device that hands out the data in pieces whose sizes come from the input.
class TrickleDevice : public QIODevice
{
public:
    explicit TrickleDevice(const QByteArray &data) : data(data), pieces(data)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return data.size() - offset + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 left = data.size() - offset;
        if (left <= 0)
            return -1;
        if (max <= 0)
            return 0;
        const qint64 n = qMin<qint64>(max, qMax(1, pieces.next(int(left))));
        std::memcpy(out, data.constData() + offset, size_t(n));
        offset += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
    PieceSizes pieces;
    qint64 offset = 0;
};

} // namespace

PieceSizes::PieceSizes(const QByteArray &input)
    : state(fnv1a(input.constData(), input.size()) | 1)
{
}

int PieceSizes::next(int remaining)
{
    // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const quint64 r = state * 0x2545f4914f6cdd1dull;
    int n;
    switch (r % 16) {
    case 0:
        n = remaining;
        break;
    case 1:
    case 2:
        n = 1 + int((r >> 8) % 300);
        break;
    case 3:
        n = 0;
        break;
    default:
        n = 1 + int((r >> 8) % 16);
        break;
    }
    return qMin(n, remaining);
}

Feeder::Feeder(const QByteArray &input, Feed feed, qint64 splitAt)
    : input(input), feed(feed), splitAt(splitAt), pieces(input), decoder(new QGifDecoder)
{
}

Feeder::~Feeder() = default;

int Feeder::state() const
{
    return decoder->currentState();
}

bool Feeder::frameStarted() const
{
    return decoder->frameStarted;
}

void Feeder::violation(const QString &message)
{
    if (why.isEmpty())
        why = message;
}

bool Feeder::nextFrame()
{
    const uchar *data = reinterpret_cast<const uchar *>(input.constData());
    const qint64 total = input.size();
    while (offset < total && !failed) {
        qint64 length = total - offset;
        if (feed == Feed::Pieces)
            length = pieces.next(int(length));
        else if (feed == Feed::Split && offset < splitAt)
            length = splitAt - offset;

        const bool completeBefore = decoder->frameComplete;
        const bool startedBefore = decoder->frameStarted;
        const int stateBefore = decoder->currentState();
        const qint64 canvasKey = canvas.cacheKey();
        const int delayBefore = delay;
        const int loopBefore = loop;
        const QSize sizeBefore = size;

        const int r = decoder->decode(&canvas, data + offset, int(length), &delay, &loop, &size);

        if (length == 0) {
            if (r != 0)
                violation(QStringLiteral("decode of 0 bytes at %1 returned %2").arg(offset).arg(r));
            if (decoder->currentState() != stateBefore
                || decoder->frameComplete != completeBefore
                || decoder->frameStarted != startedBefore || canvas.cacheKey() != canvasKey
                || delay != delayBefore || loop != loopBefore || size != sizeBefore)
                violation(QStringLiteral("decode of 0 bytes at %1 changed the record").arg(offset));
            continue;
        }
        if (r < -1 || r > length)
            violation(QStringLiteral("decode of %1 bytes at %2 returned %3")
                              .arg(length).arg(offset).arg(r));
        if (r == 0)
            violation(QStringLiteral("decode of %1 bytes at %2 consumed nothing")
                              .arg(length).arg(offset));
        if (completeBefore && !decoder->frameComplete)
            violation(QStringLiteral("decode cleared frameComplete at %1").arg(offset));
        if (startedBefore && !decoder->frameStarted)
            violation(QStringLiteral("decode cleared frameStarted at %1").arg(offset));
        if (loop < -1 || loop > 0xffff)
            violation(QStringLiteral("loop value %1 out of range").arg(loop));
        if (!canvas.isNull()) {
            if (canvasFormat == QImage::Format_Invalid) {
                canvasSize = canvas.size();
                canvasFormat = canvas.format();
                if (canvasFormat != QImage::Format_RGB32 && canvasFormat != QImage::Format_ARGB32)
                    violation(QStringLiteral("canvas format %1").arg(int(canvasFormat)));
                if (size != canvasSize)
                    violation(QStringLiteral("size out-value %1 for a canvas of %2")
                                      .arg(describe(size), describe(canvasSize)));
            } else if (canvas.size() != canvasSize || canvas.format() != canvasFormat) {
                violation(QStringLiteral("canvas changed from %1 to %2 at %3")
                                  .arg(describe(canvasSize), describe(canvas.size()))
                                  .arg(offset));
            }
        } else if (canvasFormat != QImage::Format_Invalid) {
            violation(QStringLiteral("canvas became null at %1").arg(offset));
        }

        if (r == -1) {
            failed = true;
            if (decoder->currentState() != QGifDecoder::Failed)
                violation(QStringLiteral("decode returned -1 in state %1")
                                  .arg(decoder->currentState()));
            // Once failed, every call with bytes answers -1 and one without answers 0.
            if (decoder->decode(&canvas, data + offset, int(length), &delay, &loop, &size) != -1
                || decoder->decode(&canvas, data + offset, 1, &delay, &loop, &size) != -1
                || decoder->decode(&canvas, data + offset, 0, &delay, &loop, &size) != 0)
                violation(QStringLiteral("decode recovered after -1 at %1").arg(offset));
            return false;
        }
        offset += r;
        if (decoder->frameComplete) {
            startedAtEnd = decoder->frameStarted;
            // The handler clears both flags when it hands a frame out.
            decoder->frameComplete = false;
            decoder->frameStarted = false;
            ++frames;
            return true;
        }
    }
    return false;
}

QString compareFeeders(Feeder &expected, Feeder &actual, const char *label)
{
    const QString l = QString::fromLatin1(label) + QStringLiteral(": ");
    for (int frame = 0;; ++frame) {
        const bool more = expected.nextFrame();
        const bool moreActual = actual.nextFrame();
        if (!expected.why.isEmpty())
            return QStringLiteral("whole: ") + expected.why;
        if (!actual.why.isEmpty())
            return l + actual.why;
        if (more != moreActual)
            return l + QStringLiteral("frame %1 %2 complete").arg(frame).arg(more ? "is not" : "is");
        if (!more)
            break;
        if (expected.offset != actual.offset)
            return l + QStringLiteral("frame %1 ends at %2 instead of %3")
                               .arg(frame).arg(actual.offset).arg(expected.offset);
        if (!sameImage(expected.canvas, actual.canvas))
            return l + QStringLiteral("frame %1 has other pixels").arg(frame);
        if (expected.delay != actual.delay || expected.loop != actual.loop
            || expected.size != actual.size || expected.startedAtEnd != actual.startedAtEnd)
            return l + QStringLiteral("frame %1 has other out-values or flags").arg(frame);
        if (frame + 1 >= MaxFrames)
            return QString();
    }
    if (!sameImage(expected.canvas, actual.canvas))
        return l + QStringLiteral("the final canvas differs");
    if (expected.delay != actual.delay || expected.loop != actual.loop
        || expected.size != actual.size)
        return l + QStringLiteral("the final out-values differ");
    if (expected.state() != actual.state() || expected.failed != actual.failed
        || expected.frameStarted() != actual.frameStarted())
        return l + QStringLiteral("the final state differs (%1 against %2)")
                           .arg(actual.state())
                           .arg(expected.state());
    // Where the decode failed, the byte that made it fail is not reported; without a
    // failure every byte was consumed.
    if (!expected.failed && expected.offset != actual.offset)
        return l + QStringLiteral("%1 bytes consumed instead of %2")
                           .arg(actual.offset)
                           .arg(expected.offset);
    return QString();
}

QString checkContract(const QByteArray &input)
{
    Feeder feeder(input, Feed::Pieces);
    for (int i = 0; i < MaxFrames && feeder.nextFrame(); ++i) { }
    return feeder.why;
}

QString checkDecoder(const QByteArray &input)
{
    Feeder whole(input, Feed::Whole);
    Feeder pieces(input, Feed::Pieces);
    return compareFeeders(whole, pieces, "pieces");
}

QString checkSplit(const QByteArray &input, qint64 splitAt)
{
    Feeder whole(input, Feed::Whole);
    Feeder split(input, Feed::Split, splitAt);
    return compareFeeders(whole, split, "split");
}

namespace {
bool decoderFails(const QByteArray &input)
{
    Feeder feeder(input, Feed::Whole);
    while (feeder.nextFrame()) { }
    return feeder.failed;
}
} // namespace

QString checkHandlers(const QByteArray &input)
{
    QByteArray copy = input;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    TrickleDevice trickle(input);
    QGifHandler whole;
    QGifHandler pieces;
    whole.setDevice(&buffer);
    pieces.setDevice(&trickle);

    // A read refuses a frame whose canvas could not be made and the next one goes on
    // with the next frame, so reading stops only after three failed reads in a row.
    QImage a;
    QImage b;
    int failures = 0;
    int handedOut = 0;
    bool diverged = false;
    for (int i = 0; handedOut < MaxFrames && failures < 3; ++i) {
        const bool okA = whole.read(&a);
        const bool okB = pieces.read(&b);
        failures = okA || okB ? 0 : failures + 1;
        handedOut += okA;
        if (diverged && (okA || okB))
            return QStringLiteral("handler: read %1 succeeded after the stream failed").arg(i);
        if (okA != okB) {
            if (okA && decoderFails(input)) {
                diverged = true;
                continue;
            }
            return QStringLiteral("handler: read %1 gave %2 from the whole buffer, %3 from pieces")
                    .arg(i).arg(okA).arg(okB);
        }
        if (okA && !sameImage(a, b))
            return QStringLiteral("handler: read %1 handed out other pixels from pieces").arg(i);
        if (whole.nextImageDelay() != pieces.nextImageDelay()
            || whole.currentImageNumber() != pieces.currentImageNumber() + (diverged ? 1 : 0))
            return QStringLiteral("handler: read %1 (%2) left delay %3, number %4 from the "
                                  "whole buffer, delay %5, number %6 from pieces")
                    .arg(i).arg(okA)
                    .arg(whole.nextImageDelay()).arg(whole.currentImageNumber())
                    .arg(pieces.nextImageDelay()).arg(pieces.currentImageNumber());
    }
    if (whole.loopCount() != pieces.loopCount())
        return QStringLiteral("handler: loop count %1 from pieces, %2 from the whole buffer")
                .arg(pieces.loopCount())
                .arg(whole.loopCount());
    return QString();
}

bool sameImage(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull())
        return a.isNull() == b.isNull();
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    const size_t rowBytes = size_t(a.width()) * size_t(a.depth() / 8);
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), rowBytes) != 0)
            return false;
    }
    return true;
}

bool onlyPluginMapped(const QString &pluginFile, QString *why)
{
    return GifTest::onlyPluginMapped(pluginFile, why);
}

// Feeds both decoders in lockstep, as the handler does (a piece is offered until it is
// used up, both flags are cleared after a completed frame), and returns a description
// of the first difference, or an empty string. Canvases are compared after every call
// while they are small, else at every completed frame and at the end.
QString compareWithReference(const QByteArray &gif, const Pieces &pieces, qint64 *work)
{
    // On the heap, as in the handler: each record carries its tables inline.
    const auto fastDecoder = std::make_unique<QGifDecoder>();
    const auto plainDecoder = std::make_unique<QGifReferenceDecoder>();
    QGifDecoder &fast = *fastDecoder;
    QGifReferenceDecoder &plain = *plainDecoder;
    QImage fastCanvas, plainCanvas;
    int fastDelay = -7, plainDelay = -7, fastLoop = -7, plainLoop = -7;
    QSize fastSize(-7, -7), plainSize(-7, -7);
    const auto *data = reinterpret_cast<const uchar *>(gif.constData());
    const int size = int(gif.size());
    int position = 0;
    int call = 0;
    while (position < size) {
        const int piece = pieces(size - position);
        int offset = 0;
        while (offset < piece) {
            const uchar *at = data + position + offset;
            const int length = piece - offset;
            const int fastResult = fast.decode(&fastCanvas, at, length, &fastDelay, &fastLoop,
                                               &fastSize);
            const int plainResult = plain.decode(&plainCanvas, at, length, &plainDelay,
                                                 &plainLoop, &plainSize);
            const QString where = QStringLiteral("call %1 at offset %2: ").arg(call).arg(
                    position + offset);
            ++call;
            if (fastResult != plainResult)
                return where + QStringLiteral("result %1, reference %2").arg(fastResult).arg(
                               plainResult);
            if (int(fast.currentState()) != int(plain.currentState()))
                return where + QStringLiteral("state %1, reference %2")
                                       .arg(int(fast.currentState()))
                                       .arg(int(plain.currentState()));
            if (fast.frameComplete != plain.frameComplete
                || fast.frameStarted != plain.frameStarted)
                return where + QStringLiteral("frame flags differ");
            if (fastDelay != plainDelay || fastLoop != plainLoop || fastSize != plainSize)
                return where + QStringLiteral("delay, loop or size differs");
            const bool complete = fast.frameComplete;
            const bool small = fastCanvas.sizeInBytes() <= 16 * 1024;
            if ((small || complete || fastResult <= 0) && fastCanvas != plainCanvas)
                return where + QStringLiteral("canvas differs");
            if (fastResult <= 0)
                return QString(); // both failed (or, for 0, both stopped) alike
            if (complete) {
                if (work)
                    *work += fastCanvas.sizeInBytes();
                fast.frameComplete = fast.frameStarted = false;
                plain.frameComplete = plain.frameStarted = false;
            }
            offset += fastResult;
        }
        position += piece;
    }
    if (work)
        *work += fastCanvas.sizeInBytes() + size;
    if (fastCanvas != plainCanvas)
        return QStringLiteral("final canvas differs");
    return QString();
}

} // namespace GifFuzz
