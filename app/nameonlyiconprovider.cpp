#include "nameonlyiconprovider.h"

#include <QCoreApplication>
#include <QDir>
#include <QMimeDatabase>
#include <QMimeType>

namespace Tolvane {

namespace {

// By the extension of the name only, never by the content.
QMimeType typeByName(const QFileInfo &info)
{
    return QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
}

bool isRoot(const QFileInfo &info)
{
    return info.isDir() && QDir(info.absoluteFilePath()).isRoot();
}

} // namespace

NameOnlyIconProvider::NameOnlyIconProvider()
{
    // A folder's own icon would be read from a file inside it.
    setOptions(DontUseCustomDirectoryIcons);
}

QIcon NameOnlyIconProvider::icon(const QFileInfo &info) const
{
    if (isRoot(info))
        return icon(Drive);
    if (info.isDir())
        return icon(Folder);
    if (info.isFile()) {
        const QIcon themed = QIcon::fromTheme(typeByName(info).iconName());
        if (!themed.isNull())
            return themed;
    }
    return icon(File);
}

// Worded as Qt's own provider words them, so the dialog reads the same.
QString NameOnlyIconProvider::type(const QFileInfo &info) const
{
    if (isRoot(info))
        return QCoreApplication::translate("QAbstractFileIconProvider", "Drive");
    if (info.isFile()) {
        const QMimeType mime = typeByName(info);
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }
    if (info.isDir())
        return QCoreApplication::translate("QAbstractFileIconProvider", "Folder");
    if (info.isSymLink())
        return QCoreApplication::translate("QAbstractFileIconProvider", "Shortcut");
    return QCoreApplication::translate("QAbstractFileIconProvider", "Unknown");
}

} // namespace Tolvane
