#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/errors.h"

namespace nolvara {

// The platform store holds data that exists but cannot be opened, decrypted or parsed.
// SecureStore answers it by wiping the store.
class PlatformStoreException final : public Error {
public:
    explicit PlatformStoreException(QString message);
    [[nodiscard]] QString kind() const override;
};

// The operating system's encrypted per-user key/value store of text values.
// A read of a missing key yields absent; deleting a missing key succeeds. Data that is present
// but unreadable raises PlatformStoreException; other failures raise other errors.
class PlatformStore {
public:
    virtual ~PlatformStore() = default;

    [[nodiscard]] virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    [[nodiscard]] virtual QCoro::Task<void> write(QString key, QString value) = 0;
    [[nodiscard]] virtual QCoro::Task<void> deleteKey(QString key) = 0;
    [[nodiscard]] virtual QCoro::Task<void> deleteAll() = 0;
};

// The settings store of the application core. Every operation of the process, whichever
// instance issued it, runs alone and in the order requested, each bounded by a time-out; reads
// never fail (absent instead), so startup always completes, on defaults if need be.
class SecureStore final {
public:
    static constexpr Duration kReadTimeout = 5s;
    static constexpr Duration kWriteTimeout = 15s;

    SecureStore(Clock& clock, std::shared_ptr<PlatformStore> platform,
                Duration readTimeout = kReadTimeout);
    SecureStore(const SecureStore&) = delete;
    SecureStore& operator=(const SecureStore&) = delete;

    // The value, or absent when the key is missing or the store cannot serve it.
    [[nodiscard]] QCoro::Task<std::optional<QString>> read(QString key);
    // Raise the store's error or TimeoutException.
    [[nodiscard]] QCoro::Task<void> write(QString key, QString value);
    [[nodiscard]] QCoro::Task<void> deleteKey(QString key);

    // True once a read timed out or a wipe failed: reads yield absent at once from then on.
    [[nodiscard]] static bool unavailable();

    // Tests only: forgets the shared chain and the unavailable flag, as at process start.
    // Operations still in flight must have finished.
    static void resetSharedStateForTesting();

private:
    // Runs `operation` in the shared chain, bounded by `timeout` once its turn has come.
    // Static so that nothing of the instance is touched after a suspension.
    template <typename T>
    static QCoro::Task<T> _serial(Clock& clock, std::function<QCoro::Task<T>()> operation,
                                  Duration timeout = kWriteTimeout);

    Clock& clock_;
    std::shared_ptr<PlatformStore> platform_;
    Duration readTimeout_;
};

}  // namespace nolvara
