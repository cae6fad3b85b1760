/*
 * Starts the simulator program as a child process and reads its standard-output lines until
 * "ready" to learn the three listener URLs. It then asks the admin listener for the pin and
 * envelope key. Every later control method goes through call, which opens a new httplib client to
 * the admin URL for each request; require adds a check that throws unless the status is 200. The
 * process, listener URLs and any temporary data folder live in Impl, which the object owns. The
 * destructor kills the process if it is still running.
 */
#include "support/devserver.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtGlobal>
#include <stdexcept>

#include "base/build_settings.h"

namespace nolvara::testing {

namespace {

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Prefixes every error with "DevServer: " so a failing test shows which helper threw. Being
// noreturn also lets the send lambda below end without a return after its last branch.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("DevServer: " + what);
}

// A non-empty NOLVARA_DEVSERVER wins; an unset or empty one falls back to the path fixed at build
// time.
QString program() {
    QString fromEnv = qEnvironmentVariable("NOLVARA_DEVSERVER");
    return fromEnv.isEmpty() ? QStringLiteral(NOLVARA_DEVSERVER_PROGRAM) : fromEnv;
}

}  // namespace

// temporaryData stays null when the caller names a data folder. direct, cdn and admin stay empty
// until the startup lines name them. pin and envelopeKey are empty when /admin/info lacks those
// keys.
struct DevServer::Impl {
    QProcess process;
    std::unique_ptr<QTemporaryDir> temporaryData;
    QString dataDir;
    QString keysDir;
    QUrl direct;
    QUrl cdn;
    QUrl admin;
    QString pin;
    QString envelopeKey;
};

DevServer::DevServer() : DevServer(Options{}) {}

DevServer::DevServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->keysDir = options.keysDir.isEmpty() ? QString::fromUtf8(settings::kDevserverKeysDir)
                                               : options.keysDir;
    impl_->dataDir = options.dataDir;
    // The QTemporaryDir is kept in Impl so the folder lasts exactly as long as the server object.
    if (impl_->dataDir.isEmpty()) {
        impl_->temporaryData = std::make_unique<QTemporaryDir>();
        if (!impl_->temporaryData->isValid())
            fail("cannot create a temporary data folder");
        impl_->dataDir = impl_->temporaryData->path();
    }
    // Port 0 on each listener lets the simulator pick free ports; the real addresses come back in
    // its startup lines.
    QStringList arguments = {QStringLiteral("--port"),       QStringLiteral("0"),
                             QStringLiteral("--cdn-port"),   QStringLiteral("0"),
                             QStringLiteral("--admin-port"), QStringLiteral("0"),
                             QStringLiteral("--keys"),       impl_->keysDir,
                             QStringLiteral("--data"),       impl_->dataDir};
    // Each spec becomes its own pair, so faults {"a","b"} give "--fault a --fault b".
    for (const QString& fault : options.faults)
        arguments << QStringLiteral("--fault") << fault;
    // Any non-zero integer turns verbose output on; a non-numeric value reads as 0 and leaves it
    // off.
    if (qEnvironmentVariableIntValue("NOLVARA_DEVSERVER_VERBOSE") != 0)
        arguments << QStringLiteral("--verbose");
    arguments << options.arguments;

    QProcess& p = impl_->process;
    p.setProgram(program());
    p.setArguments(arguments);
    // Standard error goes straight to the test's own stderr, while standard output stays readable
    // here for the handshake lines.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start();
    // A bounded real wait: the simulator is a real process and must say "ready" first.
    QDeadlineTimer deadline(20000);
    // One 20-second deadline covers both starting and becoming ready; it is not a limit per step.
    if (!p.waitForStarted(static_cast<int>(deadline.remainingTime())))
        fail("cannot start " + utf8(program()) + ": " + utf8(p.errorString()));
    bool ready = false;
    while (!ready) {
        while (!p.canReadLine()) {
            // A failed wait also covers a process that exited early. The kill and bounded reap
            // happen here because a destructor does not run when its constructor throws.
            if (deadline.hasExpired() ||
                !p.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
                p.kill();
                p.waitForFinished(5000);
                fail("the simulator did not become ready");
            }
        }
        const QString line = QString::fromUtf8(p.readLine()).trimmed();
        const QString value = line.section(QLatin1Char(' '), 1);
        if (line == QLatin1String("ready"))
            ready = true;
        else if (line.startsWith(QLatin1String("direct ")))
            impl_->direct = QUrl(value);
        else if (line.startsWith(QLatin1String("cdn ")))
            impl_->cdn = QUrl(value);
        else if (line.startsWith(QLatin1String("admin ")))
            impl_->admin = QUrl(value);
    }
    // "ready" alone is not enough: all three URLs must have been announced before it, since an
    // empty QUrl is not valid.
    if (!impl_->direct.isValid() || !impl_->cdn.isValid() || !impl_->admin.isValid())
        fail("the simulator did not name its listeners");
    Json info = require(QStringLiteral("GET"), QStringLiteral("/admin/info"));
    // Missing keys give empty strings rather than an exception.
    impl_->pin = QString::fromStdString(info.value("pin", ""));
    impl_->envelopeKey = QString::fromStdString(info.value("envelope_public_key", ""));
}

// The process is killed, not asked to stop, and the wait is capped at 5 seconds so a hung
// simulator cannot block teardown.
DevServer::~DevServer() {
    if (impl_->process.state() != QProcess::NotRunning) {
        impl_->process.kill();
        impl_->process.waitForFinished(5000);
    }
}

QUrl DevServer::directUrl() const {
    return impl_->direct;
}

QUrl DevServer::cdnUrl() const {
    return impl_->cdn;
}

QUrl DevServer::adminUrl() const {
    return impl_->admin;
}

// QUrl::port returns -1 when the URL carries no port.
int DevServer::directPort() const {
    return impl_->direct.port();
}

int DevServer::cdnPort() const {
    return impl_->cdn.port();
}

QString DevServer::dataDir() const {
    return impl_->dataDir;
}

QString DevServer::certificatePath() const {
    return impl_->keysDir + QStringLiteral("/tls-cert.pem");
}

QString DevServer::pin() const {
    return impl_->pin;
}

QString DevServer::envelopePublicKey() const {
    return impl_->envelopeKey;
}

DevServer::AdminAnswer DevServer::call(const QString& method, const QString& path,
                                       const Json& body) const {
    // No connection is reused; each call connects to the admin host and port again.
    httplib::Client client(utf8(impl_->admin.host()), impl_->admin.port());
    // httplib takes these timeouts in seconds.
    client.set_connection_timeout(5);
    client.set_read_timeout(15);
    const std::string target = utf8(path);
    // A null body becomes an empty payload; only the POST branch sends it.
    const std::string payload = body.is_null() ? std::string() : body.dump();
    // Methods are compared case-sensitively; any other method throws before anything is sent.
    auto send = [&]() -> httplib::Result {
        if (method == QLatin1String("GET"))
            return client.Get(target);
        if (method == QLatin1String("POST"))
            return client.Post(target, payload, "application/json");
        if (method == QLatin1String("DELETE"))
            return client.Delete(target);
        fail("unsupported admin method " + utf8(method));
    };
    httplib::Result result = send();
    // Only transport failures throw here; an HTTP error status is returned to the caller.
    if (!result)
        fail(utf8(method) + " " + target + ": " + httplib::to_string(result.error()));
    AdminAnswer answer;
    answer.status = result->status;
    // Parsing with exceptions off turns a non-JSON body into null, while the status is kept.
    answer.body = Json::parse(result->body, nullptr, false);
    if (answer.body.is_discarded())
        answer.body = nullptr;
    return answer;
}

// The public form does no status check, so tests can assert on refusals themselves.
DevServer::AdminAnswer DevServer::admin(const QString& method, const QString& path,
                                        const Json& body) const {
    return call(method, path, body);
}

DevServer::Json DevServer::require(const QString& method, const QString& path,
                                   const Json& body) const {
    AdminAnswer answer = call(method, path, body);
    // Any status other than exactly 200 throws, other 2xx codes included; the message carries the
    // dumped body, "null" when it was not JSON.
    if (answer.status != 200) {
        fail(utf8(method) + " " + utf8(path) + " answered " + std::to_string(answer.status) + ": " +
             answer.body.dump());
    }
    return answer.body;
}

// nlohmann's at throws if the answer has no "id".
int DevServer::addFault(const QString& spec) {
    return require(QStringLiteral("POST"), QStringLiteral("/admin/faults"),
                   Json{{"spec", utf8(spec)}})
        .at("id")
        .get<int>();
}

int DevServer::addFault(const Json& fault) {
    return require(QStringLiteral("POST"), QStringLiteral("/admin/faults"), fault)
        .at("id")
        .get<int>();
}

void DevServer::removeFault(int id) {
    // The id goes into the path, so 7 becomes /admin/faults/7.
    require(QStringLiteral("DELETE"), QStringLiteral("/admin/faults/%1").arg(id));
}

void DevServer::clearFaults() {
    require(QStringLiteral("DELETE"), QStringLiteral("/admin/faults"));
}

DevServer::Json DevServer::requests(const QString& route) const {
    QString path = QStringLiteral("/admin/requests");
    // The route is appended without URL encoding.
    if (!route.isEmpty())
        path += QStringLiteral("?route=") + route;
    return require(QStringLiteral("GET"), path).at("requests");
}

void DevServer::clearRequests() {
    require(QStringLiteral("DELETE"), QStringLiteral("/admin/requests"));
}

DevServer::Json DevServer::reports() const {
    return require(QStringLiteral("GET"), QStringLiteral("/admin/reports")).at("reports");
}

DevServer::Json DevServer::accounts() const {
    return require(QStringLiteral("GET"), QStringLiteral("/admin/accounts")).at("accounts");
}

DevServer::Json DevServer::signIn(const QString& code, const Json& extra) {
    Json body = {{"code", utf8(code)}};
    // Keys from extra are written after "code", so an extra "code" replaces the default.
    for (const auto& [key, value] : extra.items())
        body[key] = value;
    AdminAnswer answer = call(QStringLiteral("POST"), QStringLiteral("/admin/signin"), body);
    // Unlike require, a non-200 answer that carries JSON is returned, so a refusal's error and
    // devices can be inspected; only an answer without JSON throws.
    if (answer.body.is_null())
        fail("sign-in answered " + std::to_string(answer.status) + " without JSON");
    return answer.body;
}

DevServer::Json DevServer::setUpdate(const Json& offer) {
    return require(QStringLiteral("POST"), QStringLiteral("/admin/update"), offer);
}

void DevServer::clearUpdate() {
    require(QStringLiteral("DELETE"), QStringLiteral("/admin/update"));
}

void DevServer::setConfig(const Json& document, bool verbatim) {
    require(QStringLiteral("POST"),
            verbatim ? QStringLiteral("/admin/config?verbatim=1") : QStringLiteral("/admin/config"),
            document);
}

void DevServer::resetConfig() {
    require(QStringLiteral("DELETE"), QStringLiteral("/admin/config"));
}

void DevServer::reset() {
    require(QStringLiteral("POST"), QStringLiteral("/admin/reset"));
}

}  // namespace nolvara::testing
