#pragma once

// Fake Windows command-line tools for tests.
//
// Link `nolvara_fake_tools`, #include "fakes/windows_tools/fake_windows_tools.h" (namespace
// nolvara::fakes) and create one FakeWindowsTools for the test (a fixture member or a local). While
// it lives, the programs "cmd", "reg", "tzutil", "tasklist", "taskkill", "rundll32", "powershell",
// "schtasks" and "netsh" found on PATH are one fake program that records every call (argument list,
// standard input bytes, working folder) and answers from what the test set. Without an answer a
// tool exits 0 with no output.
//
//     FakeWindowsTools tools;
//     tools.answer("reg", ToolAnswer::output(FakeWindowsTools::fixture("reg_machine_guid.txt")));
//     tools.queue("powershell", ToolAnswer::exit(1));   // first call fails,
//     tools.answer("powershell", ToolAnswer::output("ok"));  // every later one succeeds
//     ... run the code under test on the event loop ...
//     EXPECT_EQ(tools.calls("reg").at(0).arguments, (QStringList{"query", ...}));
//
// `hold` keeps a call running until release(tool), so a test can look at what happened while a
// tool is still busy; calls() shows the call as soon as it has started.
//
// Sample outputs in the shape the real tools print (UTF-8 and Cyrillic Wi-Fi reports, CSV task
// lists, registry queries) are in tests/fixtures/windows/; fixture(name) reads one.
//
// The fake reads the environment variable NOLVARA_FAKE_TOOLS_DIR; both it and PATH are changed
// for the whole test process and restored by the destructor, so only one FakeWindowsTools may
// live at a time. Children that get an explicit environment must keep both variables.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace nolvara::fakes {

struct ToolCall {
    QString tool;  // the name it was started under, e.g. "reg"
    QStringList arguments;
    QByteArray standardInput;
    QString workingDirectory;

    // tool and arguments joined by single spaces, for messages
    [[nodiscard]] QString commandLine() const;
};

struct ToolAnswer {
    QByteArray standardOutput;
    QByteArray standardError;
    int exitCode = 0;
    int delayMs = 0;    // real time before answering; prefer `hold` in tests
    bool hold = false;  // answer only after release(tool)

    // ToolAnswer::output(bytes), ToolAnswer::exit(1).withStderr("Access is denied").held()
    [[nodiscard]] static ToolAnswer output(QByteArray standardOutput, int exitCode = 0);
    [[nodiscard]] static ToolAnswer exit(int exitCode);
    [[nodiscard]] ToolAnswer withStderr(QByteArray standardError) const;
    [[nodiscard]] ToolAnswer held() const;
};

class FakeWindowsTools final {
public:
    FakeWindowsTools();
    ~FakeWindowsTools();
    FakeWindowsTools(const FakeWindowsTools&) = delete;
    FakeWindowsTools& operator=(const FakeWindowsTools&) = delete;

    // The answer of every call of `tool` that finds no queued answer.
    void answer(const QString& tool, const ToolAnswer& answer);
    // Appends a one-time answer: successive calls take queued answers in order, then the default.
    void queue(const QString& tool, const ToolAnswer& answer);
    // Lets held calls of `tool` answer, now and later.
    void release(const QString& tool);

    // Every call so far, in the order they started; or only those of one tool.
    [[nodiscard]] QList<ToolCall> calls() const;
    [[nodiscard]] QList<ToolCall> calls(const QString& tool) const;

    // The folder with the log and answers (kept until destruction).
    [[nodiscard]] QString dir() const;
    // The folder of the fake executables that is put first on PATH.
    [[nodiscard]] static QString binDir();
    // Bytes of a captured output sample in tests/fixtures/windows/; throws when it is missing.
    [[nodiscard]] static QByteArray fixture(const QString& name);

private:
    QTemporaryDir dir_;
    QByteArray savedPath_;
    QByteArray savedToolsDir_;
    bool hadToolsDir_ = false;
};

}  // namespace nolvara::fakes
