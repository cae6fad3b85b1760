// The control-server client from the command line: certificate pins, key pairs, update
// signing, and every API operation against a chosen server.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QTimer>
#include <map>
#include <memory>

#include "api/api_exception.h"
#include "api/http_api.h"
#include "api/pin.h"
#include "base/async.h"
#include "base/build_settings.h"
#include "base/crypto.h"
#include "tool_commands.h"

namespace nolvara::tool {

namespace {

// Prints the JSON with two-space indentation on standard output, decoding it as UTF-8 so non-ASCII
// text prints intact.
void printJson(const Json& value) {
    out() << QString::fromUtf8(QByteArray::fromStdString(value.dump(2))) << '\n';
}

std::string text(const QString& value) {
    return value.toStdString();
}

// An absent value becomes JSON null rather than an empty string, so readers of the output can tell
// the two apart.
Json optionalText(const std::optional<QString>& value) {
    return value ? Json(text(*value)) : Json();
}

Json optionalDate(const std::optional<QDateTime>& value) {
    return value ? Json(text(value->toString(Qt::ISODate))) : Json();
}

template <typename T>
Json optionalNumber(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

// Splits "--name value" options off the front of `args`; false on a malformed or unknown one.
bool takeOptions(QStringList& args, const QStringList& known, std::map<QString, QString>& values) {
    // Options end at the first argument that does not start with "--". For example, ["--base",
    // "U", "ping", "x"] leaves ["ping", "x"] with base = U. A later value for the same name
    // overwrites an earlier one.
    while (!args.isEmpty() && args.first().startsWith(QStringLiteral("--"))) {
        const QString name = args.takeFirst().mid(2);
        // An unknown name, or a name given as the last argument with no value after it, rejects
        // the whole command line.
        if (!known.contains(name) || args.isEmpty()) {
            return false;
        }
        values[name] = args.takeFirst();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// pin FILE

int pinCommand(const QStringList& args) {
    if (args.size() != 1) {
        return usageError(QStringLiteral("pin"));
    }
    // The file may hold either DER or PEM.
    QFile file(args.first());
    if (!file.open(QIODevice::ReadOnly)) {
        err() << args.first() << ": " << file.errorString() << '\n';
        return 1;
    }
    QByteArray der = file.readAll();
    // A PEM marker anywhere in the file switches to PEM parsing, and only the first certificate is
    // pinned.
    if (der.contains("-----BEGIN")) {
        const auto certificates = QSslCertificate::fromData(der, QSsl::Pem);
        if (certificates.isEmpty()) {
            err() << args.first() << ": no PEM certificate\n";
            return 1;
        }
        der = certificates.first().toDer();
    }
    try {
        // spkiPin reports DER it cannot parse by throwing FormatException, which is caught below.
        out() << "sha256/" << spkiPin(der) << '\n';
    } catch (const FormatException& e) {
        err() << args.first() << ": " << e.message() << '\n';
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// keygen envelope|update

int keygenCommand(const QStringList& args) {
    // The command takes exactly one argument naming the key type; anything else prints usage.
    if (args.size() != 1 ||
        (args.first() != QStringLiteral("envelope") && args.first() != QStringLiteral("update"))) {
        return usageError(QStringLiteral("keygen"));
    }
    // Envelope keys are X25519, the kind the sealed route agrees on. Update keys are Ed25519, the
    // kind sign-update signs with.
    const crypto::KeyPair pair = args.first() == QStringLiteral("envelope")
                                     ? crypto::x25519Generate()
                                     : crypto::ed25519Generate();
    printJson(Json{{"private", pair.privateKey.toBase64().toStdString()},
                   {"public", pair.publicKey.toBase64().toStdString()}});
    return 0;
}

// ---------------------------------------------------------------------------------------------
// sign-update

// The raw Ed25519 private key from base64 text or a PEM file.
std::optional<QByteArray> updateKey(const QString& given) {
    // An existing file path is read as PEM, and any other text is taken as base64. A mistyped path
    // therefore falls through to base64 decoding and fails there.
    if (QFileInfo(given).isFile()) {
        QFile file(given);
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const QByteArray pem = file.readAll();
        // The BIO and the key are freed by their unique_ptr deleters on every return path.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.constData(), int(pem.size())), &BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        // Only an Ed25519 key is accepted, not any PEM private key.
        if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
            return std::nullopt;
        }
        QByteArray raw(32, '\0');
        size_t length = 32;
        // The raw private key must fill the 32-byte buffer exactly.
        if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                         &length) != 1 ||
            length != 32) {
            return std::nullopt;
        }
        return raw;
    }
    // Decoding is strict: any character outside the base64 alphabet yields nothing instead of
    // being skipped.
    const auto decoded =
        QByteArray::fromBase64Encoding(given.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || (*decoded).size() != 32) {
        return std::nullopt;
    }
    return *decoded;
}

int signUpdateCommand(const QStringList& given) {
    // The arguments are copied because takeOptions consumes the list.
    QStringList args = given;
    std::map<QString, QString> o;
    const QStringList known = {QStringLiteral("key"),      QStringLiteral("file"),
                               QStringLiteral("platform"), QStringLiteral("version"),
                               QStringLiteral("build"),    QStringLiteral("url")};
    // No positional arguments are accepted; everything must come as an option.
    if (!takeOptions(args, known, o) || !args.isEmpty()) {
        return usageError(QStringLiteral("sign-update"));
    }
    // --url is the only option that may be left out.
    for (const char* required : {"key", "file", "platform", "version", "build"}) {
        if (!o.contains(QString::fromLatin1(required))) {
            return usageError(QStringLiteral("sign-update"));
        }
    }
    bool numeric = false;
    const qint64 build = o[QStringLiteral("build")].toLongLong(&numeric);
    // A non-number or a negative build prints usage.
    if (!numeric || build < 0) {
        return usageError(QStringLiteral("sign-update"));
    }
    const auto key = updateKey(o[QStringLiteral("key")]);
    if (!key) {
        err() << "sign-update: the key is neither 32 bytes of base64 nor an Ed25519 PEM file\n";
        return 1;
    }
    const QString path = o[QStringLiteral("file")];
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        err() << path << ": " << file.errorString() << '\n';
        return 1;
    }
    // The file is hashed and counted in 1 MiB reads, so it never has to fit in memory at once.
    crypto::Sha256 digest;
    qint64 size = 0;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(1 << 20);
        // An empty read is an error only when the device reports one; otherwise the loop ends at
        // atEnd.
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError) {
            err() << path << ": " << file.errorString() << '\n';
            return 1;
        }
        digest.update(chunk);
        size += chunk.size();
    }
    UpdateInfo info;
    info.platform = o[QStringLiteral("platform")];
    info.version = o[QStringLiteral("version")];
    info.build = build;
    info.size = size;
    info.sha256 = QString::fromLatin1(digest.final().toHex());
    // The default URL is "/downloads/" plus the file's name; for example, /tmp/x/app.msi gives
    // "/downloads/app.msi".
    info.url = o.contains(QStringLiteral("url"))
                   ? o[QStringLiteral("url")]
                   : QStringLiteral("/downloads/") + QFileInfo(path).fileName();
    // Signing comes last, after every other field of info is set, and the base64 signature is
    // stored back into info.
    info.signature =
        QString::fromLatin1(crypto::ed25519Sign(*key, info.signedMessage().toUtf8()).toBase64());
    // The build number is reused as "id", and "notes" is always empty here.
    printJson(Json{{"id", build},
                   {"platform", text(info.platform)},
                   {"version", text(info.version)},
                   {"build", build},
                   {"notes", ""},
                   {"size", size},
                   {"sha256", text(info.sha256)},
                   {"signature", text(info.signature)},
                   {"url", text(info.url)}});
    return 0;
}

// ---------------------------------------------------------------------------------------------
// api ... OPERATION [ARGS]

Json accountJson(const AccountInfo& a) {
    // Optional dates and counters print as null when absent.
    return Json{{"status", text(a.status)},
                {"paid_until", optionalDate(a.paidUntil)},
                {"device_limit", a.deviceLimit},
                {"devices_used", a.devicesUsed},
                {"traffic_used", optionalNumber(a.trafficUsed)},
                {"traffic_limit", optionalNumber(a.trafficLimit)}};
}

// Produces one object per device, in the order the API returned them.
Json devicesJson(const QList<DeviceInfo>& devices) {
    Json list = Json::array();
    for (const DeviceInfo& d : devices) {
        list.push_back(Json{{"id", text(d.id)},
                            {"name", text(d.name)},
                            {"platform", text(d.platform)},
                            {"created_at", optionalDate(d.createdAt)},
                            {"last_seen_on", optionalText(d.lastSeenOn)},
                            {"current", d.current}});
    }
    return list;
}

// Prints the same fields as sign-update, without "id" and with the update's own notes.
Json updateJson(const UpdateInfo& u) {
    return Json{{"platform", text(u.platform)},
                {"version", text(u.version)},
                {"build", u.build},
                {"notes", text(u.notes)},
                {"size", u.size},
                {"sha256", text(u.sha256)},
                {"signature", text(u.signature)},
                {"url", text(u.url)}};
}

// A missing argument and a literal "-" both mean no value. For example, "activate C N - R" passes
// no hardware id but does pass the replace id R.
std::optional<QString> dashIsNone(const QStringList& args, int index) {
    if (index >= args.size() || args[index] == QStringLiteral("-")) {
        return std::nullopt;
    }
    return args[index];
}

// The operation's result as JSON.
QCoro::Task<Json> runOperation(HttpApi& api, QString token, QString operation, QStringList a) {
    // Each branch awaits one HttpApi call and converts its result, and exceptions from any call
    // propagate to runApi. For activate, the name defaults to "nolvara-tool" and the platform is
    // always "windows".
    if (operation == QStringLiteral("activate")) {
        const Activation r =
            co_await api.activate(a.value(0), a.value(1, QStringLiteral("nolvara-tool")),
                                  dashIsNone(a, 2), QStringLiteral("windows"), dashIsNone(a, 3));
        co_return Json{{"device_id", text(r.deviceId)},
                       {"device_token", text(r.deviceToken)},
                       {"account", accountJson(r.account)}};
    }
    if (operation == QStringLiteral("config")) {
        const auto r = co_await api.config(token, dashIsNone(a, 0));
        // An empty config result prints as null.
        co_return r ? r->raw : Json();
    }
    if (operation == QStringLiteral("account")) {
        const AccountState r = co_await api.account(token);
        co_return Json{{"account", accountJson(r.account)}, {"devices", devicesJson(r.devices)}};
    }
    if (operation == QStringLiteral("delete-device")) {
        co_await api.deleteDevice(token, a.value(0));
        co_return Json{{"deleted", text(a.value(0))}};
    }
    if (operation == QStringLiteral("pair")) {
        const PairCode r = co_await api.pairCode(token);
        co_return Json{{"code", text(r.code)},
                       {"expires_in", r.ttl.count()},
                       {"page", optionalText(r.page)},
                       {"qr", text(r.qrData())}};
    }
    if (operation == QStringLiteral("report")) {
        // The whole report is read from standard input and parsed before any request is sent, so
        // parsing errors surface as exceptions first.
        co_await api.report(token, ProblemReport::fromJson(parseJson(readStdin())));
        co_return Json{{"sent", true}};
    }
    if (operation == QStringLiteral("updates")) {
        // Starts as true so the check below passes when no build argument is given and toLongLong
        // is never called.
        bool numeric = true;
        // Without arguments, the tool's own build number is used, so `updates` alone asks what
        // this build would be offered.
        const qint64 build = a.size() > 0 ? a[0].toLongLong(&numeric) : settings::kBuildNumber;
        if (!numeric) {
            throw FormatException(QStringLiteral("build must be a number"));
        }
        const UpdateCheck r =
            co_await api.updates(token, build, a.value(1, QStringLiteral("windows")));
        // The platform defaults to "windows".
        co_return Json{{"update", r.update ? updateJson(*r.update) : Json()},
                       {"required", r.required}};
    }
    if (operation == QStringLiteral("ping")) {
        const PingResult r = co_await api.ping();
        Json samples = Json::array();
        // Each empty sample becomes null, so the array keeps one entry per sample.
        for (const auto& s : r.samples) {
            samples.push_back(optionalNumber(s));
        }
        co_return Json{{"host", text(r.host)},     {"target", optionalText(r.target)},
                       {"samples_us", samples},    {"latency_ms", optionalNumber(r.latency())},
                       {"loss_percent", r.loss()}, {"jitter_ms", optionalNumber(r.jitter())}};
    }
    if (operation == QStringLiteral("speed-down") || operation == QStringLiteral("speed-up")) {
        // Progress goes to standard error and is flushed each time, which keeps standard output
        // for the final JSON alone.
        const SpeedProgress progress = [](double mbps) {
            err() << QStringLiteral("%1 Mbit/s").arg(mbps, 0, 'f', 1) << '\n';
            err().flush();
        };
        double mbps = 0;
        if (operation == QStringLiteral("speed-up")) {
            mbps = co_await api.speedUp(token, progress);
        } else {
            mbps = co_await api.speedDown(token, progress);
        }
        co_return Json{{"mbps", mbps}};
    }
    if (operation == QStringLiteral("download")) {
        // Named: g++ 12 destroys a lambda written inside a co_await expression twice.
        const DownloadProgress progress = [](qint64 got, qint64 total) {
            // The '\r' rewrites the same terminal line, and the newline after the await ends it.
            err() << got << '/' << total << '\r';
        };
        co_await api.download(a.value(0), a.value(1), progress);
        err() << '\n';
        co_return Json{{"path", text(a.value(1))}};
    }
    // apiCommand only passes names found in operations(), so this line is reached only if that
    // table and these branches list different names.
    throw std::invalid_argument("unknown operation");
}

QCoro::Task<void> runApi(HttpApi& api, QString token, QString operation, QStringList a,
                         int& exitCode) {
    try {
        // Output is printed only on success. Failures go to standard error and leave standard
        // output empty.
        printJson(co_await runOperation(api, token, operation, a));
        exitCode = 0;
    } catch (const ApiException& e) {
        err() << e.text() << '\n';
        exitCode = 1;
    } catch (const std::exception& e) {
        err() << kindName(e) << ": " << describe(e) << '\n';
        exitCode = 1;
    }
    // Ends the event loop that apiCommand is blocked in. The process status comes from exitCode,
    // not from this 0.
    QCoreApplication::exit(0);
}

// Arguments each operation takes: minimum and maximum count.
const std::map<QString, std::pair<int, int>>& operations() {
    // The table is built once, on first use. apiCommand checks the count of positional arguments
    // against these bounds before any network work.
    static const std::map<QString, std::pair<int, int>> table = {
        {QStringLiteral("activate"), {1, 4}},   {QStringLiteral("config"), {0, 1}},
        {QStringLiteral("account"), {0, 0}},    {QStringLiteral("delete-device"), {1, 1}},
        {QStringLiteral("pair"), {0, 0}},       {QStringLiteral("report"), {0, 0}},
        {QStringLiteral("updates"), {0, 2}},    {QStringLiteral("ping"), {0, 0}},
        {QStringLiteral("speed-down"), {0, 0}}, {QStringLiteral("speed-up"), {0, 0}},
        {QStringLiteral("download"), {2, 2}},
    };
    return table;
}

int apiCommand(const QStringList& given) {
    QStringList args = given;
    std::map<QString, QString> o;
    const QStringList known = {QStringLiteral("base"),         QStringLiteral("pin"),
                               QStringLiteral("cdn"),          QStringLiteral("cdn-ca"),
                               QStringLiteral("envelope-key"), QStringLiteral("fallback-ip"),
                               QStringLiteral("prefer"),       QStringLiteral("token")};
    // At least the operation name must remain after the options.
    if (!takeOptions(args, known, o) || args.isEmpty()) {
        return usageError(QStringLiteral("api"));
    }
    const QString operation = args.takeFirst();
    const auto op = operations().find(operation);
    // For example, "download x" fails, since download needs exactly 2 arguments.
    if (op == operations().end() || args.size() < op->second.first ||
        args.size() > op->second.second) {
        return usageError(QStringLiteral("api"));
    }
    // Defaults to "direct", and anything other than "direct" or "cdn" is rejected before
    // parseApiPath sees it.
    const QString prefer = o.contains(QStringLiteral("prefer")) ? o[QStringLiteral("prefer")]
                                                                : QStringLiteral("direct");
    if (prefer != QStringLiteral("direct") && prefer != QStringLiteral("cdn")) {
        return usageError(QStringLiteral("api"));
    }

    HttpApiOptions options;
    if (o.contains(QStringLiteral("pin"))) {
        options.pin = o[QStringLiteral("pin")];
    }
    if (o.contains(QStringLiteral("envelope-key"))) {
        options.envelopeKey = o[QStringLiteral("envelope-key")];
    }
    if (o.contains(QStringLiteral("cdn-ca"))) {
        QFile file(o[QStringLiteral("cdn-ca")]);
        // An unreadable file and a file without a PEM certificate lead to the same error. Only the
        // first certificate is used.
        const auto certificates = file.open(QIODevice::ReadOnly)
                                      ? QSslCertificate::fromData(file.readAll(), QSsl::Pem)
                                      : QList<QSslCertificate>();
        if (certificates.isEmpty()) {
            err() << o[QStringLiteral("cdn-ca")] << ": no PEM certificate\n";
            return 1;
        }
        options.extraCdnCertificate = certificates.first();
    }
    // Each address option falls back to its build setting when it is not given.
    const QString base = o.contains(QStringLiteral("base"))
                             ? o[QStringLiteral("base")]
                             : QString::fromUtf8(settings::kApiBaseUrl);
    // An empty --cdn turns the sealed route off.
    const QString cdn = o.contains(QStringLiteral("cdn"))
                            ? o[QStringLiteral("cdn")]
                            : QString::fromUtf8(settings::kCdnFrontUrl);
    std::unique_ptr<HttpApi> api;
    try {
        // The HttpApi constructor reports bad settings by throwing Error, which ends the command
        // with status 1 before the event loop starts.
        api = std::make_unique<HttpApi>(
            QUrl(base), cdn.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(cdn)), options);
    } catch (const Error& e) {
        err() << "api: " << e.message() << '\n';
        return 1;
    }
    const QString fallback = o.contains(QStringLiteral("fallback-ip"))
                                 ? o[QStringLiteral("fallback-ip")]
                                 : QString::fromUtf8(settings::kFallbackIp);
    // An empty fallback, whether given or built in, leaves the client's fallback unset.
    if (!fallback.isEmpty()) {
        api->setFallbackIp(fallback);
    }
    api->setPreferredPath(parseApiPath(prefer));

    // Stays 1 unless runApi reports success.
    int exitCode = 1;
    // map::operator[] inserts an empty string when --token is absent, so operations that need no
    // token, such as ping, get an empty one.
    const QString token = o[QStringLiteral("token")];
    // Started from the event loop so that its end can stop the loop.
    QTimer::singleShot(0, [&] { startDetached(runApi(*api, token, operation, args, exitCode)); });
    QCoreApplication::exec();
    // Let the client's connections and replies be torn down before the process ends.
    api.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // runApi wrote exitCode before the loop ended.
    return exitCode;
}

// Each Registration pairs a command name and its usage text with the handler defined above.
const Registration pinRegistration("pin", "pin FILE", pinCommand);
const Registration keygenRegistration("keygen", "keygen envelope|update", keygenCommand);
const Registration signRegistration(
    "sign-update",
    "sign-update --key PRIVATE --file F --platform P --version V --build N [--url U]",
    signUpdateCommand);
const Registration apiRegistration(
    "api",
    "api [--base URL] [--pin PIN] [--cdn URL] [--cdn-ca FILE] [--envelope-key KEY] "
    "[--fallback-ip IP] [--prefer direct|cdn] [--token T] OPERATION [ARGS]\n"
    "      activate CODE [NAME [HWID|- [REPLACE-ID]]], config [ETAG], account, "
    "delete-device ID,\n"
    "      pair, report (ProblemReport JSON on stdin), updates [BUILD [PLATFORM]], ping,\n"
    "      speed-down, speed-up, download LOCATION TARGET",
    apiCommand);

}  // namespace

}  // namespace nolvara::tool
