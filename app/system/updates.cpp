/*
 * Chooses and tidies the folder that receives downloaded installers, builds their file names,
 * checks a downloaded file against the size, SHA-256 digest and Ed25519 signature its update
 * record carries, and starts the installer. updatesDir prefers a subfolder of the program folder
 * and, when that works, clears stale installers out of the per-user fallback. verifyUpdate checks
 * the size first, then awaits a hash computed on a thread-pool worker through a QPromise-backed
 * future, and decodes the signature and key only after the digest matches.
 */
#include "system/updates.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QPromise>
#include <QRegularExpression>
#include <QThreadPool>
#include <memory>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/lang.h"
#include "base/paths.h"

namespace nolvara {

namespace {

constexpr qint64 kHashBlock = 1 << 20;

QString updatesFolderName() {
    return QStringLiteral("updates");
}

// An installer of this client, complete or partial, by its full path.
const QRegularExpression& installerPattern() {
    // The separator right before "nolvara-", together with a tail that cannot contain slashes,
    // confines the match to the last path component. For example "C:/x/nolvara-2.1-7.exe.part"
    // matches, while "old-nolvara-1.exe" does not.
    static const QRegularExpression pattern(
        QStringLiteral(R"([\\/]nolvara-[\w.-]+\.(exe|apk)(\.part)?$)"));
    return pattern;
}

std::optional<QByteArray> strictBase64(const QString& text) {
    auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return *decoded;
}

QFuture<std::optional<QByteArray>> hashInBackground(const QString& path, qint64 size) {
    // The promise is shared with the worker lambda, so it stays alive until the worker has added
    // its result and finished, even after this function has returned.
    auto promise = std::make_shared<QPromise<std::optional<QByteArray>>>();
    QFuture<std::optional<QByteArray>> future = promise->future();
    promise->start();
    // Hashing a large installer would stall the event loop for a noticeable time.
    QThreadPool::globalInstance()->start([promise, path, size] {
        promise->addResult(fileSha256Hex(path, size));
        promise->finish();
    });
    return future;
}

QString folderNotCreated(const QString& folder) {
    return tx("Не удалось создать папку ", "Could not create the folder ") +
           QDir::toNativeSeparators(folder);
}

QString cannotStart(const QString& path, const QString& reason) {
    return QDir::toNativeSeparators(path) + QStringLiteral(": ") + reason;
}

}  // namespace

QString _programDir() {
    return QCoreApplication::applicationDirPath();
}

QString _appDir() {
    return appDataDir();
}

QCoro::Task<QString> updatesDir(QString programDir, QString appDir) {
    const QString preferred = QDir(programDir).filePath(updatesFolderName());
    const QString fallback = QDir(appDir).filePath(updatesFolderName());
    // An empty program folder is rejected explicitly, because the "updates" path built from it
    // would otherwise resolve against the working directory.
    if (!programDir.isEmpty() && QDir().mkpath(preferred)) {
        if (!appDir.isEmpty()) {
            // Cleaning happens only when the preferred folder is in use, so installers left in the
            // fallback from a time when it was used do not pile up.
            _dropOldUpdates(fallback);
        }
        co_return preferred;
    }
    // The program folder is not writable (for example under Program Files).
    if (appDir.isEmpty() || !QDir().mkpath(fallback)) {
        throw FileSystemException(folderNotCreated(fallback));
    }
    co_return fallback;
}

void _dropOldUpdates(const QString& folder) {
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists()) {
        return;
    }
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // A link is removed itself; what it points to is never touched.
        if (entry.isDir() && !entry.isSymLink()) {
            continue;
        }
        if (!installerPattern().match(entry.filePath()).hasMatch()) {
            continue;
        }
        if (!QFile::remove(entry.filePath())) {
            // Stops at the first file that cannot be removed and leaves the later entries in
            // place; the next call tries again.
            return;
        }
    }
}

QString updateFileName(const UpdateInfo& info) {
    QString version = info.version;
    // For example, version "1.2 beta/x" becomes "1.2_beta_x", which gives
    // "nolvara-1.2_beta_x-42.exe" for build 42.
    for (QChar& c : version) {
        const char16_t u = c.unicode();
        const bool safe = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                          (u >= '0' && u <= '9') || u == '.' || u == '-' || u == '_';
        if (!safe) {
            c = QLatin1Char('_');
        }
    }
    return QStringLiteral("nolvara-") + version + QLatin1Char('-') + QString::number(info.build) +
           QStringLiteral(".exe");
}

std::optional<QByteArray> fileSha256Hex(const QString& path, qint64 expectedSize) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    crypto::Sha256 digest;
    QByteArray block(kHashBlock, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        total += got;
        // Checking inside the loop stops reading as soon as the file passes the expected size,
        // instead of hashing it to the end.
        if (total > expectedSize) {
            return std::nullopt;  // grew since its length was checked
        }
        digest.update(QByteArrayView(block.constData(), got));
    }
    if (total != expectedSize) {
        return std::nullopt;
    }
    return digest.final().toHex();
}

QCoro::Task<bool> verifyUpdate(QString path, UpdateInfo info, QString publicKey) {
    try {
        if (publicKey.isEmpty()) {
            co_return false;
        }
        const QFileInfo file(path);
        if (!file.isFile() || file.size() != info.size) {
            co_return false;
        }
        QFuture<std::optional<QByteArray>> hashing = hashInBackground(path, info.size);
        const std::optional<QByteArray> digest = co_await hashing;
        // Exactly as written: an upper-case digest does not match.
        if (!digest || QString::fromLatin1(*digest) != info.sha256) {
            co_return false;
        }
        const auto signature = strictBase64(info.signature);
        const auto key = strictBase64(publicKey);
        if (!signature || !key) {
            co_return false;
        }
        // The signature is checked over the UTF-8 bytes of info.signedMessage(), not over the
        // file; the file itself is matched only by the size and digest checks above.
        co_return crypto::ed25519Verify(*key, info.signedMessage().toUtf8(), *signature);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<InstallResult> installUpdate(QString path) {
    QProcess process;
    process.setProgram(QDir::toNativeSeparators(path));
    process.setArguments({});
    if (!process.startDetached()) {
        const QString reason = process.errorString();
        throw FileSystemException(
            cannotStart(path, reason.isEmpty() ? QString::fromUtf8("cannot start") : reason));
    }
    co_return InstallResult::started;
}

}  // namespace nolvara
