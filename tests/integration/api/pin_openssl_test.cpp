// The pin against the openssl command line's computation, and the pin check of the direct route
// against certificates made for the occasion.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include "api/pin.h"
#include "api_test_support.h"
#include "base/build_settings.h"

namespace nolvara::testing {
namespace {

// Runs the openssl command line; its standard output.
QByteArray openssl(const QStringList& arguments, const QByteArray& input = {}) {
    // Failures are only EXPECTed, so a missing or failing openssl still returns whatever it
    // printed, and the test fails at the comparisons.
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    EXPECT_TRUE(process.waitForStarted()) << "openssl is not installed";
    process.write(input);
    // Closing stdin lets a command that reads its input see the end of it.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << arguments.join(u' ').toStdString() << ": "
                                     << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// QFile::copy does not overwrite, so each destination must not already exist.
void copyFile(const QString& from, const QString& to) {
    ASSERT_TRUE(QFile::copy(from, to)) << from.toStdString();
}

// Key-algorithm arguments of "openssl req -newkey".
struct KeyKind {
    const char* name;
    QStringList newkey;
};

// For each key kind, a self-signed certificate is made. The certificate's DER goes to spki and
// spkiPin, while openssl computes the DER public key and the base64 of its SHA-256 independently.
TEST(PinOpenssl, AgreesWithOpensslForEveryKeyKind) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const KeyKind kinds[] = {
        {"rsa", {QStringLiteral("rsa:2048")}},
        {"ec",
         {QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
          QStringLiteral("ec_paramgen_curve:P-256")}},
        {"ed25519", {QStringLiteral("ed25519")}},
    };
    for (const KeyKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const QString key = dir.filePath(QString::fromLatin1(kind.name) + QStringLiteral(".key"));
        const QString cert = dir.filePath(QString::fromLatin1(kind.name) + QStringLiteral(".pem"));
        // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
        openssl(
            QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey")} +
            kind.newkey +
            QStringList{QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                        QStringLiteral("-out"), cert, QStringLiteral("-subj"),
                        QStringLiteral("/CN=pin-test"), QStringLiteral("-days"),
                        QStringLiteral("2")});
        const QByteArray der = openssl({QStringLiteral("x509"), QStringLiteral("-in"), cert,
                                        QStringLiteral("-outform"), QStringLiteral("der")});
        const QByteArray publicPem = openssl({QStringLiteral("x509"), QStringLiteral("-in"), cert,
                                              QStringLiteral("-pubkey"), QStringLiteral("-noout")});
        const QByteArray publicDer = openssl({QStringLiteral("pkey"), QStringLiteral("-pubin"),
                                              QStringLiteral("-outform"), QStringLiteral("der")},
                                             publicPem);
        const QByteArray digest =
            openssl({QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-binary")},
                    publicDer);
        EXPECT_EQ(spki(der), publicDer);
        EXPECT_EQ(spkiPin(der), QString::fromLatin1(digest.toBase64()));
    }
}

// A simulator whose direct route presents `certificate` (PEM, possibly a chain) made with
// `key`; the envelope and update keys stay the demo ones.
class CustomCertificate {
public:
    // The temporary folder mirrors the demo key folder but with the given TLS key and certificate.
    // The simulator is then started on that folder.
    CustomCertificate(const QString& key, const QByteArray& certificate) {
        const QString demo = QString::fromUtf8(settings::kDevserverKeysDir);
        for (const char* name : {"envelope-key.pem", "update-key.pem"}) {
            copyFile(QDir(demo).filePath(QString::fromLatin1(name)),
                     dir_.filePath(QString::fromLatin1(name)));
        }
        copyFile(key, dir_.filePath(QStringLiteral("tls-key.pem")));
        QFile out(dir_.filePath(QStringLiteral("tls-cert.pem")));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(certificate);
        // Closing flushes the certificate to disk before the simulator starts reading it.
        out.close();
        DevServer::Options options;
        options.keysDir = dir_.path();
        server_ = std::make_unique<DevServer>(options);
    }
    DevServer& server() { return *server_; }

private:
    // Declared before server_, so the simulator is destroyed while its key files still exist.
    QTemporaryDir dir_;
    std::unique_ptr<DevServer> server_;
};

QString pinOf(const QByteArray& pem) {
    return spkiPin(QSslCertificate(pem, QSsl::Pem).toDer());
}

TEST(PinOpenssl, PinnedKeyIsAcceptedUnderAnyNameAndNoOtherKeyIs) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString demoKey = QDir(QString::fromUtf8(settings::kDevserverKeysDir))
                                .filePath(QStringLiteral("tls-key.pem"));
    const auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    // Every openssl req call gets a two-day validity in front of its own arguments.
    const auto req = [&](QStringList extra) {
        openssl(QStringList{QStringLiteral("req"), QStringLiteral("-days"), QStringLiteral("2")} +
                extra);
    };
    // The demo key, in a certificate for a name that is not the server's.
    req({QStringLiteral("-x509"), QStringLiteral("-new"), QStringLiteral("-key"), demoKey,
         QStringLiteral("-subj"), QStringLiteral("/CN=somewhere-else.example"),
         QStringLiteral("-out"), path("other-name.pem")});
    // An authority and a leaf with a key of its own that it signed.
    req({QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
         QStringLiteral("-nodes"), QStringLiteral("-keyout"), path("ca.key"),
         QStringLiteral("-subj"), QStringLiteral("/CN=Test Authority"), QStringLiteral("-out"),
         path("ca.pem")});
    req({QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
         QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), path("leaf.key"), QStringLiteral("-subj"),
         QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-out"), path("leaf.csr")});
    // -CAcreateserial writes a serial file next to ca.pem inside the temporary folder.
    openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
             path("leaf.csr"), QStringLiteral("-CA"), path("ca.pem"), QStringLiteral("-CAkey"),
             path("ca.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-days"),
             QStringLiteral("2"), QStringLiteral("-out"), path("leaf.pem")});

    // The first block relies on this build pin being the pin of the demo TLS key.
    const QString buildPin = QString::fromLatin1(settings::kCertPin);
    {
        // Each block owns its simulator and clients, which are destroyed at the closing brace.
        CustomCertificate other(demoKey, readFile(path("other-name.pem")));
        const QString token =
            QString::fromStdString(other.server().signIn()["device_token"].get<std::string>());
        // withoutCdn leaves only the direct route with its pin check. Acceptance here shows that
        // the key is checked while the certificate's name is not.
        auto api = makeClient(other.server(), ClientSetup().withoutCdn().pinned(buildPin));
        EXPECT_EQ(run(api->account(token)).devices.size(), 1);
    }
    {
        const QByteArray leaf = readFile(path("leaf.pem"));
        const QByteArray authority = readFile(path("ca.pem"));
        // The direct route presents the leaf followed by the authority that signed it.
        CustomCertificate chained(path("leaf.key"), leaf + authority);
        const QString token =
            QString::fromStdString(chained.server().signIn()["device_token"].get<std::string>());
        // Another key than the pinned one is refused however it is vouched for, and a chain
        // that merely carries the pinned certificate above a leaf proves nothing.
        for (const QString& pin : {buildPin, pinOf(authority)}) {
            SCOPED_TRACE(pin.toStdString());
            // Both the build pin (another key) and the authority's pin (a certificate above the
            // leaf) must give a "pin" failure.
            const ApiException e =
                failure(makeClient(chained.server(), ClientSetup().withoutCdn().pinned(pin))
                            ->account(token));
            EXPECT_EQ(e.error(), QStringLiteral("pin"));
        }
        // Only the leaf's own pin lets the account request through.
        auto api = makeClient(chained.server(), ClientSetup().withoutCdn().pinned(pinOf(leaf)));
        EXPECT_EQ(run(api->account(token)).devices.size(), 1);
        // The upload measurement runs over its own socket with the same check.
        EXPECT_GE(run(api->speedUp(token, {})), 0.0);
        // The upload measurement on its own socket must refuse the authority's pin just as the
        // account request does.
        auto wrong =
            makeClient(chained.server(), ClientSetup().withoutCdn().pinned(pinOf(authority)));
        EXPECT_EQ(failure(wrong->speedUp(token, {})).error(), QStringLiteral("pin"));
    }
}

}  // namespace
}  // namespace nolvara::testing
