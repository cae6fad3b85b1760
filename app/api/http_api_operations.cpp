// The JSON operations of the control-server API; every one goes through _send.
#include <QUrl>

#include "api/http_api.h"

namespace nolvara {

namespace {

// A success that must carry an object but does not is malformed, not a refusal.
const Json& requireObject(const ApiResponse& response) {
    // Returns the parsed object of a response; a response without one raises FormatException.
    if (!response.json) {
        throw FormatException(QStringLiteral("ответ сервера — не объект JSON"));
    }
    return *response.json;
}

// Percent-encodes everything outside the unreserved set, so "a/b c" becomes "a%2Fb%20c". This
// keeps a value inside one query field or path segment.
QString queryValue(const QString& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

}  // namespace

QCoro::Task<Activation> HttpApi::activate(QString code, QString deviceName,
                                          std::optional<QString> deviceId, QString platform,
                                          std::optional<QString> replaceDeviceId) {
    ActivationRequest request;
    request.code = std::move(code);
    request.deviceName = std::move(deviceName);
    request.platform = std::move(platform);
    request.hwid = std::move(deviceId);
    request.replaceDeviceId = std::move(replaceDeviceId);
    // Activation carries no token; the returned Activation must be built from a JSON object.
    const ApiResponse response =
        co_await _send(QStringLiteral("POST"), QStringLiteral("/v1/activate"), request.toJson());
    co_return Activation::fromJson(requireObject(response));
}

QCoro::Task<std::optional<VpnConfig>> HttpApi::config(QString token, std::optional<QString> etag) {
    // An empty etag means no conditional request. _send passes any status below 400 through, so a
    // 304 arrives here and means the stored configuration is still current.
    const ApiResponse response = co_await _send(QStringLiteral("GET"), QStringLiteral("/v1/config"),
                                                std::nullopt, etag.value_or(QString()), token);
    if (response.status == 304) {
        co_return std::nullopt;
    }
    co_return VpnConfig::fromJson(requireObject(response));
}

QCoro::Task<AccountState> HttpApi::account(QString token) {
    const ApiResponse response = co_await _send(
        QStringLiteral("GET"), QStringLiteral("/v1/account"), std::nullopt, {}, token);
    co_return AccountState::fromJson(requireObject(response));
}

QCoro::Task<void> HttpApi::deleteDevice(QString token, QString deviceId) {
    // The id is one path segment: "/" and everything else outside the unreserved set is encoded.
    const QString path = QStringLiteral("/v1/devices/") + queryValue(deviceId);
    // Only success matters here: any body the server sends back is ignored.
    co_await _send(QStringLiteral("DELETE"), path, std::nullopt, {}, token);
}

QCoro::Task<PairCode> HttpApi::pairCode(QString token) {
    const ApiResponse response =
        co_await _send(QStringLiteral("POST"), QStringLiteral("/v1/pair"), std::nullopt, {}, token);
    // Unlike the other operations, a success without a JSON body is not an error here; it is
    // parsed as an empty object.
    co_return PairCode::fromJson(response.json.value_or(Json::object()));
}

QCoro::Task<void> HttpApi::report(QString token, ProblemReport report) {
    co_await _send(QStringLiteral("POST"), QStringLiteral("/v1/reports"), report.toJson(), {},
                   token);
}

QCoro::Task<UpdateCheck> HttpApi::updates(QString token, qint64 build, QString platform) {
    // For example, platform "windows" and build 1234 give
    // "/v1/updates?platform=windows&build=1234".
    const QString path = QStringLiteral("/v1/updates?platform=") + queryValue(platform) +
                         QStringLiteral("&build=") + QString::number(build);
    const ApiResponse response =
        co_await _send(QStringLiteral("GET"), path, std::nullopt, {}, token);
    co_return UpdateCheck::fromJson(requireObject(response));
}

}  // namespace nolvara
