/*
 * Turns a VPN configuration, a node, the split-tunnel lists and the chosen transport into the
 * tunnel program's JSON document and its text form, and names and parses the transport and
 * protocol choices. buildSingBoxConfig assembles the log settings, DNS servers and rules, one TUN
 * inbound, one vpn-tagged outbound plus a direct one, and the route rules. Small helpers turn Qt
 * strings and lists into Json values and object literals. The route rules are appended in a fixed
 * order: sniffing, DNS and BitTorrent handling, private addresses, bypasses, then program rules.
 */
#include "vpn/tunnel_config.h"

#include <algorithm>
#include <stdexcept>

namespace nolvara {

namespace {

// Converts to UTF-8 std::string, the form the Json values hold.
std::string text(const QString& value) {
    return value.toStdString();
}

Json array(const QStringList& values) {
    Json out = Json::array();
    for (const QString& value : values) {
        out.push_back(text(value));
    }
    return out;
}

// Keeps only entries ending in .exe in any letter case, so "App.EXE" stays and "app" is dropped.
// Kept entries keep their order and case.
QStringList executables(const QStringList& programs) {
    QStringList out;
    for (const QString& program : programs) {
        if (program.toLower().endsWith(QStringLiteral(".exe"))) {
            out.append(program);
        }
    }
    return out;
}

// Builds a Json object from key/value pairs in the listed order. A repeated key keeps its last
// value.
Json rule(std::initializer_list<std::pair<const char*, Json>> entries) {
    Json out = Json::object();
    for (const auto& [key, value] : entries) {
        out[key] = value;
    }
    return out;
}

// Dials the node directly. TLS carries the node's SNI, uTLS fingerprint, Reality public key and
// short id, and the account's VLESS UUID.
Json realityOutbound(const VpnConfig& config, const NodeConfig& node) {
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = text(node.sni);
    tls["utls"] = rule({{"enabled", true}, {"fingerprint", text(node.fingerprint)}});
    tls["reality"] = rule(
        {{"enabled", true}, {"public_key", text(node.pubkey)}, {"short_id", text(node.shortId)}});

    Json out = Json::object();
    out["type"] = "vless";
    out["tag"] = "vpn";
    out["server"] = text(node.host);
    out["server_port"] = node.port;
    out["uuid"] = text(config.vlessUuid);
    out["flow"] = text(node.flow);
    out["packet_encoding"] = "xudp";
    out["tls"] = std::move(tls);
    return out;
}

Json xhttpOutbound(const VpnConfig& config, const XhttpConfig& xhttp, const XhttpServer& target) {
    Json out = Json::object();
    out["type"] = "xhttp";
    out["tag"] = "vpn";
    // Dials the explicit address when the target has one, otherwise its host name. The host name
    // is still sent in the host field.
    out["server"] = text(target.address.value_or(target.host));
    out["server_port"] = target.port;
    out["uuid"] = text(config.vlessUuid);
    out["host"] = text(target.host);
    out["path"] = text(xhttp.path);
    out["mode"] = text(xhttp.mode);
    // The extra key appears only when settings supply it.
    if (xhttp.extra) {
        out["extra"] = *xhttp.extra;
    }
    return out;
}

}  // namespace

QString transportName(Transport transport) {
    return transport == Transport::xhttp ? QStringLiteral("xhttp") : QStringLiteral("reality");
}

QString vpnProtocolName(VpnProtocol protocol) {
    switch (protocol) {
        case VpnProtocol::automatic:
            return QStringLiteral("auto");
        case VpnProtocol::reality:
            return QStringLiteral("reality");
        case VpnProtocol::xhttp:
            return QStringLiteral("xhttp");
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

VpnProtocol parseVpnProtocol(const QString& text) {
    if (text == QStringLiteral("reality")) {
        return VpnProtocol::reality;
    }
    if (text == QStringLiteral("xhttp")) {
        return VpnProtocol::xhttp;
    }
    // Matching is case-sensitive, so "Reality" and "" both give automatic.
    return VpnProtocol::automatic;
}

Json buildSingBoxConfig(const VpnConfig& config, bool lanAccess, const NodeConfig& node,
                        const QStringList& onlyApps, const SplitTunnel& split, Transport transport,
                        const std::optional<XhttpServer>& xhttpTarget) {
    // Checked before anything is built, so the later dereferences of config.xhttp and xhttpTarget
    // only happen with both present.
    if (transport == Transport::xhttp && (!config.xhttp || !xhttpTarget)) {
        throw std::invalid_argument("XHTTP: нет настроек сервера или адреса Cloudflare");
    }

    const QStringList excluded = executables(split.apps);
    QStringList routed = executables(onlyApps);
    // In only-programs mode the host program is added unless a lowercase match is already listed.
    // For example, {"Game.exe"} becomes {"Game.exe", "nolvara.exe"}, while {"Nolvara.EXE"} stays
    // as it is.
    if (!routed.isEmpty() &&
        std::none_of(routed.cbegin(), routed.cend(), [](const QString& program) {
            return program.toLower() == QLatin1String(kHostProgramImage);
        })) {
        routed.append(QString::fromLatin1(kHostProgramImage));
    }
    const bool onlyMode = !routed.isEmpty();
    const QString vpnDns = config.dns.isEmpty() ? QStringLiteral("10.8.0.1") : config.dns.first();

    Json document = Json::object();
    document["log"] = rule({{"level", "warn"}, {"timestamp", false}});

    Json dns = Json::object();
    dns["servers"] = Json::array(
        {rule({{"type", "udp"}, {"tag", "vpn-dns"}, {"server", text(vpnDns)}, {"detour", "vpn"}}),
         rule({{"type", "local"}, {"tag", "local"}})});
    // Bypassed domains resolve locally. In only-programs mode the routed programs resolve through
    // the tunnel and every other lookup falls to local.
    if (!split.domains.isEmpty() || onlyMode) {
        Json rules = Json::array();
        if (!split.domains.isEmpty()) {
            rules.push_back(rule({{"domain_suffix", array(split.domains)}, {"server", "local"}}));
        }
        if (onlyMode) {
            rules.push_back(rule({{"process_name", array(routed)}, {"server", "vpn-dns"}}));
        }
        dns["rules"] = std::move(rules);
    }
    dns["final"] = onlyMode ? "local" : "vpn-dns";
    dns["strategy"] = "prefer_ipv4";
    document["dns"] = std::move(dns);

    document["inbounds"] =
        Json::array({rule({{"type", "tun"},
                           {"tag", "tun"},
                           {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                           {"mtu", 1400},
                           {"auto_route", true},
                           {"strict_route", true},
                           {"stack", "mixed"}})});

    // Exactly one outbound is tagged vpn, chosen by transport, followed by direct.
    document["outbounds"] = Json::array({transport == Transport::xhttp
                                             ? xhttpOutbound(config, *config.xhttp, *xhttpTarget)
                                             : realityOutbound(config, node),
                                         rule({{"type", "direct"}, {"tag", "direct"}})});

    // Sniffing comes first so the protocol and domain rules below can match. DNS is then hijacked
    // and BitTorrent rejected, ahead of any bypass.
    Json rules = Json::array();
    rules.push_back(rule({{"action", "sniff"}}));
    rules.push_back(rule({{"protocol", "dns"}, {"action", "hijack-dns"}}));
    rules.push_back(rule({{"protocol", "bittorrent"}, {"action", "reject"}}));
    // With LAN access, private addresses go direct; without it they are rejected.
    rules.push_back(lanAccess ? rule({{"ip_is_private", true}, {"outbound", "direct"}})
                              : rule({{"ip_is_private", true}, {"action", "reject"}}));
    if (!split.domains.isEmpty()) {
        rules.push_back(rule({{"domain_suffix", array(split.domains)}, {"outbound", "direct"}}));
    }
    if (!split.ips.isEmpty()) {
        rules.push_back(rule({{"ip_cidr", array(split.ips)}, {"outbound", "direct"}}));
    }
    // Excluded programs are not listed in only-programs mode, where the final direct outbound
    // already covers them.
    const bool excludeApps = !excluded.isEmpty() && !onlyMode;
    if (excludeApps) {
        rules.push_back(rule({{"process_name", array(excluded)}, {"outbound", "direct"}}));
    }
    if (onlyMode) {
        rules.push_back(rule({{"process_name", array(routed)}, {"outbound", "vpn"}}));
    }
    Json route = Json::object();
    route["rules"] = std::move(rules);
    // Process lookup is switched on only when a rule matches by process name.
    if (onlyMode || excludeApps) {
        route["find_process"] = true;
    }
    // In only-programs mode unmatched traffic goes direct; otherwise the VPN carries it.
    route["final"] = onlyMode ? "direct" : "vpn";
    route["auto_detect_interface"] = true;
    route["default_domain_resolver"] = "local";
    document["route"] = std::move(route);
    return document;
}

QString encodeTunnelConfig(const Json& document) {
    // Uses two-space indentation and keeps non-ASCII text unescaped. Invalid UTF-8 is replaced
    // instead of throwing.
    return QString::fromStdString(document.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace nolvara
