/*
 * Tests the Windows Firewall kill switch at two levels: the exact PowerShell text it generates,
 * and its run-time behaviour against a scripted PowerShell. The script tests fix the enable,
 * tunnel-up, disable and active scripts, how paths and server entries are quoted or dropped, the
 * Base64 UTF-16LE encoded command, and which output line becomes an error's detail. FakePowerShell
 * records each run with its decoded script and answers from a queue; it can hold a run until
 * released, which shows that scripts run one at a time in request order and that a hung run times
 * out on the virtual clock. The fixture's saved and writes stand in for the remembered-defaults
 * file, so tests can check when the previous DefaultOutboundAction settings are stored, restored
 * and forgotten. The last tests cover NoKillSwitch, KillSwitchException and the real file reader
 * and writer.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <coroutine>
#include <deque>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/lang.h"
#include "unit/kill_switch/kill_switch_support.h"
#include "vpn/kill_switch.h"

using namespace nolvara;
using namespace nolvara::testing;
using WFKS = WindowsFirewallKillSwitch;

namespace {

// The default program paths placed, single-quoted, in the tunnel and application rules of
// expectedEnable.
const QString kApp = QStringLiteral(R"(C:\Program Files\Nolvara VPN\nolvara.exe)");
const QString kTunnel = QStringLiteral(R"(C:\Program Files\Nolvara VPN\nolvara-tunnel.exe)");

// Local addresses outside the tunnel, as the rules list them.
const QString kOutside = QStringLiteral(
    "'0.0.0.1-172.18.255.255','172.19.0.4-255.255.255.255',"
    "'::1-fdfe:dcba:9875:ffff:ffff:ffff:ffff:ffff',"
    "'fdfe:dcba:9876::4-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff'");

// The enable script with the local-network line and the blocked destinations filled in.
QString expectedEnable(const QString& lanLine, const QString& blocked,
                       const QString& tunnel = QStringLiteral("'") + kTunnel + QStringLiteral("'"),
                       const QString& app = QStringLiteral("'") + kApp + QStringLiteral("'")) {
    // In the template, FIREWALL_OFF plus exit code 3 reports an active profile whose firewall is
    // off. Name=DefaultOutboundAction lines are printed only when no rules of either group exist
    // yet, and the rules are always recreated before outbound traffic is set to Block.
    // QString::replace substitutes every occurrence, so the three @L@ slots all receive kOutside.
    QString s = QStringLiteral(
        R"PS($ErrorActionPreference = 'Stop'
$cats = @(Get-NetConnectionProfile | ForEach-Object { if ("$($_.NetworkCategory)" -eq 'DomainAuthenticated') { 'Domain' } else { "$($_.NetworkCategory)" } })
if (@(Get-NetFirewallProfile | Where-Object { $cats -contains $_.Name -and "$($_.Enabled)" -eq 'False' }).Count) { 'FIREWALL_OFF'; exit 3 }
$had = @(Get-NetFirewallRule -Group 'Nolvara VPN','Orvel VPN' -ErrorAction SilentlyContinue)
# Прежние настройки запоминаем только в первый раз: потом там уже наш «Block».
# Правила пересоздаём всегда — путь к программе мог смениться после обновления.
if ($had.Count) { $had | Remove-NetFirewallRule } else { Get-NetFirewallProfile | ForEach-Object { "$($_.Name)=$($_.DefaultOutboundAction)" } }
New-NetFirewallRule -Group 'Nolvara VPN' -DisplayName 'Nolvara VPN: туннель' -Direction Outbound -Action Allow -Program @TUNNEL@ | Out-Null
New-NetFirewallRule -Group 'Nolvara VPN' -DisplayName 'Nolvara VPN: приложение' -Direction Outbound -Action Allow -Program @APP@ | Out-Null
New-NetFirewallRule -Group 'Nolvara VPN' -DisplayName 'Nolvara VPN: через VPN' -Direction Outbound -Action Allow -LocalAddress '172.19.0.0/30','fdfe:dcba:9876::/126' | Out-Null
@LAN@
New-NetFirewallRule -Group 'Nolvara VPN' -DisplayName 'Nolvara VPN: DHCP' -Direction Outbound -Action Allow -Protocol UDP -LocalPort 68 -RemotePort 67 | Out-Null
New-NetFirewallRule -Group 'Nolvara VPN' -DisplayName 'Nolvara VPN: мимо VPN' -Direction Outbound -Action Block -LocalAddress @L@ -RemoteAddress @R@ | Out-Null
New-NetFirewallRule -Group 'Nolvara VPN' -DisplayName 'Nolvara VPN: DNS мимо VPN' -Direction Outbound -Action Block -Protocol UDP -RemotePort 53 -LocalAddress @L@ | Out-Null
New-NetFirewallRule -Group 'Nolvara VPN' -DisplayName 'Nolvara VPN: DNS по TCP мимо VPN' -Direction Outbound -Action Block -Protocol TCP -RemotePort 53 -LocalAddress @L@ | Out-Null
Set-NetFirewallProfile -All -DefaultOutboundAction Block
)PS");
    s.replace(QStringLiteral("@L@"), kOutside);
    s.replace(QStringLiteral("@R@"), blocked);
    s.replace(QStringLiteral("@LAN@"), lanLine);
    s.replace(QStringLiteral("@APP@"), app);
    s.replace(QStringLiteral("@TUNNEL@"), tunnel);
    return s;
}

// The rule added only when the local network is allowed; otherwise @LAN@ becomes an empty line.
const QString kLanRule = QStringLiteral(
    "New-NetFirewallRule -Group 'Nolvara VPN' -DisplayName 'Nolvara VPN: локальная сеть' "
    "-Direction Outbound -Action Allow -RemoteAddress LocalSubnet | Out-Null");

// Everything but this-network, loopback, link-local and multicast.
const QString kBlockedNoLan = QStringLiteral(
    "'1.0.0.0-126.255.255.255','128.0.0.0-169.253.255.255','169.255.0.0-223.255.255.255',"
    "'::2-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff','fec0::-feff:ffff:ffff:ffff:ffff:ffff:ffff:"
    "ffff'");

// Tunnel-up removes only the Block rules of both groups and keeps the Allow rules.
const QString kTunnelUp = QStringLiteral(
    R"PS($ErrorActionPreference = 'Stop'
Get-NetFirewallRule -Group 'Nolvara VPN','Orvel VPN' -ErrorAction SilentlyContinue | Where-Object { "$($_.Action)" -eq 'Block' } | Remove-NetFirewallRule
)PS");

// Prints yes when any rule of either group exists and no otherwise.
const QString kActive = QStringLiteral(
    "if (Get-NetFirewallRule -Group 'Nolvara VPN','Orvel VPN' -ErrorAction SilentlyContinue) { "
    "'yes' } else { 'no' }\n");

// Restore lines come first, then every rule of both groups is removed; for example
// {kRestoreNotConfigured} gives a three-line script.
QString expectedDisable(const QStringList& restoreLines) {
    return QStringLiteral("$ErrorActionPreference = 'Stop'\n") +
           restoreLines.join(QLatin1Char('\n')) +
           QStringLiteral(
               "\nGet-NetFirewallRule -Group 'Nolvara VPN','Orvel VPN' -ErrorAction "
               "SilentlyContinue | Remove-NetFirewallRule\n");
}

// The restore used when nothing usable was remembered.
const QString kRestoreNotConfigured =
    QStringLiteral("Set-NetFirewallProfile -All -DefaultOutboundAction NotConfigured");

// ---------------------------------------------------------------------------------------------
// A scripted PowerShell: records every run and answers from a queue (then the default answer).
// A held answer keeps its run going until the test releases it.

struct Answer {
    // The exit code PowerShell reports.
    int code = 0;
    QString out;
    // When true, the run stays suspended until release() is called for its index.
    bool hold = false;
    // When true, the run throws FileSystemException once its gate opens, as if PowerShell could
    // not start.
    bool cannotStart = false;
};

// Each call to the runner consumes one queued answer, or the fallback when the queue is empty, and
// gets its own gate, kept in gates_ at the same index as its entry in runs.
class FakePowerShell {
public:
    struct Run {
        QString program;
        QStringList arguments;
        QString script;
    };

    std::deque<Answer> queued;
    Answer fallback;
    // Every run in call order, with the decoded script; the script is empty when the arguments
    // were not the expected encoded form.
    std::vector<Run> runs;

    KillSwitchRunner runner() {
        return [this](QString program, QStringList arguments) {
            runs.push_back({program, arguments, scriptOf(arguments)});
            // A copy of fallback is taken, so changing fallback later affects only later runs.
            Answer answer = fallback;
            if (!queued.empty()) {
                answer = queued.front();
                queued.pop_front();
            }
            auto gate = std::make_shared<Gate>();
            // An unheld answer gets a gate that is already open, so respond finishes without
            // suspending.
            gate->open = !answer.hold;
            gates_.push_back(gate);
            return respond(answer, gate);
        };
    }

    // Lets the n-th run (from 0) finish.
    void release(std::size_t n) {
        // at() throws for an index no run has reached yet.
        auto& gate = gates_.at(n);
        gate->open = true;
        // Clearing the waiter first means a second release of the same gate does nothing. If the
        // run has not reached its co_await yet, open = true lets it pass straight through.
        if (auto h = std::exchange(gate->waiter, {})) {
            h.resume();
        }
    }

    void releaseAll() {
        for (std::size_t i = 0; i < gates_.size(); ++i) {
            release(i);
        }
    }

    [[nodiscard]] QStringList scripts() const {
        QStringList all;
        for (const auto& run : runs) {
            all << run.script;
        }
        return all;
    }

private:
    struct Gate {
        bool open = false;
        std::coroutine_handle<> waiter;
    };
    struct GateAwaiter {
        std::shared_ptr<Gate> gate;
        // An open gate skips suspension entirely; otherwise the coroutine is parked in waiter
        // until release() resumes it.
        bool await_ready() const noexcept { return gate->open; }
        void await_suspend(std::coroutine_handle<> h) { gate->waiter = h; }
        void await_resume() const noexcept {}
    };

    static QCoro::Task<PowerShellResult> respond(Answer answer, std::shared_ptr<Gate> gate) {
        // A named awaiter: g++ 12 destroys a temporary co_await operand twice.
        GateAwaiter awaiter{gate};
        co_await awaiter;
        // The failure is raised after the gate, so a held cannotStart answer still fails only when
        // released.
        if (answer.cannotStart) {
            throw FileSystemException(QStringLiteral("no such program"));
        }
        co_return PowerShellResult{answer.code, answer.out};
    }

    // Shared with the respond coroutines, so a gate outlives the runner call that created it.
    std::vector<std::shared_ptr<Gate>> gates_;
};

class KillSwitchTest : public ::testing::Test {
protected:
    // Messages are checked in English unless a test switches language; TearDown puts Russian back.
    void SetUp() override { setCurrentLang(Lang::en); }
    void TearDown() override {
        powershell.releaseAll();  // no run is left suspended when the test ends
        setCurrentLang(Lang::ru);
    }

    // Wires a fresh kill switch to the shared fake. readSaved passes the current value of saved by
    // value into the inner coroutine, so it reports the file as it is at the moment of the call.
    std::unique_ptr<WFKS> make() {
        WFKS::Setup setup;
        setup.run = powershell.runner();
        setup.applicationPath = kApp;
        setup.tunnelPath = kTunnel;
        setup.readSaved = [this]() -> QCoro::Task<std::optional<QString>> {
            return [](std::optional<QString> value) -> QCoro::Task<std::optional<QString>> {
                co_return value;
            }(saved);
        };
        // Every attempt is recorded in writes, including failing ones; a failing write leaves
        // saved unchanged and returns a task that throws when awaited.
        setup.writeSaved = [this](std::optional<QString> text) -> QCoro::Task<void> {
            writes.push_back(text);
            if (failWrites) {
                return []() -> QCoro::Task<void> {
                    throw FileSystemException(QStringLiteral("disk full"));
                    co_return;
                }();
            }
            saved = text;
            return []() -> QCoro::Task<void> { co_return; }();
        };
        return std::make_unique<WFKS>(clock, std::move(setup));
    }

    // Drives the kill switch's PowerShell time limit.
    VirtualClock clock;
    FakePowerShell powershell;
    // nullopt stands for no file on disk.
    std::optional<QString> saved;
    std::vector<std::optional<QString>> writes;
    bool failWrites = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Script texts

TEST(KillSwitchScripts, EnableWithoutLocalNetwork) {
    // With no local network and no servers, the LAN slot is empty and everything outside the
    // special ranges is blocked.
    EXPECT_EQ(WFKS::enableScript(false, {}, kApp, kTunnel),
              expectedEnable(QString(), kBlockedNoLan));
}

TEST(KillSwitchScripts, EnableWithLocalNetworkAndServers) {
    // Host names and anything else that is not a single address never reach the rules.
    const QStringList servers = {
        QStringLiteral("1.2.3.4"),
        QStringLiteral(" 9.9.9.9 "),
        QStringLiteral("2001:db8::1"),
        QStringLiteral("vpn.example.com"),
        QStringLiteral("0.0.0.0/0"),
        QStringLiteral("::/0"),
        QString(),
        QStringLiteral("1.2.3"),
    };
    const QString blocked = QStringLiteral(
        "'1.0.0.0-1.2.3.3','1.2.3.5-9.9.9.8','9.9.9.10-9.255.255.255','11.0.0.0-126.255.255.255',"
        "'128.0.0.0-169.253.255.255','169.255.0.0-172.15.255.255','172.32.0.0-192.167.255.255',"
        "'192.169.0.0-223.255.255.255',"
        "'::2-2001:db8::','2001:db8::2-fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff',"
        "'fe00::-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff',"
        "'fec0::-feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff'");
    EXPECT_EQ(WFKS::enableScript(true, servers, kApp, kTunnel), expectedEnable(kLanRule, blocked));
}

// Checks the fixed tunnel-up and active scripts, then disableScript against several remembered
// values.
TEST(KillSwitchScripts, TunnelUpDisableAndActive) {
    EXPECT_EQ(WFKS::tunnelUpScript(), kTunnelUp);
    EXPECT_EQ(WFKS::activeScript(), kActive);

    struct Case {
        std::optional<QString> saved;
        QStringList restore;
    };
    // No file and an empty file both fall back to NotConfigured on every profile.
    const std::vector<Case> cases = {
        {std::nullopt, {kRestoreNotConfigured}},
        {QString(), {kRestoreNotConfigured}},
        {QStringLiteral("Domain=NotConfigured;Private=Allow;Public=Block"),
         {QStringLiteral(
              "Set-NetFirewallProfile -Name Domain -DefaultOutboundAction NotConfigured"),
          QStringLiteral("Set-NetFirewallProfile -Name Private -DefaultOutboundAction Allow"),
          QStringLiteral("Set-NetFirewallProfile -Name Public -DefaultOutboundAction Block")}},
        // Invalid entries are dropped one by one; the valid ones keep their order.
        {QStringLiteral("Public=Block; Domain=Allow;Private=Deny;domain=Allow;Private=Allow;"
                        "Domain=Allow'; Remove-NetFirewallRule;x"),
         {QStringLiteral("Set-NetFirewallProfile -Name Public -DefaultOutboundAction Block"),
          QStringLiteral("Set-NetFirewallProfile -Name Private -DefaultOutboundAction Allow")}},
        {QStringLiteral("Domain=Block$(calc);Domain=Deny;;garbage"), {kRestoreNotConfigured}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WFKS::disableScript(c.saved), expectedDisable(c.restore))
            << c.saved.value_or(QStringLiteral("<none>")).toStdString();
    }
}

// _q wraps text in single quotes and doubles each of the five single-quote characters; $, backtick
// and double quotes stay as they are, since a single-quoted PowerShell string does not expand
// them. _list joins quoted items with commas, and an empty list gives an empty string.
TEST(KillSwitchScripts, QuoteAndList) {
    struct Case {
        QString text;
        QString quoted;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("Nolvara VPN"), QStringLiteral("'Nolvara VPN'")},
        {QString(), QStringLiteral("''")},
        {QStringLiteral(R"(C:\Users\O'Brien\nolvara.exe)"),
         QStringLiteral(R"('C:\Users\O''Brien\nolvara.exe')")},
        {QStringLiteral("a\u2018b\u2019c\u201Ad\u201Be"),
         QStringLiteral("'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'")},
        {QStringLiteral("$(x) `n; \"y\""), QStringLiteral("'$(x) `n; \"y\"'")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WFKS::_q(c.text), c.quoted) << c.text.toStdString();
    }
    EXPECT_EQ(WFKS::_list({QStringLiteral("Nolvara VPN"), QStringLiteral("Orvel VPN")}),
              QStringLiteral("'Nolvara VPN','Orvel VPN'"));
    EXPECT_EQ(WFKS::_list({}), QString());
}

// Whatever the program paths hold, PowerShell reads each back as one string that ends exactly
// where the rule's own text goes on.
TEST(KillSwitchScripts, HostilePathsStayInsideTheirQuotes) {
    const QStringList hostile = {
        QStringLiteral(R"(C:\it's\nolvara.exe)"),
        QStringLiteral("C:\\x' | Out-Null; Remove-NetFirewallRule -All; '"),
        QStringLiteral("C:\\$(Set-NetFirewallProfile -All -Enabled False)\\`$env:x`"),
        QStringLiteral("C:\\a;b & c | d > e\\nolvara.exe"),
        QStringLiteral("C:\\line\r\nSet-NetFirewallProfile -All -DefaultOutboundAction Allow\n'"),
        QStringLiteral("C:\\\u2019; Remove-NetFirewallRule; \u2018\u201A\u201B'''"),
        QStringLiteral("'"),
    };
    const QString tunnelAt =
        QStringLiteral("'Nolvara VPN: туннель' -Direction Outbound -Action Allow -Program ");
    const QString appAt =
        QStringLiteral("'Nolvara VPN: приложение' -Direction Outbound -Action Allow -Program ");
    for (const QString& path : hostile) {
        // The same hostile path goes in as both the tunnel and the application, so both -Program
        // values are checked.
        const QString script = WFKS::enableScript(false, {}, path, path);
        EXPECT_EQ(script, expectedEnable(QString(), kBlockedNoLan, WFKS::_q(path), WFKS::_q(path)));
        for (const QString& at : {tunnelAt, appAt}) {
            const qsizetype start = script.indexOf(at);
            ASSERT_GE(start, 0);
            // Reading from just after "-Program " must give back the path unchanged, followed by
            // the rule's own 12-character tail " | Out-Null\n".
            const auto read = readSingleQuoted(script, start + at.size());
            ASSERT_TRUE(read) << path.toStdString();
            EXPECT_EQ(read->value, path);
            EXPECT_EQ(script.mid(read->end, 12), QStringLiteral(" | Out-Null\n"))
                << path.toStdString();
        }
    }
}

// Any entry that is not a single address, CIDR ranges included, leaves the script identical to one
// built with no servers at all.
TEST(KillSwitchScripts, HostileServerEntriesNeverReachTheScript) {
    const QString clean = WFKS::enableScript(true, {}, kApp, kTunnel);
    const QStringList hostile = {
        QStringLiteral("1.2.3.4'; Remove-NetFirewallRule -All; '"),
        QStringLiteral("$(Set-NetFirewallProfile -All -Enabled False)"),
        QStringLiteral("`n"),
        QStringLiteral("1.2.3.4\nSet-NetFirewallProfile -All -DefaultOutboundAction Allow"),
        QStringLiteral("example.com;calc"),
        QStringLiteral("10.0.0.0/8"),
    };
    for (const QString& entry : hostile) {
        EXPECT_EQ(WFKS::enableScript(true, {entry}, kApp, kTunnel), clean) << entry.toStdString();
    }
}

TEST(KillSwitchScripts, EncodedCommandIsUtf16LeBase64OfPrefixAndScript) {
    // A Cyrillic letter, a character outside the BMP and a line break must all survive.
    const QString script = QStringLiteral("'Ж \U0001F600'\n");
    // powerShellArguments gives the five fixed switches plus the encoded text, which
    // decodeEncodedCommand checks independently.
    const QStringList args = WFKS::powerShellArguments(script);
    EXPECT_EQ(decodeEncodedCommand(args), encodingPrefix() + script);
    EXPECT_EQ(WFKS::scriptPrefix(), encodingPrefix());
    // "[" is 0x5B 0x00 in UTF-16LE, so the Base64 text opens with "WwBD" for "[C".
    EXPECT_TRUE(args.last().startsWith(QStringLiteral("WwBDAG8A")));
    // Base64 with padding always has a length that is a multiple of 4.
    EXPECT_EQ(args.last().size() % 4, 0) << "padded";
}

// _errorLine skips blank lines, lines that are exactly yes or no, and a bare CLIXML header. From
// CLIXML it joins the Error strings with the _x000D__x000A_ escapes removed. It collapses runs of
// white space, ignores tag-only lines, and cuts to 200 characters.
TEST(KillSwitchScripts, ErrorLine) {
    struct Case {
        QString output;
        std::optional<QString> detail;
    };
    const QString clixml = QStringLiteral(
        "#< CLIXML\r\n"
        "<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
        "<S S=\"Error\">New-NetFirewallRule : Access is denied. _x000D__x000A_</S>"
        "<S S=\"Error\">At line:9 char:1_x000D__x000A_</S></Objs>\r\n");
    const std::vector<Case> cases = {
        {QString(), std::nullopt},
        {QStringLiteral("\n \r\n\t\n"), std::nullopt},
        {QStringLiteral("yes\nno\n"), std::nullopt},
        {QStringLiteral("#< CLIXML\n"), std::nullopt},
        {clixml, QStringLiteral("New-NetFirewallRule : Access is denied. At line:9 char:1")},
        {QStringLiteral("no\n  first \t  useful\r\nsecond\n"), QStringLiteral("first useful")},
        {QStringLiteral("<b></b>\n<x>_x000D__x000A_</x>\nreal"), QStringLiteral("real")},
        {QStringLiteral("yes please"), QStringLiteral("yes please")},
        {QString(250, QLatin1Char('x')), QString(200, QLatin1Char('x'))},
        {QString(200, QLatin1Char('y')), QString(200, QLatin1Char('y'))},
        // Characters, not UTF-16 units: a surrogate pair is never split.
        {QString(199, QLatin1Char('z')) + QStringLiteral("\U0001F600\U0001F600"),
         QString(199, QLatin1Char('z')) + QStringLiteral("\U0001F600")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WFKS::_errorLine(c.output), c.detail) << c.output.toStdString();
    }
}

// ---------------------------------------------------------------------------------------------
// Runs and their failures

TEST_F(KillSwitchTest, RunsPowerShellWithTheEncodedScript) {
    // With the default answer, exit code 0 and no output, tunnelUp succeeds after exactly one run
    // of the program named powershell.
    auto killSwitch = make();
    EXPECT_TRUE(killSwitch->supported());
    Outcome<void> up;
    observe(killSwitch->tunnelUp(), up);
    ASSERT_TRUE(up.finished);
    EXPECT_TRUE(up.value);
    ASSERT_EQ(powershell.runs.size(), 1u);
    EXPECT_EQ(powershell.runs[0].program, QStringLiteral("powershell"));
    EXPECT_EQ(powershell.runs[0].script, kTunnelUp);
}

TEST_F(KillSwitchTest, FailuresBecomeMessagesWithDetail) {
    const QString admin = QStringLiteral("Administrator rights are required");
    const QString rejected = QStringLiteral("Windows Firewall rejected the rules");
    const QString off =
        QStringLiteral("Windows Firewall is off — protection cannot work without it");
    struct Case {
        Answer answer;
        QString message;  // empty: success
        std::optional<QString> detail;
    };
    // FIREWALL_OFF in the output means the firewall is off, even with exit code 0, and carries no
    // detail. "Access is denied", in either language, means admin rights, with that line as
    // detail. Any other nonzero code means rejected, with the first useful line as detail, or none
    // if there is no such line.
    const std::vector<Case> cases = {
        {{0, QStringLiteral("done\n")}, {}, {}},
        {{3, QStringLiteral("FIREWALL_OFF\n\n")}, off, {}},
        {{0, QStringLiteral("FIREWALL_OFF\n")}, off, {}},
        {{1, QStringLiteral("\nNew-NetFirewallRule : Access is denied.")},
         admin,
         QStringLiteral("New-NetFirewallRule : Access is denied.")},
        {{5, QStringLiteral("\nNew-NetFirewallRule : Отказано в доступе.")},
         admin,
         QStringLiteral("New-NetFirewallRule : Отказано в доступе.")},
        {{1, QStringLiteral("#< CLIXML\r\n<Objs><S S=\"Error\">Invalid parameter "
                            "-RemoteAddress_x000D__x000A_</S></Objs>\n")},
         rejected,
         QStringLiteral("Invalid parameter -RemoteAddress")},
        {{-1, QStringLiteral("\n")}, rejected, {}},
    };
    for (const auto& c : cases) {
        auto killSwitch = make();
        powershell.queued.push_back(c.answer);
        Outcome<void> up;
        observe(killSwitch->tunnelUp(), up);
        ASSERT_TRUE(up.finished);
        SCOPED_TRACE(c.answer.out.toStdString());
        if (c.message.isEmpty()) {
            EXPECT_TRUE(up.value);
            continue;
        }
        EXPECT_EQ(up.errorKind, QStringLiteral("KillSwitchException"));
        EXPECT_EQ(up.errorMessage, c.message);
        EXPECT_EQ(up.detail, c.detail);
    }
}

TEST_F(KillSwitchTest, MessagesFollowTheCurrentLanguage) {
    setCurrentLang(Lang::ru);
    auto killSwitch = make();
    // Each answer is consumed by one tunnelUp in order; the last one cannot start, and its message
    // names the exception kind.
    powershell.queued = {{3, QStringLiteral("FIREWALL_OFF")},
                         {1, QStringLiteral("Access is denied")},
                         {1, QString()},
                         {0, QString(), false, true}};
    const QStringList expected = {
        QStringLiteral("Брандмауэр Windows выключен — без него защита не работает"),
        QStringLiteral("Нужны права администратора"),
        QStringLiteral("Брандмауэр Windows не принял правила"),
        QStringLiteral("PowerShell не ответил (FileSystemException)"),
    };
    for (const QString& message : expected) {
        Outcome<void> up;
        observe(killSwitch->tunnelUp(), up);
        ASSERT_TRUE(up.finished);
        EXPECT_EQ(up.errorMessage, message);
    }
}

// A run that cannot start fails with no detail. A held run times out after 60 s, not 59 s, and the
// run queued behind it starts only then, receiving the empty default answer.
TEST_F(KillSwitchTest, PowerShellThatCannotStartOrHangs) {
    auto killSwitch = make();
    // The first answer fails to start; the second hangs and is never released before the timeout.
    powershell.queued = {{0, QString(), false, true}, {0, QStringLiteral("late"), true}};
    Outcome<void> notStarted;
    observe(killSwitch->tunnelUp(), notStarted);
    ASSERT_TRUE(notStarted.finished);
    EXPECT_EQ(notStarted.errorMessage,
              QStringLiteral("PowerShell did not respond (FileSystemException)"));
    EXPECT_EQ(notStarted.detail, std::nullopt);

    Outcome<void> hung;
    Outcome<void> next;
    observe(killSwitch->tunnelUp(), hung);
    observe(killSwitch->tunnelUp(), next);
    clock.advance(59s);
    EXPECT_FALSE(hung.finished);
    EXPECT_EQ(powershell.runs.size(), 2u) << "the next script waits for the hung one";
    clock.advance(1s);
    ASSERT_TRUE(hung.finished);
    EXPECT_EQ(hung.errorMessage, QStringLiteral("PowerShell did not respond (TimeoutException)"));
    EXPECT_EQ(hung.detail, std::nullopt);
    // The queue moves on; the hung PowerShell is left to itself.
    EXPECT_TRUE(next.value);
    EXPECT_EQ(powershell.runs.size(), 3u);
}

// The time limit set in Setup replaces the default, so the held run ends after 5 s.
TEST_F(KillSwitchTest, TimeLimitIsAConstructorParameter) {
    WFKS::Setup setup;
    setup.run = powershell.runner();
    setup.readSaved = [] {
        return []() -> QCoro::Task<std::optional<QString>> { co_return {}; }();
    };
    setup.writeSaved = [](std::optional<QString>) {
        return []() -> QCoro::Task<void> { co_return; }();
    };
    setup.timeout = 5s;
    WFKS killSwitch(clock, std::move(setup));
    // Every run hangs, because the fallback answer itself is held.
    powershell.fallback.hold = true;
    Outcome<bool> active;
    observe(killSwitch.active(), active);
    clock.advance(5s);
    ASSERT_TRUE(active.finished);
    // active() turns the timeout into false instead of an error.
    EXPECT_EQ(active.value, false) << "a kill-switch error counts as no rules";
}

// ---------------------------------------------------------------------------------------------
// The script queue

TEST_F(KillSwitchTest, ScriptsRunOneAtATimeInRequestOrder) {
    auto killSwitch = make();
    // The remembered value that the disable script restores in this test.
    saved = QStringLiteral("Domain=Block");
    powershell.fallback.hold = true;
    Outcome<void> enable, up, disable;
    Outcome<bool> active;
    observe(killSwitch->enable(false, {}), enable);
    observe(killSwitch->tunnelUp(), up);
    observe(killSwitch->active(), active);
    observe(killSwitch->disable(), disable);
    const QStringList order = {
        WFKS::enableScript(false, {}, kApp, kTunnel),
        kTunnelUp,
        kActive,
        expectedDisable(
            {QStringLiteral("Set-NetFirewallProfile -Name Domain -DefaultOutboundAction Block")}),
    };
    // Each held script must be the only one started; releasing it lets the next one in request
    // order begin.
    for (int i = 0; i < order.size(); ++i) {
        ASSERT_EQ(powershell.runs.size(), std::size_t(i + 1)) << "only one script at a time";
        EXPECT_EQ(powershell.runs[i].script, order[i]);
        powershell.release(i);
    }
    EXPECT_TRUE(enable.value && up.value && disable.value);
    // The active run got the empty fallback output, which reads as false.
    EXPECT_EQ(active.value, false);
}

TEST_F(KillSwitchTest, AFailedScriptDoesNotBlockTheNext) {
    auto killSwitch = make();
    // Both runs are held, so it can be checked that active waits until the failed enable is
    // released.
    powershell.queued = {{1, QStringLiteral("boom"), true}, {0, QStringLiteral("yes"), true}};
    Outcome<void> enable;
    Outcome<bool> active;
    observe(killSwitch->enable(true, {}), enable);
    observe(killSwitch->active(), active);
    powershell.release(0);
    ASSERT_TRUE(enable.finished);
    EXPECT_EQ(enable.errorMessage, QStringLiteral("Windows Firewall rejected the rules"));
    // "boom" is the only output line, so it becomes the detail.
    EXPECT_EQ(enable.detail, QStringLiteral("boom"));
    EXPECT_FALSE(active.finished);
    powershell.release(1);
    EXPECT_EQ(active.value, true);
}

// ---------------------------------------------------------------------------------------------
// Remembered defaults

TEST_F(KillSwitchTest, FirstEnableRemembersDefaultsAndLaterOnesKeepThem) {
    auto killSwitch = make();
    // What PowerShell prints on a clean system, with noise around it.
    powershell.queued = {{0, QStringLiteral("Domain=NotConfigured\r\n  Private=NotConfigured  \n"
                                            "Public=Block\nDomain=Allow extra\nPublic=\n"
                                            "Standard=Allow\n\nstderr line")},
                         {0, QStringLiteral("\n")}};
    Outcome<void> first, second;
    observe(killSwitch->enable(false, {QStringLiteral("1.2.3.4")}), first);
    ASSERT_TRUE(first.value);
    // Only trimmed lines naming Domain, Private or Public with a valid action are kept, joined
    // with ';' in printed order. "Domain=Allow extra", "Public=", "Standard=Allow" and the stray
    // line are all dropped.
    const QString remembered =
        QStringLiteral("Domain=NotConfigured;Private=NotConfigured;Public=Block");
    EXPECT_EQ(writes, (std::vector<std::optional<QString>>{remembered}));

    // Rules exist now, so the script prints nothing and the file stays as it was.
    observe(killSwitch->enable(true, {}), second);
    ASSERT_TRUE(second.value);
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(saved, remembered);
    // The second enable still sends the full script; only the stored file is left alone, since
    // nothing was printed.
    EXPECT_EQ(powershell.runs[1].script, WFKS::enableScript(true, {}, kApp, kTunnel));
}

TEST_F(KillSwitchTest, DefaultsPrintedBeforeAFailureAreStillRemembered) {
    // Rules may already exist when a later line fails; the next run would not print the
    // user's own defaults again.
    auto killSwitch = make();
    // The run fails with code 1, yet the three printed defaults are still written; the detail is
    // "Domain=Allow", the first useful line.
    powershell.queued = {{1, QStringLiteral("Domain=Allow\nPrivate=Allow\nPublic=Allow\nfailed")},
                         {3, QStringLiteral("FIREWALL_OFF")}};
    Outcome<void> failed, off;
    observe(killSwitch->enable(false, {}), failed);
    EXPECT_EQ(failed.errorMessage, QStringLiteral("Windows Firewall rejected the rules"));
    EXPECT_EQ(failed.detail, QStringLiteral("Domain=Allow"));
    EXPECT_EQ(saved, QStringLiteral("Domain=Allow;Private=Allow;Public=Allow"));

    // FIREWALL_OFF output holds no defaults, so nothing is written and the earlier file stays.
    observe(killSwitch->enable(false, {}), off);
    EXPECT_EQ(off.errorMessage,
              QStringLiteral("Windows Firewall is off — protection cannot work without it"));
    EXPECT_EQ(writes.size(), 1u);
}

TEST_F(KillSwitchTest, EnableReportsAFileThatCannotBeWritten) {
    auto killSwitch = make();
    // Every write now throws, though writes still records each attempt.
    failWrites = true;
    powershell.queued = {{0, QStringLiteral("Domain=Allow")},
                         {1, QStringLiteral("Domain=Allow\nAccess is denied")}};
    Outcome<void> ok, denied;
    observe(killSwitch->enable(false, {}), ok);
    // The script succeeded, so the write failure itself is what the enable reports.
    EXPECT_EQ(ok.errorKind, QStringLiteral("FileSystemException"));
    // When the script failed too, its own error is the one to show.
    observe(killSwitch->enable(false, {}), denied);
    EXPECT_EQ(denied.errorMessage, QStringLiteral("Administrator rights are required"));
}

TEST_F(KillSwitchTest, DisableRestoresAndOnlyThenForgetsTheDefaults) {
    auto killSwitch = make();
    saved = QStringLiteral("Domain=Allow;Private=Block;Public=NotConfigured");
    // The first disable fails and the second succeeds, both restoring from the same remembered
    // value.
    powershell.queued = {{1, QStringLiteral("Access is denied")}, {0, QString()}};
    Outcome<void> failed, done;
    observe(killSwitch->disable(), failed);
    EXPECT_EQ(failed.errorMessage, QStringLiteral("Administrator rights are required"));
    EXPECT_TRUE(writes.empty()) << "a failed restore keeps the file for the next attempt";

    observe(killSwitch->disable(), done);
    EXPECT_TRUE(done.value);
    EXPECT_EQ(
        powershell.runs[1].script,
        expectedDisable(
            {QStringLiteral("Set-NetFirewallProfile -Name Domain -DefaultOutboundAction Allow"),
             QStringLiteral("Set-NetFirewallProfile -Name Private -DefaultOutboundAction Block"),
             QStringLiteral(
                 "Set-NetFirewallProfile -Name Public -DefaultOutboundAction NotConfigured")}));
    // Only after a successful restore is the file forgotten, by writing nullopt.
    EXPECT_EQ(writes, (std::vector<std::optional<QString>>{std::nullopt}));
}

TEST_F(KillSwitchTest, DisableWithoutUsableDefaultsStillRemovesTheRules) {
    for (const std::optional<QString>& file :
         {std::optional<QString>(), std::optional<QString>(QStringLiteral("Domain=Deny;junk"))}) {
        auto killSwitch = make();
        saved = file;
        // The fake is shared across iterations, so clearing runs makes at(0) this iteration's
        // script.
        powershell.runs.clear();
        Outcome<void> done;
        observe(killSwitch->disable(), done);
        EXPECT_TRUE(done.value);
        EXPECT_EQ(powershell.runs.at(0).script, expectedDisable({kRestoreNotConfigured}));
    }
}

// The disable reads the remembered defaults when its turn in the queue comes, after the enable has
// written them, not when it was requested.
TEST_F(KillSwitchTest, DisableQueuedBehindEnableRestoresWhatThatEnableRemembered) {
    auto killSwitch = make();
    powershell.queued = {{0, QStringLiteral("Domain=Block\nPrivate=Allow\nPublic=Allow"), true}};
    Outcome<void> enable, disable;
    observe(killSwitch->enable(false, {}), enable);
    observe(killSwitch->disable(), disable);
    powershell.release(0);
    ASSERT_TRUE(disable.value);
    EXPECT_EQ(
        powershell.runs.at(1).script,
        expectedDisable(
            {QStringLiteral("Set-NetFirewallProfile -Name Domain -DefaultOutboundAction Block"),
             QStringLiteral("Set-NetFirewallProfile -Name Private -DefaultOutboundAction Allow"),
             QStringLiteral("Set-NetFirewallProfile -Name Public -DefaultOutboundAction Allow")}));
    // After the restore succeeds, the defaults that enable saved are forgotten again.
    EXPECT_EQ(saved, std::nullopt);
}

TEST_F(KillSwitchTest, ActiveReadsTheAnswer) {
    auto killSwitch = make();
    struct Case {
        Answer answer;
        bool active;
    };
    // Only exit code 0 with yes reads as active. A nonzero code or a PowerShell that cannot start
    // gives false, not an error.
    const std::vector<Case> cases = {
        {{0, QStringLiteral("yes\n")}, true},
        {{0, QStringLiteral("no\n")}, false},
        {{1, QStringLiteral("yes")}, false},
        {{0, QString(), false, true}, false},
    };
    for (const auto& c : cases) {
        powershell.queued.push_back(c.answer);
        Outcome<bool> active;
        observe(killSwitch->active(), active);
        ASSERT_TRUE(active.finished);
        EXPECT_TRUE(active.errorKind.isEmpty());
        EXPECT_EQ(active.value, c.active) << c.answer.out.toStdString();
    }
    EXPECT_EQ(powershell.runs.back().script, kActive);
}

// ---------------------------------------------------------------------------------------------

TEST(NoKillSwitch, DoesNothingAndIsNotOffered) {
    // Both results are checked to be NoKillSwitch: every operation succeeds and active reports
    // false.
    VirtualClock clock;
    for (const auto& killSwitch : {createKillSwitch(true, clock), createKillSwitch(false, clock)}) {
        ASSERT_NE(dynamic_cast<NoKillSwitch*>(killSwitch.get()), nullptr)
            << "the demo, and every system but Windows";
        EXPECT_FALSE(killSwitch->supported());
        Outcome<void> enable, up, disable;
        Outcome<bool> active;
        observe(killSwitch->enable(true, {QStringLiteral("1.2.3.4")}), enable);
        observe(killSwitch->tunnelUp(), up);
        observe(killSwitch->disable(), disable);
        observe(killSwitch->active(), active);
        EXPECT_TRUE(enable.value && up.value && disable.value);
        EXPECT_EQ(active.value, false);
    }
}

// The detail is optional and stays nullopt when only a message is given.
TEST(KillSwitchException, CarriesMessageAndDetail) {
    const KillSwitchException plain(QStringLiteral("m"));
    const KillSwitchException detailed(QStringLiteral("m"), QStringLiteral("d"));
    EXPECT_EQ(kindName(plain), QStringLiteral("KillSwitchException"));
    EXPECT_EQ(plain.message(), QStringLiteral("m"));
    EXPECT_EQ(plain.detail(), std::nullopt);
    EXPECT_EQ(detailed.detail(), QStringLiteral("d"));
}

// ---------------------------------------------------------------------------------------------
// The remembered-defaults file

TEST(SavedDefaultsFile, LivesInTheApplicationFolderAndRoundTrips) {
    QTemporaryDir dir;
    // LOCALAPPDATA points at the temporary folder only while the path is computed, then is
    // restored, or unset if it was empty before.
    const QByteArray savedEnv = qgetenv("LOCALAPPDATA");
    qputenv("LOCALAPPDATA", QFile::encodeName(dir.path()));
    const QString path = savedDefaultsPath();
    if (savedEnv.isEmpty()) {
        qunsetenv("LOCALAPPDATA");
    } else {
        qputenv("LOCALAPPDATA", savedEnv);
    }
    EXPECT_EQ(path, dir.filePath(QStringLiteral("Nolvara VPN/firewall.txt")));

    auto read = fileSavedDefaultsReader(path);
    auto write = fileSavedDefaultsWriter(path);
    Outcome<std::optional<QString>> missing, back;
    Outcome<void> written, removed, removedAgain;
    // A file that does not exist reads as nullopt, not as an error.
    observe(read(), missing);
    ASSERT_TRUE(missing.value.has_value());
    EXPECT_EQ(*missing.value, std::nullopt);

    observe(write(QStringLiteral("Domain=Allow;Private=Block;Public=NotConfigured")), written);
    ASSERT_TRUE(written.value) << written.errorMessage.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The text is written as-is, without a trailing line break.
    EXPECT_EQ(file.readAll(), "Domain=Allow;Private=Block;Public=NotConfigured") << "one line";
    file.close();

    // Surrounding white space is not part of the text.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("  Public=Block\r\n");
    file.close();
    observe(read(), back);
    ASSERT_TRUE(back.value.has_value());
    EXPECT_EQ(*back.value, QStringLiteral("Public=Block"));

    // Writing nullopt deletes the file, and deleting a file that is already gone still succeeds.
    observe(write(std::nullopt), removed);
    EXPECT_TRUE(removed.value);
    EXPECT_FALSE(QFile::exists(path));
    observe(write(std::nullopt), removedAgain);
    EXPECT_TRUE(removedAgain.value) << "nothing to delete is fine";
}

TEST(SavedDefaultsFile, ProblemsAreErrorsNotLostDefaults) {
    QTemporaryDir dir;
    // A folder where the file should be: it can be neither read nor replaced.
    const QString blocked = dir.filePath(QStringLiteral("firewall.txt"));
    // A folder sits where the file should be, so reading, replacing and deleting all fail with
    // FileSystemException and the folder survives.
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/inside")));
    Outcome<std::optional<QString>> read;
    Outcome<void> write, remove;
    observe(fileSavedDefaultsReader(blocked)(), read);
    observe(fileSavedDefaultsWriter(blocked)(QStringLiteral("Domain=Allow")), write);
    observe(fileSavedDefaultsWriter(blocked)(std::nullopt), remove);
    EXPECT_EQ(read.errorKind, QStringLiteral("FileSystemException"));
    EXPECT_EQ(write.errorKind, QStringLiteral("FileSystemException"));
    EXPECT_EQ(remove.errorKind, QStringLiteral("FileSystemException"));
    EXPECT_TRUE(QFileInfo(blocked).isDir());
}
