/*
 * Carries every control-server call over one of two routes: direct HTTPS to the base URL, checked
 * against a certificate pin, or a sealed POST through the CDN front. _send takes the order from
 * _order() and calls _sendDirect or _sendCdn, moving to the other route only when no answer came
 * (status 0). A success or a refusal records lastPath_, so the next call starts on that route.
 * Both routes share _open, which waits first for the request to go out and then for the response
 * head, and _readBody. InFlight counts the open requests of each Client so that its cached
 * connections are dropped after an idle spell.
 */
#include "api/http_api.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkRequest>
#include <QSslError>
#include <stdexcept>

#include "api/http_transport.h"
#include "api/pin.h"
#include "api/signal_wait.h"
#include "base/lang.h"

namespace nolvara {

namespace {

// Validity of the status attribute is used throughout as the sign that the response head has
// arrived.
constexpr auto kStatus = QNetworkRequest::HttpStatusCodeAttribute;

// Removes every code point below 0x20 as well as DEL, so "a\r\nb" becomes "ab"; all other text
// passes unchanged.
QString withoutControls(QString value) {
    // Header values come from server answers and settings; a line break in one would let it
    // add headers of its own.
    value.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    return value;
}

}  // namespace

// Empty bytes, or a JSON value that is not an object (such as "[1]"), give none, so _result sees
// no object to read codes from.
std::optional<Json> objectBody(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return std::nullopt;
    }
    Json value = parseJson(bytes);
    if (!value.is_object()) {
        return std::nullopt;
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// Transport pieces

HttpApi::InFlight::InFlight(std::weak_ptr<Client> client, Clock& clock, Duration idle)
    : client_(std::move(client)), clock_(&clock), idle_(idle) {
    // Counts one more open request on the client and discards any pending idle timer, so the
    // connection cache is not cleared under a new request. If the client is already gone, the
    // guard does nothing.
    if (auto c = client_.lock()) {
        ++c->inFlight;
        c->idleTimer.reset();
    }
}

// Empties the source's client_, so the moved-from guard's destructor finds nothing to lock and the
// count drops only once.
HttpApi::InFlight::InFlight(InFlight&& other) noexcept
    : client_(std::exchange(other.client_, {})), clock_(other.clock_), idle_(other.idle_) {}

HttpApi::InFlight::~InFlight() {
    auto c = client_.lock();
    // Only the last open request of a client schedules the cleanup. If nothing new starts within
    // limits_.idle, the manager's cached connections are cleared.
    if (!c || --c->inFlight > 0) {
        return;
    }
    QNetworkAccessManager* manager = c->manager.get();
    c->idleTimer = clock_->singleShot(idle_, [manager] { manager->clearConnectionCache(); });
}

HttpApi::OpenReply::OpenReply(QNetworkReply* reply, InFlight guard)
    : reply_(reply), guard_(std::move(guard)) {}

HttpApi::OpenReply::OpenReply(OpenReply&& other) noexcept
    : reply_(std::exchange(other.reply_, {})), guard_(std::move(other.guard_)) {}

HttpApi::OpenReply::~OpenReply() {
    // An unfinished reply, left by a timeout or an exception while waiting, is aborted first.
    // deleteLater defers the deletion to the event loop. The guard member is destroyed after this
    // body runs, and that ends the in-flight count.
    if (reply_) {
        if (!reply_->isFinished()) {
            reply_->abort();
        }
        reply_->deleteLater();
    }
}

int HttpApi::OpenReply::status() const {
    // Returns 0 for a moved-from reply or for one that carries no status.
    return reply_ ? reply_->attribute(kStatus).toInt() : 0;
}

// Returns quietly on success, and also for a content or server error that came with an HTTP
// status, so _result can turn that status into the server's refusal. Every other code is thrown as
// the class _ioError sorts on: handshake failures, including a refused pin, as TlsException;
// connect failures as SocketException; timeouts as TimeoutException; broken exchanges as
// HttpProtocolException; anything else as std::runtime_error with its text.
void throwTransportError(QNetworkReply* reply) {
    const auto error = reply->error();
    const bool httpStatus = reply->attribute(kStatus).isValid();
    // Content (2xx codes) and server (4xx codes) errors are HTTP statuses, which the callers map.
    const bool statusError =
        (error >= QNetworkReply::ContentAccessDenied &&
         error <= QNetworkReply::UnknownContentError) ||
        (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    if (error == QNetworkReply::NoError || (statusError && httpStatus)) {
        return;
    }
    const QString text = reply->errorString();
    switch (error) {
        case QNetworkReply::SslHandshakeFailedError:
            throw TlsException(text);
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
            throw SocketException(text);
        case QNetworkReply::TimeoutError:
        case QNetworkReply::ProxyTimeoutError:
            throw TimeoutException(text);
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TooManyRedirectsError:
        case QNetworkReply::InsecureRedirectError:
        case QNetworkReply::ProtocolUnknownError:
        case QNetworkReply::ProtocolInvalidOperationError:
        case QNetworkReply::ProtocolFailure:
        case QNetworkReply::ProxyConnectionClosedError:
            throw HttpProtocolException(text);
        default:
            throw std::runtime_error(text.toStdString());
    }
}

QByteArray hostHeaderOf(const QUrl& url) {
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    const int port = url.port();
    const int defaultPort = url.scheme() == QStringLiteral("http") ? 80 : 443;
    if (port != -1 && port != defaultPort) {
        host += ':' + QByteArray::number(port);
    }
    return host;
}

// Starts the request and returns as soon as the response head is in, leaving the body to
// _readBody. Two deadlines apply: limits_.connect until the request is sent, then headLimit until
// the head arrives. The returned OpenReply owns both the reply and the InFlight guard, so dropping
// it at any point, including when a timeout is thrown, aborts the request.
QCoro::Task<HttpApi::OpenReply> HttpApi::_open(std::shared_ptr<Client> client, QByteArray method,
                                               QNetworkRequest request, QByteArray body,
                                               Duration headLimit) {
    // client->ssl decides trust: the pinned client names no authorities, while the CDN client uses
    // the default ones.
    request.setSslConfiguration(client->ssl);
    // HTTP/1.1 only: one request per connection makes the connect phase observable, and the
    // speed measurement is not bound by HTTP/2 flow-control windows.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Orvel"));

    // The guard is taken before the request starts, so the idle cleanup cannot run while this
    // request is open.
    InFlight guard(client, *clock_, limits_.idle);
    // A GET with no body uses get(); every other combination goes through sendCustomRequest with
    // the verb as given.
    QNetworkReply* reply = method == "GET" && body.isEmpty()
                               ? client->manager->get(request)
                               : client->manager->sendCustomRequest(request, method, body);
    OpenReply open(reply, std::move(guard));

    if (client->pinned) {
        // The pinned client trusts no authority, so every certificate arrives here; only the
        // pin may let the handshake go on.
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [this, reply] {
            if (_pinned(reply->sslConfiguration().peerCertificate().toDer())) {
                reply->ignoreSslErrors();
            }
        });
    }
    // The flag is held by a shared_ptr because the connection is tied to the reply, which can
    // outlive this coroutine frame until deleteLater runs.
    auto sent = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [sent] { *sent = true; });

    SignalWait wait(*clock_);
    wait.wakeOn(reply, &QNetworkReply::requestSent);
    wait.wakeOn(reply, &QNetworkReply::metaDataChanged);
    wait.wakeOn(reply, &QNetworkReply::finished);
    const auto headArrived = [reply] {
        return reply->isFinished() || reply->attribute(kStatus).isValid();
    };
    // connected also accepts a head or a finish seen before requestSent, so a fast answer or an
    // early failure is not taken for a connect timeout.
    const auto connected = [&] { return *sent || headArrived(); };
    if (!co_await wait.until(connected, limits_.connect)) {
        throw TimeoutException();
    }
    if (!co_await wait.until(headArrived, headLimit)) {
        throw TimeoutException();
    }
    // A failure after the head (a connection closed mid-body) is for the body's reader to
    // raise once it has taken what did arrive.
    if (!reply->attribute(kStatus).isValid()) {
        // Reaching this point without a status means the reply has already finished, so its
        // transport error is raised now.
        throwTransportError(reply);
    }
    co_return open;
}

// Waits for the whole body within limit, then raises any transport error that ended it, such as a
// connection closed mid-body, before returning what was read.
QCoro::Task<QByteArray> HttpApi::_readBody(QNetworkReply* reply, Duration limit) {
    SignalWait wait(*clock_);
    wait.wakeOn(reply, &QNetworkReply::finished);
    const auto finished = [reply] { return reply->isFinished(); };
    if (!co_await wait.until(finished, limit)) {
        throw TimeoutException();
    }
    throwTransportError(reply);
    co_return reply->readAll();
}

// ---------------------------------------------------------------------------------------------
// Construction and state

HttpApi::HttpApi(QUrl baseUrl, std::optional<QUrl> cdnUrl, HttpApiOptions options)
    : baseUrl_(std::move(baseUrl)),
      cdnUrl_(std::move(cdnUrl)),
      pin_(stripPinPrefix(options.pin)),
      clock_(options.clock),
      limits_(options.limits) {
    // The envelope key is decoded only when there is a CDN URL; a key that is not base64 of 32
    // bytes makes construction throw FormatException.
    if (cdnUrl_) {
        envelope_ = Envelope::fromBase64(options.envelopeKey);
    }
    // Without an injected clock the object owns a RealClock; in either case clock_ points at the
    // clock in use.
    if (!clock_) {
        ownClock_ = std::make_unique<RealClock>();
        clock_ = ownClock_.get();
    }
    client_ = std::make_shared<Client>();
    client_->manager = std::make_unique<QNetworkAccessManager>();
    client_->ssl = QSslConfiguration::defaultConfiguration();
    // With no certificate authorities and VerifyPeer, every server certificate fails verification
    // and reaches the sslErrors handler in _open, where only the pin can accept it.
    client_->ssl.setCaCertificates({});
    client_->ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    client_->pinned = true;

    // The CDN client verifies against the default configuration's authorities, plus the extra
    // certificate when one is given.
    cdnClient_ = std::make_shared<Client>();
    cdnClient_->manager = std::make_unique<QNetworkAccessManager>();
    cdnClient_->ssl = QSslConfiguration::defaultConfiguration();
    if (options.extraCdnCertificate) {
        // Naming authorities turns off the system store's on-demand loading, so it goes in too.
        cdnClient_->ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                                          QList<QSslCertificate>{*options.extraCdnCertificate});
    }
    cdnClient_->ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

HttpApi::~HttpApi() = default;

void HttpApi::setPreferredPath(ApiPath path) {
    // Setting the same path keeps lastPath_, so the route that last answered stays first.
    if (path != preferredPath_) {
        preferredPath_ = path;
        lastPath_.reset();
    }
}

ApiPath HttpApi::activePath() const {
    return lastPath_.value_or(preferredPath_);
}

bool HttpApi::_pinned(QByteArrayView der) const {
    return pinAccepts(pin_, der);
}

std::vector<ApiPath> HttpApi::_order() const {
    // Example: with an envelope and lastPath_ set to cdn, the order is {cdn, direct}; without an
    // envelope, only the direct route is tried.
    if (!envelope_) {
        return {ApiPath::direct};
    }
    const ApiPath first = activePath();
    return {first, first == ApiPath::direct ? ApiPath::cdn : ApiPath::direct};
}

// Each header is added only when it has a value: an empty token sends no authorization, and an
// empty etag no if-none-match. The etag is wrapped in quotes, so abc goes out as "abc".
// content-type is added only when there is a body.
HeaderList HttpApi::_headers(const QString& token, const QString& etag, bool hasBody) const {
    HeaderList headers;
    if (!token.isEmpty()) {
        headers.emplace_back(QStringLiteral("authorization"),
                             QStringLiteral("Bearer ") + withoutControls(token));
    }
    if (!etag.isEmpty()) {
        headers.emplace_back(QStringLiteral("if-none-match"),
                             QLatin1Char('"') + withoutControls(etag) + QLatin1Char('"'));
    }
    if (country_ && !country_->isEmpty()) {
        headers.emplace_back(QStringLiteral("X-Orvel-Country"), withoutControls(*country_));
    }
    if (hasBody) {
        headers.emplace_back(QStringLiteral("content-type"), QStringLiteral("application/json"));
    }
    return headers;
}

// ---------------------------------------------------------------------------------------------
// Routes

QCoro::Task<QUrl> HttpApi::_directUrl(QString path) {
    QUrl url = baseUrl_.resolved(QUrl(path));
    const QString host = baseUrl_.host();
    // A host that is already an IP address needs no lookup.
    if (!QHostAddress(host).isNull()) {
        co_return url;
    }
    // The answer goes into a shared_ptr, so the callback and the answered check read the same
    // slot.
    auto answer = std::make_shared<std::optional<QHostInfo>>();
    SignalWait wait(*clock_);
    bool resolved = false;
    {
        // Declared after `wait`: destroying the context first drops a late answer.
        QObject context;
        const int id =
            QHostInfo::lookupHost(host, &context, [answer, &wait](const QHostInfo& info) {
                *answer = info;
                wait.wake();
            });
        const auto answered = [answer] { return answer->has_value(); };
        // Waits at most limits_.lookup; a lookup that has not answered by then is aborted.
        resolved = co_await wait.until(answered, limits_.lookup);
        if (!resolved) {
            QHostInfo::abortHostLookup(id);
        }
    }
    // On success the first IPv4 address is remembered as fallbackIp_ and the URL keeps the host
    // name, so a later failed lookup can use that address.
    if (resolved && (*answer)->error() == QHostInfo::NoError && !(*answer)->addresses().isEmpty()) {
        for (const QHostAddress& address : (*answer)->addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                fallbackIp_ = address.toString();
                break;
            }
        }
        co_return url;
    }
    // A failed or timed-out lookup falls back to the last known address, when there is one.
    if (fallbackIp_ && !fallbackIp_->isEmpty()) {
        url.setHost(*fallbackIp_);
    }
    co_return url;
}

QByteArray HttpApi::_hostHeader() const {
    return hostHeaderOf(baseUrl_);
}

QNetworkRequest HttpApi::_directRequest(const QUrl& url) const {
    QNetworkRequest request(url);
    if (url.host() != baseUrl_.host()) {
        // The fallback address is in use: the server still sees its own name.
        request.setRawHeader(QByteArrayLiteral("Host"), _hostHeader());
    }
    return request;
}

QCoro::Task<ApiResponse> HttpApi::_sendDirect(QString method, QString path,
                                              std::optional<Json> body, QString etag,
                                              QString token) {
    // ApiException and std::logic_error pass through unchanged. Every other exception, timeouts
    // included, becomes a status-0 ApiException through _ioError, which lets _send try the other
    // route.
    try {
        const QUrl url = co_await _directUrl(path);
        QNetworkRequest request = _directRequest(url);
        request.setRawHeader(QByteArrayLiteral("accept"), QByteArrayLiteral("application/json"));
        for (const auto& [name, value] : _headers(token, etag, body.has_value())) {
            request.setRawHeader(name.toUtf8(), value.toUtf8());
        }
        const QByteArray payload = body ? dumpJson(*body) : QByteArray();
        OpenReply reply =
            co_await _open(client_, method.toLatin1(), request, payload, limits_.head);
        const QByteArray bytes = co_await _readBody(reply.get(), limits_.body);
        co_return _result(reply.status(), objectBody(bytes));
    } catch (const ApiException&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        throw _ioError(std::current_exception());
    }
}

QCoro::Task<ApiResponse> HttpApi::_sendCdn(QString method, QString path, std::optional<Json> body,
                                           QString etag, QString token) {
    try {
        if (!envelope_ || !cdnUrl_) {
            // Raised as an ApiException with status 0, so _send moves on to the next route.
            throw networkUnreachable();
        }
        // The method, path, headers and body all travel inside the sealed payload; the CDN request
        // itself is a bare POST to /v1/e.
        const SealedRequest sealed =
            envelope_->seal(body, _headers(token, etag, body.has_value()), method, path);
        QNetworkRequest request(cdnUrl_->resolved(QUrl(QStringLiteral("/v1/e"))));
        request.setRawHeader(QByteArrayLiteral("content-type"),
                             QByteArrayLiteral("application/octet-stream"));
        OpenReply reply = co_await _open(cdnClient_, QByteArrayLiteral("POST"), request,
                                         sealed.body, limits_.cdnHead);
        if (reply.status() != 200) {
            // A CDN error page says nothing about the control server.
            throw networkUnreachable();
        }
        const QByteArray bytes = co_await _readBody(reply.get(), limits_.cdnBody);
        // Opening checks the reply against this request's key and header. A mismatch raises
        // EnvelopeAuthException, which is reported below as the "pin" failure. A body that is not
        // an object is passed on as none.
        EnvelopeResponse opened = sealed.open(bytes);
        std::optional<Json> json;
        if (opened.body && opened.body->is_object()) {
            json = std::move(opened.body);
        }
        co_return _result(opened.status, std::move(json));
    } catch (const ApiException&) {
        throw;
    } catch (const EnvelopeAuthException&) {
        throw authenticityFailed();
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        throw _ioError(std::current_exception());
    }
}

QCoro::Task<ApiResponse> HttpApi::_send(QString method, QString path, std::optional<Json> body,
                                        QString etag, QString token) {
    // Example: with direct preferred, direct fails with status 0 and the CDN then answers.
    // lastPath_ becomes cdn, and the next call tries the CDN first.
    std::optional<ApiException> last;
    for (const ApiPath route : _order()) {
        try {
            ApiResponse response;
            if (route == ApiPath::cdn) {
                response = co_await _sendCdn(method, path, body, etag, token);
            } else {
                response = co_await _sendDirect(method, path, body, etag, token);
            }
            lastPath_ = route;
            co_return response;
        } catch (const ApiException& e) {
            if (e.statusCode() != 0) {
                // The server answered and refused: the other route would hear the same.
                lastPath_ = route;
                throw;
            }
            // last keeps the error of the latest route tried; that error is thrown once every
            // route has failed without an answer.
            last = e;
        }
    }
    throw *last;
}

// Built from the build settings: an empty CDN URL leaves the client direct-only, and an empty
// fallback IP sets no fallback.
std::unique_ptr<HttpApi> createHttpApi() {
    const QString cdn = QString::fromUtf8(settings::kCdnFrontUrl);
    auto api = std::make_unique<HttpApi>(QUrl(QString::fromUtf8(settings::kApiBaseUrl)),
                                         cdn.isEmpty() ? std::nullopt : std::optional<QUrl>(cdn));
    const QString fallback = QString::fromUtf8(settings::kFallbackIp);
    if (!fallback.isEmpty()) {
        api->setFallbackIp(fallback);
    }
    return api;
}

}  // namespace nolvara
