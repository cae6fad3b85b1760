#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <nlohmann/json.hpp>

namespace nolvara::testing {

// Runs nolvara-devserver, the control-server simulator, as a child process for one test or
// fixture: every listener on 127.0.0.1 with an ephemeral port, a fresh temporary data folder,
// the demo key material (the certificate that the default build pins, the envelope key and the
// update-signing key of base/build_settings.h).
//
//   nolvara::testing::DevServer server;              // started and ready, or throws
//   server.directUrl();                              // https://127.0.0.1:PORT (pinned cert)
//   server.cdnUrl();                                 // https://127.0.0.1:PORT (POST /v1/e)
//   auto token = server.signIn()["device_token"];    // a signed-in device
//   server.addFault("status,path=/v1/config,status=503,error=internal,count=1");
//   server.requests("cdn");                          // what arrived, opened
//
// Faults are "KIND[,KEY=VALUE]..." texts or JSON objects with the same keys. Kinds: status,
// html, malformed, stall-head, stall-body, drop, drop-body, unauthorized, refuse, cdn-error,
// tamper, short-reply, ignore-range; keys: route (direct|cdn), path (exact, or prefix*),
// method, count, status, error, message, body, content_type, seconds, after, token, offset,
// size. tools/devserver/faults.h describes each. A stall without "seconds" lasts until a fault
// is removed or the faults are cleared.
//
// Admin calls are synchronous HTTP requests to the loopback admin listener (a real-process
// helper: it blocks the calling thread for the few milliseconds they take). Every call throws
// std::runtime_error when the simulator cannot be reached or refuses the call. The process is
// killed when the object is destroyed. Set NOLVARA_DEVSERVER_VERBOSE=1 to see one line per
// request on standard error.
class DevServer final {
public:
    using Json = nlohmann::ordered_json;

    struct Options {
        QStringList faults;     // --fault specs in force from the start
        QString keysDir;        // default: the demo keys
        QString dataDir;        // default: a fresh temporary folder (removed afterwards)
        QStringList arguments;  // anything else for the command line
    };

    DevServer();
    explicit DevServer(Options options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    [[nodiscard]] QUrl directUrl() const;
    [[nodiscard]] QUrl cdnUrl() const;
    [[nodiscard]] QUrl adminUrl() const;
    [[nodiscard]] int directPort() const;
    [[nodiscard]] int cdnPort() const;
    // The data folder: installer files put here are served at /downloads/NAME on both routes.
    [[nodiscard]] QString dataDir() const;
    // The PEM certificate both HTTPS listeners present (trust it for the CDN route).
    [[nodiscard]] QString certificatePath() const;
    // "sha256/" + base64 of the certificate's public-key digest, as the server computes it.
    [[nodiscard]] QString pin() const;
    // Base64 of the X25519 public key that sealed requests must be addressed to.
    [[nodiscard]] QString envelopePublicKey() const;

    // Adds a fault; returns its id.
    int addFault(const QString& spec);
    int addFault(const char* spec) { return addFault(QString::fromUtf8(spec)); }
    int addFault(const Json& fault);
    void removeFault(int id);
    // Removes every fault and releases every stalled answer.
    void clearFaults();

    // Requests received, oldest first; `route` "direct", "cdn" or empty for both. Each entry:
    // seq, route, method, path (with query, as sent), headers (object), body (text), body_size;
    // sealed ones also plaintext and outer.
    [[nodiscard]] Json requests(const QString& route = {}) const;
    [[nodiscard]] Json requests(const char* route) const {
        return requests(QString::fromUtf8(route));
    }
    void clearRequests();
    // Problem reports received: id, received_at, route, device_id, report.
    [[nodiscard]] Json reports() const;
    // Every account with its devices (code, status, devices, ...).
    [[nodiscard]] Json accounts() const;

    // Signs a device in without going through a client and returns the server's answer: on
    // success device_id, device_token and account; on a refusal (a code whose first group is
    // FULL) error, message and devices. `extra` may set name, platform, hwid,
    // replace_device_id.
    Json signIn(const QString& code = QStringLiteral("ABCD-EFGH-JKLM-NPQR"),
                const Json& extra = Json::object());

    // Publishes an update offer: file (a name in the data folder), version, build, and
    // optionally platform (windows), notes, required, create_size (create the file with that
    // many bytes), content_base64, url, override (keys replacing those of the UpdateInfo).
    // Returns {"update": UpdateInfo, "required": ...}.
    Json setUpdate(const Json& offer);
    void clearUpdate();
    // Replaces the settings document. Without `verbatim` the server still fills in "version",
    // "device" and "account" for each device; with it the document goes out as given.
    void setConfig(const Json& document, bool verbatim = false);
    void resetConfig();
    // Back to a freshly started server: no accounts, faults, requests, reports or offer.
    void reset();

    struct AdminAnswer {
        int status = 0;
        Json body;
    };
    // Any admin call (method GET, POST or DELETE; path such as "/admin/faults").
    AdminAnswer admin(const QString& method, const QString& path, const Json& body = nullptr) const;

private:
    AdminAnswer call(const QString& method, const QString& path, const Json& body) const;
    Json require(const QString& method, const QString& path, const Json& body = nullptr) const;

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nolvara::testing
