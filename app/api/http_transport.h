#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <memory>

#include "api/http_api.h"
#include "base/clock.h"

// Internals of HttpApi shared by its source files.
namespace nolvara {

// One HTTPS client: a connection pool with its TLS settings. Pooled connections are dropped once
// nothing has been in flight for the idle limit.
struct HttpApi::Client {
    std::unique_ptr<QNetworkAccessManager> manager;
    QSslConfiguration ssl;
    bool pinned = false;
    int inFlight = 0;
    std::unique_ptr<Timer> idleTimer;
};

// Counts one request as in flight on a client for as long as it lives.
class HttpApi::InFlight {
public:
    InFlight(std::weak_ptr<Client> client, Clock& clock, Duration idle);
    InFlight(InFlight&& other) noexcept;
    InFlight& operator=(InFlight&&) = delete;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight();

private:
    std::weak_ptr<Client> client_;
    Clock* clock_;
    Duration idle_;
};

// A reply whose head has arrived. Dropping it aborts what is still running.
class HttpApi::OpenReply {
public:
    OpenReply(QNetworkReply* reply, InFlight guard);
    OpenReply(OpenReply&& other) noexcept;
    OpenReply& operator=(OpenReply&&) = delete;
    OpenReply(const OpenReply&) = delete;
    OpenReply& operator=(const OpenReply&) = delete;
    ~OpenReply();

    [[nodiscard]] QNetworkReply* get() const { return reply_.data(); }
    [[nodiscard]] QNetworkReply* operator->() const { return reply_.data(); }
    [[nodiscard]] int status() const;

private:
    QPointer<QNetworkReply> reply_;
    InFlight guard_;
};

// Raises the failure of a reply that ended below HTTP (TlsException, SocketException,
// TimeoutException, HttpProtocolException); does nothing for a reply that carries an HTTP
// status, whatever it is.
void throwTransportError(QNetworkReply* reply);

// The JSON object of a body: none for an empty body or a value that is not an object;
// FormatException when it is not JSON.
[[nodiscard]] std::optional<Json> objectBody(const QByteArray& bytes);

// The Host header value of a URL: host, and the port when it is not the scheme's default.
[[nodiscard]] QByteArray hostHeaderOf(const QUrl& url);

}  // namespace nolvara
