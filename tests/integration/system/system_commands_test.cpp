/*
 * Drives the system command functions against the fake Windows tools. It checks the exact command
 * lines they start and how each one turns a tool's output and exit code into a result, with
 * fixture files standing in for real tool output. With no fake tools on PATH, every function must
 * return a neutral value. windowsSystemServices must wire these functions and the network helpers
 * into a SystemServices record, and resolveHost and systemInterfaces are checked against the real
 * network stack.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "fakes/windows_tools/fake_windows_tools.h"
#include "system/country.h"
#include "system/system_commands.h"
#include "system/system_services.h"
#include "unit/system/task_result.h"

using namespace nolvara;
using nolvara::fakes::FakeWindowsTools;
using nolvara::fakes::ToolAnswer;
using nolvara::test_support::finish;

namespace {

QString tool(const char* name) {
    return QString::fromLatin1(name);
}

// Answers with the fixture's text on standard output and the given exit code.
ToolAnswer fixtureAnswer(const char* name, int exitCode = 0) {
    return ToolAnswer::output(FakeWindowsTools::fixture(QString::fromLatin1(name)), exitCode);
}

QStringList words(std::initializer_list<const char*> items) {
    QStringList list;
    for (const char* item : items) {
        list.append(QString::fromUtf8(item));
    }
    return list;
}

// Used only to label the failure message with every recorded command line.
QStringList commandLines(const FakeWindowsTools& tools) {
    QStringList lines;
    for (const auto& call : tools.calls()) {
        lines.append(call.commandLine());
    }
    return lines;
}

}  // namespace

TEST(SystemCommands, StartEachToolWithItsExactArguments) {
    FakeWindowsTools tools;
    (void)finish(currentWifi());
    (void)finish(listApps());
    (void)finish(deviceHwid());
    (void)finish(detectCountry());
    (void)finish(openTelegram(QStringLiteral("nolvara_vpn_bot"), QStringLiteral("s_app-help")));

    const auto calls = tools.calls();
    // Five calls start seven tools: detectCountry runs the reg Geo query and then tzutil, and
    // openTelegram runs the reg HKCR\tg query and then rundll32.
    ASSERT_EQ(calls.size(), 7) << commandLines(tools).join(QLatin1Char('\n')).toStdString();
    const QList<QStringList> expected{
        words({"cmd", "/c", "chcp 65001 >nul & netsh wlan show interfaces"}),
        words({"tasklist", "/fo", "csv", "/nh"}),
        words({"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}),
        words({"reg", "query", "HKCU\\Control Panel\\International\\Geo", "/v", "Name"}),
        words({"tzutil", "/g"}),
        words({"reg", "query", "HKCR\\tg", "/ve"}),
        words({"rundll32", "url.dll,FileProtocolHandler",
               "tg://resolve?domain=nolvara_vpn_bot&start=s_app-help"}),
    };
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(QStringList{calls[i].tool} + calls[i].arguments, expected[i]) << i;
        EXPECT_TRUE(calls[i].standardInput.isEmpty()) << i;
    }
}

TEST(SystemCommands, RunYieldsTrimmedOutputOnlyOnSuccess) {
    FakeWindowsTools tools;
    // Leading and trailing whitespace, including \r\n, is trimmed, while the Cyrillic text is
    // kept.
    tools.queue(tool("reg"), ToolAnswer::output("  \r\n Ответ  \r\n"));
    tools.queue(tool("reg"), ToolAnswer::output("output of a failure", 1));
    tools.queue(tool("reg"), ToolAnswer::output(""));
    EXPECT_EQ(finish(_run(tool("reg"), {})), std::optional<QString>(QStringLiteral("Ответ")));
    // A non-zero exit yields no value even when output was written.
    EXPECT_EQ(finish(_run(tool("reg"), {})), std::optional<QString>());
    // A successful run with empty output yields an empty string rather than no value.
    EXPECT_EQ(finish(_run(tool("reg"), {})), std::optional<QString>(QString()));
    EXPECT_EQ(finish(_run(tool("nolvara-no-such-tool"), {})), std::optional<QString>());
}

TEST(SystemCommands, CurrentWifiThroughTheTool) {
    struct Case {
        const char* fixture;
        int exitCode;
        std::optional<QString> name;
    } cases[] = {
        {"netsh_wlan_ru.txt", 0, QStringLiteral("Дом Wi-Fi 5G")},  // UTF-8 survives the pipe
        {"netsh_wlan_bssid_first.txt", 0, QStringLiteral("Home Net")},
        {"netsh_wlan_disconnected_en.txt", 0, std::nullopt},
        // "The Wireless AutoConfig Service (wlansvc) is not running." comes with exit code 1.
        {"netsh_wlan_en.txt", 1, std::nullopt},
    };
    FakeWindowsTools tools;
    for (const auto& c : cases) {
        // answer() replaces the default each iteration, so every case sees only its own fixture
        // and exit code.
        tools.answer(tool("cmd"), fixtureAnswer(c.fixture, c.exitCode));
        EXPECT_EQ(finish(currentWifi()), std::optional<QString>(c.name)) << c.fixture;
    }
}

TEST(SystemCommands, ListAppsAndDeviceHwidThroughTheTools) {
    FakeWindowsTools tools;
    tools.answer(tool("tasklist"), fixtureAnswer("tasklist_csv.txt"));
    const auto apps = finish(listApps());
    ASSERT_EQ(apps.size(), 6);
    EXPECT_EQ(apps.first().fileName, QStringLiteral("Chrome.exe"));
    EXPECT_EQ(apps.last().fileName, QStringLiteral("Яндекс Музыка.exe"));
    // The same valid listing with exit code 1 gives an empty list.
    tools.answer(tool("tasklist"), fixtureAnswer("tasklist_csv.txt", 1));
    EXPECT_TRUE(finish(listApps()).isEmpty());

    tools.answer(tool("reg"), fixtureAnswer("reg_machine_guid.txt"));
    const auto hwid = finish(deviceHwid());
    ASSERT_TRUE(hwid.has_value());
    // The expected value comes from hwidFrom applied to the raw fixture text, so this checks the
    // wiring rather than a fixed value.
    EXPECT_EQ(*hwid, hwidFrom(QString::fromUtf8(
                         FakeWindowsTools::fixture(QStringLiteral("reg_machine_guid.txt")))));
    tools.answer(tool("reg"), fixtureAnswer("reg_not_found.txt", 1));
    EXPECT_EQ(finish(deviceHwid()), std::optional<QString>());
}

TEST(SystemCommands, OpenTelegramChoosesTheLinkAndReportsTheHandOver) {
    struct Case {
        int regExit;
        int rundllExit;
        const char* link;
        bool opened;
    } cases[] = {
        {0, 0, "tg://resolve?domain=nolvara_vpn_bot&start=s_app-pay", true},
        {1, 0, "https://t.me/nolvara_vpn_bot?start=s_app-pay", true},
        {1, 1, "https://t.me/nolvara_vpn_bot?start=s_app-pay", false},
        {0, 5, "tg://resolve?domain=nolvara_vpn_bot&start=s_app-pay", false},
    };
    for (const auto& c : cases) {
        FakeWindowsTools tools;
        tools.answer(tool("reg"), c.regExit == 0 ? fixtureAnswer("reg_tg_default.txt")
                                                 : fixtureAnswer("reg_not_found.txt", 1));
        tools.answer(tool("rundll32"), ToolAnswer::exit(c.rundllExit));
        const auto opened =
            finish(openTelegram(QStringLiteral("nolvara_vpn_bot"), QStringLiteral("s_app-pay")));
        EXPECT_EQ(opened, bool(c.opened)) << c.link;
        const auto runs = tools.calls(tool("rundll32"));
        ASSERT_EQ(runs.size(), 1);
        // value(1) gives an empty string if the argument is missing, so a wrong call fails the
        // comparison instead of reading out of range.
        EXPECT_EQ(runs[0].arguments.value(1), QString::fromLatin1(c.link));
    }
}

TEST(SystemCommands, DetectCountryFromRegionThenTimeZone) {
    struct Case {
        const char* regionFixture;  // nullptr: the query fails
        const char* timeZone;       // nullptr: tzutil fails
        std::optional<QString> country;
    } cases[] = {
        {"reg_geo_ru.txt", "China Standard Time", QStringLiteral("RU")},
        {"reg_geo_ru.txt", nullptr, QStringLiteral("RU")},
        {"reg_geo_world.txt", "Russian Standard Time", QStringLiteral("RU")},
        {nullptr, "China Standard Time", QStringLiteral("CN")},
        {nullptr, "Belarus Standard Time", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeWindowsTools tools;
        tools.answer(tool("reg"), c.regionFixture ? fixtureAnswer(c.regionFixture)
                                                  : fixtureAnswer("reg_not_found.txt", 1));
        tools.answer(tool("tzutil"),
                     c.timeZone ? ToolAnswer::output(c.timeZone) : ToolAnswer::exit(1));
        EXPECT_EQ(finish(detectCountry()), std::optional<QString>(c.country))
            << (c.regionFixture ? c.regionFixture : "-") << " / "
            << (c.timeZone ? c.timeZone : "-");
    }
}

TEST(SystemCommands, MissingToolsGiveNeutralResults) {
    // No fake tools on PATH: this machine has none of them.
    EXPECT_EQ(finish(currentWifi()), std::optional<QString>());
    EXPECT_TRUE(finish(listApps()).isEmpty());
    EXPECT_EQ(finish(deviceHwid()), std::optional<QString>());
    EXPECT_EQ(finish(detectCountry()), std::optional<QString>());
    // Without rundll32, the link is never handed over, so the result is false.
    EXPECT_EQ(finish(openTelegram(QStringLiteral("b"), QStringLiteral("s"))), bool(false));
}

TEST(SystemServicesRecord, WindowsFunctionsAreWiredIn) {
    FakeWindowsTools tools;
    tools.answer(tool("cmd"), fixtureAnswer("netsh_wlan_en.txt"));
    // Only cmd and reg are given fixtures. deviceHwid gets the Geo fixture, which holds no
    // MachineGuid value, and so returns no value. Every other tool falls back to its default,
    // successful answer.
    tools.answer(tool("reg"), fixtureAnswer("reg_geo_ru.txt"));
    RealClock clock;
    const SystemServices services = windowsSystemServices(clock);
    EXPECT_EQ(finish(services.currentWifi()), std::optional<QString>(QStringLiteral("Office-5G")));
    EXPECT_EQ(finish(services.detectCountry()), std::optional<QString>(QStringLiteral("RU")));
    EXPECT_EQ(finish(services.deviceHwid()), std::optional<QString>());
    EXPECT_EQ(finish(services.openTelegram(QStringLiteral("bot"), QStringLiteral("s_app-x"))),
              bool(true));
    EXPECT_EQ(tools.calls(tool("rundll32")).value(0).arguments.value(1),
              QStringLiteral("tg://resolve?domain=bot&start=s_app-x"));
    EXPECT_TRUE(services.wifiRulesSupported());
    EXPECT_EQ(finish(services.initialLink()), std::optional<QString>());
    // An address literal is returned as is.
    EXPECT_EQ(finish(services.resolveHost(QStringLiteral("192.0.2.10"))),
              QStringList{QStringLiteral("192.0.2.10")});
    (void)finish(services.online());  // answers at all
    // Until the update module is in, nothing is ever accepted for installation.
    EXPECT_EQ(
        finish(services.verifyUpdate(QStringLiteral("x.exe"), UpdateInfo{}, QStringLiteral("k"))),
        bool(false));
    EXPECT_FALSE(finish(services.startUninstall()));
}

TEST(NetworkProbes, ResolveHostAndInterfaces) {
    RealClock clock;
    const auto local = finish(resolveHost(clock, QStringLiteral("localhost")));
    EXPECT_TRUE(local.contains(QStringLiteral("127.0.0.1")) ||
                local.contains(QStringLiteral("::1")))
        << local.join(QLatin1Char(',')).toStdString();
    // An IPv6 literal is returned unchanged, and an empty host name gives an empty list.
    EXPECT_EQ(finish(resolveHost(clock, QStringLiteral("2001:db8::7"))),
              QStringList{QStringLiteral("2001:db8::7")});
    EXPECT_EQ(finish(resolveHost(clock, QString())), QStringList());

    const auto interfaces = finish(systemInterfaces());
    bool loopbackSeen = false;
    // At least one interface marked loopback must carry 127.0.0.1.
    for (const auto& interface : interfaces) {
        loopbackSeen |= interface.loopback &&
                        interface.addresses.contains(QHostAddress(QHostAddress::LocalHost));
    }
    EXPECT_TRUE(loopbackSeen);
}
