// The tunnel program's configuration: two whole documents pin the layout, key order and the text
// encoding; the conditional rules are checked case by case.
#include <gtest/gtest.h>

#include <stdexcept>

#include "vpn/split_tunnel.h"
#include "vpn/tunnel_config.h"

using namespace nolvara;

namespace {

VpnConfig settings() {
    VpnConfig config;
    config.vlessUuid = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    config.dns = {QStringLiteral("10.8.0.53"), QStringLiteral("9.9.9.9")};
    return config;
}

// Reality fields of one node; its port 8443 becomes server_port.
NodeConfig node() {
    NodeConfig n;
    n.id = QStringLiteral("fi-1");
    n.host = QStringLiteral("203.0.113.10");
    n.port = 8443;
    n.pubkey = QStringLiteral("R3al1tyPubK3y");
    n.shortId = QStringLiteral("ab12");
    n.sni = QStringLiteral("www.example.com");
    return n;
}

// extra is JSON that is copied unchanged into the XHTTP outbound.
XhttpConfig xhttpSettings() {
    XhttpConfig x;
    x.path = QStringLiteral("/xh/a1b2");
    x.mode = QStringLiteral("stream-one");
    x.extra = Json::parse(
        R"({"xPaddingBytes": "100-1000", "noGRPCHeader": false, "headers": {}, "hops": []})");
    return x;
}

// Comparing the whole text pins key order, two-space indentation and the encoding, not just the
// values.
QString encoded(const Json& document) {
    return encodeTunnelConfig(document);
}

// Reality over the node with LAN allowed: private addresses go direct and the DNS server is the
// first dns entry, sent through vpn. With nothing split there are no DNS rules and no
// find_process.
TEST(BuildSingBoxConfig, RealityWithLanAndNothingSplit) {
    Json document =
        buildSingBoxConfig(settings(), true, node(), {}, {}, Transport::reality, std::nullopt);
    EXPECT_EQ(encoded(document), QStringLiteral(R"({
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "dns": {
    "servers": [
      {
        "type": "udp",
        "tag": "vpn-dns",
        "server": "10.8.0.53",
        "detour": "vpn"
      },
      {
        "type": "local",
        "tag": "local"
      }
    ],
    "final": "vpn-dns",
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "type": "tun",
      "tag": "tun",
      "address": [
        "172.19.0.1/30",
        "fdfe:dcba:9876::1/126"
      ],
      "mtu": 1400,
      "auto_route": true,
      "strict_route": true,
      "stack": "mixed"
    }
  ],
  "outbounds": [
    {
      "type": "vless",
      "tag": "vpn",
      "server": "203.0.113.10",
      "server_port": 8443,
      "uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
      "flow": "xtls-rprx-vision",
      "packet_encoding": "xudp",
      "tls": {
        "enabled": true,
        "server_name": "www.example.com",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        },
        "reality": {
          "enabled": true,
          "public_key": "R3al1tyPubK3y",
          "short_id": "ab12"
        }
      }
    },
    {
      "type": "direct",
      "tag": "direct"
    }
  ],
  "route": {
    "rules": [
      {
        "action": "sniff"
      },
      {
        "protocol": "dns",
        "action": "hijack-dns"
      },
      {
        "protocol": "bittorrent",
        "action": "reject"
      },
      {
        "ip_is_private": true,
        "outbound": "direct"
      }
    ],
    "final": "vpn",
    "auto_detect_interface": true,
    "default_domain_resolver": "local"
  }
})"));
}

// XHTTP with LAN off rejects private addresses, and dns falls back to 10.8.0.1. Split domains get
// a local DNS rule and a direct route, and the CIDRs a direct route. Of the programs only
// chrome.EXE, which ends in ".exe", stays, and it brings find_process. The outbound dials the
// fixed address on the target's port 2053 and sends the host name separately.
TEST(BuildSingBoxConfig, XhttpThroughAFixedAddressWithEverySplitListAndNoLan) {
    VpnConfig config = settings();
    // With no dns entries the tunnel resolver becomes 10.8.0.1.
    config.dns.clear();
    config.xhttp = xhttpSettings();
    const SplitTunnel split{
        {QStringLiteral("example.ru"), QStringLiteral("xn--e1afmkfd.xn--p1ai")},
        {QStringLiteral("10.0.0.0/8"), QStringLiteral("2001:db8::/32")},
        {QStringLiteral("chrome.EXE"), QStringLiteral("Telegram"), QStringLiteral("x")}};
    // A host name, a port and an optional fixed address to dial instead of the name.
    const XhttpServer cdn{QStringLiteral("cdn.example.net"), 2053, QStringLiteral("198.51.100.7")};
    Json document = buildSingBoxConfig(config, false, node(), {}, split, Transport::xhttp, cdn);
    EXPECT_EQ(encoded(document), QStringLiteral(R"({
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "dns": {
    "servers": [
      {
        "type": "udp",
        "tag": "vpn-dns",
        "server": "10.8.0.1",
        "detour": "vpn"
      },
      {
        "type": "local",
        "tag": "local"
      }
    ],
    "rules": [
      {
        "domain_suffix": [
          "example.ru",
          "xn--e1afmkfd.xn--p1ai"
        ],
        "server": "local"
      }
    ],
    "final": "vpn-dns",
    "strategy": "prefer_ipv4"
  },
  "inbounds": [
    {
      "type": "tun",
      "tag": "tun",
      "address": [
        "172.19.0.1/30",
        "fdfe:dcba:9876::1/126"
      ],
      "mtu": 1400,
      "auto_route": true,
      "strict_route": true,
      "stack": "mixed"
    }
  ],
  "outbounds": [
    {
      "type": "xhttp",
      "tag": "vpn",
      "server": "198.51.100.7",
      "server_port": 2053,
      "uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
      "host": "cdn.example.net",
      "path": "/xh/a1b2",
      "mode": "stream-one",
      "extra": {
        "xPaddingBytes": "100-1000",
        "noGRPCHeader": false,
        "headers": {},
        "hops": []
      }
    },
    {
      "type": "direct",
      "tag": "direct"
    }
  ],
  "route": {
    "rules": [
      {
        "action": "sniff"
      },
      {
        "protocol": "dns",
        "action": "hijack-dns"
      },
      {
        "protocol": "bittorrent",
        "action": "reject"
      },
      {
        "ip_is_private": true,
        "action": "reject"
      },
      {
        "domain_suffix": [
          "example.ru",
          "xn--e1afmkfd.xn--p1ai"
        ],
        "outbound": "direct"
      },
      {
        "ip_cidr": [
          "10.0.0.0/8",
          "2001:db8::/32"
        ],
        "outbound": "direct"
      },
      {
        "process_name": [
          "chrome.EXE"
        ],
        "outbound": "direct"
      }
    ],
    "find_process": true,
    "final": "vpn",
    "auto_detect_interface": true,
    "default_domain_resolver": "local"
  }
})"));
}

// Programs: which list wins, what gets appended, and what that does to DNS and the final route.
struct ProgramsCase {
    const char* name;
    // Programs that alone should use the tunnel.
    QStringList onlyApps;
    // Programs that bypass the tunnel.
    QStringList splitApps;
    Json programRules;  // the route rules after the four fixed ones and the domain rule
    bool findProcess;
    // Expected when the only list holds a usable program. Route final then becomes direct and DNS
    // final becomes local.
    bool onlyMode;
};

class ProgramsTest : public ::testing::TestWithParam<ProgramsCase> {};

// Rules 0 to 3 are the fixed ones and rule 4 is the domain rule, so everything from index 5 on
// must equal programRules.
TEST_P(ProgramsTest, RoutesProgramsAsChosen) {
    const auto& c = GetParam();
    const SplitTunnel split{{QStringLiteral("example.ru")}, {}, c.splitApps};
    Json document = buildSingBoxConfig(settings(), true, node(), c.onlyApps, split,
                                       Transport::reality, std::nullopt);
    Json& rules = document["route"]["rules"];
    ASSERT_GE(rules.size(), 5u);
    EXPECT_EQ(rules[4]["domain_suffix"], Json::array({"example.ru"}))
        << "sites bypass the VPN in every mode";
    EXPECT_EQ(Json(std::vector<Json>(rules.begin() + 5, rules.end())), c.programRules);
    EXPECT_EQ(document["route"].contains("find_process"), c.findProcess);
    if (c.findProcess) {
        EXPECT_EQ(document["route"]["find_process"], true);
    }
    EXPECT_EQ(document["route"]["final"], c.onlyMode ? "direct" : "vpn");
    EXPECT_EQ(document["dns"]["final"], c.onlyMode ? "local" : "vpn-dns");
    Json sites = Json::object();
    sites["domain_suffix"] = Json::array({"example.ru"});
    sites["server"] = "local";
    Json dnsRules = Json::array({sites});
    // In only mode a second DNS rule sends the listed programs' lookups to vpn-dns. Its list is
    // taken from the expected route rule, so only-mode cases must have one.
    if (c.onlyMode) {
        Json programs = Json::object();
        programs["process_name"] = c.programRules.back()["process_name"];
        programs["server"] = "vpn-dns";
        dnsRules.push_back(programs);
    }
    EXPECT_EQ(document["dns"]["rules"], dnsRules);
}

// One rule sending the given programs to vpn.
Json toVpn(std::initializer_list<const char*> programs) {
    Json rule = Json::object();
    rule["process_name"] = Json::array();
    for (const char* p : programs) {
        rule["process_name"].push_back(p);
    }
    rule["outbound"] = "vpn";
    return Json::array({rule});
}

// The same rule, with outbound direct.
Json pastVpn(std::initializer_list<const char*> programs) {
    Json rules = toVpn(programs);
    rules[0]["outbound"] = "direct";
    return rules;
}

// A program entry counts when it ends in ".exe" in any case, so ".exe" alone stays while
// "Telegram", "x", "notes" and "exe" go. An only list with such an entry switches to only mode: it
// routes those programs to vpn and ignores bypass programs. It also appends nolvara.exe unless an
// entry already equals it ignoring case. An only list with none falls back to the bypass list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramsTest,
    ::testing::Values(ProgramsCase{"NothingChosen", {}, {}, Json::array(), false, false},
                      ProgramsCase{
                          "OnlyExecutablesBypass",
                          {},
                          {QStringLiteral("chrome.EXE"), QStringLiteral("Telegram"),
                           QStringLiteral("x"), QStringLiteral(".exe"), QStringLiteral("game.exe")},
                          pastVpn({"chrome.EXE", ".exe", "game.exe"}),
                          true,
                          false},
                      ProgramsCase{"OnlyModeAppendsTheHostProgram",
                                   {QStringLiteral("Chrome.exe")},
                                   {},
                                   toVpn({"Chrome.exe", "nolvara.exe"}),
                                   true,
                                   true},
                      ProgramsCase{"OnlyModeKeepsAListedHostProgram",
                                   {QStringLiteral("NOLVARA.EXE"), QStringLiteral("notes"),
                                    QStringLiteral("steam.exe")},
                                   {},
                                   toVpn({"NOLVARA.EXE", "steam.exe"}),
                                   true,
                                   true},
                      ProgramsCase{"OnlyModeIgnoresBypassPrograms",
                                   {QStringLiteral("Chrome.exe")},
                                   {QStringLiteral("steam.exe")},
                                   toVpn({"Chrome.exe", "nolvara.exe"}),
                                   true,
                                   true},
                      ProgramsCase{"OnlyListWithoutExecutablesIsNoOnlyMode",
                                   {QStringLiteral("Chrome"), QStringLiteral("exe")},
                                   {QStringLiteral("steam.exe")},
                                   pastVpn({"steam.exe"}),
                                   true,
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a fixed address both server and host are the target's host name, and the port comes from
// the target. A cleared extra leaves no extra key.
TEST(BuildSingBoxConfig, XhttpWithoutFixedAddressDialsTheHostName) {
    VpnConfig config = settings();
    XhttpConfig x = xhttpSettings();
    x.extra.reset();
    config.xhttp = x;
    Json document =
        buildSingBoxConfig(config, true, node(), {}, {}, Transport::xhttp,
                           XhttpServer{QStringLiteral("cdn.example.net"), 443, std::nullopt});
    Json& vpn = document["outbounds"][0];
    EXPECT_EQ(vpn["server"], "cdn.example.net");
    EXPECT_EQ(vpn["host"], "cdn.example.net");
    EXPECT_EQ(vpn["server_port"], 443);
    EXPECT_FALSE(vpn.contains("extra"));
}

// Reality takes host and port from the node even when XHTTP settings and a target exist. Empty
// node fields come out as empty strings, and the unset port as 443.
TEST(BuildSingBoxConfig, RealityIgnoresXhttpSettingsAndEmitsEmptyNodeFieldsAsTheyAre) {
    VpnConfig config = settings();
    config.xhttp = xhttpSettings();
    NodeConfig bare;
    bare.host = QStringLiteral("vpn.example.org");
    Json document =
        buildSingBoxConfig(config, true, bare, {}, {}, Transport::reality,
                           XhttpServer{QStringLiteral("cdn.example.net"), 443, std::nullopt});
    Json& vpn = document["outbounds"][0];
    EXPECT_EQ(vpn["type"], "vless");
    EXPECT_EQ(vpn["server"], "vpn.example.org");
    EXPECT_EQ(vpn["server_port"], 443);
    EXPECT_EQ(vpn["tls"]["server_name"], "");
    EXPECT_EQ(vpn["tls"]["reality"]["public_key"], "");
    EXPECT_EQ(vpn["tls"]["reality"]["short_id"], "");
}

// XHTTP needs both config.xhttp and a target; missing either throws std::invalid_argument with
// this exact message.
TEST(BuildSingBoxConfig, XhttpNeedsBothSettingsAndTarget) {
    VpnConfig withSettings = settings();
    withSettings.xhttp = xhttpSettings();
    const XhttpServer cdn{QStringLiteral("cdn.example.net"), 443, std::nullopt};
    const struct {
        VpnConfig config;
        std::optional<XhttpServer> target;
    } cases[] = {{settings(), cdn}, {withSettings, std::nullopt}, {settings(), std::nullopt}};
    for (const auto& c : cases) {
        try {
            (void)buildSingBoxConfig(c.config, true, node(), {}, {}, Transport::xhttp, c.target);
            // Reached only if no exception was thrown.
            ADD_FAILURE() << "no document expected";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "XHTTP: нет настроек сервера или адреса Cloudflare");
        }
    }
}

// Split lists are copied in order, with repeats and malformed entries kept. With no programs the
// CIDR rule sits at index 5.
TEST(BuildSingBoxConfig, ListsAreCopiedInOrderWithoutChecks) {
    const SplitTunnel split{
        {QStringLiteral("b.example"), QStringLiteral("a.example"), QStringLiteral("b.example")},
        {QStringLiteral("not an address"), QStringLiteral("192.0.2.1")},
        {}};
    Json document =
        buildSingBoxConfig(settings(), true, node(), {}, split, Transport::reality, std::nullopt);
    EXPECT_EQ(document["route"]["rules"][4]["domain_suffix"],
              Json::array({"b.example", "a.example", "b.example"}));
    EXPECT_EQ(document["route"]["rules"][5]["ip_cidr"],
              Json::array({"not an address", "192.0.2.1"}));
    // Four keys remain: rules, final, auto_detect_interface and default_domain_resolver.
    EXPECT_EQ(document["route"].size(), 4u) << "no find_process without program rules";
}

// Only the exact lower-case names select a protocol. Empty text, other letter case or a leading
// blank give automatic, whose name is "auto".
TEST(VpnProtocol, ParsesExactNamesOnly) {
    const struct {
        const char* text;
        VpnProtocol protocol;
    } cases[] = {{"reality", VpnProtocol::reality},   {"xhttp", VpnProtocol::xhttp},
                 {"auto", VpnProtocol::automatic},    {"", VpnProtocol::automatic},
                 {"Reality", VpnProtocol::automatic}, {" xhttp", VpnProtocol::automatic}};
    for (const auto& c : cases) {
        EXPECT_EQ(parseVpnProtocol(QString::fromUtf8(c.text)), c.protocol) << c.text;
    }
    EXPECT_EQ(vpnProtocolName(VpnProtocol::automatic), QStringLiteral("auto"));
    EXPECT_EQ(transportName(Transport::xhttp), QStringLiteral("xhttp"));
    EXPECT_EQ(transportName(Transport::reality), QStringLiteral("reality"));
}

// operator+ joins each list separately, keeping first occurrences in order and dropping repeats
// within one side as well as across both.
TEST(SplitTunnel, MergesListByListWithoutRepeats) {
    const SplitTunnel profile{{QStringLiteral("example.com"), QStringLiteral("example.com")},
                              {QStringLiteral("10.0.0.0/8")},
                              {}};
    const SplitTunnel user{{QStringLiteral("example.com"), QStringLiteral("xn--e1afmkfd.xn--p1ai")},
                           {},
                           {QStringLiteral("game.exe")}};
    const SplitTunnel merged = profile + user;
    EXPECT_EQ(merged.domains, (QStringList{QStringLiteral("example.com"),
                                           QStringLiteral("xn--e1afmkfd.xn--p1ai")}));
    EXPECT_EQ(merged.ips, QStringList{QStringLiteral("10.0.0.0/8")});
    EXPECT_EQ(merged.apps, QStringList{QStringLiteral("game.exe")});
    EXPECT_FALSE(merged.isEmpty());
    EXPECT_TRUE(SplitTunnel{}.isEmpty());
}

}  // namespace
