#pragma once

// A plain-HTTP peer on 127.0.0.1 for the probes: answers every request with a fixed response,
// or takes it and never answers. Runs on the test's event loop.

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <map>

namespace nolvara::fakes {

class HttpPeer final {
public:
    HttpPeer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { onData(socket); });
            }
        });
    }

    // Every request gets this status line and body from now on.
    void answer(int status, const QByteArray& body) {
        silent_ = false;
        response_ = "HTTP/1.1 " + QByteArray::number(status) +
                    " Whatever\r\nContent-Length: " + QByteArray::number(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
    }
    // Requests are read and never answered.
    void silence() { silent_ = true; }

    [[nodiscard]] QUrl url(const QString& path = QStringLiteral("/generate_204")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
    }
    // Complete request heads received so far.
    [[nodiscard]] int requests() const { return requests_; }

private:
    QTcpServer server_;
    QByteArray response_;
    bool silent_ = false;
    int requests_ = 0;

    void onData(QTcpSocket* socket) {
        QByteArray& seen = buffers_[socket];
        seen += socket->readAll();
        if (!seen.contains("\r\n\r\n")) {
            return;
        }
        seen.clear();
        ++requests_;
        if (!silent_) {
            socket->write(response_);
            socket->disconnectFromHost();
        }
    }
    std::map<QTcpSocket*, QByteArray> buffers_;
};

}  // namespace nolvara::fakes
