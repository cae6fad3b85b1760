#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <optional>

#include "core/secure_store.h"

namespace nolvara {

inline constexpr const char* kSettingsFileName = "settings.dat";
inline constexpr const char* kSettingsKeyFileName = "settings.key";

// Where the settings file lives: "%APPDATA%/Nolvara/Nolvara VPN" when APPDATA is set (always on
// Windows; the legacy migration copies older files there), otherwise appDataDir().
[[nodiscard]] QString settingsStoreDir();

// The platform store of this client: every key in one encrypted file.
//
// "settings.dat", rewritten whole and replaced atomically (temporary file in the same folder,
// synced, renamed over), so a crash leaves either the old or the new content:
//   bytes 0-3   "NLVS"
//   byte  4     format version, 1
//   bytes 5-16  nonce, fresh random for every write
//   bytes 17-   ChaCha20-Poly1305 under the file key, with bytes 0-4 as additional data, of the
//               UTF-8 JSON object {"key": "value", ...} (values are texts), tag at the end.
//
// "settings.key", next to it, holds the random 32-byte file key: on Windows protected with DPAPI
// for the current user; elsewhere in clear, in a file only the user may read (mode 0600). It is
// created on the first write and never replaced while it exists.
//
// A settings file that exists but cannot be read, authenticated or parsed (damaged, tampered,
// missing or wrong key) raises PlatformStoreException; a missing settings file is an empty store.
class FileStore final : public PlatformStore {
public:
    explicit FileStore(QString folder = settingsStoreDir());

    [[nodiscard]] QCoro::Task<std::optional<QString>> read(QString key) override;
    [[nodiscard]] QCoro::Task<void> write(QString key, QString value) override;
    [[nodiscard]] QCoro::Task<void> deleteKey(QString key) override;
    [[nodiscard]] QCoro::Task<void> deleteAll() override;

    [[nodiscard]] QString filePath() const;
    [[nodiscard]] QString keyPath() const;

private:
    using Values = std::map<QString, QString>;

    // Absent when there is no settings file.
    [[nodiscard]] std::optional<Values> load() const;
    void save(const Values& values);
    // Absent when there is no key file.
    [[nodiscard]] std::optional<QByteArray> loadKey() const;
    [[nodiscard]] QByteArray createKey();

    QString folder_;
};

}  // namespace nolvara
