// nolvara-tool's verify-update and autostart-xml commands, run as a program.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "api/records.h"
#include "base/crypto.h"
#include "base/process.h"
#include "unit/system/task_result.h"

using namespace nolvara;

namespace {

// Shorthand that turns a UTF-8 literal into a QString; every argument and path below goes through
// it.
QString s(const char* text) {
    return QString::fromUtf8(text);
}

// Starts the built tool with the given arguments, in the caller's environment plus the sanitizer
// options, and passes the outcome through test_support::finish; callers read started, exitCode and
// both output streams from the result.
ProcessResult runTool(const QStringList& args) {
    ProcessOptions options;
    options.environment = QProcessEnvironment::systemEnvironment();
    // OpenSSL's per-thread state of a thread that is still winding down when the short-lived
    // tool exits; the same suppressions as the other tool tests (see the file).
    options.environment->insert(s("LSAN_OPTIONS"), s("fast_unwind_on_malloc=0:suppressions=") +
                                                       s(NOLVARA_TOOL_LSAN_SUPPRESSIONS));
    return test_support::finish(runProcess(s(NOLVARA_UPDATES_TOOL_PATH), args, options));
}

// ASSERT_TRUE in a void helper returns only from this helper on failure, so the calling test
// carries on; a failed open reports the path.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A missing or unreadable file reads as empty, so the byte-order-mark check below fails
    // instead of reading out of range.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(UpdatesTool, VerifyUpdateAnswersOkOrFailed) {
    QTemporaryDir dir;
    const auto keys = crypto::ed25519Generate();
    // The "MZ" start plus 4096 random bytes gives a file whose digest differs on each run, so no
    // fixed answer can pass.
    const QByteArray installer = QByteArray("MZ") + crypto::randomBytes(4096);
    const QString file = dir.filePath(s("nolvara-0.6.9-21.exe"));
    writeFile(file, installer);

    UpdateInfo info;
    info.platform = s("windows");
    info.version = s("0.6.9");
    info.build = 21;
    info.size = installer.size();
    info.sha256 = QString::fromLatin1(crypto::sha256(installer).toHex());
    // The signature covers the build-21 record, so a JSON that differs only in its build number
    // must not verify.
    const QByteArray signature =
        crypto::ed25519Sign(keys.privateKey, info.signedMessage().toUtf8()).toBase64();
    // Builds the info JSON around a given build; size, digest and signature always describe build
    // 21.
    auto infoJson = [&](qint64 build) {
        return QByteArray("{\"id\":1,\"platform\":\"windows\",\"version\":\"0.6.9\",\"build\":") +
               QByteArray::number(build) + ",\"size\":" + QByteArray::number(installer.size()) +
               ",\"sha256\":\"" + info.sha256.toLatin1() + "\",\"signature\":\"" + signature +
               "\",\"url\":\"/downloads/nolvara-0.6.9-21.exe\"}";
    };
    const QString good = dir.filePath(s("good.json"));
    writeFile(good, infoJson(21));
    const QString otherBuild = dir.filePath(s("other.json"));
    writeFile(otherBuild, infoJson(22));
    const QString malformed = dir.filePath(s("bad.json"));
    // Truncated JSON that cannot be parsed.
    writeFile(malformed, "{\"platform\":");
    const QString key = QString::fromLatin1(keys.publicKey.toBase64());

    // The first two cases show that option order does not matter; wrong build, empty key, broken
    // JSON and a missing info file answer "failed" with exit 1; a missing --file, a repeated --key
    // and a stray positional argument are usage errors with exit 2 and no output.
    const struct Case {
        QStringList args;
        int exitCode;
        QByteArray output;
    } cases[] = {
        {{s("verify-update"), s("--key"), key, s("--info"), good, s("--file"), file}, 0, "ok\n"},
        {{s("verify-update"), s("--file"), file, s("--info"), good, s("--key"), key}, 0, "ok\n"},
        {{s("verify-update"), s("--key"), key, s("--info"), otherBuild, s("--file"), file},
         1,
         "failed\n"},
        {{s("verify-update"), s("--key"), s(""), s("--info"), good, s("--file"), file},
         1,
         "failed\n"},
        {{s("verify-update"), s("--key"), key, s("--info"), malformed, s("--file"), file},
         1,
         "failed\n"},
        {{s("verify-update"), s("--key"), key, s("--info"), dir.filePath(s("none.json")),
          s("--file"), file},
         1,
         "failed\n"},
        {{s("verify-update"), s("--key"), key, s("--info"), good}, 2, ""},
        {{s("verify-update"), s("--key"), key, s("--key"), key, s("--info"), good, s("--file"),
          file},
         2,
         ""},
        {{s("verify-update"), s("--key"), key, s("--info"), good, s("--file"), file, s("extra")},
         2,
         ""},
    };
    for (const auto& c : cases) {
        const ProcessResult result = runTool(c.args);
        // Asserting started first stops the test when the program cannot run, instead of reporting
        // every case as a wrong exit code.
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args.join(u' ').toStdString() << '\n'
                                               << result.standardError.toStdString();
        EXPECT_EQ(result.standardOutput, c.output) << c.args.join(u' ').toStdString();
    }
}

// The written file must start with a UTF-16 little-endian byte-order mark, carry an XML
// declaration naming UTF-16, hold the user twice with & escaped as &amp;, and turn --minimized
// into a --hidden argument after the command.
TEST(UpdatesTool, AutostartXmlWritesTheRegisteredBytes) {
    QTemporaryDir dir;
    const QString out = dir.filePath(s("autostart.xml"));
    const ProcessResult result =
        runTool({s("autostart-xml"), s("--user"), s("R&D\\ann"), s("--command"),
                 s("C:\\Nolvara\\nolvara.exe"), s("--minimized"), s("--out"), out});
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
    const QByteArray bytes = readFile(out);
    ASSERT_TRUE(bytes.startsWith("\xFF\xFE"));
    // Skips the two mark bytes and reads the rest as UTF-16 code units; (size - 2) / 2 drops an
    // odd trailing byte.
    const QString text = QString::fromUtf16(
        reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
    EXPECT_TRUE(text.startsWith(s("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task ")));
    EXPECT_EQ(text.count(s("<UserId>R&amp;D\\ann</UserId>")), 2);
    EXPECT_TRUE(text.contains(
        s("<Command>C:\\Nolvara\\nolvara.exe</Command><Arguments>--hidden</Arguments>")));

    // Each command line must exit 2: one lacks --command and --out, one ends with --out and no
    // value, and one adds the unknown option --hidden.
    for (const QStringList& bad :
         {QStringList{s("autostart-xml"), s("--user"), s("a\\b")},
          QStringList{s("autostart-xml"), s("--user"), s("a\\b"), s("--command"), s("c"),
                      s("--out")},
          QStringList{s("autostart-xml"), s("--user"), s("a\\b"), s("--command"), s("c"),
                      s("--out"), out, s("--hidden")}}) {
        EXPECT_EQ(runTool(bad).exitCode, 2) << bad.join(u' ').toStdString();
    }
}

}  // namespace
