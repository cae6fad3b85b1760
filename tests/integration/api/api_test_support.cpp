/*
 * Provides the pieces the API integration tests share: a coroutine wrapper that records a task's
 * value or exception and raises a done flag, an event-loop spin that runs until that flag is set,
 * a client factory wired to a simulator's pin, envelope key and certificate, a scope that restores
 * the previous language, and a fixture that keeps one simulator per suite. The runner in the
 * header starts settle, then spins until done, then rethrows any stored exception. This order lets
 * a throwing task end the wait instead of hanging it.
 */
#include "api_test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>

#include "base/lang.h"

namespace nolvara::testing {

// The exception is stored rather than rethrown so that done is always set. done is written last,
// so spinUntil only returns once the error is already in place.
QCoro::Task<void> detail::settle(QCoro::Task<void> task, std::exception_ptr* error, bool* done) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

void detail::spinUntil(const bool& done) {
    while (!done) {
        // The 50 ms cap makes the loop check done again even when no event arrives.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
}

// Allows 500 ms for a name lookup and 10 ms between ping connections; the other limits keep their
// defaults.
HttpApiLimits ClientSetup::testLimits() {
    HttpApiLimits limits;
    limits.lookup = 500ms;
    limits.pingPause = 10ms;
    return limits;
}

std::unique_ptr<HttpApi> makeClient(const DevServer& server, ClientSetup setup) {
    HttpApiOptions options;
    // value_or only applies when no pin was given, so pinned(QString()) really sends an empty pin.
    options.pin = setup.pin.value_or(server.pin());
    options.envelopeKey = server.envelopePublicKey();
    QFile certificate(server.certificatePath());
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // an unreadable file leaves a null certificate.
    EXPECT_TRUE(certificate.open(QIODevice::ReadOnly));
    options.extraCdnCertificate = QSslCertificate(certificate.readAll(), QSsl::Pem);
    options.limits = setup.limits;
    return std::make_unique<HttpApi>(
        setup.base.value_or(server.directUrl()),
        setup.cdn ? std::optional<QUrl>(server.cdnUrl()) : std::nullopt, options);
}

QUrl withHost(QUrl url, const QString& host) {
    url.setHost(host);
    return url;
}

LangScope::LangScope(Lang lang) : saved_(currentLang()) {
    setCurrentLang(lang);
}

LangScope::~LangScope() {
    setCurrentLang(saved_);
}

// Created in SetUpTestSuite and deleted in TearDownTestSuite, so every test in a suite talks to
// the same simulator.
DevServer* ApiTest::server_ = nullptr;

void ApiTest::SetUpTestSuite() {
    server_ = new DevServer;
}

void ApiTest::TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
}

void ApiTest::SetUp() {
    // The reset comes before sign-in, so each test starts with exactly one freshly signed-in
    // device and its token.
    server().reset();
    token = QString::fromStdString(server().signIn()["device_token"].get<std::string>());
}

}  // namespace nolvara::testing
