#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "system/system_commands.h"
#include "system/system_types.h"

// The leak test: whether IPv4 traffic, DNS queries or IPv6 traffic escape around the tunnel.
// leakSample gathers raw observations and never fails; evaluateLeaks judges them.
namespace nolvara {

enum class LeakVerdict { ok, leak, unknown };

// "ok", "leak", "unknown": the words of the log line.
[[nodiscard]] QString leakVerdictName(LeakVerdict verdict);

struct LeakReport {
    LeakVerdict ip = LeakVerdict::unknown;
    LeakVerdict dns = LeakVerdict::unknown;
    LeakVerdict ipv6 = LeakVerdict::unknown;
    LeakSample sample;

    bool operator==(const LeakReport&) const = default;
};

// The trace page on the public resolver's IPv6 address (the IPv4 one is kTraceUrl).
inline constexpr const char* kTraceUrlV6 = "https://[2606:4700:4700::1111]/cdn-cgi/trace";

// (host) -> all addresses of a name lookup, empty on failure.
using HostLookup = std::function<QCoro::Task<QStringList>(QString)>;
// (executable, arguments) -> trimmed standard output, none on failure; _run in the product.
using ToolRunner = std::function<QCoro::Task<std::optional<QString>>(QString, QStringList)>;

[[nodiscard]] TraceOptions ipv6TraceOptions();

// Where the observations come from. The defaults are the product's; tests point the trace pages
// at local servers and hand in their own lookup, interface list and tool runner.
struct LeakTestOptions {
    TraceOptions traceV4;  // kTraceUrl
    TraceOptions traceV6 = ipv6TraceOptions();
    Duration resolverLimit = std::chrono::seconds(12);  // two trace steps
    HostLookup lookup = lookupHost;
    InterfaceLister interfaces = systemInterfaces;
    ToolRunner run = _run;
};

// The five observations, gathered at once. Never fails: each one degrades to none or empty.
[[nodiscard]] QCoro::Task<LeakSample> leakSample(Clock& clock, QString host,
                                                 LeakTestOptions options = {});

// The verdicts for a sample. Pure.
[[nodiscard]] LeakReport evaluateLeaks(const LeakSample& sample);

// ---- the steps, visible for tests --------------------------------------------------------------

// An address literal alone, without a lookup; otherwise every address `lookup` finds.
[[nodiscard]] QCoro::Task<QStringList> _lookup(QString host, HostLookup lookup = lookupHost);

// The "ip" line of a trace page, or none.
[[nodiscard]] QCoro::Task<std::optional<QString>> _traceIp(Clock& clock, TraceOptions options);

// The PowerShell command that asks each configured DNS server for the who-am-I name.
[[nodiscard]] QString dnsResolverCommand();
// The public addresses the system's DNS resolvers appear from; empty on failure or after `limit`
// (the late PowerShell is left to end by itself).
[[nodiscard]] QCoro::Task<QStringList> _dnsResolvers(Clock& clock,
                                                     Duration limit = std::chrono::seconds(12),
                                                     ToolRunner run = _run);
// The distinct addresses among the trimmed lines of the command's output, first occurrence first.
[[nodiscard]] QStringList resolversFrom(const QString& output);

// The global IPv6 addresses of the machine's interfaces, in interface order.
[[nodiscard]] QCoro::Task<QStringList> _localV6(InterfaceLister interfaces = systemInterfaces);
// The same from an interface list: loopback, link-local and unique-local (fc00::/7, which holds
// the tunnel adapter's own subnet) addresses left out.
[[nodiscard]] QStringList localV6From(const QList<InterfaceAddresses>& interfaces);

// The 16 bytes of an IPv6 address text (zone index dropped); none for other texts.
[[nodiscard]] std::optional<std::array<quint8, 16>> _v6(const QString& address);

// True when `list` holds `address` exactly, or an IPv6 address in the same /64 network.
[[nodiscard]] bool _matches(const QString& address, const QStringList& list);

}  // namespace nolvara
