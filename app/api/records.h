#pragma once

// Records of the control server's JSON answers, and the one document the client sends itself
// (the problem report). Every `fromJson` is strict about required keys and lenient about
// optional ones:
//   - a required key that is missing, null or of another JSON type fails with FormatException;
//   - an optional key that is absent or null takes its default, but a present value of the wrong
//     type still fails (numbers are never coerced to strings or back);
//   - an optional nested object that is absent counts as an empty object;
//   - integers must be JSON integers (no fraction, no exponent) that fit the field;
//   - dates never fail: anything that is not an ISO 8601 string gives no date;
//   - keys not named here are ignored.
// Parsing never crashes or misbehaves on any JSON value; it raises FormatException instead.

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

namespace nolvara {

// JSON whose key order is kept as received or as inserted: stored documents, request bodies.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that the client accepts in a JSON document.
inline constexpr int kMaxJsonDepth = 128;

// Decodes UTF-8 JSON text (any value, not only objects). FormatException when the text is not
// JSON or nests deeper than kMaxJsonDepth.
[[nodiscard]] Json parseJson(QByteArrayView text);

// Compact UTF-8 JSON text of a value, keys in their stored order.
[[nodiscard]] QByteArray dumpJson(const Json& value);

// An ISO 8601 date ("2025-03-01") or date-time ("2025-03-01T10:00:00", optional fraction,
// optional "Z" or +hh:mm / +hhmm / +hh zone) converted to the machine's local time. A text with a
// zone is read at that offset from UTC; one without is read as local time. None for anything else.
[[nodiscard]] std::optional<QDateTime> parseIsoDate(const QString& text);

// The two routes to the control server, in this order.
enum class ApiPath { direct, cdn };

// `cdn` for exactly "cdn", `direct` for anything else (including an empty or null text).
[[nodiscard]] ApiPath parseApiPath(const QString& text);
// The bare name: "direct" or "cdn".
[[nodiscard]] QString apiPathName(ApiPath path);

// One VPN server (an element of "nodes").
struct NodeConfig {
    QString id;
    QString name;
    QString country;  // upper case
    QString city;
    QString host;
    // Reality settings, from the optional "reality" object.
    int port = 443;
    QString pubkey;
    QString shortId;
    QString sni;
    QString flow = QStringLiteral("xtls-rprx-vision");
    QString fingerprint = QStringLiteral("chrome");

    [[nodiscard]] static NodeConfig fromJson(const Json& object);
    bool operator==(const NodeConfig&) const = default;
};

// One entry of "profiles": what a country's users get by default.
struct CountryProfile {
    QString key;
    // The transport choice as text, later read as a protocol ("auto", "reality", "xhttp").
    QString transport = QStringLiteral("auto");
    ApiPath apiPath = ApiPath::direct;
    // Sites, subnets and programs that this profile sends past the tunnel.
    QStringList domains;
    QStringList ips;
    QStringList apps;

    [[nodiscard]] static CountryProfile fromJson(const QString& key, const Json& object);
    // True when domains, ips and apps are all empty.
    [[nodiscard]] bool isEmpty() const;
    bool operator==(const CountryProfile&) const = default;
};

// Settings of the backup transport.
struct XhttpConfig {
    QString path;  // never empty
    QString mode = QStringLiteral("packet-up");
    std::optional<Json> extra;  // an object, passed through unchanged

    // Takes any JSON value: none unless it is an object whose "path" is a non-empty string.
    // A qualifying object with a wrongly typed "mode" or "extra" still fails.
    [[nodiscard]] static std::optional<XhttpConfig> fromJson(const Json& value);
    bool operator==(const XhttpConfig&) const = default;
};

// The CDN front that the backup transport dials (not read from JSON).
struct XhttpServer {
    QString host;
    int port = 443;
    std::optional<QString> address;  // fixed IP to connect to instead of resolving `host`

    // From the CDN front URL: none unless it parses, is "https" and names a host; the port is the
    // URL's explicit one or 443.
    [[nodiscard]] static std::optional<XhttpServer> fromUrl(const QString& url);
    // From the build-time CDN front URL.
    [[nodiscard]] static std::optional<XhttpServer> fromUrl();
    // A copy with the same host and port that connects to `ip`.
    [[nodiscard]] XhttpServer withAddress(const QString& ip) const;
    bool operator==(const XhttpServer&) const = default;
};

// The answer of the configuration request; `raw` keeps the whole answer, which is what gets
// stored and parsed again at the next start (every other field derives from it).
struct VpnConfig {
    QString version;
    QString vlessUuid;
    QStringList dns;
    QList<NodeConfig> nodes;  // in server order
    std::optional<XhttpConfig> xhttp;
    std::optional<QDateTime> paidUntil;
    QList<CountryProfile> profiles;  // in the order of the JSON object; keys are unique
    std::optional<QString> profile;  // pinned profile key; never empty
    Json raw = Json::object();

    [[nodiscard]] static VpnConfig fromJson(const Json& object);
    // parseJson + fromJson, e.g. for the stored copy of `raw`.
    [[nodiscard]] static VpnConfig fromJsonText(QByteArrayView text);
    // The JSON text of `raw`, as stored.
    [[nodiscard]] QByteArray rawText() const;

    // The node with that id; otherwise the first node; none when there are no nodes.
    [[nodiscard]] std::optional<NodeConfig> node(const std::optional<QString>& id) const;
    // The pinned `profile` when it exists in `profiles`; otherwise the profile keyed by the
    // country (none when the country is none); otherwise "default"; otherwise none.
    [[nodiscard]] std::optional<CountryProfile> profileFor(
        const std::optional<QString>& country) const;
    // The profile with exactly that key.
    [[nodiscard]] std::optional<CountryProfile> findProfile(const QString& key) const;
    bool operator==(const VpnConfig&) const = default;
};

// The account's state (inside several answers under "account").
struct AccountInfo {
    QString status = QStringLiteral("active");
    std::optional<QDateTime> paidUntil;
    qint64 deviceLimit = 0;
    qint64 devicesUsed = 0;
    std::optional<qint64> trafficUsed;   // bytes
    std::optional<qint64> trafficLimit;  // bytes; only on traffic-limited (trial) accounts

    [[nodiscard]] static AccountInfo fromJson(const Json& object);
    // Used ÷ limit clamped to 0..1 (no usage counts as 0); none without a positive limit.
    [[nodiscard]] std::optional<double> trafficShare() const;
    bool operator==(const AccountInfo&) const = default;
};

// One device signed in to the account.
struct DeviceInfo {
    QString id;
    QString name;
    QString platform;
    std::optional<QDateTime> createdAt;
    std::optional<QString> lastSeenOn;  // shown as the server wrote it
    bool current = false;               // this entry is the calling device

    [[nodiscard]] static DeviceInfo fromJson(const Json& object);
    bool operator==(const DeviceInfo&) const = default;
};

// Each element of a JSON array as a DeviceInfo (a refusal's "devices" list). FormatException when
// the value is not an array or an element is not a valid device.
[[nodiscard]] QList<DeviceInfo> devicesFromJson(const Json& array);

// The answer of the account request.
struct AccountState {
    AccountInfo account;
    QList<DeviceInfo> devices;

    [[nodiscard]] static AccountState fromJson(const Json& object);
    bool operator==(const AccountState&) const = default;
};

// The answer of the sign-in request.
struct Activation {
    QString deviceId;
    QString deviceToken;  // Bearer token of all later requests
    AccountInfo account;

    [[nodiscard]] static Activation fromJson(const Json& object);
    bool operator==(const Activation&) const = default;
};

// The body of the sign-in request.
struct ActivationRequest {
    QString code;
    QString deviceName;
    QString platform;
    std::optional<QString> hwid;             // device identifier, sent only when given
    std::optional<QString> replaceDeviceId;  // sent only when given

    // {"code", "device": {"name", "platform"[, "hwid"]}[, "replace_device_id"]}, in this order.
    [[nodiscard]] Json toJson() const;
};

// One published build.
struct UpdateInfo {
    QString platform;
    QString version;
    qint64 build = 0;
    QString notes;
    qint64 size = 0;    // bytes of the installer
    QString sha256;     // hex digest of the installer
    QString signature;  // base64 Ed25519 signature of signedMessage()
    QString url;        // absolute, or a path resolved against the route's base

    [[nodiscard]] static UpdateInfo fromJson(const Json& object);
    // label "\n" platform "\n" version "\n" build "\n" sha256 "\n" size "\n", with the
    // build-time update label.
    [[nodiscard]] QString signedMessage() const;
    [[nodiscard]] QString signedMessage(const QString& label) const;
    bool operator==(const UpdateInfo&) const = default;
};

// The answer of the update request.
struct UpdateCheck {
    std::optional<UpdateInfo> update;
    bool required = false;  // the offered update is mandatory

    [[nodiscard]] static UpdateCheck fromJson(const Json& object);
    bool operator==(const UpdateCheck&) const = default;
};

// The answer of the pairing request.
struct PairCode {
    QString code;
    std::chrono::seconds ttl{600};
    std::optional<QString> page;  // path of the pairing page on the CDN front

    // A null value (an empty answer body) counts as an empty object, and so fails for lack of
    // "code". "expires_in" takes any number, truncated toward zero and kept within ±2^31 s.
    [[nodiscard]] static PairCode fromJson(const Json& object);
    // The text of the pairing QR code: the code alone without a page, else the CDN front URL
    // without its trailing slashes, the page, "#" and the code.
    [[nodiscard]] QString qrData(const QString& cdnFrontUrl) const;
    [[nodiscard]] QString qrData() const;  // with the build-time CDN front URL
    bool operator==(const PairCode&) const = default;
};

// The outcome of the latency probe; statistics in milliseconds and per cent.
struct PingResult {
    QString host;                          // the control server's host name
    std::optional<QString> target;         // the address dialled, when not the name
    QList<std::optional<qint64>> samples;  // connect times in µs; none is a lost attempt

    // Mean of the successful samples; none when there is none.
    [[nodiscard]] std::optional<double> latency() const;
    // Lost × 100 ÷ all; 0 for no samples.
    [[nodiscard]] double loss() const;
    // Mean absolute difference of consecutive successful samples; none with fewer than two.
    [[nodiscard]] std::optional<double> jitter() const;
    bool operator==(const PingResult&) const = default;
};

// The body of a problem report.
struct ProblemReport {
    QString platform;
    QString appVersion;
    QString protocol;
    QString stage;
    QString error;
    QString country;
    QString node;  // "" when there is none
    QString log;

    // Exactly "platform", "app_version", "protocol", "stage", "error", "country", "node", "log",
    // in this order, every value a string.
    [[nodiscard]] Json toJson() const;
    // The reverse (every key required), for the receiving side.
    [[nodiscard]] static ProblemReport fromJson(const Json& object);
    bool operator==(const ProblemReport&) const = default;
};

}  // namespace nolvara
