// The plugin read through every kind of device an application may hand it, and the
// frame scan's report, for the fuzz_devices target and the regression replay. The
// input's first bytes choose the device, the way in (QImageReader with the format named
// or sniffing the content, the plugin object, the handler itself) and the order of the
// first questions; the rest is the stream. What comes out is held against the handler
// reading the same stream from a plain QBuffer, as far as the device lets it agree.

#ifndef DEVICECHECK_H
#define DEVICECHECK_H

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>

QT_BEGIN_NAMESPACE
class QImageIOPlugin;
QT_END_NAMESPACE

namespace GifCheck {

// Bytes at the input's front that choose how the rest is read.
constexpr int DeviceControlBytes = 4;

// The number of device kinds; the first control byte picks one modulo this.
constexpr int DeviceKinds = 9;

// Control bytes that choose device kind `kind` and a spread of the other choices for the
// n-th seed, so that the seeds together reach every combination (see devicecheck.cpp
// for the layout).
inline QByteArray deviceControl(int kind, int n)
{
    QByteArray control(DeviceControlBytes, '\0');
    control[0] = char((kind % DeviceKinds) | (n % 8) << 4 | ((n / 8) % 2) << 7);
    control[1] = char((n * 5) % 64);
    control[2] = char((n * 37 + 11) % 256);
    control[3] = char((n * 13) % 32);
    return control;
}

// Reads the input as described above; plugin is the plugin object of the build tree.
// Returns an empty string, or the first broken expectation.
QString checkDevices(const QByteArray &input, QImageIOPlugin *plugin);

} // namespace GifCheck

#endif // DEVICECHECK_H
