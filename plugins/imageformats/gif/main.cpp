// The plugin object through which Qt's image reader finds the GIF handler.

#include "qgifhandler_p.h"

#include <QtCore/qstringlist.h>
#include <QtGui/qimageiohandler.h>

QT_BEGIN_NAMESPACE

class QGifPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "gif.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device,
                            const QByteArray &format = QByteArray()) const override;
    // The keys also come from gif.json, which is what Qt reads; this member answers the
    // same for callers that ask the object.
    Q_INVOKABLE QStringList keys() const;
};

QImageIOPlugin::Capabilities QGifPlugin::capabilities(QIODevice *device,
                                                      const QByteArray &format) const
{
    // The name decides alone, exactly and case-sensitively; otherwise the content.
    if (qstrcmp(format, "gif") == 0)
        return CanRead;
    if (device && device->isReadable() && QGifHandler::canRead(device))
        return CanRead;
    return {};
}

QImageIOHandler *QGifPlugin::create(QIODevice *device, const QByteArray &format) const
{
    QGifHandler *handler = new QGifHandler;
    handler->setDevice(device);
    handler->setFormat(format);
    return handler;
}

QStringList QGifPlugin::keys() const
{
    return QStringList(QStringLiteral("gif"));
}

QT_END_NAMESPACE

#include "main.moc"
