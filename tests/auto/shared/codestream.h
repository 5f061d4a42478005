// Long LZW code streams from short descriptions, for the fuzz_lzw target and the
// regression replay. A table fills only after some 4000 codes, several KiB of image
// data, far more than a fuzzer's mutations keep valid; here a few bytes say which kinds
// of codes to make and how many, and the expansion writes them with exactly the widths
// a decoder reads them at, into one frame as tall as their strings need.

#ifndef CODESTREAM_H
#define CODESTREAM_H

#include <QtCore/qbytearray.h>
#include <QtCore/qvector.h>

namespace GifCheck {

// The GIF stream a description stands for (see codestream.cpp for the layout). Every
// byte string is a description.
QByteArray expandCodeStream(const QByteArray &description);

// Descriptions that fill the table in each of the decoder's forms, with and without
// transparency, in long and in short sub-blocks.
QVector<QByteArray> codeStreamSeeds();

} // namespace GifCheck

#endif // CODESTREAM_H
