/*
 * Gathers five observations about the machine's traffic and judges from them whether IPv4, DNS or
 * IPv6 traffic escapes the tunnel. leakSample starts the server lookup, the two trace-page
 * fetches, the PowerShell resolver query and the interface enumeration together, then collects
 * their results one by one. Each step catches its own failures and yields none or an empty list.
 * evaluateLeaks compares addresses with _matches, which accepts an exact text match or, for IPv6,
 * an equal first eight bytes. The IPv4 and IPv6 verdicts come first because the addresses they
 * accept widen the set that every resolver is checked against.
 */
#include "system/leak_test.h"

#include <QHostAddress>
#include <algorithm>
#include <memory>
#include <utility>

#include "base/async.h"
#include "base/build_settings.h"
#include "vpn/addresses.h"

// Note: string literals are built outside coroutine bodies (g++ 12 cannot place the static
// array behind QStringLiteral in a coroutine frame).
namespace nolvara {

namespace {

// The trace page's key for the public address, built here rather than inside the coroutine
// _traceIp.
QString ipKey() {
    return QStringLiteral("ip");
}

QString powershellProgram() {
    return QStringLiteral("powershell");
}

// -NoProfile keeps the user's profile script out of the run; -NonInteractive makes PowerShell fail
// instead of waiting for input that never comes.
QStringList resolverArguments() {
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
            QStringLiteral("-Command"), dnsResolverCommand()};
}

}  // namespace

// Each enumerator except unknown returns inside the switch; unknown, and any value outside the
// enumerators, reach the final return.
QString leakVerdictName(LeakVerdict verdict) {
    switch (verdict) {
        case LeakVerdict::ok:
            return QStringLiteral("ok");
        case LeakVerdict::leak:
            return QStringLiteral("leak");
        case LeakVerdict::unknown:
            break;
    }
    return QStringLiteral("unknown");
}

// Only the URL differs from a default TraceOptions; the certificates and the step limit stay as
// declared.
TraceOptions ipv6TraceOptions() {
    TraceOptions options;
    options.url = QUrl(QString::fromLatin1(kTraceUrlV6));
    return options;
}

// ---- observations ----------------------------------------------------------------------------

QCoro::Task<QStringList> _lookup(QString host, HostLookup lookup) {
    // A literal address is returned trimmed and never passed to the lookup; only names are
    // resolved.
    if (isIpAddress(host)) {
        co_return QStringList{host.trimmed()};
    }
    // A lookup that throws counts like one that finds nothing, so leakSample itself never fails.
    try {
        co_return co_await lookup(std::move(host));
    } catch (...) {
        co_return QStringList();
    }
}

QCoro::Task<std::optional<QString>> _traceIp(Clock& clock, TraceOptions options) {
    // _trace already gives none on any failure; _field passes that none through and also gives
    // none when the page has no "ip=value" line.
    const auto page = co_await _trace(clock, std::move(options));
    co_return _field(page, ipKey());
}

QString dnsResolverCommand() {
    // Each configured server (the obsolete fec0: site-local defaults left out, at most four) is
    // asked directly, past the local cache; the who-am-I name answers with the address of the
    // resolver that asked. A server that fails is skipped.
    return QStringLiteral(
               "$s = Get-DnsClientServerAddress | ForEach-Object ServerAddresses | "
               "Where-Object { $_ -notlike 'fec0:*' } | Select-Object -Unique -First 4; "
               "foreach ($x in $s) { try { (Resolve-DnsName ") +
           QString::fromLatin1(settings::kWhoAmIName) +
           QStringLiteral(
               " -Type A -DnsOnly -Server $x -QuickTimeout -ErrorAction Stop | "
               "Where-Object IPAddress).IPAddress } catch {} }");
}

QStringList resolversFrom(const QString& output) {
    QStringList resolvers;
    for (const QString& raw : output.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (isIpAddress(line) && !resolvers.contains(line)) {
            resolvers.append(line);
        }
    }
    return resolvers;
}

QCoro::Task<QStringList> _dnsResolvers(Clock& clock, Duration limit, ToolRunner run) {
    // A runner failure gives none, and the time limit ends in the catch; both give the empty list,
    // which evaluateLeaks turns into an unknown DNS verdict.
    try {
        const auto output =
            co_await withTimeout(clock, limit, run(powershellProgram(), resolverArguments()));
        if (!output) {
            co_return QStringList();
        }
        co_return resolversFrom(*output);
    } catch (...) {
        co_return QStringList();
    }
}

QStringList localV6From(const QList<InterfaceAddresses>& interfaces) {
    QStringList result;
    for (const InterfaceAddresses& interface : interfaces) {
        if (interface.loopback) {
            continue;
        }
        // The loop variable is a copy, so clearing its scope id below leaves the interface list
        // unchanged.
        for (QHostAddress address : interface.addresses) {
            if (address.protocol() != QAbstractSocket::IPv6Protocol || address.isLoopback() ||
                address.isLinkLocal()) {
                continue;
            }
            // fc00::/7 is private, like the tunnel adapter's own fdfe:dcba:9876::/126.
            if ((address.toIPv6Address()[0] & 0xFE) == 0xFC) {
                continue;
            }
            // The "%" zone suffix is dropped so the text can be compared with the address the
            // trace page reports.
            address.setScopeId({});
            result.append(address.toString());
        }
    }
    return result;
}

QCoro::Task<QStringList> _localV6(InterfaceLister interfaces) {
    try {
        const auto list = co_await interfaces();
        co_return localV6From(list);
    } catch (...) {
        co_return QStringList();
    }
}

QCoro::Task<LeakSample> leakSample(Clock& clock, QString host, LeakTestOptions options) {
    // Tasks start eagerly: all five observations are under way before the first is awaited.
    auto serverIps = _lookup(std::move(host), options.lookup);
    auto ipv4 = _traceIp(clock, options.traceV4);
    auto ipv6 = _traceIp(clock, options.traceV6);
    auto resolvers = _dnsResolvers(clock, options.resolverLimit, options.run);
    auto localV6 = _localV6(options.interfaces);

    // The fixed order of the awaits only decides where each result is stored; the observations
    // themselves run side by side.
    LeakSample sample;
    sample.serverIps = co_await std::move(serverIps);
    sample.ipv4 = co_await std::move(ipv4);
    sample.ipv6 = co_await std::move(ipv6);
    sample.resolvers = co_await std::move(resolvers);
    sample.localV6 = co_await std::move(localV6);
    co_return sample;
}

// ---- evaluation ------------------------------------------------------------------------------

std::optional<std::array<quint8, 16>> _v6(const QString& address) {
    // Texts without a colon (IPv4 addresses and names) give none before any parsing.
    if (!address.contains(QLatin1Char(':'))) {
        return std::nullopt;
    }
    QHostAddress parsed;
    // Only the part before "%" is parsed, so "fe80::1%3" yields the bytes of fe80::1; a text that
    // parses as IPv4 is rejected as well.
    if (!parsed.setAddress(address.section(QLatin1Char('%'), 0, 0)) ||
        parsed.protocol() != QAbstractSocket::IPv6Protocol) {
        return std::nullopt;
    }
    const Q_IPV6ADDR raw = parsed.toIPv6Address();
    std::array<quint8, 16> bytes{};
    std::copy(std::begin(raw.c), std::end(raw.c), bytes.begin());
    return bytes;
}

bool _matches(const QString& address, const QStringList& list) {
    // Parsed once; when it is none (IPv4 or unparsable), only exact text matches count.
    const auto mine = _v6(address);
    for (const QString& other : list) {
        if (other == address) {
            return true;
        }
        if (!mine) {
            continue;
        }
        // The same /64 network: another interface identifier of the same machine or link.
        const auto theirs = _v6(other);
        // The first 8 bytes are the /64 prefix: 2001:db8:1:2::5 matches 2001:db8:1:2::9 but not
        // 2001:db8:1:3::5.
        if (theirs && std::equal(mine->begin(), mine->begin() + 8, theirs->begin())) {
            return true;
        }
    }
    return false;
}

LeakReport evaluateLeaks(const LeakSample& sample) {
    LeakReport report;
    report.sample = sample;

    // The public IPv4 address must be one of the server's addresses, meaning traffic leaves
    // through the tunnel server; any other address is a leak, and no answer is unknown.
    if (sample.ipv4) {
        report.ip = _matches(*sample.ipv4, sample.serverIps) ? LeakVerdict::ok : LeakVerdict::leak;
    } else {
        report.ip = LeakVerdict::unknown;
    }

    // IPv6 that leaves from one of the machine's own networks bypasses the tunnel; no IPv6 at all
    // cannot leak.
    report.ipv6 =
        sample.ipv6 && _matches(*sample.ipv6, sample.localV6) ? LeakVerdict::leak : LeakVerdict::ok;

    // Resolvers may appear from the server's addresses or from any public address judged ok.
    QStringList allowed = sample.serverIps;
    if (report.ip == LeakVerdict::ok) {
        allowed.append(*sample.ipv4);
    }
    // The has-value test is needed because the IPv6 verdict is ok also when there is no IPv6
    // address at all.
    if (sample.ipv6 && report.ipv6 == LeakVerdict::ok) {
        allowed.append(*sample.ipv6);
    }
    // No resolver answered: with nothing to judge, the verdict is unknown rather than ok.
    if (sample.resolvers.isEmpty()) {
        report.dns = LeakVerdict::unknown;
    } else {
        // A single resolver outside the allowed list makes the DNS verdict a leak; for IPv6
        // resolvers the same-/64 rule applies.
        const bool allThroughVpn = std::all_of(
            sample.resolvers.begin(), sample.resolvers.end(),
            [&allowed](const QString& resolver) { return _matches(resolver, allowed); });
        report.dns = allThroughVpn ? LeakVerdict::ok : LeakVerdict::leak;
    }
    return report;
}

}  // namespace nolvara
