// libFuzzer target comparing ways of decoding one stream: the decoder given everything
// at once and in pieces chosen from the input must give the same frames, out-values
// and results (the contract is checked on every call as well); the decoder's fast path
// must match its plain byte-by-byte path after every call, fed whole and in those
// pieces; QGifHandler reading a whole buffer and a trickling device must hand out the
// same frames, delays, frame numbers and loop count. Any difference aborts.

#include "fuzzinit.h"
#include "streamcheck.h"

namespace {
constexpr char Failure[] = "feeding changed the result";
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    GifFuzz::quietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     int(size));
    QString why = GifCheck::checkDecoder(input);
    if (!why.isEmpty())
        GifFuzz::fail(Failure, why);

    why = GifCheck::compareWithReference(input, GifCheck::wholePieces());
    if (!why.isEmpty())
        GifFuzz::fail(Failure, QStringLiteral("fast path against reference, whole: ") + why);
    why = GifCheck::compareWithReference(input, GifCheck::randomPieces(input));
    if (!why.isEmpty())
        GifFuzz::fail(Failure, QStringLiteral("fast path against reference, in pieces: ") + why);

    why = GifCheck::checkHandlers(input);
    if (!why.isEmpty())
        GifFuzz::fail(Failure, why);
    return 0;
}
