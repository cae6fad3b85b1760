/*
 * Runs the tool executable named by the build's tool path macro with its scrub subcommand as a
 * child process, writes input to its standard input and collects the exit code and both output
 * streams. One test expects addresses with or without a port, IPv6 addresses and a key-like token
 * replaced by placeholders, with ports, timestamps, other text and a missing final newline kept.
 * The other expects an extra file argument to be refused with exit code 2, no output and a usage
 * line on standard error.
 */
#include <gtest/gtest.h>

#include <QProcess>

namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ToolRun tool(const QStringList& args, const QByteArray& input) {
    QProcess process;
    process.start(QStringLiteral(NOLVARA_TOOL), args);
    process.write(input);
    process.closeWriteChannel();
    // The wait is capped at 30 seconds; if the tool has not finished by then the expectation fails
    // and the exit code and output collected so far are returned.
    EXPECT_TRUE(process.waitForFinished(30000));
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

}  // namespace

TEST(ScrubTool, CopiesStandardInputScrubbed) {
    const QByteArray input = QStringLiteral(
                                 "2026-01-05T09:00:00Z узел 185.12.44.7:443\n"
                                 "выход через 2a01:4f8::1\n"
                                 "ключ q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8k=\n"
                                 "без перевода строки в конце")
                                 .toUtf8();
    const ToolRun run = tool({QStringLiteral("scrub")}, input);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(run.out), QStringLiteral("2026-01-05T09:00:00Z узел [адрес]:443\n"
                                                         "выход через [адрес]\n"
                                                         "ключ [ключ]\n"
                                                         "без перевода строки в конце"));
}

TEST(ScrubTool, RejectsArguments) {
    const ToolRun run = tool({QStringLiteral("scrub"), QStringLiteral("file.log")}, {});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_TRUE(run.err.startsWith("usage: nolvara-tool scrub")) << run.err.constData();
}
