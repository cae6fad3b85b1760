/*
 * Checks the Windows parsers that turn tool output into values, using fixture text from
 * FakeWindowsTools: the Wi-Fi name from a WLAN report, running programs from a CSV task list, a
 * hashed device id from a MachineGuid registry line, the default device name and one key of a
 * key=value trace. It also pins this platform's fixed capability answers. It covers online(),
 * which asks an injected interface lister whether any usable address exists and answers true when
 * the lister throws or has not answered within 2 s. A VirtualClock stands in for time.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QRegularExpression>
#include <stdexcept>

#include "base/build_settings.h"
#include "base/clock.h"
#include "fakes/windows_tools/fake_windows_tools.h"
#include "system/system_commands.h"
#include "unit/system/task_result.h"

using namespace nolvara;
using nolvara::fakes::FakeWindowsTools;

namespace {

// Fixture names are Latin-1 while the contents are decoded as UTF-8, so the Cyrillic report and
// program names compare as text.
QString fixtureText(const char* name) {
    return QString::fromUtf8(FakeWindowsTools::fixture(QString::fromLatin1(name)));
}

}  // namespace

// The name is what follows the first colon on an "SSID" line. The label is matched in upper case
// only and never on a BSSID line. The value is trimmed at both ends but keeps inner colons and
// blanks. A disconnected report or empty input gives no name.
TEST(WifiName, FromInterfaceReports) {
    struct Case {
        const char* fixture;
        std::optional<QString> name;
    } cases[] = {
        {"netsh_wlan_en.txt", QStringLiteral("Office-5G")},
        {"netsh_wlan_bssid_first.txt", QStringLiteral("Home Net")},
        {"netsh_wlan_ru.txt", QStringLiteral("Дом Wi-Fi 5G")},
        // A hidden network's empty name must not take the next line as the name.
        {"netsh_wlan_empty_ssid.txt", QStringLiteral("Cafe Guest")},
        {"netsh_wlan_disconnected_en.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wifiNameFrom(fixtureText(c.fixture)), c.name) << c.fixture;
    }
    EXPECT_EQ(wifiNameFrom(QStringLiteral("    BSSID : 00:11:22:33:44:55\n")), std::nullopt);
    EXPECT_EQ(wifiNameFrom(QStringLiteral("ssid : lower case label\n")), std::nullopt);
    EXPECT_EQ(wifiNameFrom(QStringLiteral("SSID:  a:b  c \n")), QStringLiteral("a:b  c"));
    // A carriage return right after the colon is trimmed away with the blanks, leaving "Net".
    EXPECT_EQ(wifiNameFrom(QStringLiteral("    SSID :\r Net\r\n")), QStringLiteral("Net"));
    EXPECT_EQ(wifiNameFrom(QString()), std::nullopt);
}

// Each distinct program appears once, with its display name equal to its file name; only names
// ending ".exe" in any case survive.
TEST(RunningApps, FromTaskList) {
    const auto apps = appsFrom(fixtureText("tasklist_csv.txt"));
    QStringList names;
    for (const auto& app : apps) {
        EXPECT_EQ(app.displayName, app.fileName);
        names.append(app.fileName);
    }
    // One Chrome.exe for two instances; svchost.exe, System, nolvara*.exe and other system
    // processes left out; SVCHOST.EXE is not in the (case-sensitive) exclusion set; "vmmem" has
    // no ".exe"; sorted without regard to case.
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("Chrome.exe"), QStringLiteral("code.EXE"),
                           QStringLiteral("explorer.exe"), QStringLiteral("SVCHOST.EXE"),
                           QStringLiteral("Telegram.exe"), QStringLiteral("Яндекс Музыка.exe")}));
    EXPECT_TRUE(appsFrom(QString()).isEmpty());
    // Broken quoting does not stop parsing; exactly one entry comes out of this input.
    EXPECT_TRUE(appsFrom(QStringLiteral("not,csv\n\"unterminated.exe\n\".exe\"x\"")).size() == 1);
    // The exclusion set has 31 names, so adding or removing one means changing this count.
    EXPECT_EQ(hiddenProcessNames().size(), 31);
}

// hwidFrom hashes the prefix plus the MachineGuid text exactly as printed into 64 lower-case hex
// digits. The value must be REG_SZ and the value name spelled "MachineGuid".
TEST(DeviceHwid, HashesPrefixAndGuidAsPrinted) {
    const auto plain = hwidFrom(fixtureText("reg_machine_guid.txt"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(*plain).hasMatch());
    const auto braced = hwidFrom(
        QStringLiteral("    MachineGuid    REG_SZ    {3F2504E0-4F89-41D3-9A0C-0305E82C3301}\r\n"));
    ASSERT_TRUE(braced.has_value());
    EXPECT_NE(*braced, *plain);  // braces and case are not normalised
    // The fixed digests hold only for this prefix, so other builds check just the format.
    if (QLatin1String(settings::kDeviceIdPrefix) == QLatin1String("nolvara-dev1:")) {
        // SHA-256 of the prefix followed directly by the GUID, computed independently.
        EXPECT_EQ(*plain, QStringLiteral(
                              "b257dc761ee5248417239d793d81a5ef1905a143adee4ede4b8fb6b0064fef3b"));
        EXPECT_EQ(*braced, QStringLiteral(
                               "7804dfb244900eedb65454dfef87e7ffb1f0970d79670afef6af89188e9d1e58"));
    }
    EXPECT_EQ(hwidFrom(fixtureText("reg_not_found.txt")), std::nullopt);
    EXPECT_EQ(hwidFrom(QStringLiteral("MachineGuid    REG_DWORD    0x1")), std::nullopt);
    EXPECT_EQ(hwidFrom(QStringLiteral("machineguid    REG_SZ    abc")), std::nullopt);
}

// The host name is trimmed and joined as "Windows · name"; blank text or localhost gives plain
// "Windows".
TEST(DeviceName, WindowsAndHostName) {
    EXPECT_EQ(defaultDeviceName(QStringLiteral("  DESKTOP-7Q1 \n")),
              QStringLiteral("Windows \u00b7 DESKTOP-7Q1"));
    EXPECT_EQ(defaultDeviceName(QStringLiteral("localhost")), QStringLiteral("Windows"));
    EXPECT_EQ(defaultDeviceName(QStringLiteral(" localhost ")), QStringLiteral("Windows"));
    EXPECT_EQ(defaultDeviceName(QStringLiteral("   ")), QStringLiteral("Windows"));
    // Without an argument the real host name is used, so only the start is checked.
    EXPECT_TRUE(defaultDeviceName().startsWith(QStringLiteral("Windows")));
    EXPECT_EQ(platformId(), QStringLiteral("windows"));
}

// _field returns the value of the first line that starts with the key followed by '='. It takes
// the key as literal text and refuses a value with blanks, so "i" does not match "ip=".
TEST(TraceField, FirstKeyValueLine) {
    const QString trace = QStringLiteral(
        "fl=29f12\nh=1.1.1.1\nip=203.0.113.7\nts=1767600000.1\nvisit_scheme=https\n"
        "uag=Mozilla/5.0 (Windows NT 10.0)\ncolo=FRA\nloc=DE\ntls=TLSv1.3\nloc=RU\n");
    struct Case {
        const char* key;
        std::optional<QString> value;
    } cases[] = {
        {"ip", QStringLiteral("203.0.113.7")},
        {"loc", QStringLiteral("DE")},  // the first one
        {"h", QStringLiteral("1.1.1.1")},
        {"uag", std::nullopt},  // a value with blanks does not count
        {"sni", std::nullopt},
        {"i", std::nullopt},
        {"l.c", std::nullopt},  // the key is text, not a pattern
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_field(trace, QString::fromLatin1(c.key)), c.value) << c.key;
    }
    EXPECT_EQ(_field(std::nullopt, QStringLiteral("ip")), std::nullopt);
    EXPECT_EQ(_field(QStringLiteral(" ip=1.2.3.4"), QStringLiteral("ip")), std::nullopt);
}

// On this platform Wi-Fi rules are supported, initialLink finishes at once with no link, and
// listenLinks does not call back when registered.
TEST(Capabilities, FixedAnswersOfThisPlatform) {
    EXPECT_TRUE(wifiRulesSupported());
    auto link = test_support::start(initialLink());
    ASSERT_TRUE(link->has_value());
    EXPECT_EQ(**link, std::nullopt);
    bool called = false;
    listenLinks([&called](QString) { called = true; });
    EXPECT_FALSE(called);
}

// ---- online ----------------------------------------------------------------------------------

namespace {

QCoro::Task<QList<InterfaceAddresses>> yieldInterfaces(QList<InterfaceAddresses> list) {
    co_return list;
}

// The co_return makes this a coroutine, so the exception is delivered when online awaits the task.
QCoro::Task<QList<InterfaceAddresses>> failToList() {
    throw std::runtime_error("enumeration failed");
    co_return {};
}

// The list holds only a link-local address, so it counts as offline.
QList<InterfaceAddresses> offlineList() {
    return {{false, {QHostAddress(QStringLiteral("169.254.3.4"))}}};
}

// (String literals stay out of coroutine bodies: g++ 12 mishandles them there.)
QCoro::Task<QList<InterfaceAddresses>> listAfter(Clock& clock, Duration delay) {
    co_await clock.sleep(delay);
    co_return offlineList();
}

InterfaceAddresses interface(std::initializer_list<const char*> addresses, bool loopback = false) {
    InterfaceAddresses entry;
    entry.loopback = loopback;
    for (const char* address : addresses) {
        entry.addresses.append(QHostAddress(QString::fromLatin1(address)));
    }
    return entry;
}

}  // namespace

TEST(Online, AddressesOutsideLocalAndTunnelRanges) {
    struct Case {
        const char* name;
        QList<InterfaceAddresses> interfaces;
        bool online;
    } cases[] = {
        {"link-local only", {interface({"169.254.3.4"})}, false},
        {"tunnel only", {interface({"172.19.0.1", "fdfe:dcba:9876::1"})}, false},
        {"home network", {interface({"192.168.1.5"})}, true},
        {"next to the tunnel range", {interface({"172.19.0.4"})}, true},
        {"loopback interface is left out", {interface({"10.0.0.7"}, true)}, false},
        {"loopback and multicast addresses", {interface({"127.0.0.2", "::1", "239.1.2.3"})}, false},
        {"link-local IPv6 with scope", {interface({"fe80::1c2b:3dff:fe4e:5f60%eth0"})}, false},
        {"global IPv6", {interface({"fe80::1", "2001:db8:1::5"})}, true},
        {"second interface", {interface({"169.254.0.9"}), interface({"10.8.0.2"})}, true},
        {"no interfaces", {}, false},
    };
    // One clock serves every case because yieldInterfaces finishes without waiting.
    VirtualClock clock;
    for (const auto& c : cases) {
        const QList<InterfaceAddresses> list = c.interfaces;
        auto result = test_support::start(online(clock, [list] { return yieldInterfaces(list); }));
        ASSERT_TRUE(result->has_value()) << c.name;
        EXPECT_EQ(**result, c.online) << c.name;
    }
}

// A throwing lister counts as online. A lister that needs 5 s is cut off at 2 s with true, and one
// answering offline after 1 s gives false.
TEST(Online, FailingOrSlowEnumerationCountsAsOnline) {
    VirtualClock clock;
    auto failed = test_support::start(online(clock, [] { return failToList(); }));
    ASSERT_TRUE(failed->has_value());
    EXPECT_TRUE(**failed);

    // An offline answer that comes too late does not count.
    auto slow = test_support::start(online(clock, [&clock] { return listAfter(clock, 5s); }));
    clock.advance(1999ms);
    EXPECT_FALSE(slow->has_value());
    clock.advance(1ms);
    ASSERT_TRUE(slow->has_value());
    EXPECT_TRUE(**slow);
    clock.advance(5s);  // the late enumeration ends on its own

    auto inTime = test_support::start(online(clock, [&clock] { return listAfter(clock, 1s); }));
    clock.advance(1s);
    ASSERT_TRUE(inTime->has_value());
    EXPECT_FALSE(**inTime);
}
