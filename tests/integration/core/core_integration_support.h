#pragma once

// The application core wired to its real parts: the control-server client against the local
// simulator, the process engine running the fake tunnel program, the settings store on a real
// folder. The controller's own timers run on a VirtualClock; the real parts (sockets, child
// processes) run on the event loop and keep their own real-time limits. A test moves virtual
// time only while none of the real parts has work in flight, so every timer of the controller
// fires at its exact virtual moment and never races a socket or a process.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "api/api_client.h"
#include "base/async.h"
#include "base/clock.h"
#include "base/errors.h"
#include "vpn/vpn_engine.h"

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace nolvara::coretest {

// Real operations of the wrapped parts that have started and not yet ended.
struct InFlight {
    int count = 0;
    struct Scope {
        explicit Scope(InFlight& f) : flight(f) { ++flight.count; }
        ~Scope() { --flight.count; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        InFlight& flight;
    };
};

// The real control-server client, counted while a request is out.
class CountingApi final : public ApiClient {
public:
    CountingApi(std::unique_ptr<ApiClient> inner, InFlight& flight)
        : inner_(std::move(inner)), flight_(flight) {}

    QStringList calls;  // operation names, in the order they were made

    [[nodiscard]] ApiPath preferredPath() const override { return inner_->preferredPath(); }
    void setPreferredPath(ApiPath path) override { inner_->setPreferredPath(path); }
    [[nodiscard]] ApiPath activePath() const override { return inner_->activePath(); }
    [[nodiscard]] std::optional<ApiPath> lastPath() const override { return inner_->lastPath(); }
    [[nodiscard]] std::optional<QString> country() const override { return inner_->country(); }
    void setCountry(std::optional<QString> c) override { inner_->setCountry(std::move(c)); }
    [[nodiscard]] std::optional<QString> fallbackIp() const override {
        return inner_->fallbackIp();
    }
    void setFallbackIp(std::optional<QString> ip) override { inner_->setFallbackIp(std::move(ip)); }

    QCoro::Task<Activation> activate(QString code, QString deviceName,
                                     std::optional<QString> deviceId, QString platform,
                                     std::optional<QString> replaceDeviceId) override {
        InFlight::Scope scope(flight_);
        calls.append(QStringLiteral("activate"));
        co_return co_await inner_->activate(std::move(code), std::move(deviceName),
                                            std::move(deviceId), std::move(platform),
                                            std::move(replaceDeviceId));
    }
    QCoro::Task<std::optional<VpnConfig>> config(QString token,
                                                 std::optional<QString> etag) override {
        InFlight::Scope scope(flight_);
        calls.append(QStringLiteral("config"));
        co_return co_await inner_->config(std::move(token), std::move(etag));
    }
    QCoro::Task<AccountState> account(QString token) override {
        InFlight::Scope scope(flight_);
        calls.append(QStringLiteral("account"));
        co_return co_await inner_->account(std::move(token));
    }
    QCoro::Task<void> deleteDevice(QString token, QString deviceId) override {
        InFlight::Scope scope(flight_);
        calls.append(QStringLiteral("deleteDevice ") + deviceId);
        co_await inner_->deleteDevice(std::move(token), std::move(deviceId));
    }
    QCoro::Task<PairCode> pairCode(QString token) override {
        InFlight::Scope scope(flight_);
        calls.append(QStringLiteral("pairCode"));
        co_return co_await inner_->pairCode(std::move(token));
    }
    QCoro::Task<void> report(QString token, ProblemReport report) override {
        InFlight::Scope scope(flight_);
        calls.append(QStringLiteral("report"));
        co_await inner_->report(std::move(token), std::move(report));
    }
    QCoro::Task<UpdateCheck> updates(QString token, qint64 build, QString platform) override {
        InFlight::Scope scope(flight_);
        calls.append(QStringLiteral("updates"));
        co_return co_await inner_->updates(std::move(token), build, std::move(platform));
    }
    QCoro::Task<PingResult> ping() override {
        InFlight::Scope scope(flight_);
        co_return co_await inner_->ping();
    }
    QCoro::Task<double> speedDown(QString token, SpeedProgress onProgress) override {
        InFlight::Scope scope(flight_);
        co_return co_await inner_->speedDown(std::move(token), std::move(onProgress));
    }
    QCoro::Task<double> speedUp(QString token, SpeedProgress onProgress) override {
        InFlight::Scope scope(flight_);
        co_return co_await inner_->speedUp(std::move(token), std::move(onProgress));
    }
    QCoro::Task<void> download(QString location, QString target,
                               DownloadProgress onProgress) override {
        InFlight::Scope scope(flight_);
        co_await inner_->download(std::move(location), std::move(target), std::move(onProgress));
    }

private:
    std::unique_ptr<ApiClient> inner_;
    InFlight& flight_;
};

// The real engine, counted while it works, with the virtual moment of every start recorded.
class CountingEngine final : public VpnEngine {
    Q_OBJECT

public:
    CountingEngine(std::unique_ptr<VpnEngine> inner, InFlight& flight, Clock& virtualClock)
        : inner_(std::move(inner)), flight_(flight), clock_(virtualClock) {
        QObject::connect(inner_.get(), &VpnEngine::statusChanged, this,
                         [this](VpnStatus status) { Q_EMIT statusChanged(status); });
    }

    QList<QDateTime> startedAt;  // virtual time of each start
    QStringList configs;         // configuration text of each start
    int stops = 0;
    int forgets = 0;

    QCoro::Task<void> start(QString config, QSet<QString> expectedExits,
                            Progress onProgress) override {
        InFlight::Scope scope(flight_);
        startedAt.append(clock_.now());
        configs.append(config);
        co_await inner_->start(std::move(config), std::move(expectedExits), std::move(onProgress));
    }
    QCoro::Task<void> stop() override {
        InFlight::Scope scope(flight_);
        ++stops;
        co_await inner_->stop();
    }
    QCoro::Task<void> forget() override {
        InFlight::Scope scope(flight_);
        ++forgets;
        co_await inner_->forget();
    }
    QCoro::Task<bool> check() override {
        InFlight::Scope scope(flight_);
        co_return co_await inner_->check();
    }
    [[nodiscard]] VpnStatus status() const override { return inner_->status(); }
    [[nodiscard]] std::optional<QString> exitReason() const override {
        return inner_->exitReason();
    }

private:
    std::unique_ptr<VpnEngine> inner_;
    InFlight& flight_;
    Clock& clock_;
};

// The probe target of the engine: plain HTTP on 127.0.0.1 answering 204, or, once refused,
// no listener at all so that every probe fails at once.
class ProbePeer final {
public:
    ProbePeer() {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (socket->peek(socket->bytesAvailable()).contains("\r\n\r\n")) {
                        socket->readAll();
                        socket->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
                        socket->disconnectFromHost();
                    }
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        port_ = server_.serverPort();
    }

    [[nodiscard]] QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(port_));
    }
    void refuse() { server_.close(); }

private:
    QTcpServer server_;
    quint16 port_ = 0;
};

// Outcome of a task run detached on the event loop.
struct Outcome {
    bool done = false;
    std::exception_ptr error;
    [[nodiscard]] QString errorText() const {
        return error ? kindName(error) + QStringLiteral(": ") + describe(error) : QString();
    }
};

inline std::shared_ptr<Outcome> launch(QCoro::Task<void> task) {
    auto outcome = std::make_shared<Outcome>();
    startDetached([](QCoro::Task<void> t, std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
    }(std::move(task), outcome));
    return outcome;
}

// Runs the event loop and virtual time together (see the top of this file).
class Driver final {
public:
    Driver(VirtualClock& clock, InFlight& flight) : clock_(clock), flight_(flight) {}

    // Runs until `condition` holds. With `moveTime`, virtual time goes on in small steps
    // whenever no real operation is out; at most `horizon` of it. The real-time guard only keeps
    // a broken case from hanging and measures nothing.
    bool until(const std::function<bool()>& condition, bool moveTime = true,
               Duration horizon = std::chrono::minutes(20)) {
        const QDateTime end = clock_.now().addMSecs(horizon.count());
        QElapsedTimer guard;
        guard.start();
        while (!condition()) {
            if (guard.elapsed() > 40000 || clock_.now() > end) {
                return false;
            }
            if (flight_.count > 0 || !moveTime) {
                QCoreApplication::processEvents(
                    QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                continue;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (flight_.count == 0 && !condition()) {
                clock_.advance(kStep);
            }
        }
        return true;
    }

    // Runs `task` to its end; empty text on success, else the error's kind and description.
    QString finish(QCoro::Task<void> task) {
        auto outcome = launch(std::move(task));
        if (!until([&] { return outcome->done; })) {
            return QStringLiteral("did not finish");
        }
        return outcome->errorText();
    }

    // Lets every real operation end without moving virtual time.
    bool settle() {
        return until([this] { return flight_.count == 0; }, false);
    }

private:
    static constexpr Duration kStep = std::chrono::milliseconds(100);
    VirtualClock& clock_;
    InFlight& flight_;
};

}  // namespace nolvara::coretest
