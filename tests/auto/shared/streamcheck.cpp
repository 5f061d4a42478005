// The ways of cutting a stream, the decode contract check, the whole-against-pieces
// comparisons of the decoder and of the handler, and the lockstep comparison of the
// decoder's fast path with its plain path.

#include "streamcheck.h"

#include "qgifdecoder_p.h"
#include "qgifhandler_p.h"

#include <QtCore/qbuffer.h>
#include <QtGui/qcolorspace.h>

#include <algorithm>
#include <cstring>

namespace GifCheck {

namespace {

// FNV-1a over the bytes, taken as unsigned so that the result does not depend on the signedness of
// char. Equal inputs give equal hashes, which makes the piece lengths seeded from it repeatable.
// An empty input returns the starting value.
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

// The piece lengths of randomPieces(): xorshift64* seeded from the input's hash.
class PieceSizes
{
public:
    // The generator only shifts, xors and multiplies, so a state of 0 would stay 0 for good.
    // Setting the lowest bit rules that out for whatever the hash returns.
    explicit PieceSizes(const QByteArray &input)
        : state(fnv1a(input.constData(), input.size()) | 1)
    {
    }

    // Steps the generator, then lets the low four bits of r choose the kind of piece: 1 in 16
    // takes all that is left, 2 in 16 take 1 to 300 bytes, 1 in 16 is empty, and the other 12 take
    // 1 to 16. The length itself comes from the bits above the lowest eight, apart from those that
    // chose the kind. With 40 bytes left, a drawn 300 becomes 40.
    int next(int remaining)
    {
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
            // An empty piece is wanted here: it makes the callers try a decode call with no bytes,
            // which has rules of its own.
            n = 0;
            break;
        default:
            n = 1 + int((r >> 8) % 16);
            break;
        }
        return qMin(n, remaining);
    }

private:
    quint64 state;
};

// The next piece, never longer than what is left.
int nextPiece(const Pieces &pieces, qint64 offset, qint64 remaining)
{
    // Whatever the cutting function answers, the result lies between 0 and remaining, so the
    // callers can add it to their offset without running past the input.
    return qBound(0, pieces(int(offset), int(remaining)), int(remaining));
}

} // namespace

Pieces wholePieces()
{
    return [](int, int remaining) { return remaining; };
}

// The size has to be above 0, since the loops that use the pieces run until the input is used up
// and an empty piece does not move them on.
Pieces fixedPieces(int size)
{
    return [size](int, int remaining) { return qMin(size, remaining); };
}

// The offsets must be in ascending order for the binary search, and they count from the start of
// the stream. With cuts at 5 and 9 in 12 bytes, the pieces are 5, 4 and 3 long.
Pieces cutsAt(const QVector<int> &offsets)
{
    return [offsets](int offset, int remaining) {
        // The search is for an offset strictly above the current one. At offset 5 the cut at 5 is
        // thus behind and 9 is next, giving 4; looking for "not below" would give a piece of 0
        // bytes there again and again.
        const auto next = std::upper_bound(offsets.begin(), offsets.end(), offset);
        return next == offsets.end() ? remaining : qMin(*next - offset, remaining);
    };
}

Pieces randomPieces(const QByteArray &input)
{
    // The generator is shared by the copies of the returned function, so a copy carries on with
    // the sequence instead of replaying it. To get the same lengths again from the start, call
    // randomPieces() again with the same input.
    auto sizes = std::make_shared<PieceSizes>(input);
    return [sizes](int, int remaining) { return sizes->next(remaining); };
}

TrickleDevice::TrickleDevice(const QByteArray &data, Pieces pieces)
    : data(data), pieces(std::move(pieces))
{
    // Unbuffered, because QIODevice would otherwise read ahead into its own buffer and the reader
    // would no longer meet the short reads this device is for.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 TrickleDevice::readData(char *out, qint64 max)
{
    // The position is taken from QIODevice and not counted here, so a reader may seek back and
    // read the same bytes again. The piece lengths may then differ, as the cutting function is
    // asked anew at each call.
    const qint64 offset = pos();
    const qint64 left = data.size() - offset;
    if (left <= 0)
        return -1;
    if (max <= 0)
        return 0;
    // An empty piece is raised to 1 byte, so that a read with room and data left makes progress.
    // With 50 bytes left and max 4096, a piece of 0 gives 1 byte and a piece of 300 gives 50.
    const qint64 n = qMin<qint64>(max, qMax(1, nextPiece(pieces, offset, left)));
    std::memcpy(out, data.constData() + offset, size_t(n));
    return n;
}

// The decoder member refers to the object owned holds, so owned has to be initialised first and
// must not be replaced during the rig's life.
DecoderRig::DecoderRig() : owned(new QGifDecoder), decoder(*owned) { }

DecoderRig::~DecoderRig() = default;

int DecoderRig::feed(const uchar *data, int length)
{
    // The canvas and the out-values belong to the rig and live on from call to call. A value the
    // decoder does not write keeps its last content, which is what lets the stepper see which
    // calls changed something.
    return decoder.decode(&canvas, data, length, &delay, &loop, &size);
}

int DecoderRig::feed(const QByteArray &bytes)
{
    return feed(reinterpret_cast<const uchar *>(bytes.constData()), int(bytes.size()));
}

FrameStepper::FrameStepper(const QByteArray &input, Pieces pieces)
    : input(input), pieces(std::move(pieces))
{
}

void FrameStepper::violation(const QString &message)
{
    // Only the first message is kept: what follows a broken rule is often just its consequence.
    if (why.isEmpty())
        why = message;
}

// Holds the canvas to its rules after each call that was given bytes: it may stay null for a
// while, but once made it keeps its size and format for the rest of the stream. An invalid
// canvasFormat means that no canvas has been seen so far.
void FrameStepper::checkCanvas()
{
    const QImage &canvas = rig.canvas;
    if (canvas.isNull()) {
        if (canvasFormat != QImage::Format_Invalid)
            violation(QStringLiteral("canvas became null at %1").arg(offset));
        return;
    }
    if (canvasFormat == QImage::Format_Invalid) {
        canvasSize = canvas.size();
        canvasFormat = canvas.format();
        if (canvasFormat != QImage::Format_RGB32 && canvasFormat != QImage::Format_ARGB32)
            violation(QStringLiteral("canvas format %1").arg(int(canvasFormat)));
        // The reported size is checked when the canvas first appears, the moment from which
        // canvasSize serves as the measure for later calls.
        if (rig.size != canvasSize)
            violation(QStringLiteral("size out-value %1 for a canvas of %2")
                              .arg(describe(rig.size), describe(canvasSize)));
    } else if (canvas.size() != canvasSize || canvas.format() != canvasFormat) {
        violation(QStringLiteral("canvas changed from %1 to %2 at %3")
                          .arg(describe(canvasSize), describe(canvas.size()))
                          .arg(offset));
    }
}

// Decodes up to the end of the next frame and returns true with offset just behind it, or returns
// false once the input is used up or has failed. What is left of a piece is kept between calls: if
// a frame ends 12 bytes into a piece of 20, pieceLeft is 8 and the next call starts with those 8
// bytes. Broken rules are noted in why and do not by themselves stop the walk.
bool FrameStepper::nextFrame()
{
    QGifDecoder &decoder = rig.decoder;
    // Where the stream ends or fails, the bytes of a frame cut short that it has not
    // reached are unset until the canvas is finished.
    const auto ended = [&] {
        decoder.finishCanvas(&rig.canvas);
        return false;
    };
    const uchar *data = reinterpret_cast<const uchar *>(input.constData());
    const qint64 total = input.size();
    while (offset < total && !failed) {
        // A new length is drawn only when the last piece is used up. If that length is 0,
        // pieceLeft stays 0, the empty call below is checked, and the loop comes back here for
        // another one.
        const bool newPiece = pieceLeft == 0;
        if (newPiece)
            pieceLeft = nextPiece(pieces, offset, total - offset);
        const int length = pieceLeft;

        // The record as it was before the call, for the rules that compare before and after. The
        // cache key stands in for the canvas content, since QImage changes it when the image is
        // modified, and no pixels need copying.
        const bool completeBefore = decoder.frameComplete;
        const bool startedBefore = decoder.frameStarted;
        const QGifDecoder::State stateBefore = rig.state();
        const qint64 canvasKey = rig.canvas.cacheKey();
        const int delayBefore = rig.delay;
        const int loopBefore = rig.loop;
        const QSize sizeBefore = rig.size;

        const int r = rig.feed(data + offset, length);

        if (length == 0) {
            if (r != 0)
                violation(QStringLiteral("decode of 0 bytes at %1 returned %2").arg(offset).arg(r));
            if (rig.state() != stateBefore || decoder.frameComplete != completeBefore
                || decoder.frameStarted != startedBefore || rig.canvas.cacheKey() != canvasKey
                || rig.delay != delayBefore || rig.loop != loopBefore || rig.size != sizeBefore)
                violation(QStringLiteral("decode of 0 bytes at %1 changed the record").arg(offset));
            continue;
        }
        // A result of -1 means failure; otherwise it is the number of bytes consumed, which cannot
        // exceed what was offered.
        if (r < -1 || r > length)
            violation(QStringLiteral("decode of %1 bytes at %2 returned %3")
                              .arg(length).arg(offset).arg(r));
        if (r == 0)
            violation(QStringLiteral("decode of %1 bytes at %2 consumed nothing")
                              .arg(length).arg(offset));
        // A call stops short only right after a frame's end, a bad introducer, or a byte
        // behind the trailer (those are taken one per call).
        if (r > 0 && r < length && !(decoder.frameComplete && !completeBefore)
            && rig.state() != QGifDecoder::Failed && rig.state() != QGifDecoder::Finished)
            violation(QStringLiteral("decode of %1 bytes at %2 stopped after %3 in state %4")
                              .arg(length).arg(offset).arg(r).arg(int(rig.state())));
        // Both flags are the caller's to clear, as happens below after a completed frame. If
        // decode cleared one itself, a caller feeding several pieces could miss a frame.
        if (completeBefore && !decoder.frameComplete)
            violation(QStringLiteral("decode cleared frameComplete at %1").arg(offset));
        if (startedBefore && !decoder.frameStarted)
            violation(QStringLiteral("decode cleared frameStarted at %1").arg(offset));
        // The loop value starts as Unwritten, which is let through; from the first write on it has
        // to fit 16 bits without a sign.
        if (rig.loop != DecoderRig::Unwritten && (rig.loop < 0 || rig.loop > 0xffff))
            violation(QStringLiteral("loop value %1 out of range").arg(rig.loop));
        checkCanvas();

        if (r == -1) {
            failed = true;
            if (rig.state() != QGifDecoder::Failed)
                violation(QStringLiteral("decode returned -1 in state %1").arg(int(rig.state())));
            // Once failed, every call with bytes answers -1 and one without answers 0.
            if (rig.feed(data + offset, length) != -1 || rig.feed(data + offset, 1) != -1
                || rig.feed(data + offset, 0) != 0)
                violation(QStringLiteral("decode recovered after -1 at %1").arg(offset));
            return ended();
        }
        // Reached with 0, or with a value below -1, and both have been noted as violations above.
        // The offset must not be moved by such a result.
        if (r <= 0) {
            // No progress: give the rest of the input up rather than loop.
            failed = true;
            return ended();
        }
        offset += r;
        pieceLeft -= r;
        if (decoder.frameComplete) {
            // Saved before the flags are cleared, because compareSteppers() compares it once this
            // call has returned.
            startedAtEnd = decoder.frameStarted;
            // The handler clears both flags when it hands a frame out.
            decoder.frameComplete = false;
            decoder.frameStarted = false;
            ++frames;
            return true;
        }
    }
    return ended();
}

// Runs both steppers a frame at a time and returns the first difference, or an empty string when
// they agree. Frame ends must fall on the same offsets however the input was cut. Broken rules are
// reported before differences, since a difference may only be their result.
QString compareSteppers(FrameStepper &expected, FrameStepper &actual, const QString &label)
{
    const QString l = label + QStringLiteral(": ");
    for (int frame = 0;; ++frame) {
        const bool more = expected.nextFrame();
        const bool moreActual = actual.nextFrame();
        if (!expected.why.isEmpty())
            return QStringLiteral("whole: ") + expected.why;
        if (!actual.why.isEmpty())
            return l + actual.why;
        // The text speaks of the actual stepper: if the expected one completed frame 3 and the
        // actual one did not, it reads "frame 3 is not complete".
        if (more != moreActual)
            return l + QStringLiteral("frame %1 %2 complete").arg(frame).arg(more ? "is not" : "is");
        if (!more)
            break;
        if (expected.offset != actual.offset)
            return l + QStringLiteral("frame %1 ends at %2 instead of %3")
                               .arg(frame).arg(actual.offset).arg(expected.offset);
        if (expected.rig.state() != actual.rig.state())
            return l + QStringLiteral("frame %1 ends in state %2 instead of %3")
                               .arg(frame).arg(int(actual.rig.state()))
                               .arg(int(expected.rig.state()));
        if (!sameImage(expected.rig.canvas, actual.rig.canvas))
            return l + QStringLiteral("frame %1 has other pixels").arg(frame);
        if (expected.rig.delay != actual.rig.delay || expected.rig.loop != actual.rig.loop
            || expected.rig.size != actual.rig.size
            || expected.startedAtEnd != actual.startedAtEnd)
            return l + QStringLiteral("frame %1 has other out-values or flags").arg(frame);
        // Metadata only grows, so equal counts here and equal metadata at the end make
        // it equal at every frame.
        if (expected.rig.decoder.metadata().revision != actual.rig.decoder.metadata().revision)
            return l + QStringLiteral("frame %1 ends with other metadata").arg(frame);
        // At the frame limit the comparison ends as a success without the final checks below,
        // which are meant for steppers that have both reached their end.
        if (frame + 1 >= MaxFrames)
            return QString();
    }
    // Both canvases were finished when nextFrame() returned false, so a frame cut short has no
    // unset bytes left that could differ by chance.
    if (!sameImage(expected.rig.canvas, actual.rig.canvas))
        return l + QStringLiteral("the final canvas differs");
    if (expected.rig.delay != actual.rig.delay || expected.rig.loop != actual.rig.loop
        || expected.rig.size != actual.rig.size)
        return l + QStringLiteral("the final out-values differ");
    if (!sameMetadata(expected.rig.decoder.metadata(), actual.rig.decoder.metadata()))
        return l + QStringLiteral("the final metadata differs");
    if (expected.rig.state() != actual.rig.state() || expected.failed != actual.failed
        || expected.rig.decoder.frameStarted != actual.rig.decoder.frameStarted)
        return l + QStringLiteral("the final state differs (%1 against %2)")
                           .arg(int(actual.rig.state()))
                           .arg(int(expected.rig.state()));
    // Where the decode failed, the byte that made it fail is not reported; without a
    // failure every byte was consumed.
    if (!expected.failed && expected.offset != actual.offset)
        return l + QStringLiteral("%1 bytes consumed instead of %2")
                           .arg(actual.offset)
                           .arg(expected.offset);
    return QString();
}

// Each stepper gets a decoder of its own and starts at the first byte; the label names the cut one
// in the messages.
QString checkCuts(const QByteArray &input, const Pieces &pieces, const QString &label)
{
    FrameStepper whole(input, wholePieces());
    FrameStepper cut(input, pieces);
    return compareSteppers(whole, cut, label);
}

// Checks the rules of nextFrame() alone, on random pieces and with nothing to compare against. An
// empty result means that none was broken in the frames walked, at most MaxFrames.
QString checkContract(const QByteArray &input)
{
    FrameStepper stepper(input, randomPieces(input));
    for (int i = 0; i < MaxFrames && stepper.nextFrame(); ++i) { }
    return stepper.why;
}

QString checkDecoder(const QByteArray &input)
{
    return checkCuts(input, randomPieces(input), QStringLiteral("pieces"));
}

// Tries a single cut: splitAt 5 in 12 bytes gives pieces of 5 and 7. A cut at 0, or at the end or
// beyond, leaves the input in one piece.
QString checkSplit(const QByteArray &input, int splitAt)
{
    return checkCuts(input, cutsAt({ splitAt }), QStringLiteral("split"));
}


// Reads the same stream through two handlers, one on a plain buffer and one on a device that hands
// out short reads, and returns the first difference or an empty string. The devices are declared
// before the handlers and so outlive them.
QString checkHandlers(const QByteArray &input)
{
    // QBuffer takes a pointer to a byte array it may write to, so it gets a copy, which has to
    // live as long as the buffer.
    QByteArray copy = input;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    TrickleDevice trickle(input, randomPieces(input));
    QGifHandler whole;
    QGifHandler pieces;
    whole.setDevice(&buffer);
    pieces.setDevice(&trickle);

    // The frame count walks the device on a path of its own, the same through any
    // random-access device, and leaves the device where it was.
    const int count = whole.imageCount();
    if (buffer.pos() != 0)
        return QStringLiteral("handler: imageCount() moved the device to %1").arg(buffer.pos());
    if (pieces.imageCount() != count || trickle.pos() != 0)
        return QStringLiteral("handler: imageCount() %1 on the trickling device, %2 on the buffer")
                .arg(pieces.imageCount()).arg(count);

    // A read refuses a frame whose canvas could not be made and the next one goes on
    // with the next frame, so reading stops only after three failed reads in a row.
    QImage a;
    QImage b;
    int failures = 0;
    int handedOut = 0;
    for (int i = 0; handedOut < MaxFrames && failures < 3; ++i) {
        const bool okA = whole.read(&a);
        const bool okB = pieces.read(&b);
        // A read that succeeds on either side starts the count again. The index i counts reads,
        // failed ones included, so in the messages it can be ahead of the number of frames handed
        // out.
        failures = okA || okB ? 0 : failures + 1;
        handedOut += okA;
        if (okA != okB)
            return QStringLiteral("handler: read %1 gave %2 from the whole buffer, %3 from pieces")
                    .arg(i).arg(okA).arg(okB);
        if (okA && !sameImage(a, b))
            return QStringLiteral("handler: read %1 handed out other pixels from pieces").arg(i);
        if (okA && !sameImageMetadata(a, b))
            return QStringLiteral("handler: read %1 handed out other text or colour space from "
                                  "pieces").arg(i);
        // Compared after failed reads too, as a refused frame must leave both handlers at the same
        // place.
        if (whole.nextImageDelay() != pieces.nextImageDelay()
            || whole.currentImageNumber() != pieces.currentImageNumber())
            return QStringLiteral("handler: read %1 (%2) left delay %3, number %4 from the "
                                  "whole buffer, delay %5, number %6 from pieces")
                    .arg(i).arg(okA)
                    .arg(whole.nextImageDelay()).arg(whole.currentImageNumber())
                    .arg(pieces.nextImageDelay()).arg(pieces.currentImageNumber());
    }
    // Only more frames than counted is an error. Fewer can be right, because reads may be refused
    // and the loop stops at MaxFrames.
    if (handedOut > count)
        return QStringLiteral("handler: %1 frames handed out, imageCount() %2")
                .arg(handedOut).arg(count);
    if (whole.loopCount() != pieces.loopCount())
        return QStringLiteral("handler: loop count %1 from pieces, %2 from the whole buffer")
                .arg(pieces.loopCount())
                .arg(whole.loopCount());
    return QString();
}

// Compares the stored bytes, where QImage's own comparison ignores the unused byte of Format_RGB32
// pixels. Two null images are equal, and a null one differs from any other. The format needs whole
// bytes per pixel.
bool sameImage(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull())
        return a.isNull() == b.isNull();
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    // Only the pixels of a row are compared, not the padding that may follow them: a row of 5
    // pixels at 32 bits is 20 bytes.
    const size_t rowBytes = size_t(a.width()) * size_t(a.depth() / 8);
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), rowBytes) != 0)
            return false;
    }
    return true;
}

bool sameImageMetadata(const QImage &a, const QImage &b)
{
    const QStringList keys = a.textKeys();
    if (keys != b.textKeys() || a.colorSpace() != b.colorSpace())
        return false;
    for (const QString &key : keys) {
        if (a.text(key) != b.text(key))
            return false;
    }
    return true;
}

// The revision is compared along with the content, so equal content reached with a different
// revision counts as a difference.
bool sameMetadata(const QGifMetadata &a, const QGifMetadata &b)
{
    return a.revision == b.revision && a.comments == b.comments && a.xmp == b.xmp
            && a.iccProfile == b.iccProfile;
}

// Feeds both decoders in lockstep, as the handler does (a piece is offered until it is
// used up, both flags are cleared after a completed frame). Canvases are compared after
// every call while they are small, else at every completed frame and at the end.
QString compareWithReference(const QByteArray &gif, const Pieces &pieces, qint64 *work)
{
    // On the heap, as in the handler: each record carries its tables inline.
    const auto fastDecoder = std::make_unique<QGifDecoder>();
    // The reference: the same decoder class, told to stay on its plain path, so a difference
    // points to the fast path.
    const auto plainDecoder = std::make_unique<QGifDecoder>(QGifDecoder::PlainPath);
    QGifDecoder &fast = *fastDecoder;
    QGifDecoder &plain = *plainDecoder;
    QImage fastCanvas, plainCanvas;
    // Both sets start with the same values, so an out-value that only one decoder writes shows up
    // in the check after that call.
    int fastDelay = -7, plainDelay = -7, fastLoop = -7, plainLoop = -7;
    QSize fastSize(-7, -7), plainSize(-7, -7);
    const auto *data = reinterpret_cast<const uchar *>(gif.constData());
    const int size = int(gif.size());
    int position = 0;
    int call = 0;
    // The metadata is compared whole whenever the decoders have found more.
    int metadataSeen = 0;
    while (position < size) {
        // An empty piece still gets one call, as the loop below tests its condition at the end;
        // both decoders must then agree on a call without bytes as well.
        const int piece = nextPiece(pieces, position, size - position);
        int offset = 0;
        do {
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
            // Either decoder moving on triggers the full comparison. As that includes the
            // revision, both are known to be equal afterwards and one number is enough to
            // remember.
            if (fast.metadata().revision != metadataSeen
                || plain.metadata().revision != metadataSeen) {
                if (!sameMetadata(fast.metadata(), plain.metadata()))
                    return where + QStringLiteral("metadata differs");
                metadataSeen = fast.metadata().revision;
            }
            const bool complete = fast.frameComplete;
            // Comparing after each call is affordable up to this size: at 4 bytes per pixel, a
            // 64x64 canvas has 16384 bytes and is just within it. A null canvas has 0 bytes and
            // counts as small.
            const bool small = fastCanvas.sizeInBytes() <= 16 * 1024;
            if (small || complete || fastResult <= 0) {
                // Mid-frame, bytes a covering first frame has not reached are unset.
                fast.finishCanvas(&fastCanvas);
                plain.finishCanvas(&plainCanvas);
                if (fastCanvas != plainCanvas)
                    return where + QStringLiteral("canvas differs");
            }
            // This has to come before the offset is moved: a failure is no byte count, and a
            // result of 0 with bytes on offer would repeat the same call for ever. The results,
            // states and canvases have been found equal by now.
            if (fastResult < 0 || (fastResult == 0 && length > 0))
                return QString(); // both failed (or, for 0, both stopped) alike
            if (complete) {
                // The work is added to what the caller's counter holds, so the caller sets its
                // start value; a null pointer turns the counting off. Each completed frame counts
                // with the bytes of its canvas.
                if (work)
                    *work += fastCanvas.sizeInBytes();
                fast.frameComplete = fast.frameStarted = false;
                plain.frameComplete = plain.frameStarted = false;
            }
            offset += fastResult;
        } while (offset < piece);
        position += piece;
    }
    if (work)
        *work += fastCanvas.sizeInBytes() + size;
    // A large canvas whose last frame was cut short has not been compared since the last completed
    // frame, so both are finished and compared once more.
    fast.finishCanvas(&fastCanvas);
    plain.finishCanvas(&plainCanvas);
    if (fastCanvas != plainCanvas)
        return QStringLiteral("final canvas differs");
    return QString();
}

} // namespace GifCheck
