// The frame scan: a walk over one GIF stream's blocks that counts its frames and tells
// whether it is complete.
//
//  W A R N I N G
//  -------------
//
// This file is not part of any public API. It exists for the implementation of the
// GIF image plugin and its tests. It may change from version to version without
// notice, or even be removed.
//
// We mean it.

#ifndef QGIFFRAMESCAN_P_H
#define QGIFFRAMESCAN_P_H

#include <QtCore/qstring.h>

QT_FORWARD_DECLARE_CLASS(QIODevice)

QT_BEGIN_NAMESPACE

// A walk over the block structure of one GIF stream on a random-access device, from a
// given offset, that counts its frames and says whether the stream is complete, with the
// decoder's own block parser and without decoding any image data. It reads the device through a small fixed
// buffer, so its memory does not grow with the stream and its time grows with the
// stream's length alone, and it puts the device back at the position it found it at,
// whatever happens.
//
// A frame counts once its image data has begun: its LZW code size byte and either a
// first data byte or the terminator that ends data without any. That is also what the
// handler needs to hand a frame out, so for a stream cut short the count is the number
// of frames read() gives; a frame whose data is there but fails to decode counts all
// the same.
class QGifFrameScan
{
public:
    // Why the walk stopped.
    enum Ending {
        Trailer,      // at the trailer (0x3B): the stream is complete
        EndOfData,    // the data ran out before the trailer
        InvalidBlock, // a byte that opens no block (0x21, 0x2C or 0x3B) where one must,
                      // or an LZW code size above 12 (part ImageData)
        DeviceError   // the device could not be positioned or read
    };

    // The part of the stream the walk was in when it stopped.
    enum Part {
        Header,           // the 6-byte signature
        ScreenDescriptor, // the 7-byte logical screen descriptor
        GlobalColorTable,
        BetweenBlocks,    // where an introducer is expected (also: at the trailer)
        Extension,        // an extension's label or sub-blocks
        ImageDescriptor,  // the 9 bytes after an image separator
        LocalColorTable,
        ImageData         // a frame's code size byte or data sub-blocks
    };

    // Walks the stream that starts at offset start of device. A sequential or unreadable
    // device gives an empty result with ending DeviceError.
    static QGifFrameScan scan(QIODevice *device, qint64 start);

    bool isComplete() const { return ending == Trailer; }
    // What keeps the stream from being complete, in a few words ("frame 84 ends without
    // its terminator, no trailer"); empty for a complete stream.
    QString problem() const;

    int frames = 0;          // frames whose image data has begun (see above)
    int lastFrame = -1;      // index of the last image descriptor met, -1 for none
    Ending ending = DeviceError;
    Part part = Header;
    qint64 length = 0;       // bytes walked from start: up to and with the trailer, up to
                             // the end of the data, or up to the invalid byte
    int invalidByte = -1;    // the byte that broke the stream (ending InvalidBlock)
    bool signature = false;  // the stream starts with "GIF87a" or "GIF89a"
};

QT_END_NAMESPACE

#endif // QGIFFRAMESCAN_P_H
