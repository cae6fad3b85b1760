// `nolvara-tool tunnel-config` prints for a saved settings document exactly what the client
// would hand to the tunnel program.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "base/process.h"
#include "integration/engine/engine_test_support.h"
#include "vpn/tunnel_config.h"

using namespace nolvara;
using namespace nolvara::fakes;

namespace {

// Two nodes: only fi-1 has a reality block, and the xhttp section gives a path, mode and extras
// but no server host or address. The failure cases below rely on that, since xhttp on fi-1 without
// the --cdn-* flags is expected to fail.
const QByteArray kSettings = R"({
  "version": "7",
  "device": {"vless_uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "dns": ["10.8.0.53"]},
  "nodes": [
    {"id": "de-1", "host": "vpn-de.example.org"},
    {"id": "fi-1", "host": "203.0.113.10",
     "reality": {"port": 8443, "pubkey": "K3y", "short_id": "ab12", "sni": "www.example.com"}}
  ],
  "xhttp": {"path": "/xh", "mode": "packet-up", "extra": {"a": 1}}
})";

// Each test gets a fresh temporary folder holding kSettings as config.json; the folder and its
// files go away when the fixture is destroyed.
class TunnelToolTest : public ::testing::Test {
protected:
    // The ASSERT only ends SetUp; if the file cannot be written, the test body then fails on an
    // unreadable or empty settings file.
    void SetUp() override {
        path = dir.filePath(QStringLiteral("config.json"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kSettings);
    }

    // Runs the built tool binary with "tunnel-config" in front of the given flags and spins the
    // event loop until the process finishes. If it never finishes, the value stays empty and a
    // default ProcessResult comes back, so the caller's expectations fail instead of dereferencing
    // nothing.
    ProcessResult tool(QStringList args) {
        args.prepend(QStringLiteral("tunnel-config"));
        auto run = launch(runProcess(QStringLiteral(NOLVARA_TOOL), args));
        EXPECT_TRUE(pumpUntil([&] { return run->done; }));
        return run->value.value_or(ProcessResult{});
    }

    QTemporaryDir dir;
    QString path;
};

// The expected text is produced in-process by the same encode/build functions the client calls, so
// the tool's stdout must match it byte for byte.
TEST_F(TunnelToolTest, PrintsWhatTheClientWouldHandOver) {
    const VpnConfig config = VpnConfig::fromJsonText(kSettings);
    // Each case pairs the tool flags with the equivalent direct call. nodes[1] is fi-1 and
    // nodes[0] is de-1. --no-lan becomes the false second argument. A comma list such as
    // "Chrome.exe,notes" is split into separate entries. --domains/--ips/--apps fill SplitTunnel
    // in that order, and the three --cdn-* flags form the XhttpServer.
    const struct {
        QStringList args;
        QString expected;
    } cases[] = {
        {{QStringLiteral("--node"), QStringLiteral("fi-1"), QStringLiteral("--transport"),
          QStringLiteral("reality")},
         encodeTunnelConfig(buildSingBoxConfig(config, true, config.nodes[1], {}, {},
                                               Transport::reality, std::nullopt))},
        {{QStringLiteral("--node"), QStringLiteral("de-1"), QStringLiteral("--transport"),
          QStringLiteral("xhttp"), QStringLiteral("--no-lan"), QStringLiteral("--only-apps"),
          QStringLiteral("Chrome.exe,notes"), QStringLiteral("--domains"),
          QStringLiteral("a.example,b.example"), QStringLiteral("--ips"),
          QStringLiteral("10.0.0.0/8"), QStringLiteral("--apps"), QStringLiteral("steam.exe"),
          QStringLiteral("--cdn-host"), QStringLiteral("cdn.example.net"),
          QStringLiteral("--cdn-port"), QStringLiteral("2053"), QStringLiteral("--cdn-address"),
          QStringLiteral("198.51.100.7")},
         encodeTunnelConfig(buildSingBoxConfig(
             config, false, config.nodes[0],
             {QStringLiteral("Chrome.exe"), QStringLiteral("notes")},
             SplitTunnel{{QStringLiteral("a.example"), QStringLiteral("b.example")},
                         {QStringLiteral("10.0.0.0/8")},
                         {QStringLiteral("steam.exe")}},
             Transport::xhttp,
             XhttpServer{QStringLiteral("cdn.example.net"), 2053,
                         QStringLiteral("198.51.100.7")}))},
    };
    for (const auto& c : cases) {
        // The settings file flag is shared by every case, so it is put in front here rather than
        // repeated in the table.
        const ProcessResult result = tool(QStringList{QStringLiteral("--settings"), path} + c.args);
        // Stderr is printed on failure, so a usage or load error shows up next to the wrong exit
        // code.
        EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
        EXPECT_EQ(QString::fromUtf8(result.standardOutput), c.expected);
    }
}

// Exit code 2 marks usage mistakes: no --node, an unknown transport, --cdn-host without its
// companions, or a flag missing its value. Exit code 1 marks failures once the usage is valid: an
// unknown node, xhttp with no server, or an unreadable settings file.
TEST_F(TunnelToolTest, RefusesBadUsageAndReportsFailures) {
    const QString missing = dir.filePath(QStringLiteral("missing.json"));
    const struct {
        QStringList args;
        int exitCode;
        const char* stderrHas;
    } cases[] = {
        {{QStringLiteral("--settings"), path, QStringLiteral("--transport"),
          QStringLiteral("reality")},
         2,
         "usage: nolvara-tool tunnel-config"},
        {{QStringLiteral("--settings"), path, QStringLiteral("--node"), QStringLiteral("fi-1"),
          QStringLiteral("--transport"), QStringLiteral("wireguard")},
         2,
         "usage:"},
        {{QStringLiteral("--settings"), path, QStringLiteral("--node"), QStringLiteral("fi-1"),
          QStringLiteral("--transport"), QStringLiteral("xhttp"), QStringLiteral("--cdn-host"),
          QStringLiteral("cdn.example.net")},
         2,
         "usage:"},
        {{QStringLiteral("--settings"), path, QStringLiteral("--node"), QStringLiteral("fi-1"),
          QStringLiteral("--transport"), QStringLiteral("reality"), QStringLiteral("--domains")},
         2,
         "usage:"},
        {{QStringLiteral("--settings"), path, QStringLiteral("--node"), QStringLiteral("se-9"),
          QStringLiteral("--transport"), QStringLiteral("reality")},
         1,
         "no node se-9"},
        {{QStringLiteral("--settings"), path, QStringLiteral("--node"), QStringLiteral("fi-1"),
          QStringLiteral("--transport"), QStringLiteral("xhttp")},
         1,
         "XHTTP: нет настроек сервера или адреса Cloudflare"},
        {{QStringLiteral("--settings"), missing, QStringLiteral("--node"), QStringLiteral("fi-1"),
          QStringLiteral("--transport"), QStringLiteral("reality")},
         1,
         "cannot read"},
    };
    // Each case is run without the shared --settings prefix, because the unreadable-file case
    // points at a path that does not exist.
    for (const auto& c : cases) {
        const ProcessResult result = tool(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args.join(u' ').toStdString();
        EXPECT_TRUE(
            QString::fromUtf8(result.standardError).contains(QString::fromUtf8(c.stderrHas)))
            << result.standardError.toStdString();
        // A refused run must print nothing on stdout, so a caller piping the output never receives
        // a partial configuration.
        EXPECT_TRUE(result.standardOutput.isEmpty());
    }
}

// The rewritten document lacks fields that kSettings has, such as version and vless_uuid. Whatever
// the loader objects to, the tool must exit with 1 and an error message rather than abort.
TEST_F(TunnelToolTest, MalformedSettingsAreAnErrorNotACrash) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(R"({"device": {"dns": []}, "nodes": [{"id": "fi-1", "host": "h"}]})");
    file.close();
    const ProcessResult result =
        tool({QStringLiteral("--settings"), path, QStringLiteral("--node"), QStringLiteral("fi-1"),
              QStringLiteral("--transport"), QStringLiteral("reality")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(result.standardError.isEmpty());
    EXPECT_TRUE(result.standardOutput.isEmpty());
}

}  // namespace
