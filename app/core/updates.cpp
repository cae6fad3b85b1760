// Self-update: asking for a newer build, downloading and verifying it, starting the installer.

#include <QFileInfo>
#include <algorithm>

#include "base/build_settings.h"
#include "core/app_controller.h"

namespace nolvara {

namespace {

// Successful checks are at least this far apart.
constexpr qint64 kCheckIntervalSeconds = 6 * 60 * 60;

QString damagedText() {
    return tx("Файл обновления повреждён или подписан чужим ключом — установка отменена",
              "The update file is damaged or not signed by us — installation cancelled");
}

QString permissionText() {
    return tx("Разрешите установку приложений для Нолвара ВПН и нажмите «Обновить» ещё раз",
              "Allow Nolvara VPN to install apps and tap “Update” again");
}

QString updateKey() {
    // The verification key comes from the build settings as Latin-1 text.
    return QString::fromLatin1(settings::kUpdatePublicKey);
}

QString windowsPlatform() {
    return QStringLiteral("windows");
}

QString updateLine(const UpdateInfo& update, const char* what) {
    // what is UTF-8 text appended after the version, for example ": установка".
    return QStringLiteral("обновление ") + update.version + QString::fromUtf8(what);
}

// The installer's name comes from the server's version text: it must stay a plain file name in
// the updates folder, whatever the server sends.
bool plainFileName(const QString& name) {
    // Examples: "setup.exe" passes. "../setup.exe" fails because fileName() gives "setup.exe".
    // "a\\b.exe" and "C:b.exe" fail on the explicit backslash and colon checks, and ".exe" fails
    // on its leading dot. An empty name fails.
    return !name.isEmpty() && QFileInfo(name).fileName() == name &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':')) &&
           !name.startsWith(QLatin1Char('.'));
}

}  // namespace

UpdateFailed::UpdateFailed(QString message) : Error(std::move(message)) {}

QString UpdateFailed::kind() const {
    return QStringLiteral("UpdateFailed");
}

QCoro::Task<void> AppController::checkUpdates() {
    const auto token = state_.deviceToken;
    // Skipped when signed out or in demo mode.
    if (!token || demo_) {
        co_return;
    }
    const QDateTime now = clock_.now();
    if (state_.lastUpdateCheck) {
        // A clock set back does not hold the next check off for longer than the interval.
        const qint64 elapsed = state_.lastUpdateCheck->secsTo(now);
        if (elapsed >= 0 && elapsed < kCheckIntervalSeconds) {
            co_return;
        }
    }
    std::optional<ApiException> apiError;
    std::optional<UpdateCheck> answer;
    try {
        answer = co_await api_->updates(*token, settings::kBuildNumber, windowsPlatform());
    } catch (const ApiException& e) {
        apiError = e;
    }
    // Any refusal leaves lastUpdateCheck unset, so the next refresh asks again. 404 is not logged.
    // Non-API errors propagate to refresh, which logs them.
    if (apiError) {
        if (apiError->statusCode() != 404) {
            log_->add(QStringLiteral("проверка обновлений: ") + apiError->error());
        }
        notify();
        co_return;
    }
    // Signed out while asking: the answer belongs to nobody.
    if (state_.deviceToken != token) {
        co_return;
    }
    state_.updateCheck = answer;
    // The time is recorded only after a successful answer.
    state_.lastUpdateCheck = clock_.now();
    if (const auto& update = answer->update) {
        log_->add(QStringLiteral("доступна версия ") + update->version + QStringLiteral(" (") +
                  QString::number(update->build) + QStringLiteral(")") +
                  (answer->required ? QStringLiteral(", обязательная") : QString()));
        // notifiedBuild makes each build prefetch or raise the event once, whatever the number of
        // later checks that report it.
        if (state_.notifiedBuild != update->build) {
            state_.notifiedBuild = update->build;
            if (state_.autoUpdate) {
                // The error handler ignores everything because _prefetch logs its own failure.
                startDetached(_prefetch(*update), [](std::exception_ptr) {});
            } else {
                _emit(AppEvent::updateAvailable);
            }
        }
    }
    notify();
}

// Never throws: a failure is logged with the UpdateFailed text or with the error kind, and a
// success raises updateReady.
QCoro::Task<void> AppController::_prefetch(UpdateInfo update) {
    std::exception_ptr failure;
    try {
        const QString path = co_await _fetch(update);
        Q_UNUSED(path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        _emit(AppEvent::updateReady);
        co_return;
    }
    QString reason;
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateFailed& e) {
        reason = e.message();
    } catch (...) {
        reason = kindName(failure);
    }
    log_->add(updateLine(update, ": не скачалось заранее (") + reason + QStringLiteral(")"));
}

QCoro::Task<QString> AppController::_fetch(UpdateInfo update) {
    // Reuses work for the same build. A verified download of the same build returns its path. A
    // running download of the same build is joined, so two calls for one build share one transfer.
    // Otherwise a new download starts.
    if (state_.downloaded && state_.downloaded->build == update.build) {
        // A named copy: co_return of a member would move the remembered path out of the state.
        const QString path = state_.downloaded->path;
        co_return path;
    }
    if (download_ && state_.downloadBuild == update.build) {
        const auto running = *download_;
        const QString path = co_await running;
        co_return path;
    }
    state_.downloadBuild = update.build;
    // The run number lets a finishing download clear download_ only if no newer download has
    // started since.
    const int run = ++downloadRun_;
    auto running = Shared<QString>::run(_runDownload(update, run));
    // A download that ended at once has already let go of its slot.
    if (!running.done()) {
        download_ = running;
    }
    const QString path = co_await running;
    co_return path;
}

QCoro::Task<QString> AppController::_runDownload(UpdateInfo update, int run) {
    std::exception_ptr failure;
    QString path;
    try {
        path = co_await _download(update);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // A successful file is remembered even when a newer run has taken over the slot.
        state_.downloaded = State::Downloaded{update.build, path};
    }
    if (downloadRun_ == run) {
        download_.reset();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return path;
}

// Progress is set to 0 at the start and reset to absent at the end, on both success and failure.
QCoro::Task<QString> AppController::_download(UpdateInfo update) {
    state_.downloadProgress = 0.0;
    notify();
    std::exception_ptr failure;
    QString path;
    try {
        const QString folder = co_await system_.updatesDir();
        const QString name = system_.updateFileName(update);
        if (!plainFileName(name)) {
            throw UpdateFailed(damagedText());
        }
        path = folder + QLatin1Char('/') + name;
        log_->add(updateLine(update, ": скачивание"));
        auto onProgress = [this](qint64 received, qint64 total) {
            // An unknown or zero total leaves progress unchanged. Otherwise it is clamped to [0,
            // 1]: 512 of 1024 bytes gives 0.5.
            if (total > 0) {
                state_.downloadProgress = std::clamp(
                    static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
                notify();
            }
        };
        co_await api_->download(update.url, path, onProgress);
        const bool genuine = co_await system_.verifyUpdate(path, update, updateKey());
        if (!genuine) {
            throw UpdateFailed(damagedText());
        }
        log_->add(updateLine(update, ": подпись верна"));
    } catch (...) {
        failure = std::current_exception();
    }
    state_.downloadProgress.reset();
    notify();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return path;
}

QCoro::Task<bool> AppController::installUpdate() {
    // Returns false at once when no update is known or an install is already running. The
    // installing flag guards against a second concurrent call.
    if (!state_.updateCheck || !state_.updateCheck->update || state_.installing) {
        co_return false;
    }
    const UpdateInfo update = *state_.updateCheck->update;
    state_.installing = true;
    state_.updateError.reset();
    notify();
    std::exception_ptr failure;
    try {
        // This may reuse the prefetched file, so the file is verified here rather than trusting
        // the earlier check.
        const QString path = co_await _fetch(update);
        const bool genuine = co_await system_.verifyUpdate(path, update, updateKey());
        if (!genuine) {
            // Changed since it was downloaded: the next attempt fetches it afresh.
            state_.downloaded.reset();
            throw UpdateFailed(damagedText());
        }
        log_->add(updateLine(update, ": установка"));
        // The tunnel program must be stopped before the installer replaces files.
        co_await disconnect();
        // The file may sit in a folder the user can write to, and the installer runs with our
        // rights: check it once more right before starting it, not only before the wait.
        const bool stillGenuine = co_await system_.verifyUpdate(path, update, updateKey());
        if (!stillGenuine) {
            state_.downloaded.reset();
            throw UpdateFailed(damagedText());
        }
        // Any result other than needPermission counts as success.
        const InstallResult result = co_await system_.installUpdate(path);
        if (result == InstallResult::needPermission) {
            throw UpdateFailed(permissionText());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        state_.installing = false;
        notify();
        co_return true;
    }
    // UpdateFailed and ApiException carry user-facing text, and other errors get a generic prefix.
    // Every failure ends with installing cleared, updateError set and a _failed report.
    QString message;
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateFailed& e) {
        message = e.message();
    } catch (const ApiException& e) {
        message = e.message();
    } catch (...) {
        message = tx("Не удалось обновить: ", "Update failed: ") + describe(failure);
    }
    state_.updateError = message;
    state_.installing = false;
    notify();
    _failed(QStringLiteral("update"), message);
    notify();
    co_return false;
}

QCoro::Task<void> AppController::setAutoUpdate(bool on) {
    state_.autoUpdate = on;
    co_await _writeBool(QStringLiteral("auto_update"), on);
    notify();
    // Turning the option on with an update already known starts the prefetch at once. Turning it
    // off leaves a running download alone.
    if (on && state_.updateCheck && state_.updateCheck->update) {
        startDetached(_prefetch(*state_.updateCheck->update), [](std::exception_ptr) {});
    }
}

}  // namespace nolvara
