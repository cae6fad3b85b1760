/*
 * Resolves the per-user application folder: LOCALAPPDATA first, then the platform data folder
 * outside Windows, then the temporary folder, each joined with the fixed folder name.
 */
#include "base/paths.h"

#include <QDir>
#include <QStandardPaths>

namespace nolvara {

QString appDataDir() {
    const QString name = QString::fromLatin1(kAppFolderName);
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (!local.isEmpty()) {
        return QDir(local).filePath(name);
    }
#ifndef Q_OS_WIN
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty()) {
        return QDir(data).filePath(name);
    }
#endif
    const QString temp = QDir::tempPath();
    return temp.isEmpty() ? QString() : QDir(temp).filePath(name);
}

}  // namespace nolvara
