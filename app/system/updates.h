#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>

#include "api/records.h"
#include "system/system_types.h"

// Where installers are stored and what they are called, the check that a downloaded installer
// is exactly the published, signed one, and the start of the installer.
namespace nolvara {

// The folder that holds the running host program's executable.
[[nodiscard]] QString _programDir();
// The application's per-user data folder (the same one that holds the log).
[[nodiscard]] QString _appDir();

// The folder to download installers into: "<program folder>/updates" when it can be created
// (stale installers in the fallback are then removed), otherwise "<application data
// folder>/updates". Raises FileSystemException only when neither can be created.
[[nodiscard]] QCoro::Task<QString> updatesDir(QString programDir = _programDir(),
                                              QString appDir = _appDir());

// Deletes this client's installers, complete or partial, directly inside `folder` (links are
// removed themselves, never followed). Stops at the first failure; never raises.
void _dropOldUpdates(const QString& folder);

// "nolvara-" + version + "-" + build + ".exe". The version comes from the server, so anything
// but ASCII letters, digits, '.', '-' and '_' is replaced by '_': the name can never leave the
// updates folder.
[[nodiscard]] QString updateFileName(const UpdateInfo& info);

// The lower-case hexadecimal SHA-256 of the file, read in 1 MiB blocks; none when it cannot be
// read whole or its length is not `expectedSize`. Blocking: runs on a worker thread in
// verifyUpdate.
[[nodiscard]] std::optional<QByteArray> fileSha256Hex(const QString& path, qint64 expectedSize);

// True only when the file at `path` has the size and digest `info` names and `info`'s signature
// verifies under `publicKey` (base64 Ed25519). Every failure gives false; never raises.
[[nodiscard]] QCoro::Task<bool> verifyUpdate(QString path, UpdateInfo info, QString publicKey);

// Starts the installer as a detached process without arguments. Raises FileSystemException with
// the reason when it cannot be started.
[[nodiscard]] QCoro::Task<InstallResult> installUpdate(QString path);

}  // namespace nolvara
