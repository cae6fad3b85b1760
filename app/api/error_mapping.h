#pragma once

#include <QString>
#include <exception>
#include <optional>

#include "api/api_exception.h"
#include "api/records.h"
#include "base/errors.h"

// How every outcome of a request becomes either a decoded answer or an ApiException.
namespace nolvara {

// A decoded answer: the JSON object of the body (none when the body was empty or not an object)
// and the HTTP status.
struct ApiResponse {
    std::optional<Json> json;
    int status = 0;
};

// Failures below HTTP, raised by the transport so that _ioError can tell them apart.

// The TLS handshake failed, including a certificate the pin check refused.
class TlsException final : public Error {
public:
    explicit TlsException(QString message);
    [[nodiscard]] QString kind() const override;
};

// The connection could not be made: refused, unreachable, name not found.
class SocketException final : public Error {
public:
    explicit SocketException(QString message);
    [[nodiscard]] QString kind() const override;
};

// The HTTP exchange broke: connection closed while the answer was read, a bad redirect.
class HttpProtocolException final : public Error {
public:
    explicit HttpProtocolException(QString message);
    [[nodiscard]] QString kind() const override;
};

// A status below 400 yields (json, status); anything else raises the server's refusal as an
// ApiException: its "error" code (or "http_" + status), the English table's message or the
// server's own "message" in Russian, and its "devices".
ApiResponse _result(int status, std::optional<Json> json);

// The English message for a server error code, or none for a code outside the table.
[[nodiscard]] std::optional<QString> englishServerMessage(const QString& code);

// The ApiException (status 0) for a failure without an answer.
[[nodiscard]] ApiException _ioError(const std::exception_ptr& error);

// The messages that several routes share.
[[nodiscard]] ApiException networkUnreachable();  // "network", "Нет связи с сервером"
[[nodiscard]] ApiException authenticityFailed();  // "pin"

}  // namespace nolvara
