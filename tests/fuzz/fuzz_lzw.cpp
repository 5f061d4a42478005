// libFuzzer target for long LZW code streams: the input is a short description that
// expands into one frame of several KiB of image data (GifCheck::expandCodeStream), so
// that tables fill up, codes go on at 12 bits, and short sub-blocks are joined up to
// the fast path's limit. The stream goes through the decode contract, whole against
// pieces, and the fast path against the plain path on the whole stream, which is where
// the longest spans are joined (fuzz_differential compares the two paths after every
// call in pieces as well; on streams this long the plain path's cost would leave few
// executions). Any difference aborts.

#include "codestream.h"
#include "fuzzinit.h"
#include "streamcheck.h"

namespace {
constexpr char Failure[] = "long code stream";
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    GifFuzz::quietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray gif = GifCheck::expandCodeStream(
            QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
    QString why = GifCheck::checkDecoder(gif);
    if (!why.isEmpty())
        GifFuzz::fail(Failure, why);
    why = GifCheck::compareWithReference(gif, GifCheck::wholePieces());
    if (!why.isEmpty())
        GifFuzz::fail(Failure, QStringLiteral("fast path against reference, whole: ") + why);
    return 0;
}
