/*
 * Builds the Windows SystemServices record by filling each std::function member with a thin lambda
 * that forwards to the free platform function of the same name, moving string and record arguments
 * into the call. Only the leak sample, public address, host resolution and online members use the
 * clock, and their lambdas capture it by reference, so the record depends on that Clock object for
 * as long as those members are called.
 */
#include "system/system_services.h"

#include <QLocale>

#include "base/errors.h"
#include "base/paths.h"
#include "system/autostart.h"
#include "system/country.h"
#include "system/leak_test.h"
#include "system/system_commands.h"
#include "system/updates.h"

namespace nolvara {

namespace {

// Gives the language code that QLocale reports for the system locale, for example "en" for
// English. It is a plain function so that it can be stored in the member directly, without a
// wrapping lambda.
QString systemLanguage() {
    return QLocale::languageToCode(QLocale::system().language());
}

}  // namespace

SystemServices windowsSystemServices(Clock& clock) {
    SystemServices services;
    services.detectCountry = [] { return detectCountry(); };
    services.updatesDir = [] { return updatesDir(); };
    services.verifyUpdate = [](QString path, UpdateInfo info, QString key) {
        return verifyUpdate(std::move(path), std::move(info), std::move(key));
    };
    services.installUpdate = [](QString path) { return installUpdate(std::move(path)); };
    services.updateFileName = [](const UpdateInfo& info) { return updateFileName(info); };
    services._systemLanguage = systemLanguage;
    services.autostart = [] { return autostart(); };
    services.setAutostart = [](Autostart wanted) { return setAutostart(wanted); };
    services.startUninstall = [] { return startUninstall(); };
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
