// Checks that the fuzz targets, the regression replay and the whole-file property tests
// share: the contract of QGifDecoder::decode on every call, the same stream decoded in
// one piece against the same stream cut into pieces, and the handler reading from a
// whole buffer against the handler reading from a trickling device. Each check returns
// an empty string when the input passes and a description of the first violation
// otherwise; the fuzz targets abort() on a non-empty answer.

#ifndef FUZZCHECK_H
#define FUZZCHECK_H

#include <QtCore/qbytearray.h>
#include <QtCore/qsize.h>
#include <QtCore/qstring.h>
#include <QtGui/qimage.h>

#include <functional>
#include <memory>

class QGifDecoder;

namespace GifFuzz {

// Frames past this count are not decoded by the checks: an animation that long shows
// nothing a shorter one does not, and it keeps every run bounded.
constexpr int MaxFrames = 64;

// A deterministic piece-size generator seeded from the input, so that a crash found with
// one cut of the stream replays with the same cut.
class PieceSizes
{
public:
    explicit PieceSizes(const QByteArray &input);
    // The length of the next piece: mostly short (1 to 16 bytes), sometimes up to 300,
    // now and then 0 (an empty call) or everything that is left.
    int next(int remaining);

private:
    quint64 state;
};

// How the input is fed to decode: all that is left in every call, pieces from
// PieceSizes, or a split in two at a given offset.
enum class Feed { Whole, Pieces, Split };

// One decoder fed one stream in one way, stepping from one completed frame to the next
// as the handler does (both flags are cleared after each completed frame). Every call
// is checked against the decode contract: the result is -1 or 0..length, a call with
// bytes makes progress, -1 stays -1, a call with no bytes returns 0 and changes
// nothing, decode never clears a flag, and the canvas keeps its size and format once it
// exists. The first violation is kept in why.
class Feeder
{
public:
    Feeder(const QByteArray &input, Feed feed, qint64 splitAt = 0);
    ~Feeder();

    // Decodes up to the end of the next frame (true) or to the end of the input or the
    // -1 of a failed stream (false).
    bool nextFrame();

    QImage canvas;
    int delay = 0;
    int loop = -1;
    QSize size{ -1, -1 };
    qint64 offset = 0;           // bytes consumed so far
    bool failed = false;         // decode returned -1
    bool startedAtEnd = false;   // frameStarted when the last frame completed
    int frames = 0;              // frames completed so far
    QString why;

    int state() const;
    bool frameStarted() const;

private:
    void violation(const QString &message);

    QByteArray input;
    Feed feed;
    qint64 splitAt;
    PieceSizes pieces;
    std::unique_ptr<QGifDecoder> decoder;
    QSize canvasSize;
    QImage::Format canvasFormat = QImage::Format_Invalid;
};

// Steps two feeders in lockstep and compares them at every completed frame (offset,
// pixels, size, format, out-values, frameStarted) and at the end (state, result,
// canvas, out-values, bytes consumed unless failed), up to MaxFrames frames.
QString compareFeeders(Feeder &expected, Feeder &actual, const char *label);

// The decode contract alone, with pieces chosen from the input.
QString checkContract(const QByteArray &input);

// The stream in pieces against the stream whole (contract included).
QString checkDecoder(const QByteArray &input);

// The stream split in two at splitAt against the stream whole.
QString checkSplit(const QByteArray &input, qint64 splitAt);

// QGifHandler over a whole buffer against QGifHandler over a sequential device that
// hands out pieces of varying size: the same read results, frames, delays, frame
// numbers and loop count. The one difference allowed: a frame in which the decoder
// fails is handed out from the whole buffer once that is at its end, but refused from
// the trickle that is not at its end yet; every later read fails on both sides.
QString checkHandlers(const QByteArray &input);

// Piece lengths for feeding a stream: given what is left of the input, how much the
// next decode call gets (at least 1).
using Pieces = std::function<int(int remaining)>;

// The decoder against its plain byte-by-byte reference (QGifReferenceDecoder, the same
// source without the fast path), fed the same pieces in lockstep as the handler feeds
// (a piece is offered until it is used up, both flags are cleared after a completed
// frame). They must agree after every call on the result, the parser state, both
// flags, the delay, loop and size outputs and the canvas (after every call while it is
// small, else at every completed frame and at the end). work, when given, grows by the
// canvas bytes compared, so callers can budget.
QString compareWithReference(const QByteArray &gif, const Pieces &pieces,
                             qint64 *work = nullptr);

// Two images agree in size, format and every pixel (two null images agree).
bool sameImage(const QImage &a, const QImage &b);

// True when this process has mapped the plugin file given and no other library whose
// name starts with libqgif.
bool onlyPluginMapped(const QString &pluginFile, QString *why);

} // namespace GifFuzz

#endif // FUZZCHECK_H
