// libFuzzer target comparing ways of feeding one stream: the decoder given everything
// at once and in pieces chosen from the input must give the same frames, out-values
// and results (the contract is checked on every call as well); QGifHandler reading a whole
// buffer and a trickling sequential device must hand out the same frames, delays, frame
// numbers and loop count. Any difference aborts.

#include "fuzzcheck.h"
#include "fuzzinit.h"

#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void report(const QString &why)
{
    std::fprintf(stderr, "feeding changed the result: %s\n", qPrintable(why));
    std::abort();
}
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
    QString why = GifFuzz::checkDecoder(input);
    if (!why.isEmpty())
        report(why);

    why = GifFuzz::checkHandlers(input);
    if (!why.isEmpty())
        report(why);
    return 0;
}
