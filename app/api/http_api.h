#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "api/api_client.h"
#include "api/envelope.h"
#include "api/error_mapping.h"
#include "base/build_settings.h"
#include "base/clock.h"

namespace nolvara {

// Every time limit of the client. The defaults are the product's values; tests shrink them.
struct HttpApiLimits {
    Duration connect = 10s;      // TCP + TLS of a new connection
    Duration idle = 30s;         // pooled connections unused this long are closed
    Duration lookup = 5s;        // name resolution of the direct route
    Duration head = 20s;         // direct route: response head
    Duration body = 20s;         // direct route: whole body
    Duration cdnHead = 25s;      // CDN route: response head
    Duration cdnBody = 20s;      // CDN route: whole body
    Duration pingPause = 150ms;  // between two connections of the latency probe
    Duration speedDuration = 8s;
    Duration speedStall = 10s;  // no chunk (download) or no flush (upload) for this long
    Duration speedReport = 300ms;
    Duration speedHead = 20s;  // head of the speed answers, and the upload answer's body
    Duration downloadHead = 30s;
    Duration downloadStall = 60s;
};

struct HttpApiOptions {
    // Expected certificate pin, with or without the "sha256/" prefix; empty accepts nothing.
    QString pin = QString::fromLatin1(settings::kCertPin);
    // Base64 X25519 key of the sealed route.
    QString envelopeKey = QString::fromLatin1(settings::kEnvelopePublicKey);
    // One more certificate that the CDN client trusts besides the system store (the local
    // simulator's in tests and the demo). There is deliberately no way to switch checking off.
    std::optional<QSslCertificate> extraCdnCertificate;
    Clock* clock = nullptr;  // a RealClock of its own when none
    HttpApiLimits limits;
};

// The client of the control server: the pinned direct route over HTTPS with a fallback
// address, and the sealed route through the CDN front, tried in the order of what last worked.
class HttpApi final : public ApiClient {
public:
    static constexpr qint64 kSpeedBytes = 52428800;  // 50 MiB per speed measurement
    static constexpr int kSpeedBuffer = 32768;
    static constexpr int kPingAttempts = 10;

    // Without `cdnUrl` there is no envelope and no CDN route. Raises FormatException when the
    // envelope key is not 32 bytes of base64.
    HttpApi(QUrl baseUrl, std::optional<QUrl> cdnUrl, HttpApiOptions options = {});
    ~HttpApi() override;
    Q_DISABLE_COPY_MOVE(HttpApi)

    [[nodiscard]] const QUrl& baseUrl() const { return baseUrl_; }
    [[nodiscard]] const std::optional<QUrl>& cdnUrl() const { return cdnUrl_; }
    [[nodiscard]] const QString& pin() const { return pin_; }
    [[nodiscard]] bool hasEnvelope() const { return envelope_.has_value(); }

    [[nodiscard]] ApiPath preferredPath() const override { return preferredPath_; }
    void setPreferredPath(ApiPath path) override;
    [[nodiscard]] ApiPath activePath() const override;
    [[nodiscard]] std::optional<ApiPath> lastPath() const override { return lastPath_; }
    [[nodiscard]] std::optional<QString> country() const override { return country_; }
    void setCountry(std::optional<QString> country) override { country_ = std::move(country); }
    [[nodiscard]] std::optional<QString> fallbackIp() const override { return fallbackIp_; }
    void setFallbackIp(std::optional<QString> ip) override { fallbackIp_ = std::move(ip); }

    [[nodiscard]] QCoro::Task<Activation> activate(QString code, QString deviceName,
                                                   std::optional<QString> deviceId,
                                                   QString platform,
                                                   std::optional<QString> replaceDeviceId) override;
    [[nodiscard]] QCoro::Task<std::optional<VpnConfig>> config(
        QString token, std::optional<QString> etag) override;
    [[nodiscard]] QCoro::Task<AccountState> account(QString token) override;
    [[nodiscard]] QCoro::Task<void> deleteDevice(QString token, QString deviceId) override;
    [[nodiscard]] QCoro::Task<PairCode> pairCode(QString token) override;
    [[nodiscard]] QCoro::Task<void> report(QString token, ProblemReport report) override;
    [[nodiscard]] QCoro::Task<UpdateCheck> updates(QString token, qint64 build,
                                                   QString platform) override;

    [[nodiscard]] QCoro::Task<PingResult> ping() override;
    [[nodiscard]] QCoro::Task<double> speedDown(QString token, SpeedProgress onProgress) override;
    [[nodiscard]] QCoro::Task<double> speedUp(QString token, SpeedProgress onProgress) override;
    [[nodiscard]] QCoro::Task<void> download(QString location, QString target,
                                             DownloadProgress onProgress) override;

    // The steps of one request, public so that tests and the operator tool can drive them.

    // One request over the routes of _order: the answer for a status below 400, else an
    // ApiException. A refusal (non-zero status) is never retried through the other route.
    [[nodiscard]] QCoro::Task<ApiResponse> _send(QString method, QString path,
                                                 std::optional<Json> body = std::nullopt,
                                                 QString etag = {}, QString token = {});
    [[nodiscard]] QCoro::Task<ApiResponse> _sendDirect(QString method, QString path,
                                                       std::optional<Json> body, QString etag,
                                                       QString token);
    [[nodiscard]] QCoro::Task<ApiResponse> _sendCdn(QString method, QString path,
                                                    std::optional<Json> body, QString etag,
                                                    QString token);
    // `path` resolved against the base URL; when the host name does not resolve in time, the
    // fallback address in its place. A successful lookup updates fallbackIp.
    [[nodiscard]] QCoro::Task<QUrl> _directUrl(QString path);
    [[nodiscard]] HeaderList _headers(const QString& token, const QString& etag,
                                      bool hasBody) const;
    [[nodiscard]] std::vector<ApiPath> _order() const;
    // The pin check of the direct route, on the DER bytes of the server's certificate.
    [[nodiscard]] bool _pinned(QByteArrayView der) const;

private:
    struct Client;
    class InFlight;
    class OpenReply;

    [[nodiscard]] QCoro::Task<OpenReply> _open(std::shared_ptr<Client> client, QByteArray method,
                                               QNetworkRequest request, QByteArray body,
                                               Duration headLimit);
    [[nodiscard]] QNetworkRequest _directRequest(const QUrl& url) const;
    [[nodiscard]] QByteArray _hostHeader() const;
    [[nodiscard]] QCoro::Task<QByteArray> _readBody(QNetworkReply* reply, Duration limit);
    [[nodiscard]] QCoro::Task<double> _speedUpOver(const QUrl& url, const QString& token,
                                                   const SpeedProgress& onProgress);

    QUrl baseUrl_;
    std::optional<QUrl> cdnUrl_;
    QString pin_;
    std::optional<Envelope> envelope_;
    std::unique_ptr<Clock> ownClock_;
    Clock* clock_;
    HttpApiLimits limits_;
    std::shared_ptr<Client> client_;
    std::shared_ptr<Client> cdnClient_;

    std::optional<QString> country_;
    ApiPath preferredPath_ = ApiPath::direct;
    std::optional<ApiPath> lastPath_;
    std::optional<QString> fallbackIp_;
};

// The client of the running build: base URL, CDN front, pin and envelope key from the build
// settings, and the built-in fallback address.
[[nodiscard]] std::unique_ptr<HttpApi> createHttpApi();

}  // namespace nolvara
