// nolvara-tool's pin, keygen, sign-update and api commands, run as the real program.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include "api/pin.h"
#include "api/records.h"
#include "base/build_settings.h"
#include "base/crypto.h"
#include "support/devserver.h"

namespace nolvara::testing {
namespace {

// One run of the tool, with its two output streams kept apart so a test can check that refusals
// reach only standard error.
struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the tool with the given arguments, closes its input at once so a command that reads
// standard input sees end of file instead of waiting, and waits up to 60 s. A failure to start or
// finish is recorded as a test failure, but the result is still returned so the caller's own
// checks run.
ToolRun tool(const QStringList& arguments) {
    QProcess process;
    // Starts from the whole system environment and adds only LSAN_OPTIONS, which points the leak
    // sanitizer at the tool's suppression file.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(
        QStringLiteral("LSAN_OPTIONS"),
        QStringLiteral("suppressions=") + QStringLiteral(NOLVARA_TOOL_LSAN_SUPPRESSIONS));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(NOLVARA_TOOL_PROGRAM), arguments);
    EXPECT_TRUE(process.waitForStarted());
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000)) << arguments.join(u' ').toStdString();
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// Path of a named file in the development server's key folder, which holds the demo certificate
// and keys.
QString demoKey(const char* name) {
    return QDir(QString::fromUtf8(settings::kDevserverKeysDir)).filePath(QString::fromLatin1(name));
}

// keygen prints its keys as base64 strings; this turns one such JSON field back into raw bytes.
QByteArray base64Bytes(const Json& text) {
    return QByteArray::fromBase64(QByteArray::fromStdString(text.get<std::string>()));
}

TEST(ToolApi, PinOfPemAndDerCertificates) {
    const ToolRun pem = tool({QStringLiteral("pin"), demoKey("tls-cert.pem")});
    EXPECT_EQ(pem.exitCode, 0);
    // The pin of the demo certificate must equal the pin compiled into the build settings.
    EXPECT_EQ(pem.out.trimmed(), QByteArray(settings::kCertPin));

    QTemporaryDir dir;
    QFile pemFile(demoKey("tls-cert.pem"));
    ASSERT_TRUE(pemFile.open(QIODevice::ReadOnly));
    const QString derPath = dir.filePath(QStringLiteral("cert.der"));
    QFile der(derPath);
    ASSERT_TRUE(der.open(QIODevice::WriteOnly));
    // Writes the same certificate in DER form, so the tool must reach the same pin from a second
    // encoding; the untrimmed outputs are compared whole.
    der.write(QSslCertificate(pemFile.readAll(), QSsl::Pem).toDer());
    der.close();
    EXPECT_EQ(tool({QStringLiteral("pin"), derPath}).out, pem.out);

    // A PEM file that holds no certificate and a missing file both fail with 1; a call with no
    // file is a usage error, 2.
    EXPECT_EQ(tool({QStringLiteral("pin"), demoKey("envelope-key.pem")}).exitCode, 1);
    EXPECT_EQ(tool({QStringLiteral("pin"), dir.filePath(QStringLiteral("missing"))}).exitCode, 1);
    EXPECT_EQ(tool({QStringLiteral("pin")}).exitCode, 2);
}

TEST(ToolApi, KeygenMakesMatchingPairs) {
    const Json envelope =
        parseJson(tool({QStringLiteral("keygen"), QStringLiteral("envelope")}).out);
    // Each private key must yield exactly the public key printed beside it.
    EXPECT_EQ(crypto::x25519PublicKey(base64Bytes(envelope["private"])),
              base64Bytes(envelope["public"]));
    const Json update = parseJson(tool({QStringLiteral("keygen"), QStringLiteral("update")}).out);
    EXPECT_EQ(crypto::ed25519PublicKey(base64Bytes(update["private"])),
              base64Bytes(update["public"]));
    // An unknown key kind is a usage error.
    EXPECT_EQ(tool({QStringLiteral("keygen"), QStringLiteral("rsa")}).exitCode, 2);
}

TEST(ToolApi, SignUpdateSignsTheUpdateMessage) {
    QTemporaryDir dir;
    const QString installer = dir.filePath(QStringLiteral("Nolvara-Setup.exe"));
    QFile file(installer);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The installer's content is random, so the size and SHA-256 checked below can only come from
    // reading this file.
    const QByteArray bytes = crypto::randomBytes(5000);
    file.write(bytes);
    file.close();

    const QStringList common = {QStringLiteral("--file"),     installer,
                                QStringLiteral("--platform"), QStringLiteral("windows"),
                                QStringLiteral("--version"),  QStringLiteral("0.7.0"),
                                QStringLiteral("--build"),    QStringLiteral("30")};
    // The demo key file, whose public half the default build trusts.
    const ToolRun signedByFile =
        tool(QStringList{QStringLiteral("sign-update"), QStringLiteral("--key"),
                         demoKey("update-key.pem")} +
             common);
    ASSERT_EQ(signedByFile.exitCode, 0) << signedByFile.err.toStdString();
    const UpdateInfo info = UpdateInfo::fromJson(parseJson(signedByFile.out));
    EXPECT_EQ(info.size, 5000);
    EXPECT_EQ(info.sha256, QString::fromLatin1(crypto::sha256(bytes).toHex()));
    // Without --url, the location is /downloads/ followed by the file's name.
    EXPECT_EQ(info.url, QStringLiteral("/downloads/Nolvara-Setup.exe"));
    // The signature must verify under the update public key compiled into the build, over the
    // message UpdateInfo builds from its fields.
    EXPECT_TRUE(crypto::ed25519Verify(QByteArray::fromBase64(settings::kUpdatePublicKey),
                                      info.signedMessage().toUtf8(),
                                      QByteArray::fromBase64(info.signature.toLatin1())));

    // A base64 key from keygen, and an explicit location.
    const Json pair = parseJson(tool({QStringLiteral("keygen"), QStringLiteral("update")}).out);
    const ToolRun signedByText =
        tool(QStringList{QStringLiteral("sign-update"), QStringLiteral("--key"),
                         QString::fromStdString(pair["private"].get<std::string>()),
                         QStringLiteral("--url"), QStringLiteral("https://cdn.example/setup.exe")} +
             common);
    const UpdateInfo other = UpdateInfo::fromJson(parseJson(signedByText.out));
    EXPECT_EQ(other.url, QStringLiteral("https://cdn.example/setup.exe"));
    EXPECT_TRUE(crypto::ed25519Verify(base64Bytes(pair["public"]), other.signedMessage().toUtf8(),
                                      QByteArray::fromBase64(other.signature.toLatin1())));

    // A --key value that yields no usable signing key makes signing fail with 1.
    EXPECT_EQ(tool(QStringList{QStringLiteral("sign-update"), QStringLiteral("--key"),
                               QStringLiteral("c2hvcnQ=")} +
                   common)
                  .exitCode,
              1);
    // --file alone, without platform, version, build or key, is a usage error.
    EXPECT_EQ(tool({QStringLiteral("sign-update"), QStringLiteral("--file"), installer}).exitCode,
              2);
}

TEST(ToolApi, ApiOperationsPrintJsonAndRefusalsGoToStandardError) {
    DevServer server;
    // Points the tool at the local simulator: direct URL, CDN URL with its certificate, the pin
    // and the envelope public key.
    const QStringList connection = {QStringLiteral("--base"),         server.directUrl().toString(),
                                    QStringLiteral("--cdn"),          server.cdnUrl().toString(),
                                    QStringLiteral("--cdn-ca"),       server.certificatePath(),
                                    QStringLiteral("--pin"),          server.pin(),
                                    QStringLiteral("--envelope-key"), server.envelopePublicKey()};
    // Activation prints JSON whose device_token the account calls below reuse.
    const ToolRun activated =
        tool(QStringList{QStringLiteral("api")} + connection +
             QStringList{QStringLiteral("activate"), QStringLiteral("ABCD-EFGH-JKLM-NPQR"),
                         QStringLiteral("Tool PC")});
    ASSERT_EQ(activated.exitCode, 0) << activated.err.toStdString();
    const QString token =
        QString::fromStdString(parseJson(activated.out)["device_token"].get<std::string>());
    ASSERT_FALSE(token.isEmpty());

    // The same token is used over each route in turn, chosen with --prefer.
    for (const char* route : {"direct", "cdn"}) {
        SCOPED_TRACE(route);
        const ToolRun account =
            tool(QStringList{QStringLiteral("api")} + connection +
                 QStringList{QStringLiteral("--prefer"), QString::fromLatin1(route),
                             QStringLiteral("--token"), token, QStringLiteral("account")});
        ASSERT_EQ(account.exitCode, 0) << account.err.toStdString();
        EXPECT_EQ(parseJson(account.out)["devices"][0]["name"], "Tool PC");
    }
    // Exactly one request reached the CDN route, so only the run that preferred it went there.
    EXPECT_EQ(server.requests("cdn").size(), 1u);

    const ToolRun refused = tool(
        QStringList{QStringLiteral("api")} + connection +
        QStringList{QStringLiteral("--token"), QStringLiteral("bogus"), QStringLiteral("account")});
    // A rejected token gives exit 1, nothing on standard output, and the error's kind, status and
    // message on standard error.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.isEmpty());
    EXPECT_TRUE(refused.err.startsWith("ApiException(401, unauthorized): "))
        << refused.err.toStdString();

    // An unknown operation, an unknown --prefer value and delete-device with no further arguments
    // are all usage errors.
    EXPECT_EQ(tool({QStringLiteral("api"), QStringLiteral("teleport")}).exitCode, 2);
    EXPECT_EQ(tool({QStringLiteral("api"), QStringLiteral("--prefer"), QStringLiteral("carrier"),
                    QStringLiteral("account")})
                  .exitCode,
              2);
    EXPECT_EQ(tool({QStringLiteral("api"), QStringLiteral("delete-device")}).exitCode, 2);
}

}  // namespace
}  // namespace nolvara::testing
