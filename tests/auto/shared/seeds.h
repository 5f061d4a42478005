// Small GIF streams made with the test GIF writer, valid and deliberately broken, that
// reach every block type, every disposal, interlacing, transparency, the LZW corner
// cases and the geometry a hostile file can ask for. They seed the fuzz corpus and are
// part of the inputs of the whole-file property tests.

#ifndef SEEDS_H
#define SEEDS_H

#include <QtCore/qbytearray.h>
#include <QtCore/qpair.h>
#include <QtCore/qvector.h>

namespace GifSeeds {

// Name (usable as a file name, without extension) and stream.
QVector<QPair<QByteArray, QByteArray>> generated();

// The generated stream of that name, empty when there is none.
QByteArray generatedStream(const QByteArray &name);

// The XMP packet the "metadata-" streams carry.
QByteArray xmpPacket();

} // namespace GifSeeds

#endif // SEEDS_H
