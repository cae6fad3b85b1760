// The tunnel program's configuration for a saved settings document, exactly as the client hands
// it over, so that support can see what a user's tunnel was told.
#include <QFile>
#include <algorithm>
#include <stdexcept>

#include "api/records.h"
#include "base/errors.h"
#include "tool_commands.h"
#include "vpn/tunnel_config.h"

namespace nolvara::tool {

namespace {

// Serves both as the registered name and as the key usageError looks up, so the usage line printed
// always matches.
const char* const kName = "tunnel-config";

// Splits on commas, trims each entry and drops the blank ones, so " a, ,b " gives ["a", "b"].
QStringList listOf(const QString& text) {
    QStringList out;
    for (const QString& entry : text.split(u',')) {
        if (!entry.trimmed().isEmpty()) {
            out.append(entry.trimmed());
        }
    }
    return out;
}

// Parses and checks the options, reads the settings file, finds the chosen node and prints the
// encoded configuration. Bad options give 2, while a file, node or parsing problem gives 1.
int tunnelConfigCommand(const QStringList& args) {
    QString settingsPath;
    QString nodeId;
    QString transportText;
    QString cdnHost;
    QString cdnPort;
    std::optional<QString> cdnAddress;
    bool lanAccess = true;
    QStringList onlyApps;
    SplitTunnel split;

    // A repeated flag keeps its last value. A list flag replaces the earlier list rather than
    // extending it.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& flag = args[i];
        if (flag == QStringLiteral("--no-lan")) {
            lanAccess = false;
            continue;
        }
        // Every flag except --no-lan needs a value after it.
        if (i + 1 >= args.size()) {
            return usageError(QString::fromLatin1(kName));
        }
        const QString value = args[++i];
        if (flag == QStringLiteral("--settings")) {
            settingsPath = value;
        } else if (flag == QStringLiteral("--node")) {
            nodeId = value;
        } else if (flag == QStringLiteral("--transport")) {
            transportText = value;
        } else if (flag == QStringLiteral("--only-apps")) {
            onlyApps = listOf(value);
        } else if (flag == QStringLiteral("--domains")) {
            split.domains = listOf(value);
        } else if (flag == QStringLiteral("--ips")) {
            split.ips = listOf(value);
        } else if (flag == QStringLiteral("--apps")) {
            split.apps = listOf(value);
        } else if (flag == QStringLiteral("--cdn-host")) {
            cdnHost = value;
        } else if (flag == QStringLiteral("--cdn-port")) {
            cdnPort = value;
        } else if (flag == QStringLiteral("--cdn-address")) {
            cdnAddress = value;
        } else {
            return usageError(QString::fromLatin1(kName));
        }
    }
    // The transport must be spelled exactly "reality" or "xhttp"; a missing --transport leaves it
    // empty and fails here.
    const bool transportKnown =
        transportText == QStringLiteral("reality") || transportText == QStringLiteral("xhttp");
    // Host and port must be given together, and an address only alongside them. For example,
    // --cdn-host alone fails, and so does --cdn-address with no host.
    const bool cdnComplete =
        cdnHost.isEmpty() == cdnPort.isEmpty() && (!cdnAddress || !cdnHost.isEmpty());
    if (settingsPath.isEmpty() || nodeId.isEmpty() || !transportKnown || !cdnComplete) {
        return usageError(QString::fromLatin1(kName));
    }
    std::optional<XhttpServer> target;
    if (!cdnHost.isEmpty()) {
        bool ok = false;
        // The port must parse as an integer in 1..65535, so "0", "70000" or "80a" are usage
        // errors.
        const int port = cdnPort.toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            return usageError(QString::fromLatin1(kName));
        }
        // target stays empty when no CDN options were given.
        target = XhttpServer{cdnHost, port, cdnAddress};
    }

    QFile file(settingsPath);
    // An unreadable settings file is an operational failure (1), not bad usage (2).
    if (!file.open(QIODevice::ReadOnly)) {
        err() << "cannot read " << settingsPath << '\n';
        return 1;
    }
    // Parsing or building errors thrown as std::exception are printed through describe and exit 1.
    try {
        const VpnConfig config = VpnConfig::fromJsonText(file.readAll());
        // Takes the first node whose id matches exactly.
        const auto node = std::find_if(config.nodes.cbegin(), config.nodes.cend(),
                                       [&](const NodeConfig& n) { return n.id == nodeId; });
        if (node == config.nodes.cend()) {
            err() << "no node " << nodeId << " in " << settingsPath << '\n';
            return 1;
        }
        // The text was already checked to be reality or xhttp, so anything other than xhttp means
        // reality here.
        const Transport transport =
            transportText == QStringLiteral("xhttp") ? Transport::xhttp : Transport::reality;
        out() << encodeTunnelConfig(
            buildSingBoxConfig(config, lanAccess, *node, onlyApps, split, transport, target));
        return 0;
    } catch (const std::exception& error) {
        err() << describe(error) << '\n';
        return 1;
    }
}

const Registration tunnelConfigRegistration(
    kName,
    "tunnel-config --settings FILE --node ID --transport reality|xhttp [--no-lan] "
    "[--only-apps LIST] [--domains LIST] [--ips LIST] [--apps LIST] "
    "[--cdn-host H --cdn-port P [--cdn-address A]]  (lists are comma-separated)",
    tunnelConfigCommand);

}  // namespace

}  // namespace nolvara::tool
