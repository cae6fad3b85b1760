/*
 * Checks the leak analysis. evaluateLeaks turns a LeakSample into separate ip, dns and ipv6
 * verdicts, and _matches and _v6 supply the address comparison beneath it: IPv4 must match
 * exactly, while IPv6 matches within the same /64. The parsers resolversFrom and localV6From, and
 * the gatherers _localV6, _lookup and _dnsResolvers, get injected listers, lookups and process
 * runners, so no real network or process is touched. Coroutines run through start and finish, and
 * a VirtualClock is advanced by hand to land just before and just after each timeout.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "base/build_settings.h"
#include "base/clock.h"
#include "system/leak_test.h"
#include "unit/system/task_result.h"

using namespace nolvara;
using namespace std::chrono_literals;
using nolvara::test_support::finish;
using nolvara::test_support::start;

namespace {

// Converts a UTF-8 literal, so every table below can stay plain char text.
QString s(const char* text) {
    return QString::fromUtf8(text);
}

// A null pointer gives an empty optional; any other text is wrapped as given.
std::optional<QString> opt(const char* text) {
    return text ? std::optional<QString>(s(text)) : std::nullopt;
}

QStringList list(std::initializer_list<const char*> items) {
    QStringList result;
    for (const char* item : items) {
        result.append(s(item));
    }
    return result;
}

// Spells verdicts out without leakVerdictName, so a failed comparison prints a word rather than an
// enum value. The table test also does not lean on the function that VerdictNames checks.
const char* name(LeakVerdict verdict) {
    switch (verdict) {
        case LeakVerdict::ok:
            return "ok";
        case LeakVerdict::leak:
            return "leak";
        case LeakVerdict::unknown:
            return "unknown";
    }
    return "?";
}

}  // namespace

TEST(LeakTest, VerdictNames) {
    EXPECT_EQ(leakVerdictName(LeakVerdict::ok), s("ok"));
    EXPECT_EQ(leakVerdictName(LeakVerdict::leak), s("leak"));
    EXPECT_EQ(leakVerdictName(LeakVerdict::unknown), s("unknown"));
}

// Each case fills the sample fields in this order: server addresses, traced exit IPv4, public
// IPv6, resolver answers and local IPv6 addresses. ip is ok when the exit is a server address,
// leak when it is not (an empty server list included), and unknown without a trace. ipv6 is leak
// only when the public address shares a /64 with a local one. dns is unknown without answers and
// leak as soon as one resolver is not allowed.
TEST(LeakTest, EvaluateLeaks) {
    using V = LeakVerdict;
    const auto server = {"203.0.113.7", "2001:db8:77::1"};
    struct Case {
        const char* what;
        LeakSample sample;
        V ip, dns, ipv6;
    } cases[] = {
        // IPv4
        {"exit through the server",
         {list(server), opt("203.0.113.7"), {}, {}, {}},
         V::ok,
         V::unknown,
         V::ok},
        {"exit from elsewhere",
         {list(server), opt("198.51.100.20"), {}, {}, {}},
         V::leak,
         V::unknown,
         V::ok},
        {"no trace answer", {list(server), {}, {}, {}, {}}, V::unknown, V::unknown, V::ok},
        {"no server address", {{}, opt("203.0.113.7"), {}, {}, {}}, V::leak, V::unknown, V::ok},
        // IPv6
        {"public v6 in a local /64, other interface id",
         {list(server), {}, opt("2001:db8:1:2::99"), {}, list({"2001:db8:1:2:a:b:c:d"})},
         V::unknown,
         V::unknown,
         V::leak},
        {"local address with a zone index",
         {list(server), {}, opt("2001:db8:1:2::99"), {}, list({"2001:db8:1:2::10%eth0"})},
         V::unknown,
         V::unknown,
         V::leak},
        {"public v6 in another /64",
         {list(server), {}, opt("2001:db8:1:3::99"), {}, list({"2001:db8:1:2::10"})},
         V::unknown,
         V::unknown,
         V::ok},
        {"no IPv6 connectivity",
         {list(server), {}, {}, {}, list({"2001:db8:1:2::10"})},
         V::unknown,
         V::unknown,
         V::ok},
        // DNS
        {"resolvers are the server and the tunnel's exit",
         {list(server), opt("203.0.113.7"), {}, list({"203.0.113.7", "2001:db8:77::53"}), {}},
         V::ok,
         V::ok,
         V::ok},
        {"one resolver of the internet provider",
         {list(server), opt("203.0.113.7"), {}, list({"203.0.113.7", "198.51.100.53"}), {}},
         V::ok,
         V::leak,
         V::ok},
        {"no resolver answered",
         {list(server), opt("203.0.113.7"), {}, {}, {}},
         V::ok,
         V::unknown,
         V::ok},
        {"a leaking exit address is no allowed resolver",
         {list(server), opt("198.51.100.20"), {}, list({"198.51.100.20"}), {}},
         V::leak,
         V::leak,
         V::ok},
        {"a resolver beside the public v6 when IPv6 does not leak",
         {list(server), opt("203.0.113.7"), opt("2001:db8:9:9::1"), list({"2001:db8:9:9::53"}),
          list({"2001:db8:1:2::10"})},
         V::ok,
         V::ok,
         V::ok},
        {"a leaking public v6 is no allowed resolver",
         {list(server), opt("203.0.113.7"), opt("2001:db8:1:2::99"), list({"2001:db8:1:2::53"}),
          list({"2001:db8:1:2::10"})},
         V::ok,
         V::leak,
         V::leak},
        {"resolvers checked without the IP verdict",
         {list(server), {}, {}, list(server), {}},
         V::unknown,
         V::ok,
         V::ok},
    };
    // The DNS cases show which resolvers are allowed: any server address or its /64
    // (2001:db8:77::53 beside 2001:db8:77::1), the exit address only while ip is ok, and the
    // public IPv6's /64 only while ipv6 is ok. The last case shows the server list alone suffices
    // when ip is unknown.
    for (const auto& c : cases) {
        const LeakReport report = evaluateLeaks(c.sample);
        EXPECT_EQ(name(report.ip), name(c.ip)) << c.what;
        EXPECT_EQ(name(report.dns), name(c.dns)) << c.what;
        EXPECT_EQ(name(report.ipv6), name(c.ipv6)) << c.what;
        // The report carries back the sample it was built from, unchanged.
        EXPECT_EQ(report.sample, c.sample) << c.what;
    }
}

// _matches holds on equal text or, for two parseable IPv6 addresses, on equal first 8 bytes. For
// example, 2001:db8:1:2::99 and 2001:db8:1:2:ffff:ffff:ffff:ffff share 2001:db8:1:2, while
// 2001:db8:1:3::99 differs in the fourth group. Zones and letter case drop out because bytes are
// compared. IPv4 gets no network rule, and list entries that are IPv4 or not addresses never match
// by /64.
TEST(LeakTest, MatchesExactlyOrWithinTheSameSlash64) {
    struct Case {
        const char* address;
        QStringList list;
        bool matches;
    } cases[] = {
        {"203.0.113.7", list({"198.51.100.1", "203.0.113.7"}), true},
        {"203.0.113.7", list({"203.0.113.8"}), false},  // no network rule for IPv4
        {"203.0.113.7", {}, false},
        {"2001:db8:1:2::99", list({"2001:db8:1:2:ffff:ffff:ffff:ffff"}), true},
        {"2001:DB8:1:2::99", list({"2001:db8:1:2::1"}), true},  // compared as bytes
        {"2001:db8:1:2::99%3", list({"2001:db8:1:2::1%eth0"}), true},
        {"2001:db8:1:3::99", list({"2001:db8:1:2::99"}), false},
        {"2001:db8:1:2::99", list({"203.0.113.7", "not an address"}), false},
        {"2001:db8::zz", list({"2001:db8::1"}), false},  // unparsable
        {"2001:db8::zz", list({"2001:db8::zz"}), true},  // the same text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_matches(s(c.address), c.list), c.matches)
            << c.address << " in " << c.list.join(QLatin1Char(',')).toStdString();
    }
}

// _v6 strips a "%zone" suffix and parses the rest into the 16 address bytes.
TEST(LeakTest, V6BytesWithoutTheZone) {
    const auto bytes = _v6(s("fe80::1:2%wlan0"));
    ASSERT_TRUE(bytes.has_value());
    const Q_IPV6ADDR expected = QHostAddress(s("fe80::1:2")).toIPv6Address();
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), std::begin(expected.c)));
    // An IPv4 literal, empty text, two "::", a non-hex group and a bare zone all yield no bytes.
    for (const char* other : {"203.0.113.7", "", "fe80::1::2", "gateway:1", "%eth0"}) {
        EXPECT_FALSE(_v6(s(other)).has_value()) << other;
    }
}

TEST(LeakTest, ResolversFromThePowerShellOutput) {
    EXPECT_EQ(resolversFrom(s("198.51.100.53\r\n  2001:db8:5::53 \r\n\r\n198.51.100.53\r\n"
                              "Resolve-DnsName : timeout\r\n203.0.113.53\r\n203.0.113.5x")),
              list({"198.51.100.53", "2001:db8:5::53", "203.0.113.53"}));
    EXPECT_TRUE(resolversFrom(QString()).isEmpty());
}

// localV6From keeps, in interface order, only global IPv6 addresses of non-loopback interfaces. It
// drops ::1, fe80 link-local, fd and fc addresses and IPv4, and it also drops a loopback
// interface's global address.
TEST(LeakTest, LocalV6KeepsOnlyGlobalAddresses) {
    const auto addresses = [](std::initializer_list<const char*> texts) {
        QList<QHostAddress> result;
        for (const char* text : texts) {
            result.append(QHostAddress(s(text)));
        }
        return result;
    };
    const QList<InterfaceAddresses> interfaces{
        {true, addresses({"::1", "2001:db8:aaaa::1"})},  // a loopback interface
        {false, addresses({"192.168.1.5", "fe80::1234%2", "2001:db8:1:2::10", "fd12:3456::1"})},
        {false, addresses({"fdfe:dcba:9876::1", "fc00::5", "::1", "2a00:1450:4001::200e"})},
    };
    EXPECT_EQ(localV6From(interfaces), list({"2001:db8:1:2::10", "2a00:1450:4001::200e"}));

    // co_return makes the lambda a coroutine, so the throw reaches _localV6 through the task,
    // which turns it into an empty list.
    const InterfaceLister failing = []() -> QCoro::Task<QList<InterfaceAddresses>> {
        throw std::runtime_error("enumeration failed");
        co_return QList<InterfaceAddresses>{};
    };
    EXPECT_TRUE(finish(_localV6(failing)).isEmpty());
}

namespace {

// A name lookup that answers at once and remembers what it was asked.
QCoro::Task<QStringList> recordedLookup(QString host, std::shared_ptr<QStringList> asked,
                                        QStringList answer) {
    // The host is recorded before the possible throw, so a failed lookup still shows in the log.
    asked->append(host);
    if (host == QLatin1String("throws.example")) {
        throw std::runtime_error("lookup failed");
    }
    co_return answer;
}

// asked sits behind a shared_ptr so every lambda made by function() appends to one list the test
// can read. answer is copied into each lambda when it is made, so set it before calling
// function().
struct RecordingLookup {
    std::shared_ptr<QStringList> asked = std::make_shared<QStringList>();
    QStringList answer;

    HostLookup function() const {
        return [asked = asked, answer = answer](QString host) {
            return recordedLookup(std::move(host), asked, answer);
        };
    }
};

}  // namespace

// _lookup returns an IPv4 or IPv6 literal as a one-element list without asking the lookup. Only
// host names reach the lookup, and a throwing lookup gives an empty list.
TEST(LeakTest, ServerAddressLiteralsAreNotLookedUp) {
    RecordingLookup lookup;
    lookup.answer = list({"203.0.113.7", "2001:db8:77::1"});
    EXPECT_EQ(finish(_lookup(s("198.51.100.9"), lookup.function())), list({"198.51.100.9"}));
    EXPECT_EQ(finish(_lookup(s("2001:db8:77::1"), lookup.function())), list({"2001:db8:77::1"}));
    EXPECT_TRUE(lookup.asked->isEmpty());

    EXPECT_EQ(finish(_lookup(s("node.example"), lookup.function())), lookup.answer);
    EXPECT_TRUE(finish(_lookup(s("throws.example"), lookup.function())).isEmpty());
    EXPECT_EQ(*lookup.asked, list({"node.example", "throws.example"}));
}

namespace {

struct RunnerLog {
    QString executable;
    QStringList arguments;
};

// Finishes only after the test advances the clock by delay; a nullopt output stands for a run that
// produced nothing.
QCoro::Task<std::optional<QString>> slowAnswer(Clock& clock, Duration delay,
                                               std::optional<QString> output) {
    co_await clock.sleep(delay);
    co_return output;
}

}  // namespace

// _dnsResolvers runs PowerShell and parses its output. It gives an empty list if the limit passes
// first or the run returns nothing. The three runs cover an answer 1 ms before 12 s, one after 12
// s, and an immediate empty run.
TEST(LeakTest, DnsResolversAskPowerShellWithinTwelveSeconds) {
    VirtualClock clock;
    auto log = std::make_shared<RunnerLog>();
    const auto runner = [&clock, log](Duration delay, std::optional<QString> output) {
        return [&clock, log, delay, output](QString executable, QStringList arguments) {
            *log = {executable, arguments};
            return slowAnswer(clock, delay, output);
        };
    };

    auto answered = start(_dnsResolvers(clock, 12s, runner(11999ms, s("198.51.100.53\r\n"))));
    // 11999 ms wakes slowAnswer just before the 12 s limit, so its answer wins.
    clock.advance(11999ms);
    ASSERT_TRUE(answered->has_value());
    EXPECT_EQ(**answered, list({"198.51.100.53"}));
    EXPECT_EQ(log->executable, s("powershell"));
    // The command takes at most four distinct DNS server addresses, skipping fec0: ones, and asks
    // each for the A record of settings::kWhoAmIName over DNS only. It prints the returned
    // addresses and swallows each server's error, so one failure does not end the rest.
    const QString command =
        s("$s = Get-DnsClientServerAddress | ForEach-Object ServerAddresses | Where-Object { $_ "
          "-notlike 'fec0:*' } | Select-Object -Unique -First 4; foreach ($x in $s) { try { "
          "(Resolve-DnsName ") +
        s(settings::kWhoAmIName) +
        s(" -Type A -DnsOnly -Server $x -QuickTimeout -ErrorAction Stop | Where-Object "
          "IPAddress).IPAddress } catch {} }");
    EXPECT_EQ(log->arguments,
              (QStringList{s("-NoProfile"), s("-NonInteractive"), s("-Command"), command}));

    auto late = start(_dnsResolvers(clock, 12s, runner(20s, s("198.51.100.53"))));
    clock.advance(11999ms);
    EXPECT_FALSE(late->has_value());
    // The last millisecond reaches the limit, which wins with an empty list.
    clock.advance(1ms);
    ASSERT_TRUE(late->has_value());
    EXPECT_TRUE((*late)->isEmpty());
    clock.advance(8s);  // the abandoned run ends by itself

    auto failed = start(_dnsResolvers(clock, 12s, runner(0ms, std::nullopt)));
    // A zero advance still fires work due now, letting the nullopt run finish.
    clock.advance(0ms);
    ASSERT_TRUE(failed->has_value());
    EXPECT_TRUE((*failed)->isEmpty());
}
