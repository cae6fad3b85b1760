/*
 * Manages a logon autostart entry through the Windows Task Scheduler command-line tool, and
 * carries data and the task over from earlier folder and task names. To enable autostart,
 * setAutostart builds the task XML, encodes it as UTF-16, writes it to a flushed temporary file,
 * registers it with /create and deletes the file; to disable it, it deletes the task. autostart
 * reads the task back with /query and reports whether it exists and whether its action carries
 * --hidden. migrateOldNames moves the files synchronously and the old task asynchronously, and
 * ignores every failure. startUninstall launches the uninstaller found in the program folder.
 */
#include "system/autostart.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <optional>

#include "base/async.h"
#include "base/errors.h"
#include "base/lang.h"
#include "base/process.h"

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

// Literals are built outside coroutine bodies (g++ 12 cannot place QStringLiteral's static data
// in a coroutine frame).
namespace nolvara {

namespace {

QString schtasks() {
    return QStringLiteral("schtasks");
}

QString taskName() {
    return QString::fromLatin1(kAutostartTaskName);
}

QString legacyTaskName() {
    return QString::fromLatin1(kLegacyAutostartTaskName);
}

// /xml returns the task definition, which _queryTask searches for the --hidden argument.
QStringList queryArguments(const QString& name) {
    return {QStringLiteral("/query"), QStringLiteral("/tn"), name, QStringLiteral("/xml")};
}

QStringList deleteArguments(const QString& name) {
    return {QStringLiteral("/delete"), QStringLiteral("/tn"), name, QStringLiteral("/f")};
}

QStringList createArguments(const QString& file) {
    // /f replaces an existing task of the same name, so re-enabling with another minimized setting
    // simply overwrites it.
    return {QStringLiteral("/create"), QStringLiteral("/tn"),          taskName(),
            QStringLiteral("/xml"),    QDir::toNativeSeparators(file), QStringLiteral("/f")};
}

QString refusedMessage() {
    return tx("Планировщик заданий не принял автозапуск",
              "Task Scheduler did not accept the autostart task");
}

// Only the element-text escapes are applied, because both values are placed between tags. & is
// replaced first so the entities added afterwards are not escaped again: "A&B<C" becomes
// "A&amp;B&lt;C".
QString escapeXml(QString text) {
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return text;
}

QString taskFilePath(const QString& folder) {
    return QDir(folder).filePath(QStringLiteral("autostart.xml"));
}

bool syncToDisk(QFile& file) {
#ifdef Q_OS_WIN
    // The file is forced to disk before the scheduler tool reads it.
    return ::_commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Writes the whole file and flushes it to disk, or removes what was written and raises.
void writeFlushed(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileSystemException(QDir::toNativeSeparators(path) + QStringLiteral(": ") +
                                  file.errorString());
    }
    // A short write or a failed flush removes the partial file, so no truncated task file is left
    // behind.
    if (file.write(bytes) != bytes.size() || !file.flush() || !syncToDisk(file)) {
        const QString reason = file.errorString();
        file.close();
        QFile::remove(path);
        throw FileSystemException(QDir::toNativeSeparators(path) + QStringLiteral(": ") + reason);
    }
}

// The task file in the program folder, or in the application data folder when the program
// folder is not writable (under Program Files). Returns the path written.
QString writeTaskFile(const AutostartPlaces& places, const QByteArray& bytes) {
    try {
        const QString path = taskFilePath(places.programDir);
        writeFlushed(path, bytes);
        return path;
    } catch (const FileSystemException&) {
        // Any failure in the program folder falls back to the application data folder. A second
        // failure propagates to setAutostart.
        if (!places.appDir.isEmpty()) {
            QDir().mkpath(places.appDir);
        }
        const QString path = taskFilePath(places.appDir);
        writeFlushed(path, bytes);
        return path;
    }
}

const QRegularExpression& uninstallerPattern() {
    // Built once and shared. It matches paths ending in unins, digits and .exe, for example
    // unins000.exe, in any letter case.
    static const QRegularExpression pattern(QStringLiteral(R"(unins\d+\.exe$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// ---- earlier names -----------------------------------------------------------------------------

// The settings store's data file and its key, as core's file store names them. The key is
// copied along with the data: the data cannot be read without it.
constexpr const char* kStoreFileName = "settings.dat";
constexpr const char* kStoreKeyFileName = "settings.key";

// Earlier builds kept the store under this company folder, in a product folder of either name.
constexpr const char* kLegacyCompany = "Orvel";
constexpr const char* kLegacyProducts[] = {"Nolvara VPN", "orvel"};

void migrateLocalFolder() {
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (local.isEmpty()) {
        return;
    }
    // The folder is renamed only when the old one exists and the new one does not, so current data
    // is never overwritten. A failed rename is ignored.
    const QString old = QDir(local).filePath(QStringLiteral("Orvel VPN"));
    const QString current = QDir(local).filePath(QStringLiteral("Nolvara VPN"));
    if (QFileInfo(old).isDir() && !QFileInfo::exists(current)) {
        QDir().rename(old, current);
    }
}

void migrateSettingsFile() {
    const QString roaming = qEnvironmentVariable("APPDATA");
    if (roaming.isEmpty()) {
        return;
    }
    const QString dataName = QString::fromLatin1(kStoreFileName);
    const QString keyName = QString::fromLatin1(kStoreKeyFileName);
    const QDir current(QDir(roaming).filePath(QStringLiteral("Nolvara/Nolvara VPN")));
    // An existing data file under the current name ends the migration, so copying happens at most
    // once.
    if (QFileInfo::exists(current.filePath(dataName))) {
        return;
    }
    std::optional<QFileInfo> newest;
    for (const char* product : kLegacyProducts) {
        const QFileInfo old(QDir(roaming).filePath(QString::fromLatin1(kLegacyCompany) +
                                                   QLatin1Char('/') + QString::fromLatin1(product) +
                                                   QLatin1Char('/') + dataName));
        // When both earlier product folders hold a data file, the one modified last is chosen.
        if (old.isFile() && (!newest || old.lastModified() > newest->lastModified())) {
            newest = old;
        }
    }
    if (!newest || !QDir().mkpath(current.path())) {
        return;
    }
    // If the data copy fails, the key is not copied either.
    if (!QFile::copy(newest->filePath(), current.filePath(dataName))) {
        return;
    }
    const QString oldKey = newest->dir().filePath(keyName);
    if (QFileInfo(oldKey).isFile()) {
        // A key without its data file protects nothing; the copied data needs its own key.
        QFile::remove(current.filePath(keyName));
        QFile::copy(oldKey, current.filePath(keyName));
    }
}

void ignoreError(std::exception_ptr) {}

}  // namespace

QString AutostartPlaces::hostExecutable() {
    // Native separators, so the path uses backslashes on Windows.
    return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
}

QString autostartUser() {
    return qEnvironmentVariable("USERDOMAIN") + QLatin1Char('\\') +
           qEnvironmentVariable("USERNAME");
}

// The task starts at logon of the given user, runs interactively with the highest rights
// available, ignores a second start while one is running, has no battery restrictions and no
// run-time limit (PT0S). The --hidden argument is the only marker of the minimized start.
QString autostartTaskXml(const QString& user, const QString& command, bool minimized) {
    const QString u = escapeXml(user);
    QString xml;
    xml += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n");
    xml += QStringLiteral(
        "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n");
    xml += QStringLiteral(
        "  <RegistrationInfo><Description>Nolvara VPN</Description></RegistrationInfo>\n");
    xml += QStringLiteral("  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>") + u +
           QStringLiteral("</UserId></LogonTrigger></Triggers>\n");
    xml += QStringLiteral("  <Principals><Principal id=\"Author\"><UserId>") + u +
           QStringLiteral(
               "</UserId><LogonType>InteractiveToken</LogonType>"
               "<RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n");
    xml += QStringLiteral("  <Settings>\n");
    xml += QStringLiteral("    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n");
    xml += QStringLiteral("    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n");
    xml += QStringLiteral("    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n");
    xml += QStringLiteral("    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n");
    xml += QStringLiteral("    <Priority>5</Priority>\n");
    xml += QStringLiteral("  </Settings>\n");
    xml += QStringLiteral("  <Actions Context=\"Author\"><Exec><Command>") + escapeXml(command) +
           QStringLiteral("</Command>");
    if (minimized) {
        xml += QStringLiteral("<Arguments>--hidden</Arguments>");
    }
    xml += QStringLiteral("</Exec></Actions>\n");
    xml += QStringLiteral("</Task>\n");
    return xml;
}

QByteArray autostartTaskBytes(const QString& xml) {
    QByteArray bytes;
    bytes.reserve(2 + xml.size() * 2);
    // Writes a little-endian UTF-16 byte-order mark, then each code unit low byte first, matching
    // the declared encoding. For example 'A' (0x0041) gives 41 00. Surrogate pairs pass through as
    // two units.
    bytes.append(char(0xFF));
    bytes.append(char(0xFE));
    for (const QChar c : xml) {
        const char16_t unit = c.unicode();
        bytes.append(char(unit & 0xFF));
        bytes.append(char(unit >> 8));
    }
    return bytes;
}

QCoro::Task<Autostart> _queryTask(QString name) {
    const ProcessResult result = co_await runProcess(schtasks(), queryArguments(name));
    // A failed query, including a missing task, yields a default-constructed Autostart.
    if (!result.succeeded()) {
        co_return Autostart{};
    }
    // The tool writes UTF-16: without the zero bytes the ASCII part of the XML is plain text.
    QByteArray text = result.standardOutput;
    // Stripping the zero bytes garbles non-ASCII text, but the search is only for the ASCII
    // --hidden.
    text.removeIf([](char c) { return c == '\0'; });
    Autostart state;
    state.enabled = true;
    state.minimized = QString::fromLatin1(text).contains(QLatin1String("--hidden"));
    co_return state;
}

QCoro::Task<Autostart> autostart() {
    co_return co_await _queryTask(taskName());
}

QCoro::Task<void> setAutostart(Autostart wanted, AutostartPlaces places) {
    if (!wanted.enabled) {
        // An enable request writes and registers the task. A disable request only deletes it.
        const ProcessResult deleted = co_await runProcess(schtasks(), deleteArguments(taskName()));
        (void)deleted;  // a missing task is as good as a deleted one
        co_return;
    }
    const QByteArray bytes =
        autostartTaskBytes(autostartTaskXml(autostartUser(), places.command, wanted.minimized));
    const QString path = writeTaskFile(places, bytes);
    const ProcessResult created = co_await runProcess(schtasks(), createArguments(path));
    // The temporary file is removed whether or not registration succeeded. A non-zero result
    // raises FileSystemException with a fixed message.
    QFile::remove(path);
    if (!created.succeeded()) {
        throw FileSystemException(refusedMessage());
    }
}

QCoro::Task<bool> startUninstall(QString programDir) {
    QStringList candidates;
    // Hidden and system files are included in the search for the uninstaller.
    if (!programDir.isEmpty()) {
        const QFileInfoList entries =
            QDir(programDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& entry : entries) {
            if (uninstallerPattern().match(entry.filePath()).hasMatch()) {
                candidates.append(entry.filePath());
            }
        }
    }
    if (candidates.isEmpty()) {
        co_return false;
    }
    // Of several matches the last in sort order is started: unins001.exe over unins000.exe. False
    // means no uninstaller was found or it failed to start. True only means a detached process was
    // launched.
    candidates.sort();
    QProcess process;
    process.setProgram(QDir::toNativeSeparators(candidates.last()));
    process.setArguments({});
    // A start that failed is not reported as a hand-over.
    co_return process.startDetached();
}

void _migrateFiles() {
    // Each step is guarded separately, so a failure in the folder rename does not skip the
    // settings copy.
    try {
        migrateLocalFolder();
    } catch (...) {
    }
    try {
        migrateSettingsFile();
    } catch (...) {
    }
}

void migrateOldNames() {
    _migrateFiles();
    // The file moves finish before this returns. The task move runs detached with its errors
    // dropped.
    startDetached(_migrateAutostart(), ignoreError);
}

QCoro::Task<void> _migrateAutostart(AutostartPlaces places) {
    try {
        const Autostart old = co_await _queryTask(legacyTaskName());
        if (!old.enabled) {
            co_return;
        }
        // The old task is recreated under the current name with the same minimized setting, and
        // only then deleted. If that fails, the old task stays.
        co_await setAutostart(old, places);
        const ProcessResult deleted =
            co_await runProcess(schtasks(), deleteArguments(legacyTaskName()));
        (void)deleted;
    } catch (...) {
        // The earlier task keeps working when ours could not be made.
    }
}

}  // namespace nolvara
