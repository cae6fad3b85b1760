/*
 * Keeps string settings in one encrypted file, with its key in a second file beside it. load reads
 * the settings file, gets the key through loadKey, checks the header, opens the ChaCha20-Poly1305
 * box and parses a JSON object of strings. save encrypts the whole map under a fresh nonce and
 * replaces the file. The key is made by createKey only when save finds no key file: on Windows it
 * is wrapped by keyprotection, elsewhere it is raw bytes with owner-only rights. read, write and
 * deleteKey each do a full load, and write and deleteKey may follow it with a full save.
 */
#include "core/file_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "base/crypto.h"
#include "base/lang.h"
#include "base/paths.h"

#ifdef Q_OS_WIN
#include "core/key_protection.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace nolvara {

namespace {

constexpr char kMagic[] = "NLVS";
constexpr char kVersion = 1;
// The header is four magic bytes plus one version byte. header() builds exactly these five bytes,
// and they are also the cipher's additional data.
constexpr int kHeaderSize = 5;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kKeySize = 32;
// Settings are a few kilobytes; anything near this is not ours and is not read into memory.
constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;
constexpr qint64 kMaxKeyFileSize = 64 * 1024;

QByteArray header() {
    return QByteArray(kMagic, 4) + kVersion;
}

PlatformStoreException unreadable() {
    return PlatformStoreException(
        tx("файл настроек не читается", "the settings file cannot be read"));
}

FileSystemException notSaved() {
    return FileSystemException(
        tx("не удалось сохранить настройки", "the settings could not be saved"));
}

// Whole file, or absent when it does not exist. Raises `onError` when it exists but cannot be
// read or is larger than `limit`.
template <typename E>
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit, E onError) {
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit) {
        throw onError;
    }
    // Sized by the file, not by the limit: reading up to `limit` would allocate all of it.
    QByteArray data = file.readAll();
    // Checked again after reading because the file can change between size() and readAll(), and
    // readAll() reports errors only through error().
    if (data.size() > limit || file.error() != QFileDevice::NoError) {
        throw onError;
    }
    return data;
}

#ifdef Q_OS_WIN
keyprotection::Bytes toBytes(const QByteArray& data) {
    return keyprotection::Bytes(data.begin(), data.end());
}

QByteArray fromBytes(const keyprotection::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}
#else
// Loops because write may store fewer bytes than asked. EINTR retries the same chunk, and a zero
// return counts as failure so the loop cannot spin.
bool writeAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// Flushes the folder's entry list so a newly linked key file survives a crash. A failure to open
// or sync the folder is ignored.
void syncFolder(const QString& folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}
#endif

}  // namespace

QString settingsStoreDir() {
    const QString roaming = qEnvironmentVariable("APPDATA");
    // An unset or empty APPDATA falls back to appDataDir(). Otherwise the result is the APPDATA
    // folder plus Nolvara/ and kAppFolderName.
    if (!roaming.isEmpty()) {
        return QDir(roaming).filePath(QStringLiteral("Nolvara/") +
                                      QString::fromLatin1(kAppFolderName));
    }
    return appDataDir();
}

FileStore::FileStore(QString folder) : folder_(std::move(folder)) {}

QString FileStore::filePath() const {
    // An empty folder yields an empty path, which load, save and deleteAll treat as no store.
    return folder_.isEmpty() ? QString()
                             : QDir(folder_).filePath(QString::fromLatin1(kSettingsFileName));
}

QString FileStore::keyPath() const {
    return folder_.isEmpty() ? QString()
                             : QDir(folder_).filePath(QString::fromLatin1(kSettingsKeyFileName));
}

std::optional<QByteArray> FileStore::loadKey() const {
    const auto stored = readSmallFile(keyPath(), kMaxKeyFileSize, unreadable());
    if (!stored) {
        return std::nullopt;
    }
#ifdef Q_OS_WIN
    const auto plain = keyprotection::unprotect(toBytes(*stored));
    if (!plain) {
        throw unreadable();
    }
    QByteArray key = fromBytes(*plain);
#else
    QByteArray key = *stored;
#endif
    // A key file whose clear bytes are not exactly 32 long counts as unreadable, the same as a
    // failed unwrap.
    if (key.size() != kKeySize) {
        throw unreadable();
    }
    return key;
}

QByteArray FileStore::createKey() {
    const QByteArray key = crypto::randomBytes(kKeySize);
    if (!QDir().mkpath(folder_)) {
        throw notSaved();
    }
#ifdef Q_OS_WIN
    const auto blob = keyprotection::protect(toBytes(key));
    if (!blob) {
        throw notSaved();
    }
    QSaveFile file(keyPath());
    const QByteArray contents = fromBytes(*blob);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() ||
        !file.commit()) {
        throw notSaved();
    }
    return key;
#else
    // Written under a private name with owner-only rights from the start, then linked into place:
    // nobody ever sees a partial key, and an existing key is never replaced.
    const QByteArray target = QFile::encodeName(keyPath());
    // Six random bytes give twelve hex characters, so concurrent creators pick different temporary
    // names. O_EXCL makes open fail rather than reuse an existing file.
    const QByteArray temp = target + ".tmp-" + crypto::randomBytes(6).toHex();
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw notSaved();
    }
    const bool written = writeAll(fd, key) && ::fsync(fd) == 0;
    ::close(fd);
    int linkError = 0;
    // Unlike rename, link fails with EEXIST when the target is present, which is what keeps an
    // existing key from being overwritten.
    if (written && ::link(temp.constData(), target.constData()) != 0) {
        linkError = errno;
    }
    ::unlink(temp.constData());
    if (!written) {
        throw notSaved();
    }
    // Another process created the key first. Its key is returned so both encrypt with the same
    // one.
    if (linkError == EEXIST) {
        if (auto existing = loadKey()) {
            return *existing;
        }
        throw notSaved();
    }
    if (linkError != 0) {
        throw notSaved();
    }
    syncFolder(folder_);
    return key;
#endif
}

std::optional<FileStore::Values> FileStore::load() const {
    if (folder_.isEmpty()) {
        return std::nullopt;
    }
    const auto data = readSmallFile(filePath(), kMaxFileSize, unreadable());
    if (!data) {
        return std::nullopt;
    }
    const auto key = loadKey();
    // The smallest valid file is 5 + 12 + 16 = 33 bytes: header, nonce and a tag over an empty
    // plaintext. A present settings file with no key file is also unreadable.
    if (!key || data->size() < kHeaderSize + kNonceSize + kTagSize || !data->startsWith(header())) {
        throw unreadable();
    }
    // Bytes 5 to 16 are the nonce, and everything from byte 17 on is ciphertext with the tag. The
    // header is bound as additional data, so changing the version byte fails authentication.
    const auto plain = crypto::chachaOpen(*key, data->mid(kHeaderSize, kNonceSize),
                                          data->mid(kHeaderSize + kNonceSize), header());
    if (!plain) {
        throw unreadable();
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw unreadable();
    }
    Values values;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A single non-string value rejects the whole file rather than being skipped.
        if (!it.value().isString()) {
            throw unreadable();
        }
        values.emplace(it.key(), it.value().toString());
    }
    return values;
}

void FileStore::save(const Values& values) {
    if (folder_.isEmpty()) {
        throw notSaved();
    }
    std::optional<QByteArray> key;
    try {
        key = loadKey();
    } catch (const PlatformStoreException&) {
        // The settings file needs that exact key, so replacing it would leave the file unreadable
        // for good. The error is passed on instead.
        if (QFile::exists(filePath())) {
            throw;
        }
        // A damaged key that no settings file depends on: start afresh rather than fail forever.
        if (!QFile::remove(keyPath())) {
            throw notSaved();
        }
    }
    const QByteArray fileKey = key ? *key : createKey();
    QJsonObject object;
    for (const auto& [name, value] : values) {
        object.insert(name, value);
    }
    const QByteArray plain = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Each save gets a new nonce, since the same key encrypts every version of the file.
    const QByteArray nonce = crypto::randomBytes(kNonceSize);
    const QByteArray contents =
        header() + nonce + crypto::chachaSeal(fileKey, nonce, plain, header());

    // QSaveFile writes a temporary file beside the target, syncs it and renames it over.
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() ||
        !file.commit()) {
        throw notSaved();
    }
}

QCoro::Task<std::optional<QString>> FileStore::read(QString key) {
    const auto values = load();
    if (!values) {
        co_return std::nullopt;
    }
    const auto it = values->find(key);
    co_return it == values->end() ? std::nullopt : std::optional<QString>(it->second);
}

QCoro::Task<void> FileStore::write(QString key, QString value) {
    // A settings file that exists but is unreadable makes load throw, so write fails rather than
    // overwriting the file with a single value.
    Values values = load().value_or(Values{});
    values[key] = value;
    save(values);
    co_return;
}

QCoro::Task<void> FileStore::deleteKey(QString key) {
    auto values = load();
    // erase returns 0 for a missing name, and then nothing is rewritten.
    if (!values || values->erase(key) == 0) {
        co_return;
    }
    save(*values);
}

QCoro::Task<void> FileStore::deleteAll() {
    const QStringList paths = {filePath(), keyPath()};
    for (const QString& path : paths) {
        // Empty paths and files already gone are skipped, so a second call succeeds. The settings
        // file is removed before its key.
        if (!path.isEmpty() && QFile::exists(path) && !QFile::remove(path)) {
            throw FileSystemException(
                tx("не удалось стереть настройки", "the settings could not be erased"));
        }
    }
    co_return;
}

}  // namespace nolvara
