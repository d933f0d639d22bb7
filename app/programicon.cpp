#include "programicon.h"

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QResource>

#include <cstring>

namespace Tolvane {

QIcon programIcon()
{
    QIcon icon;
    // One directory per size under :/icons, each with the icon's pixels as
    // 32-bit ARGB (see CMakeLists.txt): nothing to decode at start-up.
    const QDir sizes(QStringLiteral(":/icons"));
    for (const QString &size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const int side = size.toInt();
        const QResource pixels(sizes.filePath(size + QStringLiteral("/org.tolvane.Tolvane.argb32")));
        QImage image(side, side, QImage::Format_ARGB32);
        if (pixels.compressionAlgorithm() != QResource::NoCompression || pixels.size() != image.sizeInBytes())
            continue;
        std::memcpy(image.bits(), pixels.data(), size_t(image.sizeInBytes()));
        icon.addPixmap(QPixmap::fromImage(std::move(image)));
    }
    return icon;
}

} // namespace Tolvane
