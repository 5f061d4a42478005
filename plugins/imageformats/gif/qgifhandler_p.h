// The GIF image handler: reads one GIF stream from a device and hands out its frames.
//
//  W A R N I N G
//  -------------
//
// This file is not part of any public API. It exists for the implementation of the
// GIF image plugin and its tests. It may change from version to version without
// notice, or even be removed.
//
// We mean it.

#ifndef QGIFHANDLER_P_H
#define QGIFHANDLER_P_H

#include <QtCore/qbytearray.h>
#include <QtGui/qimageiohandler.h>

#include <memory>

QT_BEGIN_NAMESPACE

class QGifHandlerPrivate;

class QGifHandler : public QImageIOHandler
{
public:
    QGifHandler();
    ~QGifHandler() override;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool canRead(QIODevice *device);

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QByteArray name() const override;
#else
    QByteArray name() const;
#endif

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;
    bool supportsOption(ImageOption option) const override;

    int imageCount() const override;
    int loopCount() const override;
    int nextImageDelay() const override;
    int currentImageNumber() const override;
    QRect currentImageRect() const override;
    bool jumpToImage(int imageNumber) override;
    bool jumpToNextImage() override;

private:
    // The decoder, the input, the canvas and what reading has found out so far
    // (qgifhandler.cpp). Kept out of this header so that the decoder's record is the
    // handler's own business.
    std::unique_ptr<QGifHandlerPrivate> d;

    Q_DISABLE_COPY(QGifHandler)
};

QT_END_NAMESPACE

#endif // QGIFHANDLER_P_H
