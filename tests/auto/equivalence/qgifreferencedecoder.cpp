// The plain decoder, byte by byte, as QGifReferenceDecoder: qgifdecoder.cpp built with
// its fast path left out (see referencedecoder.h).
#define QGIF_NO_FAST_PATH
#define QGIF_DECODER_ONLY
#define QGifDecoder QGifReferenceDecoder
#include "qgifdecoder.cpp"
