// Update-file verification and the autostart task file, exactly as the client does them.
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <map>

#include "api/records.h"
#include "base/async.h"
#include "base/errors.h"
#include "system/autostart.h"
#include "system/updates.h"
#include "tool_commands.h"

namespace nolvara::tool {

namespace {

// Options given as "--name VALUE", each at most once; `flags` take no value. False on anything
// unknown, repeated or missing its value.
bool parseOptions(const QStringList& args, const QStringList& valued, const QStringList& flags,
                  std::map<QString, QString>& values) {
    // Every argument must start with "--"; a bare word, including a value with no option before
    // it, fails the parse.
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (!args[i].startsWith(QLatin1String("--"))) {
            return false;
        }
        const QString name = args[i].mid(2);
        // A name seen earlier, whether as a flag or as a valued option, makes the whole parse
        // fail.
        if (values.contains(name)) {
            return false;
        }
        // Flags are checked first, and they are stored with an empty value so contains() can test
        // them.
        if (flags.contains(name)) {
            values[name] = QString();
        } else if (valued.contains(name) && i + 1 < args.size()) {
            values[name] = args[++i];
        } else {
            return false;
        }
    }
    return true;
}

// The result is printed before exit() so it appears first. The code given to exit becomes the
// return value of exec() in verifyUpdateCommand.
QCoro::Task<void> verifyAndQuit(QString path, UpdateInfo info, QString key) {
    const bool ok = co_await verifyUpdate(std::move(path), std::move(info), std::move(key));
    out() << (ok ? "ok" : "failed") << '\n';
    out().flush();
    QCoreApplication::exit(ok ? 0 : 1);
}

// verify-update --key PUBLIC --info FILE --file F
int verifyUpdateCommand(const QStringList& args) {
    std::map<QString, QString> o;
    // Only these three names are accepted and none may repeat, so a size of 3 means all were
    // given.
    if (!parseOptions(args, {QStringLiteral("key"), QStringLiteral("info"), QStringLiteral("file")},
                      {}, o) ||
        o.size() != 3) {
        return usageError(QStringLiteral("verify-update"));
    }
    UpdateInfo info;
    try {
        QFile file(o[QStringLiteral("info")]);
        // Failures to open or parse the info file still print "failed" on standard output,
        // matching a failed verification, and exit 1.
        if (!file.open(QIODevice::ReadOnly)) {
            throw FileSystemException(file.fileName() + QStringLiteral(": ") + file.errorString());
        }
        info = UpdateInfo::fromJson(parseJson(file.readAll()));
    } catch (const Error& e) {
        err() << "verify-update: " << e.message() << '\n';
        out() << "failed\n";
        return 1;
    }
    // Started from the event loop so that its end can stop the loop.
    QTimer::singleShot(0, [&] {
        // The lambda reads o and info by reference. They outlive the loop because this function
        // stays inside exec() until verifyAndQuit calls exit().
        startDetached(verifyAndQuit(o[QStringLiteral("file")], info, o[QStringLiteral("key")]));
    });
    // Blocks until verifyAndQuit calls exit, then returns 0 for ok or 1 for failed.
    return QCoreApplication::exec();
}

// autostart-xml --user DOMAIN\NAME --command PATH [--minimized] --out FILE
int autostartXmlCommand(const QStringList& args) {
    std::map<QString, QString> o;
    // user, command and out are required; minimized is an optional flag whose mere presence turns
    // it on.
    if (!parseOptions(args,
                      {QStringLiteral("user"), QStringLiteral("command"), QStringLiteral("out")},
                      {QStringLiteral("minimized")}, o) ||
        !o.contains(QStringLiteral("user")) || !o.contains(QStringLiteral("command")) ||
        !o.contains(QStringLiteral("out"))) {
        return usageError(QStringLiteral("autostart-xml"));
    }
    const QByteArray bytes =
        autostartTaskBytes(autostartTaskXml(o[QStringLiteral("user")], o[QStringLiteral("command")],
                                            o.contains(QStringLiteral("minimized"))));
    QFile file(o[QStringLiteral("out")]);
    // An existing file is truncated. A failed open, a short write or a failed flush reports the
    // file's error and exits 1.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        err() << file.fileName() << ": " << file.errorString() << '\n';
        return 1;
    }
    return 0;
}

const Registration verifyRegistration("verify-update",
                                      "verify-update --key PUBLIC --info FILE --file F",
                                      verifyUpdateCommand);
const Registration autostartRegistration(
    "autostart-xml", "autostart-xml --user DOMAIN\\NAME --command PATH [--minimized] --out FILE",
    autostartXmlCommand);

}  // namespace

}  // namespace nolvara::tool
