/*
 * Wraps Windows tools, Qt networking and host lookups in coroutines whose failures turn into
 * neutral results. _run starts a program and yields its trimmed UTF-8 output. The Wi-Fi name,
 * running programs, machine fingerprint and Telegram opening are each built from a runner call
 * plus a pure parser that tests can call directly. Interface enumeration and host lookups pass
 * their results from a thread-pool job or a lookup callback to a QPromise, whose future the
 * coroutine awaits. _trace fetches a page in three steps, each bounded by SignalOrTimeout;
 * publicAddress and the leak test read its key=value lines with _field.
 */
#include "system/system_commands.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFuture>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QThreadPool>
#include <algorithm>
#include <coroutine>
#include <memory>
#include <set>
#include <vector>

#include "base/async.h"
#include "base/build_settings.h"
#include "base/crypto.h"
#include "base/process.h"
#include "vpn/addresses.h"

// Note: string literals are built outside coroutine bodies (g++ 12 cannot place the static
// array behind QStringLiteral in a coroutine frame).
namespace nolvara {

namespace {

QString cmdProgram() {
    return QStringLiteral("cmd");
}

QStringList wifiReportArguments() {
    // chcp 65001 switches the console to UTF-8 so that non-Latin network names survive.
    return {QStringLiteral("/c"), QStringLiteral("chcp 65001 >nul & netsh wlan show interfaces")};
}

QString regProgram() {
    return QStringLiteral("reg");
}

// hwidFrom reads the GUID from the "MachineGuid REG_SZ" line that this query prints.
QStringList machineGuidQuery() {
    return {QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
            QStringLiteral("/v"), QStringLiteral("MachineGuid")};
}

// /ve asks for the key's default value; when the HKCR\tg key is absent, reg exits with a non-zero
// code, which _run turns into none.
QStringList telegramSchemeQuery() {
    return {QStringLiteral("query"), QStringLiteral("HKCR\\tg"), QStringLiteral("/ve")};
}

QString taskListProgram() {
    return QStringLiteral("tasklist");
}

// CSV without a header line: each line starts with the quoted image name, which appsFrom takes.
QStringList taskListArguments() {
    return {QStringLiteral("/fo"), QStringLiteral("csv"), QStringLiteral("/nh")};
}

QString rundllProgram() {
    return QStringLiteral("rundll32");
}

// FileProtocolHandler hands the link to whatever handler the system has registered for its scheme.
QStringList openLinkArguments(const QString& link) {
    return {QStringLiteral("url.dll,FileProtocolHandler"), link};
}

// Only for cmd does _run set verbatimWindowsArguments; the test ignores case and accepts the name
// with or without ".exe".
bool isCmd(const QString& executable) {
    return executable.compare(QLatin1String("cmd"), Qt::CaseInsensitive) == 0 ||
           executable.compare(QLatin1String("cmd.exe"), Qt::CaseInsensitive) == 0;
}

// Waits for the first of some signals or for a time limit. Signals are delivered queued and through
// a shared state, so that a late or second emission after the wait is over never touches a finished
// awaiter or re-enters the sender.
class SignalOrTimeout {
    // Shared by the awaiter, the queued slots and the timer callback through shared_ptr, so it
    // outlives the SignalOrTimeout; a late slot or timer then only finds done set and returns.
    struct State {
        std::coroutine_handle<> handle;
        bool done = false;
        bool timedOut = false;

        // The first call wins: it records whether the time limit ended the wait and resumes the
        // suspended coroutine once. The handle is cleared before resuming, so the state never
        // keeps the handle of a coroutine that has moved on.
        void finish(bool byTimeout) {
            if (done) {
                return;
            }
            done = true;
            timedOut = byTimeout;
            if (auto h = std::exchange(handle, {})) {
                h.resume();
            }
        }
    };

public:
    SignalOrTimeout(Clock& clock, Duration limit) : clock_(clock), limit_(limit) {}
    ~SignalOrTimeout() { disconnectAll(); }
    SignalOrTimeout(const SignalOrTimeout&) = delete;
    SignalOrTimeout& operator=(const SignalOrTimeout&) = delete;

    template <typename Sender, typename Signal>
    void on(Sender* sender, Signal signal) {
        // The sender is also the context object, so Qt drops the connection when the sender is
        // destroyed; the slot captures only the shared state, never this.
        connections_.push_back(QObject::connect(
            sender, signal, sender, [state = state_] { state->finish(false); },
            Qt::QueuedConnection));
    }

    // co_await wait(): true when a signal came first.
    auto wait() {
        struct Awaiter {
            SignalOrTimeout* self;
            // A queued signal delivered before the wait began has already finished the state; in
            // that case there is no suspension and no timer.
            bool await_ready() const noexcept { return self->state_->done; }
            // The timer starts only on suspension, so the limit counts from the wait, not from
            // construction.
            void await_suspend(std::coroutine_handle<> handle) {
                self->state_->handle = handle;
                self->timer_ = self->clock_.singleShot(
                    self->limit_, [state = self->state_] { state->finish(true); });
            }
            // Connections and the timer go as soon as the wait ends, so neither a later signal nor
            // the timer acts on this step; the result is true unless the timer finished the state.
            bool await_resume() const {
                self->disconnectAll();
                self->timer_.reset();
                return !self->state_->timedOut;
            }
        };
        return Awaiter{this};
    }

private:
    void disconnectAll() {
        for (const auto& connection : connections_) {
            QObject::disconnect(connection);
        }
        connections_.clear();
    }

    Clock& clock_;
    Duration limit_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<QMetaObject::Connection> connections_;
    std::unique_ptr<Timer> timer_;
};

// A unique_ptr deleter: deleteLater defers destruction to the event loop, so an object still
// inside one of its own signal emissions is not deleted under it.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

QNetworkRequest traceRequest(const TraceOptions& options) {
    QNetworkRequest request(options.url);
    // The extra certificates are added to a copy of the default configuration, so the system store
    // stays trusted and the global default is left untouched.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (!options.extraCaCertificates.isEmpty()) {
        ssl.addCaCertificates(options.extraCaCertificates);
    }
    request.setSslConfiguration(ssl);
    // One plain HTTP/1.1 exchange keeps the three timed steps distinct.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // 0 turns off Qt's transfer timeout; _trace's own step limits do all the timing.
    request.setTransferTimeout(0);
    return request;
}

// The status-code attribute becomes valid once the response head is parsed; a finished reply
// counts too, so an error that comes without a head also ends the head step.
bool headArrived(const QNetworkReply& reply) {
    return reply.isFinished() ||
           reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// Turns the future into a task, so systemInterfaces can return a task without being a coroutine
// itself.
QCoro::Task<QList<InterfaceAddresses>> awaitInterfaces(QFuture<QList<InterfaceAddresses>> future) {
    co_return co_await future;
}

}  // namespace

QCoro::Task<QStringList> lookupHost(QString host) {
    // Shared with the lookup callback, which runs after this coroutine has suspended; the future
    // is taken and started before the lookup is issued.
    auto promise = std::make_shared<QPromise<QStringList>>();
    QFuture<QStringList> future = promise->future();
    promise->start();
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [promise](const QHostInfo& info) {
        QStringList addresses;
        // A failed lookup gives an empty list as its single result, not an error.
        if (info.error() == QHostInfo::NoError) {
            for (const QHostAddress& address : info.addresses()) {
                addresses.append(address.toString());
            }
        }
        promise->addResult(addresses);
        promise->finish();
    });
    co_return co_await future;
}

QCoro::Task<std::optional<QString>> _run(QString executable, QStringList arguments) {
    try {
        ProcessOptions options;
        options.verbatimWindowsArguments = isCmd(executable);
        const ProcessResult result =
            co_await runProcess(std::move(executable), std::move(arguments), options);
        // A start failure and a non-zero exit code both give none, so callers cannot tell them
        // apart.
        if (!result.succeeded()) {
            co_return std::nullopt;
        }
        // Only standard output is kept, decoded as UTF-8 and trimmed; the Wi-Fi report's chcp
        // 65001 makes the UTF-8 decoding hold for that report.
        co_return QString::fromUtf8(result.standardOutput).trimmed();
    } catch (...) {
        co_return std::nullopt;
    }
}

// ---- connectivity ----------------------------------------------------------------------------

QCoro::Task<QList<InterfaceAddresses>> systemInterfaces() {
    // Enumeration can stall on a misbehaving adapter driver: keep it off the event loop.
    auto promise = std::make_shared<QPromise<QList<InterfaceAddresses>>>();
    QFuture<QList<InterfaceAddresses>> future = promise->future();
    promise->start();
    // The worker builds the whole list and publishes it as one result; capturing the promise by
    // shared pointer keeps it alive for as long as the worker runs.
    QThreadPool::globalInstance()->start([promise] {
        QList<InterfaceAddresses> result;
        for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
            InterfaceAddresses entry;
            // Every address entry is kept, including loopback and link-local ones; the callers do
            // the filtering.
            entry.loopback = interface.flags().testFlag(QNetworkInterface::IsLoopBack);
            for (const QNetworkAddressEntry& address : interface.addressEntries()) {
                entry.addresses.append(address.ip());
            }
            result.append(entry);
        }
        promise->addResult(result);
        promise->finish();
    });
    return awaitInterfaces(future);
}

const QStringList& offlineRanges() {
    static const QStringList ranges{QStringLiteral("0.0.0.0/8"),
                                    QStringLiteral("127.0.0.0/8"),
                                    QStringLiteral("169.254.0.0/16"),
                                    QStringLiteral("224.0.0.0/3"),
                                    QStringLiteral("::/127"),
                                    QStringLiteral("fe80::/10"),
                                    QStringLiteral("ff00::/8"),
                                    QStringLiteral("172.19.0.0/30"),
                                    QStringLiteral("fdfe:dcba:9876::/126")};
    return ranges;
}

namespace {
bool anyConnectedAddress(const QList<InterfaceAddresses>& interfaces) {
    for (const InterfaceAddresses& interface : interfaces) {
        if (interface.loopback) {
            continue;
        }
        for (QHostAddress address : interface.addresses) {
            if (address.isNull() || address.isLinkLocal()) {
                continue;
            }
            // The scope id is cleared on a copy, so the text handed to ipInAny carries no "%"
            // suffix.
            address.setScopeId({});
            if (!ipInAny(address.toString(), offlineRanges())) {
                return true;
            }
        }
    }
    return false;
}
}  // namespace

QCoro::Task<bool> online(Clock& clock, InterfaceLister interfaces, Duration limit) {
    try {
        // The list is inspected only when the lister answers in time; a failure or the time limit
        // both end in the catch.
        const auto list = co_await withTimeout(clock, limit, interfaces());
        co_return anyConnectedAddress(list);
    } catch (...) {
        co_return true;
    }
}

QCoro::Task<QStringList> resolveHost(Clock& clock, QString host, Duration limit) {
    try {
        // lookupHost already gives an empty list on resolver errors; the catch adds the time limit
        // and any exception.
        co_return co_await withTimeout(clock, limit, lookupHost(std::move(host)));
    } catch (...) {
        co_return QStringList();
    }
}

// ---- tools -----------------------------------------------------------------------------------

std::optional<QString> wifiNameFrom(const QString& report) {
    // Only blanks may precede "SSID", so a BSSID line never matches. Around the colon only blanks
    // on the same line count: an empty name must not swallow the next line.
    static const QRegularExpression ssid(QStringLiteral(R"(^\s*SSID[ \t\r]*:[ \t\r]*(.*\S)\s*$)"),
                                         QRegularExpression::MultilineOption);
    // Example: "    SSID   : Home Net\r\n    BSSID  : ..." captures "Home Net"; the capture ends
    // at the last non-blank character, so a trailing \r and blanks are left out.
    const auto match = ssid.match(report);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1);
}

QCoro::Task<std::optional<QString>> currentWifi() {
    // Only the first SSID line counts, so with several wireless interfaces the first one listed
    // decides.
    const auto report = co_await _run(cmdProgram(), wifiReportArguments());
    if (!report) {
        co_return std::nullopt;
    }
    co_return wifiNameFrom(*report);
}

const QStringList& hiddenProcessNames() {
    // Built once on first use; besides Windows system processes, the list holds nolvara.exe and
    // nolvara-tunnel.exe, so the client and its tunnel are never offered.
    static const QStringList names = [] {
        QStringList list;
        for (const char* name : {"System Idle Process",
                                 "svchost.exe",
                                 "csrss.exe",
                                 "wininit.exe",
                                 "winlogon.exe",
                                 "services.exe",
                                 "lsass.exe",
                                 "smss.exe",
                                 "dwm.exe",
                                 "fontdrvhost.exe",
                                 "conhost.exe",
                                 "RuntimeBroker.exe",
                                 "sihost.exe",
                                 "taskhostw.exe",
                                 "ctfmon.exe",
                                 "dllhost.exe",
                                 "WmiPrvSE.exe",
                                 "SearchIndexer.exe",
                                 "tasklist.exe",
                                 "nolvara.exe",
                                 "nolvara-tunnel.exe",
                                 "Registry",
                                 "Memory Compression",
                                 "audiodg.exe",
                                 "spoolsv.exe",
                                 "StartMenuExperienceHost.exe",
                                 "ShellExperienceHost.exe",
                                 "TextInputHost.exe",
                                 "SearchHost.exe",
                                 "LockApp.exe",
                                 "SecurityHealthService.exe"}) {
            list.append(QString::fromLatin1(name));
        }
        return list;
    }();
    return names;
}

QList<InstalledApp> appsFrom(const QString& taskList) {
    // Only the first quoted CSV field, the image name, is read; a line that does not start with a
    // quote is skipped.
    static const QRegularExpression program(QStringLiteral(R"re(^"([^"]+)")re"));
    std::set<QString> names;  // exact strings: several instances of a program give one entry
    for (const QString& line : taskList.split(QLatin1Char('\n'))) {
        const auto match = program.match(line);
        if (!match.hasMatch()) {
            continue;
        }
        const QString name = match.captured(1);
        // Names without ".exe", such as "Registry", stop here. The later removal of hidden names
        // is exact and case-sensitive, so "SVCHOST.EXE" would stay.
        if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
            names.insert(name);
        }
    }
    for (const QString& hidden : hiddenProcessNames()) {
        names.erase(hidden);
    }
    QList<InstalledApp> apps;
    // The set iterates in code-unit order and the stable sort keeps that order for equal
    // lower-case names: "B.exe" stays ahead of "b.exe".
    for (const QString& name : names) {
        apps.append({name, name});
    }
    std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
        return a.fileName.toLower() < b.fileName.toLower();
    });
    return apps;
}

QCoro::Task<QList<InstalledApp>> listApps() {
    const auto output = co_await _run(taskListProgram(), taskListArguments());
    // A failed tasklist gives an empty text and so an empty list.
    co_return appsFrom(output.value_or(QString()));
}

std::optional<QString> hwidFrom(const QString& registryOutput) {
    static const QRegularExpression guid(QStringLiteral(R"(MachineGuid\s+REG_SZ\s+(\S+))"));
    const auto match = guid.match(registryOutput);
    if (!match.hasMatch() || match.captured(1).isEmpty()) {
        return std::nullopt;
    }
    // The GUID is hashed exactly as printed: the server only compares the results.
    const QByteArray input = QByteArray(settings::kDeviceIdPrefix) + match.captured(1).toUtf8();
    return QString::fromLatin1(crypto::sha256(input).toHex());
}

QCoro::Task<std::optional<QString>> deviceHwid() {
    const auto output = co_await _run(regProgram(), machineGuidQuery());
    if (!output) {
        co_return std::nullopt;
    }
    // An exception from parsing or hashing gives none, like a failed query.
    try {
        co_return hwidFrom(*output);
    } catch (...) {
        co_return std::nullopt;
    }
}

QString defaultDeviceName() {
    return defaultDeviceName(QSysInfo::machineHostName());
}

// Example: " PC-1 " gives "Windows · PC-1"; "" and "localhost" give "Windows". The comparison with
// "localhost" is case-sensitive.
QString defaultDeviceName(const QString& hostName) {
    const QString host = hostName.trimmed();
    if (host.isEmpty() || host == QLatin1String("localhost")) {
        return QStringLiteral("Windows");
    }
    return QStringLiteral("Windows \u00b7 ") + host;
}

QString platformId() {
    return QStringLiteral("windows");
}

// bot and start are inserted as given, with no percent-encoding; telegramAppLink does the same.
QString telegramWebLink(const QString& bot, const QString& start) {
    return QStringLiteral("https://t.me/") + bot + QStringLiteral("?start=") + start;
}

QString telegramAppLink(const QString& bot, const QString& start) {
    return QStringLiteral("tg://resolve?domain=") + bot + QStringLiteral("&start=") + start;
}

QCoro::Task<bool> openTelegram(QString bot, QString start) {
    try {
        // A registered tg: scheme means a Telegram application is installed.
        const bool appInstalled = (co_await _run(regProgram(), telegramSchemeQuery())).has_value();
        // The presence test reads only reg's exit status, never its output.
        const QString link =
            appInstalled ? telegramAppLink(bot, start) : telegramWebLink(bot, start);
        // The result is whatever _run reports for rundll32; whether a chat then appears is not
        // checked.
        co_return (co_await _run(rundllProgram(), openLinkArguments(link))).has_value();
    } catch (...) {
        co_return false;
    }
}

// ---- public address --------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> _trace(Clock& clock, TraceOptions options) {
    try {
        // A fresh client per call, dropped with its connections in every case.
        std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
        std::unique_ptr<QNetworkReply, DeleteLater> reply(manager->get(traceRequest(options)));
        // Aborting ends the reply with an error; reply and manager are then released through
        // deleteLater when the coroutine returns.
        const auto giveUp = [&reply] {
            reply->abort();
            return std::optional<QString>();
        };

        // Connecting and sending the request.
        if (!reply->isFinished()) {
            // Skipped when the reply has already finished, as after an immediate error; the error
            // check below then decides.
            SignalOrTimeout sent(clock, options.stepLimit);
            sent.on(reply.get(), &QNetworkReply::requestSent);
            // metaDataChanged and finished also end this step, in case requestSent is never seen
            // before them.
            sent.on(reply.get(), &QNetworkReply::metaDataChanged);
            sent.on(reply.get(), &QNetworkReply::finished);
            if (!co_await sent.wait()) {
                co_return giveUp();
            }
        }
        // The response head.
        if (!headArrived(*reply)) {
            SignalOrTimeout head(clock, options.stepLimit);
            head.on(reply.get(), &QNetworkReply::metaDataChanged);
            head.on(reply.get(), &QNetworkReply::finished);
            // The second headArrived test rejects a wake-up by a signal that came without a head.
            if (!co_await head.wait() || !headArrived(*reply)) {
                co_return giveUp();
            }
        }
        // The whole body.
        if (!reply->isFinished()) {
            SignalOrTimeout body(clock, options.stepLimit);
            body.on(reply.get(), &QNetworkReply::finished);
            if (!co_await body.wait() || !reply->isFinished()) {
                co_return giveUp();
            }
        }
        // A reply that ended in an error, an HTTP error status included, gives none instead of its
        // body.
        if (reply->error() != QNetworkReply::NoError) {
            co_return std::nullopt;
        }
        co_return QString::fromUtf8(reply->readAll());
    } catch (...) {
        co_return std::nullopt;
    }
}

std::optional<QString> _field(const std::optional<QString>& text, const QString& key) {
    if (!text) {
        return std::nullopt;
    }
    const QRegularExpression line(
        QStringLiteral("^") + QRegularExpression::escape(key) + QStringLiteral(R"(=(\S+)$)"),
        QRegularExpression::MultilineOption);
    const auto match = line.match(*text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1);
}

namespace {
PublicAddress addressFrom(const std::optional<QString>& trace) {
    PublicAddress result;
    result.country = _field(trace, QStringLiteral("loc"));
    if (result.country == QStringLiteral("XX")) {  // Cloudflare's "unlocated"
        result.country.reset();
    }
    result.ip = _field(trace, QStringLiteral("ip"));
    return result;
}
}  // namespace

// Both fields come from a single fetch, so a failed fetch gives neither.
QCoro::Task<PublicAddress> publicAddress(Clock& clock, TraceOptions options) {
    const auto trace = co_await _trace(clock, std::move(options));
    co_return addressFrom(trace);
}

// ---- links and capabilities ------------------------------------------------------------------

QCoro::Task<std::optional<QString>> initialLink() {
    co_return std::nullopt;
}

void listenLinks(std::function<void(QString)> onLink) {
    (void)onLink;
}

bool wifiRulesSupported() {
    return true;
}

}  // namespace nolvara
