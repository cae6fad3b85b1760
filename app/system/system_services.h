#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "api/records.h"
#include "base/clock.h"
#include "system/system_types.h"

namespace nolvara {

// The platform functions the application core calls, one member each, in a fixed order. The
// core takes the record at construction, so tests hand it scripted functions instead.
struct SystemServices {
    // () -> country code or none
    std::function<QCoro::Task<std::optional<QString>>()> detectCountry;
    // () -> folder for update files
    std::function<QCoro::Task<QString>()> updatesDir;
    // (file path, update, base64 public key) -> the file is that update, correctly signed
    std::function<QCoro::Task<bool>(QString, UpdateInfo, QString)> verifyUpdate;
    // (file path) -> starts the installer
    std::function<QCoro::Task<InstallResult>(QString)> installUpdate;
    // (update) -> installer file name
    std::function<QString(const UpdateInfo&)> updateFileName;
    // () -> language code of the system locale
    std::function<QString()> _systemLanguage;
    // () -> the autostart task as it is
    std::function<QCoro::Task<Autostart>()> autostart;
    // (wanted state); raises when the task scheduler refuses
    std::function<QCoro::Task<void>(Autostart)> setAutostart;
    // () -> an uninstaller was started
    std::function<QCoro::Task<bool>()> startUninstall;
    // (server host) -> raw leak-test observations
    std::function<QCoro::Task<LeakSample>(QString)> leakSample;
    // () -> public address and country, each possibly none
    std::function<QCoro::Task<PublicAddress>()> publicAddress;
    // () -> the trusted Wi-Fi rules can work here
    std::function<bool()> wifiRulesSupported;
    // () -> current Wi-Fi name or none
    std::function<QCoro::Task<std::optional<QString>>()> currentWifi;
    // () -> the link the application was started with, or none
    std::function<QCoro::Task<std::optional<QString>>()> initialLink;
    // registers for links opened later
    std::function<void(std::function<void(QString)>)> listenLinks;
    // () -> hardware fingerprint or none
    std::function<QCoro::Task<std::optional<QString>>()> deviceHwid;
    // (bot name, start value) -> Windows took the link
    std::function<QCoro::Task<bool>(QString, QString)> openTelegram;
    // (host name) -> addresses, empty on failure
    std::function<QCoro::Task<QStringList>(QString)> resolveHost;
    // () -> some non-local network address exists
    std::function<QCoro::Task<bool>()> online;
};

// The Windows implementation. `clock` times the functions' own limits and must outlive the
// record.
[[nodiscard]] SystemServices windowsSystemServices(Clock& clock);

}  // namespace nolvara
