/*
 * Drives Windows Firewall through generated PowerShell scripts so that traffic cannot bypass the
 * tunnel. Each public call of WindowsFirewallKillSwitch wraps a job in _ps, which chains it behind
 * the queue in Core so scripts never overlap. A job runs one script through the Setup runner under
 * a time limit, and _checked turns the exit code and output into a result or a
 * KillSwitchException. enable stores the firewall's default outbound actions the first time it
 * sees them, and disable restores them from that store and then deletes it. The script builders
 * quote every inserted text with _q.
 */
#include "vpn/kill_switch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <exception>
#include <utility>

#include "base/lang.h"
#include "base/paths.h"
#include "base/process.h"
#include "vpn/addresses.h"

namespace nolvara {

namespace {

// Every rule is created in this group; the lookup scripts find rules by this name and by kOldGroup
// together.
const QString kGroup = QStringLiteral("Nolvara VPN");
// Rules of earlier versions carry the old name; we look for and remove both.
const QString kOldGroup = QStringLiteral("Orvel VPN");

// The program could not be started at all.
class ProcessStartException final : public Error {
public:
    // Thrown by processKillSwitchRunner when runProcess reports that the program did not start.
    explicit ProcessStartException(const QString& program)
        : Error(tx("не удалось запустить ", "could not start ") + program) {}
    [[nodiscard]] QString kind() const override { return QStringLiteral("ProcessException"); }
};

// PowerShell ends a single-quoted string at any of these, not only at the ASCII quote.
bool isSingleQuote(QChar c) {
    const char16_t u = c.unicode();
    return u == u'\'' || u == u'\u2018' || u == u'\u2019' || u == u'\u201A' || u == u'\u201B';
}

// Both group names, quoted and comma-separated, ready for the -Group parameter of every lookup.
QString groups() {
    return WindowsFirewallKillSwitch::_list({kGroup, kOldGroup});
}

// Ends the last line too, so {"a","b"} gives "a\nb\n"; an empty item, as enableScript passes when
// lanAccess is off, becomes an empty line.
QString lines(const QStringList& list) {
    return list.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Only the group and the display name go through _q here; callers must pass action and parameters
// already quoted. Out-Null keeps the created rule object out of the output that _checked and
// _errorLine read.
QString rule(const QString& displayName, const QString& action, const QString& parameters) {
    return QStringLiteral("New-NetFirewallRule -Group ") + WindowsFirewallKillSwitch::_q(kGroup) +
           QStringLiteral(" -DisplayName ") + WindowsFirewallKillSwitch::_q(displayName) +
           QStringLiteral(" -Direction Outbound -Action ") + action + QLatin1Char(' ') +
           parameters + QStringLiteral(" | Out-Null");
}

// Cuts to the first `limit` characters without splitting a surrogate pair.
QString cut(const QString& text, int limit) {
    // Counts characters, not UTF-16 units: one emoji (two units) followed by "ab", cut to 2, keeps
    // 3 units, that is the emoji and "a".
    qsizetype units = 0;
    int chars = 0;
    while (units < text.size() && chars < limit) {
        // A high surrogate with no low partner after it counts as one character on its own.
        const bool pair = text[units].isHighSurrogate() && units + 1 < text.size() &&
                          text[units + 1].isLowSurrogate();
        units += pair ? 2 : 1;
        ++chars;
    }
    return text.left(units);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

KillSwitchException::KillSwitchException(QString message, std::optional<QString> detail)
    : Error(std::move(message)), detail_(std::move(detail)) {}

QString KillSwitchException::kind() const {
    return QStringLiteral("KillSwitchException");
}

// ---------------------------------------------------------------------------------------------

QCoro::Task<void> NoKillSwitch::enable(bool, QStringList) {
    // Does nothing, so callers can run the same sequence whether or not a firewall is there.
    co_return;
}

QCoro::Task<void> NoKillSwitch::tunnelUp() {
    co_return;
}

QCoro::Task<void> NoKillSwitch::disable() {
    co_return;
}

QCoro::Task<bool> NoKillSwitch::active() {
    // Reports no rules, since this switch never installs any.
    co_return false;
}

// ---------------------------------------------------------------------------------------------

struct WindowsFirewallKillSwitch::Core {
    // Held through shared_ptr by the switch and by every queued job's lambda, so a job still
    // waiting keeps setup and queue alive.
    Core(Clock& c, Setup s) : clock(c), setup(std::move(s)) {}

    Clock& clock;
    Setup setup;
    // Completion of the last job requested; never holds an error.
    Shared<void> queue;
};

namespace {

using Core = WindowsFirewallKillSwitch::Core;

// An already-finished task; the constructor seeds the queue with it so the first job has a turn to
// await.
QCoro::Task<void> nothing() {
    co_return;
}

// The job's task is created only after the turn has come, so its script cannot start before the
// previous job ends.
template <typename T>
QCoro::Task<T> afterTurn(Shared<void> turn, std::function<QCoro::Task<T>()> job) {
    co_await turn;
    co_return co_await job();
}

// Completes when run completes, whether it succeeded or failed; this is what the next job waits
// for.
template <typename T>
QCoro::Task<void> settled(Shared<T> run) {
    try {
        co_await run;
    } catch (...) {
        // The caller gets the error; the queue only needs to know the job is over.
    }
}

// Queues `job` behind everything requested before it. Jobs run strictly one at a time in the
// order of the calls; a failed job never holds up the next one. The job is queued as soon as
// this is called, whether or not the caller awaits it.
template <typename T>
QCoro::Task<T> _ps(std::shared_ptr<Core> core, std::function<QCoro::Task<T>()> job) {
    // Example: enable and then disable, called back to back. disable's afterTurn awaits enable's
    // settled task, so the disable script starts only after the enable script has ended, even if
    // enable failed.
    auto run = Shared<T>::run(afterTurn<T>(core->queue, std::move(job)));
    // Replaced before anything is awaited, so a call made right after this one already finds this
    // job as its turn.
    core->queue = Shared<void>::run(settled<T>(run));
    // The caller gets the job's value or its exception here.
    co_return co_await run;
}

// One PowerShell run within the time limit. Raises only when PowerShell could not be started
// or did not finish in time.
QCoro::Task<PowerShellResult> _runPsUnchecked(std::shared_ptr<Core> core, QString script) {
    // Any exception from the runner or from the time limit becomes a KillSwitchException naming
    // its kind. A non-zero exit is returned, not raised, so each caller decides how to check it.
    try {
        co_return co_await withTimeout(
            core->clock, core->setup.timeout,
            core->setup.run(QStringLiteral("powershell"),
                            WindowsFirewallKillSwitch::powerShellArguments(script)));
    } catch (const std::exception& error) {
        throw KillSwitchException(tx("PowerShell не ответил (", "PowerShell did not respond (") +
                                  kindName(error) + QLatin1Char(')'));
    } catch (...) {
        throw KillSwitchException(tx("PowerShell не ответил (", "PowerShell did not respond (") +
                                  QStringLiteral("Exception)"));
    }
}

// The output of a successful run; otherwise the error the run amounts to.
QString _checked(const PowerShellResult& result) {
    // Checked before the exit code because the enable script prints FIREWALL_OFF and exits with 3;
    // this gives the specific message instead of a generic rejection.
    if (result.out.contains(QLatin1String("FIREWALL_OFF"))) {
        throw KillSwitchException(
            tx("Брандмауэр Windows выключен — без него защита не работает",
               "Windows Firewall is off — protection cannot work without it"));
    }
    if (result.code == 0) {
        return result.out;
    }
    // The access-denied text is matched in either language the output may be in.
    const bool denied = result.out.contains(QLatin1String("Access is denied")) ||
                        result.out.contains(QStringLiteral("Отказано в доступе"));
    // The detail is the first meaningful output line from _errorLine, or none.
    throw KillSwitchException(
        denied ? tx("Нужны права администратора", "Administrator rights are required")
               : tx("Брандмауэр Windows не принял правила", "Windows Firewall rejected the rules"),
        WindowsFirewallKillSwitch::_errorLine(result.out));
}

// Returns the output only when the run succeeded. enable calls the unchecked run instead, because
// it must read the defaults from the output before checking.
QCoro::Task<QString> _runPs(std::shared_ptr<Core> core, QString script) {
    co_return _checked(co_await _runPsUnchecked(core, std::move(script)));
}

QCoro::Task<void> enableJob(std::shared_ptr<Core> core, QString script) {
    const PowerShellResult result = co_await _runPsUnchecked(core, std::move(script));
    // Matches lines such as Public=Block printed by the script's profile loop; error text and
    // other output are ignored.
    static const QRegularExpression entry(QStringLiteral("^(Domain|Private|Public)=\\w+$"));
    QStringList defaults;
    for (const QString& line : result.out.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (entry.match(trimmed).hasMatch()) {
            defaults << trimmed;
        }
    }
    // The script prints the defaults only when none of our rules existed, that is before it
    // changed anything. Keep them even when a later line of the script failed: rules may already
    // exist then, and the next run would no longer print the user's own defaults.
    std::exception_ptr writeError;
    // Example: the script printed Domain=NotConfigured, Private=Block and Public=Allow, so the
    // saved text is "Domain=NotConfigured;Private=Block;Public=Allow". No matching line means
    // rules already existed, and the file is left untouched.
    if (!defaults.isEmpty()) {
        try {
            co_await core->setup.writeSaved(defaults.join(QLatin1Char(';')));
        } catch (...) {
            writeError = std::current_exception();
        }
    }
    (void)_checked(result);
    if (writeError) {
        std::rethrow_exception(writeError);
    }
}

QCoro::Task<void> disableJob(std::shared_ptr<Core> core) {
    // A read failure ends the job before the firewall is touched, so no restore runs without the
    // saved defaults.
    const std::optional<QString> saved = co_await core->setup.readSaved();
    (void)_checked(co_await _runPsUnchecked(core, WindowsFirewallKillSwitch::disableScript(saved)));
    // Only now: when the script failed, the file is still needed by a later disable or by the
    // host program's restore at log-off.
    co_await core->setup.writeSaved(std::nullopt);
}

QCoro::Task<void> tunnelUpJob(std::shared_ptr<Core> core) {
    (void)co_await _runPs(core, WindowsFirewallKillSwitch::tunnelUpScript());
}

// active also goes through _ps, so it never reads rules while an enable or disable is changing
// them. Any KillSwitchException, including a timeout, is answered with false.
QCoro::Task<bool> activeJob(std::shared_ptr<Core> core) {
    try {
        const QString out = co_await _ps<QString>(
            core, [core] { return _runPs(core, WindowsFirewallKillSwitch::activeScript()); });
        // activeScript prints "yes" when any group rule exists and "no" otherwise.
        co_return out.contains(QLatin1String("yes"));
    } catch (const KillSwitchException&) {
        co_return false;
    }
}

}  // namespace

WindowsFirewallKillSwitch::WindowsFirewallKillSwitch(Clock& clock, Setup setup)
    : core_(std::make_shared<Core>(clock, std::move(setup))) {
    // The queue must hold a finished task before the first _ps call awaits it.
    core_->queue = Shared<void>::run(nothing());
}

WindowsFirewallKillSwitch::~WindowsFirewallKillSwitch() = default;

QCoro::Task<void> WindowsFirewallKillSwitch::enable(bool lanAccess, QStringList servers) {
    // The script is built now, from this call's servers, although the job's turn may come later.
    QString script =
        enableScript(lanAccess, servers, core_->setup.applicationPath, core_->setup.tunnelPath);
    return _ps<void>(
        core_, [core = core_, script = std::move(script)] { return enableJob(core, script); });
}

QCoro::Task<void> WindowsFirewallKillSwitch::tunnelUp() {
    return _ps<void>(core_, [core = core_] { return tunnelUpJob(core); });
}

QCoro::Task<void> WindowsFirewallKillSwitch::disable() {
    // The saved defaults are read when the job's turn comes, so an enable queued just before
    // has stored them by then.
    return _ps<void>(core_, [core = core_] { return disableJob(core); });
}

QCoro::Task<bool> WindowsFirewallKillSwitch::active() {
    // Goes straight to activeJob, which does its own queueing.
    return activeJob(core_);
}

// ---------------------------------------------------------------------------------------------

QString WindowsFirewallKillSwitch::_q(const QString& text) {
    // Example: O’Neil becomes 'O’’Neil' and it's becomes 'it''s'.
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += QLatin1Char('\'');
    for (const QChar c : text) {
        if (isSingleQuote(c)) {
            quoted += c;  // doubled: a literal quote, not the end of the string
        }
        quoted += c;
    }
    quoted += QLatin1Char('\'');
    return quoted;
}

// Quotes each item and joins them with commas, which PowerShell reads as an array: {a,b} gives
// 'a','b'. An empty list gives an empty string.
QString WindowsFirewallKillSwitch::_list(const QStringList& items) {
    QStringList quoted;
    quoted.reserve(items.size());
    for (const QString& item : items) {
        quoted << _q(item);
    }
    return quoted.join(QLatin1Char(','));
}

std::optional<QString> WindowsFirewallKillSwitch::_errorLine(const QString& output) {
    // Strips the XML wrapping and encoded line breaks of PowerShell's serialized error stream.
    static const QRegularExpression markup(QStringLiteral("<[^>]*>|_x000D__x000A_"));
    // Skips blank lines, CLIXML headers starting with "#<" and the bare yes or no that
    // activeScript prints, then returns the first line left, cut to 200 characters.
    for (const QString& raw : output.split(QLatin1Char('\n'))) {
        QString line = raw;
        // Replaced with a space, not removed, so words on either side of a tag stay apart;
        // simplified then collapses the runs of spaces.
        line.replace(markup, QStringLiteral(" "));
        line = line.simplified();
        if (line.isEmpty() || line.startsWith(QLatin1String("#<")) ||
            line == QLatin1String("yes") || line == QLatin1String("no")) {
            continue;
        }
        return cut(line, 200);
    }
    return std::nullopt;
}

QString WindowsFirewallKillSwitch::scriptPrefix() {
    // UTF-8 console output matches the runner's UTF-8 decoding; silencing progress keeps progress
    // records out of the captured output.
    return QStringLiteral(
        "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n"
        "$ProgressPreference = 'SilentlyContinue'\n");
}

// -EncodedCommand takes Base64 of UTF-16LE text, so the script needs no quoting on the command
// line. Example: "A" (0x0041) becomes the bytes 41 00. Characters outside the BMP are already
// surrogate pairs in QString, so unit-by-unit encoding is enough.
QStringList WindowsFirewallKillSwitch::powerShellArguments(const QString& script) {
    const QString text = scriptPrefix() + script;
    QByteArray utf16le;
    utf16le.reserve(text.size() * 2);
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        utf16le.append(static_cast<char>(unit & 0xff));
        utf16le.append(static_cast<char>(unit >> 8));
    }
    return {QStringLiteral("-NoProfile"),       QStringLiteral("-NonInteractive"),
            QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
            QStringLiteral("-EncodedCommand"),  QString::fromLatin1(utf16le.toBase64())};
}

QString WindowsFirewallKillSwitch::enableScript(bool lanAccess, const QStringList& servers,
                                                const QString& applicationPath,
                                                const QString& tunnelPath) {
    // Every local address except the tunnel interface's own and the unspecified ones.
    const QString outside = _list(addressesExcept({
        QStringLiteral("172.19.0.0/30"),
        QStringLiteral("fdfe:dcba:9876::/126"),
        QStringLiteral("0.0.0.0/32"),
        QStringLiteral("::/128"),
    }));
    // Destinations left open in any case: unspecified, loopback, link-local and
    // multicast-and-above ranges. Together with the LAN and server additions, this list is passed
    // to addressesExcept to build the Block rule's remote set.
    QStringList reachable = {
        QStringLiteral("0.0.0.0/8"),      QStringLiteral("127.0.0.0/8"),
        QStringLiteral("169.254.0.0/16"), QStringLiteral("224.0.0.0/3"),
        QStringLiteral("::/127"),         QStringLiteral("fe80::/10"),
        QStringLiteral("ff00::/8"),
    };
    // The private ranges are kept out of the blocked set as well, alongside the LocalSubnet allow
    // rule.
    if (lanAccess) {
        reachable << QStringLiteral("10.0.0.0/8") << QStringLiteral("172.16.0.0/12")
                  << QStringLiteral("192.168.0.0/16") << QStringLiteral("fc00::/7");
    }
    // Only single addresses: a host name means nothing here, and a subnet slipped into the
    // server list must not open a whole range of the internet.
    for (const QString& server : servers) {
        if (isIpAddress(server)) {
            reachable << server.trimmed();
        }
    }
    const QString blocked = _list(addressesExcept(reachable));
    const QString allow = QStringLiteral("Allow");
    const QString block = QStringLiteral("Block");

    // $ErrorActionPreference Stop makes a failing cmdlet end the script instead of continuing. The
    // firewall check runs before anything is changed and exits with 3. $cats maps
    // DomainAuthenticated to Domain so that it matches the profile names. The default outbound
    // Block is set last, after the Allow rules exist. The DNS rules block port 53 from every
    // non-tunnel local address whatever the destination, even one in reachable.
    return lines({
        QStringLiteral("$ErrorActionPreference = 'Stop'"),
        QStringLiteral("$cats = @(Get-NetConnectionProfile | ForEach-Object { if "
                       "(\"$($_.NetworkCategory)\" -eq 'DomainAuthenticated') { 'Domain' } else "
                       "{ \"$($_.NetworkCategory)\" } })"),
        QStringLiteral("if (@(Get-NetFirewallProfile | Where-Object { $cats -contains $_.Name "
                       "-and \"$($_.Enabled)\" -eq 'False' }).Count) { 'FIREWALL_OFF'; exit 3 }"),
        QStringLiteral("$had = @(Get-NetFirewallRule -Group ") + groups() +
            QStringLiteral(" -ErrorAction SilentlyContinue)"),
        QStringLiteral(
            "# Прежние настройки запоминаем только в первый раз: потом там уже наш «Block»."),
        QStringLiteral(
            "# Правила пересоздаём всегда — путь к программе мог смениться после обновления."),
        QStringLiteral("if ($had.Count) { $had | Remove-NetFirewallRule } else { "
                       "Get-NetFirewallProfile | ForEach-Object { "
                       "\"$($_.Name)=$($_.DefaultOutboundAction)\" } }"),
        rule(QStringLiteral("Nolvara VPN: туннель"), allow,
             QStringLiteral("-Program ") + _q(tunnelPath)),
        rule(QStringLiteral("Nolvara VPN: приложение"), allow,
             QStringLiteral("-Program ") + _q(applicationPath)),
        rule(QStringLiteral("Nolvara VPN: через VPN"), allow,
             QStringLiteral("-LocalAddress '172.19.0.0/30','fdfe:dcba:9876::/126'")),
        lanAccess ? rule(QStringLiteral("Nolvara VPN: локальная сеть"), allow,
                         QStringLiteral("-RemoteAddress LocalSubnet"))
                  : QString(),
        rule(QStringLiteral("Nolvara VPN: DHCP"), allow,
             QStringLiteral("-Protocol UDP -LocalPort 68 -RemotePort 67")),
        rule(QStringLiteral("Nolvara VPN: мимо VPN"), block,
             QStringLiteral("-LocalAddress ") + outside + QStringLiteral(" -RemoteAddress ") +
                 blocked),
        rule(QStringLiteral("Nolvara VPN: DNS мимо VPN"), block,
             QStringLiteral("-Protocol UDP -RemotePort 53 -LocalAddress ") + outside),
        rule(QStringLiteral("Nolvara VPN: DNS по TCP мимо VPN"), block,
             QStringLiteral("-Protocol TCP -RemotePort 53 -LocalAddress ") + outside),
        QStringLiteral("Set-NetFirewallProfile -All -DefaultOutboundAction Block"),
    });
}

QString WindowsFirewallKillSwitch::tunnelUpScript() {
    // Has no inputs, so it is built once. It removes only the rules whose Action is Block, in both
    // groups, and leaves the Allow rules and the default Block in place.
    static const QString script = lines({
        QStringLiteral("$ErrorActionPreference = 'Stop'"),
        QStringLiteral("Get-NetFirewallRule -Group ") + groups() +
            QStringLiteral(" -ErrorAction SilentlyContinue | Where-Object { \"$($_.Action)\" -eq "
                           "'Block' } | Remove-NetFirewallRule"),
    });
    return script;
}

QString WindowsFirewallKillSwitch::disableScript(const std::optional<QString>& saved) {
    static const QRegularExpression valid(
        QStringLiteral("^(Domain|Private|Public)=(Allow|Block|NotConfigured)$"));
    QStringList script = {QStringLiteral("$ErrorActionPreference = 'Stop'")};
    if (saved) {
        // Example: "Domain=Block;Private=Allow;Public=NotConfigured" gives three
        // Set-NetFirewallProfile lines. Entries that do not match, such as "Public=Deny", are
        // dropped.
        for (const QString& entry : saved->split(QLatin1Char(';'))) {
            const auto match = valid.match(entry);
            if (match.hasMatch()) {
                script << QStringLiteral("Set-NetFirewallProfile -Name ") + match.captured(1) +
                              QStringLiteral(" -DefaultOutboundAction ") + match.captured(2);
            }
        }
    }
    // Nothing usable saved (no file, or every entry invalid): all profiles fall back to
    // NotConfigured rather than keep the Block default.
    if (script.size() == 1) {
        script << QStringLiteral(
            "Set-NetFirewallProfile -All -DefaultOutboundAction NotConfigured");
    }
    script << QStringLiteral("Get-NetFirewallRule -Group ") + groups() +
                  QStringLiteral(" -ErrorAction SilentlyContinue | Remove-NetFirewallRule");
    return lines(script);
}

QString WindowsFirewallKillSwitch::activeScript() {
    return lines({QStringLiteral("if (Get-NetFirewallRule -Group ") + groups() +
                  QStringLiteral(" -ErrorAction SilentlyContinue) { 'yes' } else { 'no' }")});
}

// ---------------------------------------------------------------------------------------------

KillSwitchRunner processKillSwitchRunner() {
    // The inner lambda takes program and arguments by value and captures nothing, so the coroutine
    // frame owns its own copies rather than referring to the outer lambda's parameters.
    return [](QString program, QStringList arguments) -> QCoro::Task<PowerShellResult> {
        return [](QString p, QStringList a) -> QCoro::Task<PowerShellResult> {
            const ProcessResult done = co_await runProcess(p, a);
            if (!done.started) {
                throw ProcessStartException(p);
            }
            PowerShellResult result;
            // A crashed PowerShell has not done its work, whatever code it left behind.
            result.code = done.crashed && done.exitCode == 0 ? -1 : done.exitCode;
            // Standard error follows standard output, so _checked and _errorLine see messages from
            // both.
            result.out = QString::fromUtf8(done.standardOutput) + QLatin1Char('\n') +
                         QString::fromUtf8(done.standardError);
            co_return result;
        }(std::move(program), std::move(arguments));
    };
}

QString savedDefaultsPath() {
    return QDir(appDataDir()).filePath(QStringLiteral("firewall.txt"));
}

ReadSavedDefaults fileSavedDefaultsReader(QString path) {
    return [path]() -> QCoro::Task<std::optional<QString>> {
        return [](QString p) -> QCoro::Task<std::optional<QString>> {
            QFile file(p);
            if (!file.exists()) {
                co_return std::nullopt;
            }
            // A file that is there but cannot be read is an error, not "no defaults": the
            // restore would otherwise overwrite the user's own defaults and then delete them.
            if (!file.open(QIODevice::ReadOnly)) {
                throw FileSystemException(tx("не удалось прочитать ", "could not read ") + p);
            }
            // Trimmed so that a trailing newline does not make the last entry fail disableScript's
            // anchored match.
            co_return QString::fromUtf8(file.readAll()).trimmed();
        }(path);
    };
}

WriteSavedDefaults fileSavedDefaultsWriter(QString path) {
    return [path](std::optional<QString> text) -> QCoro::Task<void> {
        return [](QString p, std::optional<QString> t) -> QCoro::Task<void> {
            if (!t) {
                // Deleting a file that is already gone counts as success.
                if (QFile::exists(p) && !QFile::remove(p)) {
                    throw FileSystemException(tx("не удалось удалить ", "could not delete ") + p);
                }
                co_return;
            }
            // Written aside and renamed into place, so a failed write never leaves a half file.
            QSaveFile file(p);
            // mkpath creates any missing parent folders; a failure at any step gives the same
            // error.
            if (!QDir().mkpath(QFileInfo(p).absolutePath()) || !file.open(QIODevice::WriteOnly) ||
                file.write(t->toUtf8()) < 0 || !file.commit()) {
                throw FileSystemException(tx("не удалось записать ", "could not write ") + p);
            }
        }(path, std::move(text));
    };
}

std::unique_ptr<WindowsFirewallKillSwitch> createFirewallKillSwitch(Clock& clock,
                                                                    Duration timeout) {
    // Wires in the real runner, this executable's path and the tunnel program beside it, which are
    // the paths the Allow rules name.
    WindowsFirewallKillSwitch::Setup setup;
    setup.run = processKillSwitchRunner();
    setup.applicationPath = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    setup.tunnelPath = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                                QStringLiteral("/nolvara-tunnel.exe"));
    setup.readSaved = fileSavedDefaultsReader();
    setup.writeSaved = fileSavedDefaultsWriter();
    setup.timeout = timeout;
    return std::make_unique<WindowsFirewallKillSwitch>(clock, std::move(setup));
}

std::unique_ptr<KillSwitch> createKillSwitch(bool demo, Clock& clock) {
#ifdef Q_OS_WIN
    // The demo on Windows also gets NoKillSwitch, so it never changes the firewall.
    if (!demo) {
        return createFirewallKillSwitch(clock);
    }
#else
    Q_UNUSED(demo);
    Q_UNUSED(clock);
#endif
    return std::make_unique<NoKillSwitch>();
}

}  // namespace nolvara
