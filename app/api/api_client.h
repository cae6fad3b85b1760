#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "api/records.h"

namespace nolvara {

// Receives the speed so far in megabits per second.
using SpeedProgress = std::function<void(double megabitsPerSecond)>;
// Receives the bytes received so far and the expected total (-1 when unknown).
using DownloadProgress = std::function<void(qint64 received, qint64 total)>;

// The control-server client as the rest of the application sees it. HttpApi is the real one;
// tests of the application core put a scripted fake in its place.
// Every operation fails with ApiException (status 0 when no usable answer arrived), except the
// JSON operations whose successful answer lacks a required object or key: FormatException.
class ApiClient {
public:
    virtual ~ApiClient() = default;

    // The route tried first while no route has answered; setting a different value forgets the
    // route of the last answer.
    [[nodiscard]] virtual ApiPath preferredPath() const = 0;
    virtual void setPreferredPath(ApiPath path) = 0;
    // The route of the last answer, or the preferred one.
    [[nodiscard]] virtual ApiPath activePath() const = 0;
    [[nodiscard]] virtual std::optional<ApiPath> lastPath() const = 0;

    [[nodiscard]] virtual std::optional<QString> country() const = 0;
    virtual void setCountry(std::optional<QString> country) = 0;
    [[nodiscard]] virtual std::optional<QString> fallbackIp() const = 0;
    virtual void setFallbackIp(std::optional<QString> ip) = 0;

    [[nodiscard]] virtual QCoro::Task<Activation> activate(
        QString code, QString deviceName, std::optional<QString> deviceId, QString platform,
        std::optional<QString> replaceDeviceId) = 0;
    // None when the server answers 304 (the config with that etag is current).
    [[nodiscard]] virtual QCoro::Task<std::optional<VpnConfig>> config(
        QString token, std::optional<QString> etag) = 0;
    [[nodiscard]] virtual QCoro::Task<AccountState> account(QString token) = 0;
    [[nodiscard]] virtual QCoro::Task<void> deleteDevice(QString token, QString deviceId) = 0;
    [[nodiscard]] virtual QCoro::Task<PairCode> pairCode(QString token) = 0;
    [[nodiscard]] virtual QCoro::Task<void> report(QString token, ProblemReport report) = 0;
    [[nodiscard]] virtual QCoro::Task<UpdateCheck> updates(QString token, qint64 build,
                                                           QString platform) = 0;

    // Ten timed TCP connections to the control server (direct route only).
    [[nodiscard]] virtual QCoro::Task<PingResult> ping() = 0;
    // Download and upload speed in megabits per second (direct route only).
    [[nodiscard]] virtual QCoro::Task<double> speedDown(QString token,
                                                        SpeedProgress onProgress) = 0;
    [[nodiscard]] virtual QCoro::Task<double> speedUp(QString token, SpeedProgress onProgress) = 0;
    // Fetches `location` into `target`, resuming from `target` + ".part" when it exists.
    [[nodiscard]] virtual QCoro::Task<void> download(QString location, QString target,
                                                     DownloadProgress onProgress) = 0;
};

}  // namespace nolvara
