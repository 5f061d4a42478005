// QGifReferenceDecoder: the decoder of qgifdecoder.cpp compiled a second time without
// its fast path and under another class name (qgifreferencedecoder.cpp), so that the
// plain byte-by-byte decoder and the fast one can run side by side in one program.
// Include it after, or instead of, qgifhandler_p.h.

#ifndef REFERENCEDECODER_H
#define REFERENCEDECODER_H

#include "qgifhandler_p.h"

// The private header once more, declaring only the decoder, under the other name.
#undef QGIFHANDLER_P_H
#define QGIF_DECODER_ONLY
#define QGifDecoder QGifReferenceDecoder
#include "qgifhandler_p.h"
#undef QGifDecoder
#undef QGIF_DECODER_ONLY

#endif // REFERENCEDECODER_H
