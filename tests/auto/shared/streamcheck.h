// Checks over whole streams, shared by the tests, the fuzz targets and the regression
// replay: the contract of QGifDecoder::decode on every call, one stream decoded whole
// against the same stream cut into pieces, the handler reading from a whole buffer
// against the handler reading from a trickling device, and the decoder's fast path
// against its plain byte-by-byte path. Each check returns an empty string when the input
// passes and a description of the first violation otherwise; the fuzz targets abort()
// on a non-empty answer. Nothing here needs QtTest.

#ifndef STREAMCHECK_H
#define STREAMCHECK_H

#include "qgifdecoder_p.h"
#include "qgifhandler_p.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qiodevice.h>
#include <QtCore/qsize.h>
#include <QtCore/qstring.h>
#include <QtCore/qvector.h>
#include <QtGui/qimage.h>

#include <functional>
#include <memory>

namespace GifCheck {

// Frames past this count are not decoded by the checks: an animation that long shows
// nothing a shorter one does not, and it keeps every run bounded.
constexpr int MaxFrames = 64;

// How a stream is cut: given the offset reached and the bytes left after it, the length
// of the next piece. A piece is offered to decode() call after call until all of it has
// been taken, as the handler offers what it read from its device; a piece of 0 bytes is
// one call without bytes, and a piece is never longer than what is left.
using Pieces = std::function<int(int offset, int remaining)>;

// Everything that is left in one piece.
Pieces wholePieces();
// Pieces of size bytes (the last one shorter).
Pieces fixedPieces(int size);
// Pieces that end at the given offsets (in ascending order), then the rest in one.
Pieces cutsAt(const QVector<int> &offsets);
// Lengths drawn from a generator seeded from the input, so that a fault found with one
// cut of the stream comes back with the same cut: mostly short (1 to 16 bytes),
// sometimes up to 300, now and then 0 or everything that is left. The generator moves
// on with every piece: make a new one for every run.
Pieces randomPieces(const QByteArray &input);

// A random-access device, like a file on a slow disk, that hands out its data in pieces,
// at most one piece per read. (A sequential device cannot tell a stream that ended from
// one that is waiting for data, so a frame cut short is handed out only from a
// random-access one.)
class TrickleDevice : public QIODevice
{
public:
    TrickleDevice(const QByteArray &data, Pieces pieces);

    qint64 size() const override { return data.size(); }
    qint64 delivered() const { return pos(); }

protected:
    qint64 readData(char *out, qint64 max) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
    Pieces pieces;
};

// One decoder with the canvas and the out-values a handler gives it; an out-value the
// decoder has not written keeps Unwritten (the size keeps (-1, -1)). The decoder lives
// on the heap, as in the handler: its record carries the LZW tables inline.
class DecoderRig
{
    std::unique_ptr<QGifDecoder> owned;

public:
    static constexpr int Unwritten = -12345;

    DecoderRig();
    ~DecoderRig();

    // One decode call on the bytes given.
    int feed(const uchar *data, int length);
    int feed(const QByteArray &bytes);
    QGifDecoder::State state() const { return decoder.currentState(); }

    QGifDecoder &decoder;
    QImage canvas;
    int delay = Unwritten;
    int loop = Unwritten;
    QSize size{ -1, -1 };

private:
    Q_DISABLE_COPY(DecoderRig)
};

// One stream fed to one decoder in the given pieces, stepping from one completed frame
// to the next as the handler does (both flags are cleared after each completed frame).
// Every call is checked against the decode contract: the result is -1 or 0..length; a
// call with bytes takes at least one and stops short only right after a frame's end, a
// bad introducer or a byte behind the trailer; -1 stays -1; a call with no bytes returns
// 0 and changes nothing; decode never clears a flag; the canvas keeps its size and
// format once it exists. The first violation is kept in why.
class FrameStepper
{
public:
    FrameStepper(const QByteArray &input, Pieces pieces);

    // Decodes up to the end of the next frame (true) or to the end of the input or the
    // -1 of a failed stream (false).
    bool nextFrame();

    DecoderRig rig;
    qint64 offset = 0;         // bytes consumed so far
    bool failed = false;       // decode returned -1
    bool startedAtEnd = false; // frameStarted when the last frame completed
    int frames = 0;            // frames completed so far
    QString why;

private:
    void violation(const QString &message);
    void checkCanvas();

    QByteArray input;
    Pieces pieces;
    int pieceLeft = 0; // bytes of the current piece not taken yet
    QSize canvasSize;
    QImage::Format canvasFormat = QImage::Format_Invalid;
};

// Steps two runs in lockstep and compares them at every completed frame (offset, state,
// pixels, out-values, frameStarted, how much metadata was found) and at the end (state,
// result, canvas, out-values, metadata, bytes consumed unless failed), up to MaxFrames
// frames. The label names the second run
// in the answer.
QString compareSteppers(FrameStepper &expected, FrameStepper &actual, const QString &label);

// The stream in the given pieces against the stream whole (contract included).
QString checkCuts(const QByteArray &input, const Pieces &pieces, const QString &label);

// The decode contract alone, with pieces chosen from the input.
QString checkContract(const QByteArray &input);

// The stream in pieces chosen from the input against the stream whole.
QString checkDecoder(const QByteArray &input);

// The stream split in two at splitAt against the stream whole.
QString checkSplit(const QByteArray &input, int splitAt);

// QGifHandler over a whole buffer against QGifHandler over a trickling device that hands
// out pieces of varying size: the same frame count, read results, frames, delays, frame
// numbers, frame text and colour space, loop count, no more frames than the count, and
// neither device moved by the count.
QString checkHandlers(const QByteArray &input);

// The decoder's fast path against its plain byte-by-byte path (QGifDecoder::PlainPath),
// fed the same pieces in lockstep. They must agree after
// every call on the result, the parser state, both flags, the delay, loop and size
// outputs, the metadata found and the canvas (after every call while it is small, else at every completed
// frame and at the end). work, when given, grows by the canvas bytes compared, so
// callers can budget.
QString compareWithReference(const QByteArray &gif, const Pieces &pieces,
                             qint64 *work = nullptr);

// Two images agree in size, format and every pixel (two null images agree).
bool sameImage(const QImage &a, const QImage &b);

// Two frames carry the same text under the same keys and the same colour space.
bool sameImageMetadata(const QImage &a, const QImage &b);

// Two decoders have found the same comments, XMP packet and ICC profile.
bool sameMetadata(const QGifMetadata &a, const QGifMetadata &b);

} // namespace GifCheck

#endif // STREAMCHECK_H
