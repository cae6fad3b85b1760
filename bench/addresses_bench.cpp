// addressesExcept over a large allow list: server addresses, private and user subnets of both
// families, and a few entries that do not parse.
#include <benchmark/benchmark.h>

#include <QStringList>
#include <random>

#include "vpn/addresses.h"

namespace {

// Seed 7 is fixed, so every run builds the same list and timings can be compared between runs. The
// ten fixed entries always come first, so a count below ten still returns all ten, and Arg(20)
// gives ten fixed entries and ten random ones.
QStringList realisticEntries(int count) {
    std::mt19937 rng(7);
    const auto octet = [&] { return QString::number(rng() % 256); };
    const auto group = [&] { return QString::number(rng() % 65536, 16); };
    const QStringList fixed = {
        QStringLiteral("10.0.0.0/8"),
        QStringLiteral("172.16.0.0/12"),
        QStringLiteral("192.168.0.0/16"),
        QStringLiteral("169.254.0.0/16"),
        QStringLiteral("224.0.0.0/4"),
        QStringLiteral("127.0.0.0/8"),
        QStringLiteral("fe80::/10"),
        QStringLiteral("fc00::/7"),
        QStringLiteral("::1"),
        QStringLiteral("ff00::/8"),
    };
    QStringList entries = fixed;
    while (entries.size() < count) {
        // kind runs from 0 to 9: 0–4 give IPv4 hosts (about half), 5–6 IPv4 subnets, 7–8 IPv6
        // entries, and 9 a padded host name that does not parse.
        const auto kind = rng() % 10;
        if (kind < 5) {  // a server address
            entries.append(octet() + u'.' + octet() + u'.' + octet() + u'.' + octet());
        } else if (kind < 7) {  // a user subnet
            // The prefix length runs from 16 to 32.
            entries.append(octet() + u'.' + octet() + u'.' + octet() + QStringLiteral(".0/") +
                           QString::number(16 + rng() % 17));
        } else if (kind < 9) {  // an IPv6 server or subnet
            // The prefix length runs from 32 to 128.
            entries.append(QStringLiteral("2a0") + QString::number(rng() % 10) + u':' + group() +
                           u':' + group() + QStringLiteral("::") + group() + u'/' +
                           QString::number(32 + rng() % 97));
        } else {  // something that is not an entry
            entries.append(QStringLiteral(" vpn%1.example.com ").arg(rng() % 100));
        }
    }
    return entries;
}

// range(0) is the entry count, so the items processed are iterations times entries, and the
// reported rate is in entries per second.
void BM_AddressesExcept(benchmark::State& state) {
    const QStringList entries = realisticEntries(int(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(nolvara::addressesExcept(entries));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddressesExcept)->Arg(20)->Arg(1000);

// Each iteration is one lookup of a fixed IPv4 address against a list of 1000 entries.
void BM_IpInAny(benchmark::State& state) {
    const QStringList entries = realisticEntries(1000);
    const QString address = QStringLiteral("203.0.113.77");
    for (auto _ : state) {
        benchmark::DoNotOptimize(nolvara::ipInAny(address, entries));
    }
}
BENCHMARK(BM_IpInAny);

}  // namespace
