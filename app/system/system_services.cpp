#include "system/system_services.h"

#include <QLocale>

#include "base/errors.h"
#include "base/paths.h"
#include "system/country.h"
#include "system/leak_test.h"
#include "system/system_commands.h"

namespace nolvara {

namespace {

// Neutral stand-ins until the update, autostart, uninstall and leak-test modules are wired in:
// nothing is verified, started or changed, and nothing reports a success it did not have.

QCoro::Task<QString> pendingUpdatesDir() {
    co_return appDataDir() + QLatin1String("/updates");
}

QCoro::Task<bool> pendingVerifyUpdate(QString path, UpdateInfo info, QString key) {
    (void)path;
    (void)info;
    (void)key;
    co_return false;  // never install what was not verified
}

QString pendingNotWired() {
    return QStringLiteral("not available in this build");
}

QCoro::Task<InstallResult> pendingInstallUpdate(QString path) {
    (void)path;
    throw FileSystemException(pendingNotWired());
    co_return InstallResult::started;
}

QString pendingUpdateFileName(const UpdateInfo& info) {
    return QStringLiteral("nolvara-%1-%2.exe").arg(info.version).arg(info.build);
}

QString pendingSystemLanguage() {
    return QLocale::languageToCode(QLocale::system().language());
}

QCoro::Task<Autostart> pendingAutostart() {
    co_return Autostart{};
}

QCoro::Task<void> pendingSetAutostart(Autostart autostart) {
    (void)autostart;
    throw FileSystemException(pendingNotWired());
    co_return;
}

QCoro::Task<bool> pendingStartUninstall() {
    co_return false;
}

}  // namespace

SystemServices windowsSystemServices(Clock& clock) {
    SystemServices services;
    services.detectCountry = [] { return detectCountry(); };
    services.updatesDir = pendingUpdatesDir;
    services.verifyUpdate = pendingVerifyUpdate;
    services.installUpdate = pendingInstallUpdate;
    services.updateFileName = pendingUpdateFileName;
    services._systemLanguage = pendingSystemLanguage;
    services.autostart = pendingAutostart;
    services.setAutostart = pendingSetAutostart;
    services.startUninstall = pendingStartUninstall;
    services.leakSample = [&clock](QString host) { return leakSample(clock, std::move(host)); };
    // The lambdas only forward: each call's state lives in the called coroutine's own frame.
    services.publicAddress = [&clock] { return publicAddress(clock); };
    services.wifiRulesSupported = [] { return wifiRulesSupported(); };
    services.currentWifi = [] { return currentWifi(); };
    services.initialLink = [] { return initialLink(); };
    services.listenLinks = [](std::function<void(QString)> onLink) {
        listenLinks(std::move(onLink));
    };
    services.deviceHwid = [] { return deviceHwid(); };
    services.openTelegram = [](QString bot, QString start) {
        return openTelegram(std::move(bot), std::move(start));
    };
    services.resolveHost = [&clock](QString host) { return resolveHost(clock, std::move(host)); };
    services.online = [&clock] { return online(clock); };
    return services;
}

}  // namespace nolvara
