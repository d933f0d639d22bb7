#pragma once

#include <QFileIconProvider>

namespace Tolvane {

// Types and icons for a file dialog's entries worked out from their names
// alone. Qt's own provider reads a file's first bytes to tell its content
// type, and a read may never return (a device that waits, a hung network
// share): drawing a folder must never read a file or wait on a device.
class NameOnlyIconProvider : public QFileIconProvider
{
public:
    NameOnlyIconProvider();

    using QFileIconProvider::icon;
    QIcon icon(const QFileInfo &info) const override;
    QString type(const QFileInfo &info) const override;
};

} // namespace Tolvane
