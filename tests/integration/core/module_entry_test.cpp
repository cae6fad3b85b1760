// The module entry builds the whole application core from the user's folders.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <vector>

#include "base/lang.h"
#include "core/file_store.h"
#include "core/module_entry.h"
#include "fake_windows_tools.h"
#include "unit/system/task_result.h"

using namespace nolvara;

namespace {

// Points the variables the core reads its folders from at `root`, and puts them back after.
class FoldersScope final {
public:
    explicit FoldersScope(const QString& root) {
        for (const char* name : {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            const QString folder = QDir(root).filePath(QString::fromLatin1(name));
            QDir().mkpath(folder);
            qputenv(name, folder.toLocal8Bit());
        }
    }
    ~FoldersScope() {
        for (const auto& s : saved_) {
            if (s.set) {
                qputenv(s.name, s.value);
            } else {
                qunsetenv(s.name);
            }
        }
    }
    FoldersScope(const FoldersScope&) = delete;
    FoldersScope& operator=(const FoldersScope&) = delete;

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool set;
    };
    std::vector<Saved> saved_;
};

// Real time here: the entry makes its own RealClock. The guard only stops a broken case.
bool pumpUntil(const std::function<bool()>& condition) {
    QElapsedTimer guard;
    guard.start();
    while (!condition()) {
        if (guard.elapsed() > 30000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool logged(AppController& app, const QString& start) {
    for (const auto& line : app.log().lines()) {
        if (line.contains(start)) {
            return true;
        }
    }
    return false;
}

TEST(ModuleEntryTest, DemoCoreStartsInTheUsersFoldersAndEndsCleanly) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    FoldersScope folders(root.path());
    // The platform functions of init find stand-ins, never a real system tool.
    nolvara::fakes::FakeWindowsTools tools;
    // No scheduled task of an earlier name exists, so its migration ends after one query.
    tools.answer(QStringLiteral("schtasks"), nolvara::fakes::ToolAnswer::exit(1));
    SecureStore::resetSharedStateForTesting();
    {
        ModuleCore core = startModuleCore(true);
        ASSERT_TRUE(core.clock && core.controller);
        AppController& app = *core.controller;
        EXPECT_TRUE(app.demo());
        // The autostart state is the last thing init reads before it ends (signed out).
        ASSERT_TRUE(pumpUntil([&] { return app.state().autostartState.has_value(); }));
        EXPECT_TRUE(logged(app, QStringLiteral("запуск: 0.6.9 (21), windows")));
        EXPECT_FALSE(logged(app, QStringLiteral("запуск не завершён")));
        EXPECT_EQ(app.state().phase, AppPhase::signedOut);
        EXPECT_FALSE(app.state().killSwitch) << "demo mode has no firewall kill switch";
        const QString logFile =
            QDir(root.path()).filePath(QStringLiteral("LOCALAPPDATA/Nolvara VPN/nolvara.log"));
        EXPECT_TRUE(readAll(logFile).contains("запуск: 0.6.9 (21)")) << logFile.toStdString();

        // The first setting written creates the settings file under the user's roaming folder.
        const QString settings = QDir(root.path())
                                     .filePath(QStringLiteral("APPDATA/Nolvara/Nolvara VPN/") +
                                               QString::fromLatin1(kSettingsFileName));
        EXPECT_FALSE(QFile::exists(settings));
        bool written = false;
        startDetached([](AppController& a, bool& done) -> QCoro::Task<void> {
            co_await a.setLanguage(QString::fromLatin1("en"));
            done = true;
        }(app, written));
        ASSERT_TRUE(pumpUntil([&] { return written; }));
        EXPECT_TRUE(QFile::exists(settings)) << settings.toStdString();
        EXPECT_EQ(FileStore().filePath(), settings);
        const QFileInfo key(
            QFileInfo(settings).dir().filePath(QString::fromLatin1(kSettingsKeyFileName)));
        ASSERT_TRUE(key.exists());
        EXPECT_EQ(key.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        EXPECT_EQ(currentLang(), Lang::en);
        // The migration of earlier names goes on by itself with the system tools; let it end.
        ASSERT_TRUE(pumpUntil([] { return nolvara::test_support::childProcesses() == 0; }));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    SecureStore::resetSharedStateForTesting();
    setCurrentLang(Lang::ru);
}

}  // namespace
