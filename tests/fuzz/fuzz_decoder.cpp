// libFuzzer target for QGifDecoder::decode: the input is fed in pieces whose sizes come
// from the input itself, and every call is checked against the decode contract (see
// GifCheck::FrameStepper). Any violation aborts.

#include "fuzzinit.h"
#include "streamcheck.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    GifFuzz::quietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     int(size));
    const QString why = GifCheck::checkContract(input);
    if (!why.isEmpty()) {
        std::fprintf(stderr, "decode contract violated: %s\n", qPrintable(why));
        std::abort();
    }
    return 0;
}
