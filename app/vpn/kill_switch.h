#pragma once

// "No VPN — no internet": outbound Windows Firewall rules plus a default outbound Block, driven
// by PowerShell scripts that run strictly one at a time.

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>

#include "base/async.h"
#include "base/clock.h"
#include "base/errors.h"

namespace nolvara {

// The kill switch's error: a user-facing message and, when PowerShell said something useful,
// one detail line from its output.
class KillSwitchException final : public Error {
public:
    explicit KillSwitchException(QString message, std::optional<QString> detail = std::nullopt);
    [[nodiscard]] QString kind() const override;
    [[nodiscard]] const std::optional<QString>& detail() const noexcept { return detail_; }

private:
    std::optional<QString> detail_;
};

class KillSwitch {
public:
    KillSwitch() = default;
    virtual ~KillSwitch() = default;
    Q_DISABLE_COPY_MOVE(KillSwitch)

    // Installs the rules and blocks everything but the tunnel, the application, DHCP, the given
    // server addresses and (with `lanAccess`) the local networks.
    [[nodiscard]] virtual QCoro::Task<void> enable(bool lanAccess, QStringList servers) = 0;
    // Lifts the temporary Block rules once the tunnel carries traffic; Allow rules and the
    // default Block stay.
    [[nodiscard]] virtual QCoro::Task<void> tunnelUp() = 0;
    // Removes every rule and restores the remembered default outbound actions.
    [[nodiscard]] virtual QCoro::Task<void> disable() = 0;
    // Whether any rule of our groups exists; false when the firewall cannot be asked.
    [[nodiscard]] virtual QCoro::Task<bool> active() = 0;
    // Whether the kill switch can be offered at all.
    [[nodiscard]] virtual bool supported() const = 0;
};

// Used in the demo and where there is no Windows Firewall. Not offered to the user: a switch
// promising "no internet without VPN" must never be shown when nothing would enforce it.
class NoKillSwitch final : public KillSwitch {
public:
    NoKillSwitch() = default;
    Q_DISABLE_COPY_MOVE(NoKillSwitch)

    [[nodiscard]] QCoro::Task<void> enable(bool lanAccess, QStringList servers) override;
    [[nodiscard]] QCoro::Task<void> tunnelUp() override;
    [[nodiscard]] QCoro::Task<void> disable() override;
    [[nodiscard]] QCoro::Task<bool> active() override;
    [[nodiscard]] bool supported() const override { return false; }
};

// What one PowerShell run gave: its exit code and standard output, "\n", standard error.
struct PowerShellResult {
    int code = -1;
    QString out;
};

// Runs a program with an argument list (never through a shell). Raises when the program
// cannot be started.
using KillSwitchRunner =
    std::function<QCoro::Task<PowerShellResult>(QString program, QStringList arguments)>;
// The remembered defaults text, or none.
using ReadSavedDefaults = std::function<QCoro::Task<std::optional<QString>>()>;
// Stores the text, or with none deletes it. Raises FileSystemException on failure.
using WriteSavedDefaults = std::function<QCoro::Task<void>(std::optional<QString>)>;

class WindowsFirewallKillSwitch final : public KillSwitch {
public:
    struct Setup {
        KillSwitchRunner run;
        QString applicationPath;  // the running host program
        QString tunnelPath;       // the tunnel program next to it
        ReadSavedDefaults readSaved;
        WriteSavedDefaults writeSaved;
        Duration timeout = std::chrono::seconds(60);  // per PowerShell run
    };

    WindowsFirewallKillSwitch(Clock& clock, Setup setup);
    ~WindowsFirewallKillSwitch() override;
    Q_DISABLE_COPY_MOVE(WindowsFirewallKillSwitch)

    [[nodiscard]] QCoro::Task<void> enable(bool lanAccess, QStringList servers) override;
    [[nodiscard]] QCoro::Task<void> tunnelUp() override;
    [[nodiscard]] QCoro::Task<void> disable() override;
    [[nodiscard]] QCoro::Task<bool> active() override;
    [[nodiscard]] bool supported() const override { return true; }

    // The script texts (without the two encoding lines every run gets in front). Public so that
    // the operator tool can print them and tests can check them to the character.
    [[nodiscard]] static QString enableScript(bool lanAccess, const QStringList& servers,
                                              const QString& applicationPath,
                                              const QString& tunnelPath);
    [[nodiscard]] static QString tunnelUpScript();
    [[nodiscard]] static QString disableScript(const std::optional<QString>& saved);
    [[nodiscard]] static QString activeScript();

    // The two lines every script is run with, and the arguments PowerShell gets for a script.
    [[nodiscard]] static QString scriptPrefix();
    [[nodiscard]] static QStringList powerShellArguments(const QString& script);

    // A text as one single-quoted PowerShell string that nothing inside can end.
    [[nodiscard]] static QString _q(const QString& text);
    [[nodiscard]] static QString _list(const QStringList& items);
    // The line of PowerShell's output worth showing next to an error, if any.
    [[nodiscard]] static std::optional<QString> _errorLine(const QString& output);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The real process runner: runProcess, output decoded as UTF-8 with bad bytes replaced.
[[nodiscard]] KillSwitchRunner processKillSwitchRunner();
// "firewall.txt" in the application folder: the file that the host program reads at log-off.
[[nodiscard]] QString savedDefaultsPath();
[[nodiscard]] ReadSavedDefaults fileSavedDefaultsReader(QString path = savedDefaultsPath());
[[nodiscard]] WriteSavedDefaults fileSavedDefaultsWriter(QString path = savedDefaultsPath());

// The firewall kill switch wired to the real PowerShell, the running program's paths and the
// remembered-defaults file. Works on any system that has a "powershell" on PATH (tests put a
// fake one there).
[[nodiscard]] std::unique_ptr<WindowsFirewallKillSwitch> createFirewallKillSwitch(
    Clock& clock, Duration timeout = std::chrono::seconds(60));

// The kill switch of this build: the firewall on Windows, NoKillSwitch in the demo and elsewhere.
[[nodiscard]] std::unique_ptr<KillSwitch> createKillSwitch(bool demo, Clock& clock);

}  // namespace nolvara
