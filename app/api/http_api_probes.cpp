// Operations that talk to the server outside _send: the latency probe and the two speed
// measurements (direct route only).
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "api/body_counter.h"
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

// The answer to our hand-written requests: HTTP/1.1 with a Content-Length, chunked or ended by
// the close of the connection. Only bodies up to kMaxBody are kept; a speed download's body is
// counted by BodyCounter instead.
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
        if (length_ > kMaxBody || buffer_.size() > kMaxBody + kMaxHead) {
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
    [[nodiscard]] qint64 contentLength() const { return length_; }
    [[nodiscard]] bool chunked() const { return chunked_; }
    // What arrived after the head and has not been fed as body.
    [[nodiscard]] QByteArray takeRest() { return std::exchange(buffer_, {}); }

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
                if (!ok || length_ < 0) {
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

// Read size of the download measurement; see OwnConnection.
constexpr qint64 kSpeedReadSize = 64 * 1024;

// A connection of our own to the direct route, for the speed measurements: Qt's HTTP client
// cannot send a chunked body cut off at a time limit, and a download through it passes another
// thread and more copies, which costs about twice the processor time of reading the socket here
// and keeps the figure well below what the link carries. TLS uses the pinned client's settings,
// so only the pin can accept the server's certificate.
class OwnConnection final {
public:
    OwnConnection(Clock& clock, const HttpApi& api, const QSslConfiguration& ssl, bool tls)
        : wait_(clock) {
        if (tls) {
            auto owned = std::make_unique<QSslSocket>();
            ssl_ = owned.get();
            ssl_->setSslConfiguration(ssl);
            QSslSocket* socket = ssl_;
            QObject::connect(socket, &QSslSocket::sslErrors, socket, [&api, socket] {
                if (api._pinned(socket->peerCertificate().toDer())) {
                    socket->ignoreSslErrors();
                }
            });
            socket_ = std::move(owned);
        } else {
            socket_ = std::make_unique<QTcpSocket>();
        }
        // Bounded, so that every buffer on the way (socket, TLS input, decrypted data) stays
        // small enough for the allocator to reuse: buffers of megabytes come fresh from the
        // system for each read and cost the first measurement of a process up to four times
        // its speed. The rest waits in the system's socket buffer.
        socket_->setReadBufferSize(kSpeedReadSize);
        QObject::connect(socket_.get(), &QAbstractSocket::errorOccurred, socket_.get(),
                         [this](QAbstractSocket::SocketError error) {
                             if (!failure_) {
                                 failure_ = error;
                                 failureText_ = socket_->errorString();
                             }
                         });
        QObject::connect(socket_.get(), &QAbstractSocket::disconnected, socket_.get(),
                         [this] { closed_ = true; });
        wait_.wakeOn(socket_.get(), &QAbstractSocket::connected);
        wait_.wakeOn(socket_.get(), &QAbstractSocket::errorOccurred);
        wait_.wakeOn(socket_.get(), &QAbstractSocket::disconnected);
        wait_.wakeOn(socket_.get(), &QIODevice::bytesWritten);
        wait_.wakeOn(socket_.get(), &QIODevice::readyRead);
        if (ssl_) {
            wait_.wakeOn(ssl_, &QSslSocket::encrypted);
            wait_.wakeOn(ssl_, &QSslSocket::encryptedBytesWritten);
        }
    }
    // Drops the connection: whatever the server still sends is not wanted.
    ~OwnConnection() { socket_->abort(); }
    Q_DISABLE_COPY_MOVE(OwnConnection)

    // Connects, TLS handshake included, within `limit`.
    QCoro::Task<void> open(const QUrl& url, Duration limit) {
        const auto port = quint16(url.port(ssl_ ? 443 : 80));
        if (ssl_) {
            ssl_->connectToHostEncrypted(url.host(), port);
        } else {
            socket_->connectToHost(url.host(), port);
        }
        const auto settled = [this] { return ended() || connected(); };
        if (!co_await wait_.until(settled, limit)) {
            throw TimeoutException();
        }
        if (!connected()) {
            raise();
        }
    }

    // Waits for the response head within `limit`; the reader then holds it.
    QCoro::Task<void> readHead(ResponseReader& reader, Duration limit) {
        bool haveHead = false;
        const auto headOrEnd = [&] {
            haveHead = haveHead || reader.feedHead(socket_->readAll());
            return haveHead || ended();
        };
        if (!co_await wait_.until(headOrEnd, limit)) {
            throw TimeoutException();
        }
        if (!haveHead) {
            raise();
        }
    }

    // Reads a body the reader keeps (a JSON answer) within `limit`.
    QCoro::Task<void> readBody(ResponseReader& reader, Duration limit) {
        bool haveBody = false;
        const auto body = [&] {
            const bool closed = ended() || socket_->state() != QAbstractSocket::ConnectedState;
            haveBody = haveBody || reader.feedBody(socket_->readAll(), closed);
            return haveBody;
        };
        if (!co_await wait_.until(body, limit)) {
            throw TimeoutException();
        }
    }

    [[nodiscard]] QTcpSocket& socket() { return *socket_; }
    [[nodiscard]] SignalWait& wait() { return wait_; }
    [[nodiscard]] bool ended() const { return failure_.has_value() || closed_; }
    // Ended by the server's close rather than by an error.
    [[nodiscard]] bool closedByPeer() const {
        return ended() && (!failure_ || *failure_ == QAbstractSocket::RemoteHostClosedError);
    }
    [[nodiscard]] bool flushed() const {
        return socket_->bytesToWrite() == 0 && (!ssl_ || ssl_->encryptedBytesToWrite() == 0);
    }

    // The failure that ended the connection.
    [[noreturn]] void raise() const {
        if (failure_ && *failure_ != QAbstractSocket::RemoteHostClosedError) {
            throwSocketError(*failure_, failureText_);
        }
        throw HttpProtocolException(QStringLiteral("connection closed"));
    }

private:
    [[nodiscard]] bool connected() const {
        return ssl_ ? ssl_->isEncrypted() : socket_->state() == QAbstractSocket::ConnectedState;
    }

    // Declared first so that the wait lets go of the socket's signals before the socket goes.
    std::unique_ptr<QTcpSocket> socket_;
    QSslSocket* ssl_ = nullptr;
    std::optional<QAbstractSocket::SocketError> failure_;
    QString failureText_;
    bool closed_ = false;
    SignalWait wait_;
};

// The head of a request on an own connection; `host` is the server's own name (and port).
QByteArray requestHead(const char* method, const QUrl& url, const QByteArray& host,
                       const HeaderList& headers, const QByteArray& extra) {
    QByteArray head = QByteArray(method) + ' ' +
                      url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                      " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: Orvel\r\n";
    for (const auto& [name, value] : headers) {
        head += name.toUtf8() + ": " + value.toUtf8() + "\r\n";
    }
    return head + extra + "Connection: close\r\n\r\n";
}

QString speedDownPath() {
    return QStringLiteral("/v1/speed?bytes=%1").arg(HttpApi::kSpeedBytes);
}

QString speedUpPath() {
    return QStringLiteral("/v1/speed");
}

ApiException notMeasured(int status) {
    // A success other than 200 carries no measurement either.
    return ApiException(status, QStringLiteral("http_%1").arg(status),
                        tx("Ошибка сервера (%1)", "Server error (%1)").arg(status));
}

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
        const QUrl url = co_await _directUrl(speedDownPath());
        OwnConnection connection(*clock_, *this, client_->ssl,
                                 url.scheme() != QString::fromLatin1("http"));
        co_await connection.open(url, limits_.connect);
        QTcpSocket& socket = connection.socket();
        const QByteArray host = url.host() == baseUrl_.host() ? hostHeaderOf(url) : _hostHeader();
        socket.write(requestHead("GET", url, host, _headers(token, {}, false), {}));

        ResponseReader reader;
        co_await connection.readHead(reader, limits_.speedHead);
        const int status = reader.status();
        if (status != 200) {
            co_await connection.readBody(reader, limits_.body);
            (void)_result(status, objectBody(reader.body()));
            throw notMeasured(status);
        }

        BodyCounter counter(reader.contentLength(), reader.chunked());
        const auto chunkOrEnd = [&] { return socket.bytesAvailable() > 0 || connection.ended(); };
        const qint64 durationUs = std::chrono::microseconds(limits_.speedDuration).count();
        const qint64 reportUs = std::chrono::microseconds(limits_.speedReport).count();
        QByteArray scratch(kSpeedReadSize, Qt::Uninitialized);
        QElapsedTimer timer;
        qint64 bytes = 0;
        qint64 lastReport = 0;
        // Body bytes that came with the head are the first chunk.
        QByteArray chunk = reader.takeRest();
        while (!counter.complete()) {
            qint64 payload = 0;
            if (!chunk.isEmpty()) {
                payload = counter.feed(std::exchange(chunk, {}));
            } else {
                if (!co_await connection.wait().until(chunkOrEnd, limits_.speedStall)) {
                    throw TimeoutException();
                }
                qint64 received = 0;
                for (qint64 n = 0; (n = socket.read(scratch.data(), scratch.size())) > 0;) {
                    received += n;
                    payload += counter.feed(QByteArrayView(scratch.data(), n));
                }
                if (received == 0) {
                    if (connection.closedByPeer() && counter.endsAtClose()) {
                        break;
                    }
                    connection.raise();
                }
            }
            if (payload == 0) {
                continue;  // framing only
            }
            if (!timer.isValid()) {
                // The first chunk carries the connection's start-up; it only starts the clock.
                timer.start();
                continue;
            }
            bytes += payload;
            const qint64 elapsed = microsecondsOf(timer);
            if (elapsed - lastReport > reportUs) {
                lastReport = elapsed;
                if (onProgress) {
                    onProgress(megabitsPerSecond(bytes, elapsed));
                }
            }
            if (elapsed >= durationUs) {
                break;
            }
        }
        // Leaving drops the connection, which cancels the rest of the transfer.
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
// Upload speed: a chunked body that stops at a time limit, which Qt's HTTP client cannot send.

QCoro::Task<double> HttpApi::speedUp(QString token, SpeedProgress onProgress) {
    try {
        const QUrl url = co_await _directUrl(speedUpPath());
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
    OwnConnection connection(*clock_, *this, client_->ssl,
                             url.scheme() != QString::fromLatin1("http"));
    co_await connection.open(url, limits_.connect);
    QTcpSocket& socket = connection.socket();
    const QByteArray host = url.host() == baseUrl_.host() ? hostHeaderOf(url) : _hostHeader();
    socket.write(requestHead("POST", url, host, _headers(token, {}, false),
                             "content-type: application/octet-stream\r\n"
                             "Transfer-Encoding: chunked\r\n"));

    const QByteArray buffer = crypto::randomBytes(kSpeedBuffer);
    const QByteArray frame = QByteArray::number(kSpeedBuffer, 16) + "\r\n" + buffer + "\r\n";
    const qint64 durationUs = std::chrono::microseconds(limits_.speedDuration).count();
    const qint64 reportUs = std::chrono::microseconds(limits_.speedReport).count();
    const auto flushedOrAnswered = [&] {
        return connection.ended() || socket.bytesAvailable() > 0 || connection.flushed();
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
        socket.write(frame);
        if (!co_await connection.wait().until(flushedOrAnswered, limits_.speedStall)) {
            throw TimeoutException();
        }
        if (socket.bytesAvailable() > 0) {
            // The server answered before the body ended (a refusal): read that answer.
            answeredEarly = true;
            break;
        }
        if (connection.ended()) {
            connection.raise();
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
        socket.write("0\r\n\r\n");
    }

    ResponseReader reader;
    co_await connection.readHead(reader, limits_.speedHead);
    co_await connection.readBody(reader, limits_.speedHead);
    socket.abort();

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
