// Operations that talk to the server outside _send: the latency probe and the two speed
// measurements (direct route only).
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <cmath>
#include <stdexcept>

#include "api/http_api.h"
#include "api/http_transport.h"
#include "api/signal_wait.h"
#include "base/crypto.h"
#include "base/lang.h"

namespace nolvara {

namespace {

[[noreturn]] void throwSocketError(QAbstractSocket::SocketError error, const QString& text) {
    switch (error) {
        case QAbstractSocket::SslHandshakeFailedError:
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError:
            throw TlsException(text);
        case QAbstractSocket::SocketTimeoutError:
            throw TimeoutException(text);
        case QAbstractSocket::RemoteHostClosedError:
            throw HttpProtocolException(text);
        case QAbstractSocket::ConnectionRefusedError:
        case QAbstractSocket::HostNotFoundError:
        case QAbstractSocket::NetworkError:
        case QAbstractSocket::SocketAccessError:
        case QAbstractSocket::SocketResourceError:
        case QAbstractSocket::AddressInUseError:
        case QAbstractSocket::SocketAddressNotAvailableError:
        case QAbstractSocket::TemporaryError:
        case QAbstractSocket::ProxyConnectionRefusedError:
        case QAbstractSocket::ProxyNotFoundError:
            throw SocketException(text);
        default:
            throw std::runtime_error(text.toStdString());
    }
}

qint64 microsecondsOf(const QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1000;
}

double megabitsPerSecond(qint64 bytes, qint64 microseconds) {
    return microseconds > 0 ? double(bytes) * 8.0 / double(microseconds) : 0.0;
}

// The answer to our hand-written upload request: HTTP/1.1 with a Content-Length, chunked or
// ended by the close of the connection.
class ResponseReader final {
public:
    static constexpr qsizetype kMaxHead = 64 * 1024;
    static constexpr qsizetype kMaxBody = 1024 * 1024;

    // Adds received bytes; true once the head is complete.
    bool feedHead(const QByteArray& bytes) {
        buffer_ += bytes;
        const qsizetype end = buffer_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (buffer_.size() > kMaxHead) {
                bad("head too large");
            }
            return false;
        }
        parseHead(buffer_.first(end));
        buffer_.remove(0, end + 4);
        return true;
    }

    // Adds body bytes; true once the body is complete. `closed`: the peer closed the connection.
    bool feedBody(const QByteArray& bytes, bool closed) {
        buffer_ += bytes;
        if (buffer_.size() > kMaxBody + kMaxHead) {
            bad("body too large");
        }
        if (chunked_) {
            return decodeChunks(closed);
        }
        if (length_ >= 0) {
            if (buffer_.size() >= length_) {
                body_ = buffer_.first(length_);
                return true;
            }
            if (closed) {
                bad("connection closed inside the body");
            }
            return false;
        }
        if (closed) {
            body_ = buffer_;
            return true;
        }
        return false;
    }

    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] const QByteArray& body() const { return body_; }

private:
    [[noreturn]] static void bad(const char* why) {
        throw HttpProtocolException(QString::fromLatin1(why));
    }

    void parseHead(const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        bool ok = false;
        if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1.")) {
            bad("not an HTTP/1 answer");
        }
        status_ = statusLine[1].toInt(&ok);
        if (!ok || status_ < 100 || status_ > 999) {
            bad("bad status");
        }
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) {
                continue;
            }
            const QByteArray name = line.first(colon).trimmed().toLower();
            const QByteArray value = line.sliced(colon + 1).trimmed();
            if (name == "content-length") {
                length_ = value.toLongLong(&ok);
                if (!ok || length_ < 0 || length_ > kMaxBody) {
                    bad("bad content-length");
                }
            } else if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
                chunked_ = true;
            }
        }
    }

    bool decodeChunks(bool closed) {
        for (;;) {
            const qsizetype lineEnd = buffer_.indexOf("\r\n", chunkAt_);
            if (lineEnd < 0) {
                break;
            }
            QByteArray sizeText = buffer_.sliced(chunkAt_, lineEnd - chunkAt_);
            if (const qsizetype semi = sizeText.indexOf(';'); semi >= 0) {
                sizeText.truncate(semi);
            }
            bool ok = false;
            const qint64 size = sizeText.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0 || size > kMaxBody) {
                bad("bad chunk size");
            }
            if (size == 0) {
                return true;  // trailers, if any, are not needed
            }
            if (buffer_.size() < lineEnd + 2 + size + 2) {
                break;
            }
            body_ += buffer_.sliced(lineEnd + 2, size);
            chunkAt_ = lineEnd + 2 + size + 2;
        }
        if (closed) {
            bad("connection closed inside the body");
        }
        return false;
    }

    QByteArray buffer_;
    QByteArray body_;
    qsizetype chunkAt_ = 0;
    int status_ = 0;
    qint64 length_ = -1;
    bool chunked_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Latency probe

QCoro::Task<PingResult> HttpApi::ping() {
    const QUrl url = co_await _directUrl(QStringLiteral("/"));
    PingResult result;
    result.host = baseUrl_.host();
    if (!QHostAddress(url.host()).isNull()) {
        result.target = url.host();
    } else if (fallbackIp_ && !fallbackIp_->isEmpty()) {
        result.target = fallbackIp_;
    }
    const QString dial = result.target.value_or(url.host());
    const auto port = quint16(url.port(443));

    for (int attempt = 0; attempt < kPingAttempts; ++attempt) {
        if (attempt > 0) {
            co_await clock_->sleep(limits_.pingPause);
        }
        QTcpSocket socket;
        QElapsedTimer timer;
        std::optional<qint64> sample;
        bool failed = false;
        QObject::connect(&socket, &QTcpSocket::connected, &socket,
                         [&] { sample = microsecondsOf(timer); });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [&] { failed = true; });
        SignalWait wait(*clock_);
        wait.wakeOn(&socket, &QTcpSocket::connected);
        wait.wakeOn(&socket, &QTcpSocket::errorOccurred);
        timer.start();
        socket.connectToHost(dial, port);
        // No limit of its own: the system's connect time-out ends a silent attempt.
        const auto settled = [&] { return failed || sample.has_value(); };
        co_await wait.until(settled, std::nullopt);
        socket.abort();
        result.samples.append(failed ? std::nullopt : sample);
    }
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Download speed

QCoro::Task<double> HttpApi::speedDown(QString token, SpeedProgress onProgress) {
    try {
        const QUrl url = co_await _directUrl(QStringLiteral("/v1/speed?bytes=%1").arg(kSpeedBytes));
        QNetworkRequest request = _directRequest(url);
        for (const auto& [name, value] : _headers(token, {}, false)) {
            request.setRawHeader(name.toUtf8(), value.toUtf8());
        }
        OpenReply reply =
            co_await _open(client_, QByteArrayLiteral("GET"), request, {}, limits_.speedHead);
        const int status = reply.status();
        if (status != 200) {
            const QByteArray bytes = co_await _readBody(reply.get(), limits_.body);
            (void)_result(status, objectBody(bytes));
            // A success other than 200 carries no measurement either.
            throw ApiException(status, QStringLiteral("http_%1").arg(status),
                               tx("Ошибка сервера (%1)", "Server error (%1)").arg(status));
        }

        SignalWait wait(*clock_);
        wait.wakeOn(reply.get(), &QNetworkReply::readyRead);
        wait.wakeOn(reply.get(), &QNetworkReply::finished);
        QElapsedTimer timer;
        qint64 bytes = 0;
        qint64 lastReport = 0;
        const auto chunkOrEnd = [&] { return reply->bytesAvailable() > 0 || reply->isFinished(); };
        for (;;) {
            if (!co_await wait.until(chunkOrEnd, limits_.speedStall)) {
                throw TimeoutException();
            }
            const QByteArray chunk = reply->readAll();
            if (chunk.isEmpty()) {
                if (reply->isFinished()) {
                    throwTransportError(reply.get());
                    break;
                }
                continue;
            }
            if (!timer.isValid()) {
                // The first chunk carries the connection's start-up; it only starts the clock.
                timer.start();
                continue;
            }
            bytes += chunk.size();
            const qint64 elapsed = microsecondsOf(timer);
            if (elapsed - lastReport > std::chrono::microseconds(limits_.speedReport).count()) {
                lastReport = elapsed;
                if (onProgress) {
                    onProgress(megabitsPerSecond(bytes, elapsed));
                }
            }
            if (elapsed >= std::chrono::microseconds(limits_.speedDuration).count()) {
                break;
            }
        }
        // Dropping the reply cancels the rest of the transfer.
        co_return megabitsPerSecond(bytes, timer.isValid() ? microsecondsOf(timer) : 0);
    } catch (const ApiException&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        throw _ioError(std::current_exception());
    }
}

// ---------------------------------------------------------------------------------------------
// Upload speed: a chunked body that stops at a time limit, which Qt's HTTP client cannot send,
// so it goes over a socket of its own with the same pin check.

QCoro::Task<double> HttpApi::speedUp(QString token, SpeedProgress onProgress) {
    try {
        const QUrl url = co_await _directUrl(QStringLiteral("/v1/speed"));
        co_return co_await _speedUpOver(url, token, onProgress);
    } catch (const ApiException&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        throw _ioError(std::current_exception());
    }
}

QCoro::Task<double> HttpApi::_speedUpOver(const QUrl& url, const QString& token,
                                          const SpeedProgress& onProgress) {
    const bool tls = url.scheme() != QStringLiteral("http");
    std::unique_ptr<QTcpSocket> socket;
    QSslSocket* ssl = nullptr;
    if (tls) {
        auto owned = std::make_unique<QSslSocket>();
        ssl = owned.get();
        ssl->setSslConfiguration(client_->ssl);
        QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [this, ssl] {
            if (_pinned(ssl->peerCertificate().toDer())) {
                ssl->ignoreSslErrors();
            }
        });
        socket = std::move(owned);
    } else {
        socket = std::make_unique<QTcpSocket>();
    }
    std::optional<QAbstractSocket::SocketError> failure;
    QString failureText;
    bool closed = false;
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, socket.get(),
                     [&](QAbstractSocket::SocketError error) {
                         if (!failure) {
                             failure = error;
                             failureText = socket->errorString();
                         }
                     });
    QObject::connect(socket.get(), &QAbstractSocket::disconnected, socket.get(),
                     [&] { closed = true; });

    SignalWait wait(*clock_);
    wait.wakeOn(socket.get(), &QAbstractSocket::connected);
    wait.wakeOn(socket.get(), &QAbstractSocket::errorOccurred);
    wait.wakeOn(socket.get(), &QAbstractSocket::disconnected);
    wait.wakeOn(socket.get(), &QIODevice::bytesWritten);
    wait.wakeOn(socket.get(), &QIODevice::readyRead);
    if (ssl) {
        wait.wakeOn(ssl, &QSslSocket::encrypted);
        wait.wakeOn(ssl, &QSslSocket::encryptedBytesWritten);
    }
    const auto raise = [&] {
        if (failure && !(*failure == QAbstractSocket::RemoteHostClosedError)) {
            throwSocketError(*failure, failureText);
        }
        throw HttpProtocolException(QStringLiteral("connection closed"));
    };

    const auto port = quint16(url.port(tls ? 443 : 80));
    if (ssl) {
        ssl->connectToHostEncrypted(url.host(), port);
    } else {
        socket->connectToHost(url.host(), port);
    }
    const auto connected = [&] {
        return ssl ? ssl->isEncrypted() : socket->state() == QAbstractSocket::ConnectedState;
    };
    const auto connectedOrFailed = [&] { return failure || closed || connected(); };
    if (!co_await wait.until(connectedOrFailed, limits_.connect)) {
        throw TimeoutException();
    }
    if (!connected()) {
        raise();
    }

    QByteArray head = "POST " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                      " HTTP/1.1\r\nHost: " +
                      (url.host() == baseUrl_.host() ? hostHeaderOf(url) : _hostHeader()) +
                      "\r\nUser-Agent: Orvel\r\n";
    for (const auto& [name, value] : _headers(token, {}, false)) {
        head += name.toUtf8() + ": " + value.toUtf8() + "\r\n";
    }
    head +=
        "content-type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    socket->write(head);

    const QByteArray buffer = crypto::randomBytes(kSpeedBuffer);
    const QByteArray frame = QByteArray::number(kSpeedBuffer, 16) + "\r\n" + buffer + "\r\n";
    const auto flushed = [&] {
        return socket->bytesToWrite() == 0 && (!ssl || ssl->encryptedBytesToWrite() == 0);
    };
    const qint64 durationUs = std::chrono::microseconds(limits_.speedDuration).count();
    const qint64 reportUs = std::chrono::microseconds(limits_.speedReport).count();
    const auto flushedOrAnswered = [&] {
        return failure || closed || socket->bytesAvailable() > 0 || flushed();
    };
    QElapsedTimer timer;
    timer.start();
    qint64 total = 0;
    qint64 lastReport = 0;
    bool answeredEarly = false;
    for (;;) {
        if (microsecondsOf(timer) >= durationUs || total + kSpeedBuffer > kSpeedBytes) {
            break;
        }
        socket->write(frame);
        if (!co_await wait.until(flushedOrAnswered, limits_.speedStall)) {
            throw TimeoutException();
        }
        if (socket->bytesAvailable() > 0) {
            // The server answered before the body ended (a refusal): read that answer.
            answeredEarly = true;
            break;
        }
        if (failure || closed) {
            raise();
        }
        total += kSpeedBuffer;
        const qint64 elapsed = microsecondsOf(timer);
        if (elapsed - lastReport > reportUs) {
            lastReport = elapsed;
            if (onProgress) {
                onProgress(megabitsPerSecond(total, elapsed));
            }
        }
    }
    if (!answeredEarly) {
        socket->write("0\r\n\r\n");
    }

    ResponseReader reader;
    const auto receive = [&](bool (ResponseReader::*feed)(const QByteArray&)) {
        return (reader.*feed)(socket->readAll());
    };
    bool haveHead = receive(&ResponseReader::feedHead);
    const auto headOrEnd = [&] {
        haveHead = haveHead || receive(&ResponseReader::feedHead);
        return haveHead || failure || closed;
    };
    if (!co_await wait.until(headOrEnd, limits_.speedHead)) {
        throw TimeoutException();
    }
    if (!haveHead) {
        raise();
    }
    bool haveBody = false;
    const auto body = [&] {
        const bool ended = closed || socket->state() != QAbstractSocket::ConnectedState;
        haveBody = haveBody || reader.feedBody(socket->readAll(), ended);
        return haveBody;
    };
    if (!co_await wait.until(body, limits_.speedHead)) {
        throw TimeoutException();
    }
    socket->abort();

    const ApiResponse response = _result(reader.status(), objectBody(reader.body()));
    if (response.json) {
        if (const auto it = response.json->find("bytes");
            it != response.json->end() && it->is_number()) {
            // The server's count of what it received is the better figure.
            const double counted = std::trunc(it->get<double>());
            total = counted > 0 && counted < 9.0e15 ? qint64(counted) : 0;
        }
    }
    co_return megabitsPerSecond(total, microsecondsOf(timer));
}

}  // namespace nolvara
