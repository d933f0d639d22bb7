#include "programicon.h"

#include <QDir>
#include <QImageReader>
#include <QPixmap>

namespace Tolvane {

QIcon programIcon()
{
    QIcon icon;
    // One directory per size under :/icons (see CMakeLists.txt).
    const QDir sizes(QStringLiteral(":/icons"));
    for (const QString &size : sizes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Read as PNG, Qt's built-in format. Left to find the format itself,
        // the reader would first load every image-format plugin installed,
        // and their libraries, to ask each whether it reads the file.
        QImageReader reader(sizes.filePath(size + QStringLiteral("/org.tolvane.Tolvane.png")), "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return icon;
}

} // namespace Tolvane
