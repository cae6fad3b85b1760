#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include "system/system_types.h"
#include "system/updates.h"

// Start at the user's logon through a Task Scheduler task (with the user's highest rights, which
// the kill switch needs), hand-over to the installer's uninstaller, and the move of data left by
// builds that used earlier names.
namespace nolvara {

inline constexpr const char* kAutostartTaskName = "Nolvara VPN";
inline constexpr const char* kLegacyAutostartTaskName = "Orvel VPN";

// Where the task file is written and what the task starts. Real values by default.
struct AutostartPlaces {
    QString programDir = _programDir();
    QString appDir = _appDir();
    // Full path of the running host program's executable.
    QString command = hostExecutable();

    [[nodiscard]] static QString hostExecutable();
};

// USERDOMAIN + "\" + USERNAME (a missing variable counts as empty).
[[nodiscard]] QString autostartUser();

// The task definition for `user` starting `command` ("--hidden" only when `minimized`).
[[nodiscard]] QString autostartTaskXml(const QString& user, const QString& command, bool minimized);
// The file's bytes: UTF-16 little-endian with its byte-order mark.
[[nodiscard]] QByteArray autostartTaskBytes(const QString& xml);

// The task `name` as it is: a missing task, or a Task Scheduler that cannot be asked, reads as
// off. Never raises.
[[nodiscard]] QCoro::Task<Autostart> _queryTask(QString name);

// The client's own task.
[[nodiscard]] QCoro::Task<Autostart> autostart();

// Creates or replaces the task, or deletes it. Raises FileSystemException when the task file
// cannot be written in either folder, or when the Task Scheduler refuses the task.
[[nodiscard]] QCoro::Task<void> setAutostart(Autostart wanted, AutostartPlaces places = {});

// Starts the installer's uninstaller from the program folder (the highest uninsNNN.exe).
// True when one was started.
[[nodiscard]] QCoro::Task<bool> startUninstall(QString programDir = _programDir());

// Moves folders, the settings file and the autostart task of earlier builds to this build's
// names. Run once at start before the settings store is first used; never raises.
void migrateOldNames();

// The file steps of migrateOldNames: the local data folder and the settings store's file.
void _migrateFiles();

// Replaces the earlier build's autostart task by ours with the same state. Failures are ignored.
[[nodiscard]] QCoro::Task<void> _migrateAutostart(AutostartPlaces places = {});

}  // namespace nolvara
