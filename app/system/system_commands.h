#pragma once

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "system/system_types.h"

// The small Windows-facing functions through which the client learns about the machine and the
// network. None of them raises: every failure gives a neutral result (none, false, an empty list,
// or "online" for the connectivity test). Every limit is a parameter whose default is the
// product's value, so tests can shrink it.
namespace nolvara {

// Runs a Windows tool directly with `arguments` (no shell unless the tool is "cmd" itself) and
// yields its standard output as UTF-8 with surrounding white space removed; none when it cannot
// be started or ends with a non-zero exit code. No time-out of its own.
[[nodiscard]] QCoro::Task<std::optional<QString>> _run(QString executable, QStringList arguments);

// ---- connectivity ----------------------------------------------------------------------------

// The addresses of one network interface.
struct InterfaceAddresses {
    bool loopback = false;
    QList<QHostAddress> addresses;
};
using InterfaceLister = std::function<QCoro::Task<QList<InterfaceAddresses>>()>;

// The machine's interfaces, enumerated off the event loop.
[[nodiscard]] QCoro::Task<QList<InterfaceAddresses>> systemInterfaces();

// Ranges whose addresses do not count as connectivity; the last two are the tunnel adapter's own.
[[nodiscard]] const QStringList& offlineRanges();

// True when some address of a non-loopback interface (link-local addresses left out) lies in
// none of offlineRanges(). A lister that fails or does not answer within `limit` counts as
// online, so that a broken enumeration never blocks connecting.
[[nodiscard]] QCoro::Task<bool> online(Clock& clock, InterfaceLister interfaces = systemInterfaces,
                                       Duration limit = std::chrono::seconds(2));

// All addresses of `host` as text, in the resolver's order, with no limit of its own; empty on
// failure.
[[nodiscard]] QCoro::Task<QStringList> lookupHost(QString host);

// All addresses of `host` as text, in the resolver's order; empty on failure or after `limit`.
[[nodiscard]] QCoro::Task<QStringList> resolveHost(Clock& clock, QString host,
                                                   Duration limit = std::chrono::seconds(3));

// ---- tools -----------------------------------------------------------------------------------

// The name of the Wi-Fi network the machine is connected to, from the wireless interface report.
[[nodiscard]] QCoro::Task<std::optional<QString>> currentWifi();
// The name in one wireless interface report: the first "SSID : name" line (a BSSID line does not
// count); none when there is no such line.
[[nodiscard]] std::optional<QString> wifiNameFrom(const QString& report);

// The running programs, one entry per executable name, system processes left out, sorted by
// lower-case name. Not part of SystemServices: the program picker calls it directly.
[[nodiscard]] QCoro::Task<QList<InstalledApp>> listApps();
// The same from the task list's CSV text.
[[nodiscard]] QList<InstalledApp> appsFrom(const QString& taskList);
// Executable names that are never offered (exact, case-sensitive).
[[nodiscard]] const QStringList& hiddenProcessNames();

// A stable fingerprint of this machine: 64 lower-case hexadecimal digits derived from the
// machine GUID, or none.
[[nodiscard]] QCoro::Task<std::optional<QString>> deviceHwid();
// The same from the registry query's output.
[[nodiscard]] std::optional<QString> hwidFrom(const QString& registryOutput);

// "Windows · <host name>", or "Windows" for an empty host name or "localhost".
[[nodiscard]] QString defaultDeviceName();
[[nodiscard]] QString defaultDeviceName(const QString& hostName);

// Always "windows".
[[nodiscard]] QString platformId();

// Opens the chat with `bot` with the start value `start`: in the Telegram application when one
// has registered the tg: scheme, otherwise in the browser. True when Windows took the link.
[[nodiscard]] QCoro::Task<bool> openTelegram(QString bot, QString start);
// The two links openTelegram chooses between.
[[nodiscard]] QString telegramWebLink(const QString& bot, const QString& start);
[[nodiscard]] QString telegramAppLink(const QString& bot, const QString& start);

// ---- public address --------------------------------------------------------------------------

// The trace page on the public resolver's IPv4 address.
inline constexpr const char* kTraceUrl = "https://1.1.1.1/cdn-cgi/trace";

struct TraceOptions {
    QUrl url = QUrl(QString::fromLatin1(kTraceUrl));
    // Trusted besides the system's certificate store (tests trust a local server this way).
    QList<QSslCertificate> extraCaCertificates;
    // Connecting and sending, receiving the response head, and reading the body: each step.
    Duration stepLimit = std::chrono::seconds(6);
};

// The body of a GET of `options.url` over a fresh HTTPS client, or none on any error or when a
// step runs out of time.
[[nodiscard]] QCoro::Task<std::optional<QString>> _trace(Clock& clock, TraceOptions options);

// The value of the first "key=value" line of `text` (a value without white space), or none.
[[nodiscard]] std::optional<QString> _field(const std::optional<QString>& text, const QString& key);

// The machine's public address and its country as the trace page sees them ("loc" "XX" means an
// unlocated address: no country).
[[nodiscard]] QCoro::Task<PublicAddress> publicAddress(Clock& clock, TraceOptions options = {});

// ---- links and capabilities ------------------------------------------------------------------

// The link the application was started with: never one on this platform.
[[nodiscard]] QCoro::Task<std::optional<QString>> initialLink();

// Links opened later: this platform delivers none, so the callback is never called.
void listenLinks(std::function<void(QString)> onLink);

// Whether the trusted Wi-Fi rules can work here: true on Windows.
[[nodiscard]] bool wifiRulesSupported();

}  // namespace nolvara
