// The autostart task through the fake schtasks, the uninstaller and installer starts, and the
// move of earlier builds' folders, settings file and task.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <optional>
#include <string>

#include "base/errors.h"
#include "fakes/windows_tools/fake_windows_tools.h"
#include "system/autostart.h"
#include "system/updates.h"
#include "unit/system/task_result.h"

using namespace nolvara;
using nolvara::fakes::FakeWindowsTools;
using nolvara::fakes::ToolAnswer;
using nolvara::test_support::finish;
using nolvara::test_support::pumpUntil;

namespace {

// Literals are read as UTF-8 so Cyrillic expectations compare correctly.
QString s(const char* text) {
    return QString::fromUtf8(text);
}

QStringList words(std::initializer_list<const char*> items) {
    QStringList list;
    for (const char* item : items) {
        list.append(s(item));
    }
    return list;
}

// ASSERT inside a void helper only returns from the helper; the calling test still fails.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A shell script that records its arguments in "<folder>/ran-<name>".
void writeRecorder(const QString& path) {
    const QFileInfo info(path);
    // The script writes its argument count, a colon and its arguments, so "0:" means it was
    // started with none. The marker path is single-quoted for the shell.
    writeFile(path, "#!/bin/sh\necho \"$#:$*\" > '" +
                        info.dir().filePath(s("ran-") + info.fileName()).toUtf8() + "'\n");
    // Without the owner's execute bit the recorder could not be started as a program.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

// The error message of a task that is expected to fail; none when it succeeded.
template <typename T>
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<T> task) {
    // Only FileSystemException is turned into a message; any other exception still propagates and
    // fails the test.
    std::optional<QString> message;
    try {
        co_await std::move(task);
    } catch (const FileSystemException& e) {
        message = e.message();
    }
    co_return message;
}

// One command line per call, used to explain a wrong call count.
QString commandLines(const QList<nolvara::fakes::ToolCall>& calls) {
    QStringList lines;
    for (const auto& call : calls) {
        lines.append(call.commandLine());
    }
    return lines.join(u'\n');
}

QCoro::Task<bool> completes(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return true;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // Only the first set of a name saves the original, so setting a variable twice still restores
    // the value from before the test.
    void set(const char* name, const QString& value) {
        if (!saved_.contains(name)) {
            saved_.emplace(name, qEnvironmentVariableIsSet(name)
                                     ? std::optional<QByteArray>(qgetenv(name))
                                     : std::nullopt);
        }
        qputenv(name, value.toUtf8());
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                qputenv(name.c_str(), *value);
            } else {
                qunsetenv(name.c_str());
            }
        }
    }

private:
    // std::nullopt marks a variable that was unset and must be removed again.
    std::map<std::string, std::optional<QByteArray>> saved_;
};

// The hidden and shown fixtures differ only in the second field of the expected value; a scheduler
// error about a missing task reads as no autostart at all.
TEST(Autostart, ReadsTheTaskFromTheSchedulersUtf16Answer) {
    FakeWindowsTools tools;
    const struct Case {
        ToolAnswer answer;
        Autostart expected;
    } cases[] = {
        {ToolAnswer::output(FakeWindowsTools::fixture(s("schtasks_query_hidden.xml"))),
         {true, true}},
        {ToolAnswer::output(FakeWindowsTools::fixture(s("schtasks_query_shown.xml"))),
         {true, false}},
        {ToolAnswer::exit(1).withStderr("ERROR: The system cannot find the file specified."),
         {false, false}},
    };
    for (const auto& c : cases) {
        tools.queue(s("schtasks"), c.answer);
        EXPECT_EQ(finish(autostart()), c.expected);
    }
    // Every query must use the same fixed arguments, whatever the answer was.
    for (const auto& call : tools.calls(s("schtasks"))) {
        EXPECT_EQ(call.arguments, words({"/query", "/tn", "Nolvara VPN", "/xml"}));
    }
}

class SetAutostart : public ::testing::Test {
protected:
    void SetUp() override {
        // The ampersand checks that the domain is escaped in the XML written for the scheduler.
        env_.set("USERDOMAIN", s("R&D"));
        env_.set("USERNAME", s("ann"));
        places_.programDir = root_.filePath(s("program"));
        places_.appDir = root_.filePath(s("local/Nolvara VPN"));
        places_.command = s("C:\\Program Files\\Nolvara VPN\\nolvara.exe");
        ASSERT_TRUE(QDir().mkpath(places_.programDir));
    }

    // The program folder cannot take a file, whoever runs the test (root ignores modes).
    void blockProgramFolder() {
        // A regular file sits where the folder should be, so creating a file inside it fails even
        // for root.
        places_.programDir = root_.filePath(s("program-file"));
        writeFile(places_.programDir, "not a folder");
    }

    ScopedEnv env_;
    QTemporaryDir root_;
    AutostartPlaces places_;
};

TEST_F(SetAutostart, RegistersAFlushedFileAndRemovesItWhateverTheOutcome) {
    const struct Case {
        const char* what;
        bool programWritable;
        int exitCode;
        bool minimized;
    } cases[] = {
        {"program folder", true, 0, true},
        {"application data folder", false, 0, false},
        {"refused", true, 1, false},
    };
    // Each case reuses the fixture, so programDir is reset before the case decides whether to
    // block it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A released tool stays released: a fresh set of tools for each case.
        FakeWindowsTools tools;
        if (c.programWritable) {
            places_.programDir = root_.filePath(s("program"));
        } else {
            blockProgramFolder();
        }
        // The task file goes to the program folder when it can take one, otherwise to the
        // application data folder.
        const QString expectedPath = QDir(c.programWritable ? places_.programDir : places_.appDir)
                                         .filePath(s("autostart.xml"));
        // The answer is held so that the file can be inspected while the scheduler still has it.
        tools.answer(s("schtasks"), ToolAnswer::exit(c.exitCode).held());
        auto result = test_support::start(failureOf(setAutostart({true, c.minimized}, places_)));
        pumpUntil([&] { return !tools.calls(s("schtasks")).isEmpty(); });

        const auto call = tools.calls(s("schtasks")).value(0);
        EXPECT_EQ(call.arguments, (QStringList{s("/create"), s("/tn"), s("Nolvara VPN"), s("/xml"),
                                               expectedPath, s("/f")}));
        // While the scheduler reads it, the whole file is on disk.
        const QByteArray bytes = readFile(expectedPath);
        // FF FE is the UTF-16 little-endian byte order mark.
        ASSERT_TRUE(bytes.startsWith("\xFF\xFE"));
        // The two mark bytes are skipped and the rest is read as 16-bit units, so the byte count
        // is halved.
        const QString text = QString::fromUtf16(
            reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
        EXPECT_TRUE(text.endsWith(s("</Task>\n")));
        // The escaped user name must appear twice in the task definition.
        EXPECT_EQ(text.count(s("<UserId>R&amp;D\\ann</UserId>")), 2);
        EXPECT_EQ(text.contains(s("<Arguments>--hidden</Arguments>")), c.minimized);

        tools.release(s("schtasks"));
        pumpUntil([&] { return result->has_value(); });
        ASSERT_TRUE(result->has_value());
        // The file is removed whether the scheduler accepted or refused it.
        EXPECT_FALSE(QFileInfo::exists(expectedPath));
        if (c.exitCode == 0) {
            EXPECT_EQ(**result, std::nullopt);
        } else {
            // The refusal message is compared as Russian text.
            EXPECT_EQ(**result, s("Планировщик заданий не принял автозапуск"));
        }
    }
}

TEST_F(SetAutostart, NoWritableFolderFailsBeforeTheScheduler) {
    FakeWindowsTools tools;
    blockProgramFolder();
    places_.appDir = root_.filePath(s("app-file"));
    writeFile(places_.appDir, "not a folder");
    // With neither folder able to take the file, the call fails before any scheduler call is made.
    const auto failure = finish(failureOf(setAutostart({true, false}, places_)));
    EXPECT_TRUE(failure.has_value());
    EXPECT_TRUE(tools.calls(s("schtasks")).isEmpty());
}

TEST_F(SetAutostart, OffDeletesTheTaskAndAMissingTaskIsNoError) {
    FakeWindowsTools tools;
    // Exit 1 on delete is treated as a task that is already gone, so turning autostart off still
    // succeeds.
    tools.answer(s("schtasks"), ToolAnswer::exit(1));
    EXPECT_EQ(finish(failureOf(setAutostart({false, true}, places_))), std::nullopt);
    ASSERT_EQ(tools.calls(s("schtasks")).size(), 1);
    EXPECT_EQ(tools.calls(s("schtasks")).at(0).arguments,
              words({"/delete", "/tn", "Nolvara VPN", "/f"}));
}

// The highest-numbered uninstaller wins and the match ignores case. Names without digits, with
// other characters in place of digits, or with another extension are never started.
TEST(StartUninstall, StartsTheHighestUninstallerWithoutArguments) {
    const struct Case {
        std::initializer_list<const char*> files;
        const char* started;  // none: nothing is started
    } cases[] = {
        {{"unins000.exe", "unins001.exe", "nolvara.exe"}, "unins001.exe"},
        {{"Unins007.EXE"}, "Unins007.EXE"},
        {{"unins.exe", "uninsX.exe", "unins001.exe.bak", "unins001.dat"}, nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        for (const char* name : c.files) {
            writeRecorder(dir.filePath(s(name)));
        }
        EXPECT_EQ(finish(startUninstall(dir.path())), c.started != nullptr);
        if (c.started != nullptr) {
            const QString marker = dir.filePath(s("ran-") + s(c.started));
            pumpUntil([&] { return QFileInfo::exists(marker); });
            // "0:" shows the uninstaller was started with no arguments.
            EXPECT_EQ(readFile(marker), "0:\n");
        }
        // At most one recorder may have run, so no other file was started as well.
        QStringList ran = QDir(dir.path()).entryList({s("ran-*")});
        EXPECT_LE(ran.size(), 1) << ran.join(u' ').toStdString();
    }
}

TEST(InstallUpdate, StartsTheInstallerOrSaysWhyNot) {
    QTemporaryDir dir;
    const QString installer = dir.filePath(s("nolvara-0.6.9-21.exe"));
    writeRecorder(installer);
    EXPECT_EQ(finish(installUpdate(installer)), InstallResult::started);
    const QString marker = dir.filePath(s("ran-nolvara-0.6.9-21.exe"));
    pumpUntil([&] { return QFileInfo::exists(marker); });
    EXPECT_EQ(readFile(marker), "0:\n");

    // A missing installer fails with a FileSystemException that carries a non-empty message.
    const auto failure = finish(failureOf(installUpdate(dir.filePath(s("vanished.exe")))));
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->isEmpty());
}

class Migration : public ::testing::Test {
protected:
    void SetUp() override {
        // Both data folders point into the temporary root, so the migration reads and writes only
        // test files.
        env_.set("LOCALAPPDATA", root_.filePath(s("Local")));
        env_.set("APPDATA", root_.filePath(s("Roaming")));
    }

    QString local(const char* path) const { return root_.filePath(s("Local/") + s(path)); }
    QString roaming(const char* path) const { return root_.filePath(s("Roaming/") + s(path)); }

    // The modification time is set daysAgo in the past, because the migration chooses between old
    // settings files by age.
    void put(const QString& path, const QByteArray& bytes, int daysAgo = 0) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        writeFile(path, bytes);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-daysAgo),
                                     QFileDevice::FileModificationTime));
    }

    ScopedEnv env_;
    QTemporaryDir root_;
};

TEST_F(Migration, LocalFolderMovesOnlyWhenTheNewOneIsMissing) {
    put(local("Orvel VPN/nolvara.log"), "old log");
    _migrateFiles();
    EXPECT_FALSE(QFileInfo::exists(local("Orvel VPN")));
    EXPECT_EQ(readFile(local("Nolvara VPN/nolvara.log")), "old log");

    // The new folder exists now, so the earlier folder is left where it is and the new log is not
    // overwritten.
    put(local("Orvel VPN/nolvara.log"), "older log");
    _migrateFiles();
    EXPECT_EQ(readFile(local("Orvel VPN/nolvara.log")), "older log");
    EXPECT_EQ(readFile(local("Nolvara VPN/nolvara.log")), "old log");
}

TEST_F(Migration, NewestOldSettingsFileIsCopiedWithItsKey) {
    put(roaming("Orvel/Nolvara VPN/settings.dat"), "older data", 3);
    put(roaming("Orvel/Nolvara VPN/settings.key"), "older key", 3);
    put(roaming("Orvel/orvel/settings.dat"), "newer data", 1);
    put(roaming("Orvel/orvel/settings.key"), "newer key", 1);
    // A key left without its data file is replaced by the one that opens the copied data.
    put(roaming("Nolvara/Nolvara VPN/settings.key"), "stray key");
    // The newest pair wins, one day old against three; the stray key is replaced so that data and
    // key match.
    _migrateFiles();
    EXPECT_EQ(readFile(roaming("Nolvara/Nolvara VPN/settings.dat")), "newer data");
    EXPECT_EQ(readFile(roaming("Nolvara/Nolvara VPN/settings.key")), "newer key");
    // The sources stay in place: the settings are copied, not moved.
    EXPECT_EQ(readFile(roaming("Orvel/orvel/settings.dat")), "newer data");
    EXPECT_EQ(readFile(roaming("Orvel/Nolvara VPN/settings.dat")), "older data");
}

TEST_F(Migration, ACurrentSettingsFileIsKept) {
    put(roaming("Orvel/orvel/settings.dat"), "old data", 1);
    put(roaming("Orvel/orvel/settings.key"), "old key", 1);
    // The current pair is older than the earlier one but is still kept, because a settings file
    // already exists under the new name.
    put(roaming("Nolvara/Nolvara VPN/settings.dat"), "current data", 5);
    put(roaming("Nolvara/Nolvara VPN/settings.key"), "current key", 5);
    _migrateFiles();
    EXPECT_EQ(readFile(roaming("Nolvara/Nolvara VPN/settings.dat")), "current data");
    EXPECT_EQ(readFile(roaming("Nolvara/Nolvara VPN/settings.key")), "current key");
}

TEST_F(Migration, MovesTheFilesThenTheTaskWithoutWaitingForIt) {
    put(local("Orvel VPN/nolvara.log"), "old log");
    FakeWindowsTools tools;
    tools.queue(s("schtasks"),
                ToolAnswer::output(FakeWindowsTools::fixture(s("schtasks_query_hidden.xml"))));
    // Three scheduler calls follow in order: query the earlier task, create the new one, delete
    // the earlier one.
    migrateOldNames();
    // The files have moved by the time it returns; the task follows on its own.
    EXPECT_TRUE(QFileInfo::exists(local("Nolvara VPN/nolvara.log")));
    // Waiting for the last step, so that nothing of it outlives the test.
    pumpUntil([&] { return tools.calls(s("schtasks")).size() >= 3; });
    // Detached processes are settled before the calls are read, so none of them outlives the test.
    nolvara::test_support::settleDetachedProcesses();
    const auto calls = tools.calls(s("schtasks"));
    ASSERT_EQ(calls.size(), 3) << commandLines(calls).toStdString();
    EXPECT_EQ(calls[0].arguments, words({"/query", "/tn", "Orvel VPN", "/xml"}));
    EXPECT_EQ(calls[1].arguments.mid(0, 3), words({"/create", "/tn", "Nolvara VPN"}));
    EXPECT_EQ(calls[2].arguments, words({"/delete", "/tn", "Orvel VPN", "/f"}));
}

TEST(MigrateAutostart, ReplacesTheEarlierTaskKeepingItsState) {
    FakeWindowsTools tools;
    QTemporaryDir root;
    AutostartPlaces places;
    places.programDir = root.path();
    places.appDir = root.filePath(s("app"));
    places.command = s("C:\\nolvara.exe");

    tools.queue(s("schtasks"),
                ToolAnswer::output(FakeWindowsTools::fixture(s("schtasks_query_hidden.xml"))));
    // Only the query and create answers are queued; the third call, the delete, is still recorded.
    tools.queue(s("schtasks"), ToolAnswer::exit(0));  // create
    EXPECT_TRUE(finish(completes(_migrateAutostart(places))));
    const auto calls = tools.calls(s("schtasks"));
    ASSERT_EQ(calls.size(), 3) << commandLines(calls).toStdString();
    EXPECT_EQ(calls[1].arguments.mid(0, 3), words({"/create", "/tn", "Nolvara VPN"}));
    EXPECT_EQ(calls[2].arguments, words({"/delete", "/tn", "Orvel VPN", "/f"}));

    // Ours refused: the earlier task stays, so the client still starts at logon.
    tools.queue(s("schtasks"),
                ToolAnswer::output(FakeWindowsTools::fixture(s("schtasks_query_shown.xml"))));
    tools.queue(s("schtasks"), ToolAnswer::exit(1));
    EXPECT_TRUE(finish(completes(_migrateAutostart(places))));
    const auto later = tools.calls(s("schtasks"));
    // A refused create leaves five calls in total: no delete follows, so the earlier task stays.
    ASSERT_EQ(later.size(), 5);
    EXPECT_EQ(later[4].arguments.first(), s("/create"));
}

}  // namespace
