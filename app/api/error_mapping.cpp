/*
 * Maps every outcome of a request onto an ApiResponse or an ApiException. _result passes statuses
 * below 400 through and turns higher ones into the server's refusal, taking the code, message and
 * device list from the JSON body, with fallbacks for each. _ioError rethrows a captured exception
 * and sorts transport failures into status-0 ApiExceptions, each carrying a user message in the
 * current language. The three transport exception classes exist so that _ioError can tell these
 * failures apart.
 */
#include "api/error_mapping.h"

#include <map>

#include "base/lang.h"

namespace nolvara {

TlsException::TlsException(QString message) : Error(std::move(message)) {}
QString TlsException::kind() const {
    return QStringLiteral("TlsException");
}

SocketException::SocketException(QString message) : Error(std::move(message)) {}
QString SocketException::kind() const {
    return QStringLiteral("SocketException");
}

HttpProtocolException::HttpProtocolException(QString message) : Error(std::move(message)) {}
QString HttpProtocolException::kind() const {
    return QStringLiteral("HttpException");
}

// Used in place of the server's own message when the interface is English. A code outside this
// table gives none, and _result then falls back to a generic text.
std::optional<QString> englishServerMessage(const QString& code) {
    static const std::map<QString, const char*> kMessages = {
        {QStringLiteral("invalid_code"), "Invalid activation code"},
        {QStringLiteral("subscription_expired"), "Your subscription has expired"},
        {QStringLiteral("account_suspended"), "Your account is suspended"},
        {QStringLiteral("device_limit"), "Device limit reached"},
        {QStringLiteral("trial_used"),
         "The free trial has already been used on this device. Subscribe in the Nolvara VPN "
         "Telegram bot."},
        {QStringLiteral("rate_limited"), "Too many attempts. Please wait a minute."},
        {QStringLiteral("unauthorized"), "This device is signed out or the token is invalid"},
        {QStringLiteral("not_found"), "Not found"},
        {QStringLiteral("bad_request"), "Invalid request"},
        {QStringLiteral("internal"), "Internal server error"},
        {QStringLiteral("updates_off"), "Updates are not configured on the server"},
        {QStringLiteral("update_required"),
         "To start the free trial, update Nolvara VPN to the latest version."},
    };
    const auto it = kMessages.find(code);
    if (it == kMessages.end()) {
        return std::nullopt;
    }
    return QString::fromUtf8(it->second);
}

namespace {

// Returns none when there is no JSON, it is not an object, the key is missing or the value is not
// a string. A number stored under "error" is therefore ignored.
std::optional<QString> stringField(const std::optional<Json>& json, const char* key) {
    if (!json || !json->is_object()) {
        return std::nullopt;
    }
    const auto it = json->find(key);
    if (it == json->end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

// Example: status 403 with {"error":"device_limit","devices":[...]} throws ApiException(403,
// "device_limit", message, devices). Status 502 with an empty body throws code "http_502" and,
// having no table entry, in English the message "Server error (502)". Statuses below 400,
// including 304, come back unchanged.
ApiResponse _result(int status, std::optional<Json> json) {
    if (status < 400) {
        return {std::move(json), status};
    }
    const QString code = stringField(json, "error").value_or(QStringLiteral("http_%1").arg(status));
    // In English the server's own message is never used, only the table. In the other language the
    // server's "message" is taken as given. A missing or empty result gets the generic text with
    // the status.
    std::optional<QString> message =
        currentLang() == Lang::en ? englishServerMessage(code) : stringField(json, "message");
    if (!message || message->isEmpty()) {
        message = tx("Ошибка сервера (%1)", "Server error (%1)").arg(status);
    }
    QList<DeviceInfo> devices;
    // Only a non-null "devices" value inside an object body is read; in every other case the list
    // stays empty.
    if (json && json->is_object()) {
        if (const auto it = json->find("devices"); it != json->end() && !it->is_null()) {
            // A refusal whose device list does not parse still is that refusal.
            try {
                devices = devicesFromJson(*it);
            } catch (const FormatException&) {
                devices.clear();
            }
        }
    }
    throw ApiException(status, code, *message, std::move(devices));
}

ApiException networkUnreachable() {
    return ApiException(0, QStringLiteral("network"),
                        tx("Нет связи с сервером", "Cannot reach the server"));
}

ApiException authenticityFailed() {
    return ApiException(
        0, QStringLiteral("pin"),
        tx("Сервер не прошёл проверку подлинности", "Server failed the authenticity check"));
}

// The catch clauses are tried in order, so the specific transport classes take precedence over the
// std::exception clause. Anything not derived from std::exception becomes the plain network error.
ApiException _ioError(const std::exception_ptr& error) {
    const QString network = QStringLiteral("network");
    try {
        std::rethrow_exception(error);
    } catch (const TlsException&) {
        // A refused pin surfaces as a failed TLS handshake, hence the "pin" code.
        return authenticityFailed();
    } catch (const FormatException&) {
        // An answer arrived but could not be decoded, for instance a sealed reply whose JSON has
        // no status.
        return ApiException(
            0, QStringLiteral("bad_response"),
            tx("Сервер прислал непонятный ответ", "Unexpected response from the server"));
    } catch (const SocketException&) {
        return networkUnreachable();
    } catch (const TimeoutException&) {
        return ApiException(0, network, tx("Сервер не отвечает", "The server is not responding"));
    } catch (const HttpProtocolException&) {
        return ApiException(
            0, network,
            tx("Связь с сервером прервалась", "Connection to the server was interrupted"));
    } catch (const std::exception& other) {
        // Other failures keep their own description appended to the user message.
        return ApiException(
            0, network,
            tx("Нет связи с сервером: ", "Cannot reach the server: ") + describe(other));
    } catch (...) {
        return networkUnreachable();
    }
}

}  // namespace nolvara
