// killswitch-script: prints the exact text the client hands to PowerShell (before encoding) for
// the kill switch's scripts, so that a reviewer can read it or run it by hand on Windows.

#include <algorithm>
#include <optional>

#include "tool_commands.h"
#include "vpn/kill_switch.h"

namespace nolvara::tool {

namespace {

// Alternatives are separated by " | ": enable with its options, tunnel-up with no arguments, or
// disable with an optional saved text.
const char* const kUsage =
    "killswitch-script enable [--no-lan] [--servers LIST] [--app PATH] [--tunnel PATH]"
    " | tunnel-up | disable [--saved TEXT]";

// Where the installer puts the host program; the tunnel program sits next to it.
const QString kDefaultApp = QStringLiteral(R"(C:\Program Files\Nolvara VPN\nolvara.exe)");

// Keeps everything up to the last backslash or forward slash, whichever comes later, and appends
// the tunnel program's name. lastIndexOf gives -1 when a slash is absent, so max picks whichever
// is present. For example "C:\Program Files\Nolvara VPN\nolvara.exe" gives "C:\Program
// Files\Nolvara VPN\nolvara-tunnel.exe", and a bare "nolvara.exe" gives just "nolvara-tunnel.exe".
QString tunnelNextTo(const QString& app) {
    const qsizetype slash =
        std::max(app.lastIndexOf(QLatin1Char('\\')), app.lastIndexOf(QLatin1Char('/')));
    return (slash < 0 ? QString() : app.left(slash + 1)) + QStringLiteral("nolvara-tunnel.exe");
}

// Writes the client's script prefix followed by the script, adding no newline of its own.
void print(const QString& script) {
    out() << WindowsFirewallKillSwitch::scriptPrefix() << script;
}

// Options may come in any order, and a repeated option keeps its last value. LAN access stays on
// unless --no-lan is given.
int enable(const QStringList& args) {
    bool lan = true;
    QStringList servers;
    QString app = kDefaultApp;
    std::optional<QString> tunnel;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& option = args[i];
        if (option == QLatin1String("--no-lan")) {
            lan = false;
            continue;
        }
        // Every option other than --no-lan needs a following value, so a trailing option is a
        // usage error.
        if (i + 1 >= args.size()) {
            return usageError(QStringLiteral("killswitch-script"));
        }
        const QString& value = args[++i];
        if (option == QLatin1String("--servers")) {
            // Empty parts are dropped but entries are not trimmed: "a,,b," gives ["a", "b"], while
            // "a, b" keeps the space in " b".
            servers = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (option == QLatin1String("--app")) {
            app = value;
        } else if (option == QLatin1String("--tunnel")) {
            tunnel = value;
        } else {
            return usageError(QStringLiteral("killswitch-script"));
        }
    }
    // The tunnel path is derived from the final app path only when --tunnel was not given, so
    // --app and --tunnel work in either order.
    print(WindowsFirewallKillSwitch::enableScript(lan, servers, app,
                                                  tunnel.value_or(tunnelNextTo(app))));
    return 0;
}

int disable(const QStringList& args) {
    std::optional<QString> saved;
    // Accepts either no arguments or exactly "--saved TEXT". Without it, the saved value stays
    // absent rather than empty.
    if (args.size() == 2 && args[0] == QLatin1String("--saved")) {
        saved = args[1];
    } else if (!args.isEmpty()) {
        return usageError(QStringLiteral("killswitch-script"));
    }
    print(WindowsFirewallKillSwitch::disableScript(saved));
    return 0;
}

int killSwitchScript(const QStringList& args) {
    // value(0) yields an empty string when there are no arguments, so an empty command line ends
    // in the usage error.
    const QString which = args.value(0);
    const QStringList rest = args.mid(1);
    if (which == QLatin1String("enable")) {
        return enable(rest);
    }
    // Any extra argument after tunnel-up makes it a usage error.
    if (which == QLatin1String("tunnel-up") && rest.isEmpty()) {
        print(WindowsFirewallKillSwitch::tunnelUpScript());
        return 0;
    }
    if (which == QLatin1String("disable")) {
        return disable(rest);
    }
    return usageError(QStringLiteral("killswitch-script"));
}

const Registration registration("killswitch-script", kUsage, killSwitchScript);

}  // namespace

}  // namespace nolvara::tool
