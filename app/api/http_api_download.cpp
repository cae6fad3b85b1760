// The resumable installer download.
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <stdexcept>

#include "api/http_api.h"
#include "api/http_transport.h"
#include "api/signal_wait.h"
#include "base/lang.h"

namespace nolvara {

namespace {

std::filesystem::path fsPath(const QString& path) {
    return std::filesystem::path(path.toStdU16String());
}

// Replaces `target` with `part` in one step where the system allows it.
void moveInto(const QString& part, const QString& target) {
    std::error_code error;
    std::filesystem::rename(fsPath(part), fsPath(target), error);
    if (error) {
        throw FileSystemException(QStringLiteral("не удалось переименовать %1: %2")
                                      .arg(part, QString::fromStdString(error.message())));
    }
}

}  // namespace

// The CDN route is used only when the envelope exists, a CDN URL is set and activePath() is cdn;
// otherwise the direct client and base URL are used. `location` is resolved against the chosen
// base, so an absolute location replaces it entirely.
QCoro::Task<void> HttpApi::download(QString location, QString target, DownloadProgress onProgress) {
    try {
        const bool viaCdn = envelope_ && cdnUrl_ && activePath() == ApiPath::cdn;
        const auto client = viaCdn ? cdnClient_ : client_;
        const QUrl url = (viaCdn ? *cdnUrl_ : baseUrl_).resolved(QUrl(location));
        // Bytes are collected beside the target under a .part name (for example "setup.exe.part"),
        // and the target is only replaced once the download is complete.
        const QString part = target + QStringLiteral(".part");

        for (;;) {
            const QFileInfo partInfo(part);
            // The resume offset is the size of an existing part file; 1000000 bytes already on
            // disk yields the header "range: bytes=1000000-". A missing or empty file sends no
            // range.
            const qint64 offset = partInfo.isFile() ? partInfo.size() : 0;
            QNetworkRequest request(url);
            if (offset > 0) {
                request.setRawHeader(QByteArrayLiteral("range"),
                                     "bytes=" + QByteArray::number(offset) + "-");
            }
            OpenReply reply =
                co_await _open(client, QByteArrayLiteral("GET"), request, {}, limits_.downloadHead);
            const int status = reply.status();
            // The answer counts as a continuation only if it is 206 and its content-range starts
            // at exactly our offset. A 206 for any other start would misalign the appended bytes.
            const bool resumed =
                status == 206 && reply->rawHeader(QByteArrayLiteral("content-range"))
                                     .startsWith("bytes " + QByteArray::number(offset) + "-");
            // After the part file is removed, the loop retries with offset 0 and no range header,
            // so this branch cannot be taken twice in a row.
            if (offset > 0 && (status == 416 || (status == 206 && !resumed))) {
                // The server cannot continue this partial file: drop it and start afresh.
                if (!QFile::remove(part)) {
                    throw FileSystemException(QStringLiteral("не удалось удалить %1").arg(part));
                }
                continue;
            }
            // A 200 means the server ignored the range, so the file is truncated below and written
            // from zero. Any other status, including another 2xx, is refused.
            if (status != 200 && !resumed) {
                throw ApiException(
                    status, QStringLiteral("download"),
                    tx("Не удалось скачать обновление (%1)", "Could not download the update (%1)")
                        .arg(status));
            }

            const qint64 start = resumed ? offset : 0;
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            // Content-Length counts only what this answer carries, so the resume offset is added.
            // Offset 1000000 plus length 4000000 gives a total of 5000000, and -1 tells onProgress
            // the size is unknown.
            const qint64 total = length.isValid() ? length.toLongLong() + start : -1;
            QFile file(part);
            if (!file.open(resumed ? QIODevice::Append
                                   : QIODevice::WriteOnly | QIODevice::Truncate)) {
                throw FileSystemException(
                    QStringLiteral("не удалось открыть %1: %2").arg(part, file.errorString()));
            }
            qint64 received = start;
            SignalWait wait(*clock_);
            wait.wakeOn(reply.get(), &QNetworkReply::readyRead);
            wait.wakeOn(reply.get(), &QNetworkReply::finished);
            const auto chunkOrEnd = [&] {
                return reply->bytesAvailable() > 0 || reply->isFinished();
            };
            for (;;) {
                // The stall limit applies to each wait, so a slow but steady transfer never times
                // out. Only downloadStall without a chunk or the end does.
                if (!co_await wait.until(chunkOrEnd, limits_.downloadStall)) {
                    throw TimeoutException();
                }
                const QByteArray chunk = reply->readAll();
                // An empty read means either the reply has finished or the wake-up brought nothing
                // new, in which case the loop waits again.
                if (chunk.isEmpty()) {
                    if (reply->isFinished()) {
                        break;
                    }
                    continue;
                }
                if (file.write(chunk) != chunk.size()) {
                    // The partial file stays for the next attempt.
                    throw FileSystemException(
                        QStringLiteral("не удалось записать %1: %2").arg(part, file.errorString()));
                }
                received += chunk.size();
                if (onProgress) {
                    onProgress(received, total);
                }
            }
            // A transport failure is reported first, before the length check could mislabel it as
            // a short body.
            throwTransportError(reply.get());
            if (total >= 0 && received != total) {
                // Never pass a short file off as complete; what arrived stays for a resume.
                throw HttpProtocolException(QStringLiteral("ответ короче заявленного"));
            }
            // The data is flushed and the file closed before the rename, so the target never lacks
            // buffered bytes.
            if (!file.flush()) {
                throw FileSystemException(
                    QStringLiteral("не удалось записать %1: %2").arg(part, file.errorString()));
            }
            file.close();
            moveInto(part, target);
            co_return;
        }
    } catch (const ApiException&) {
        throw;
    } catch (const std::logic_error&) {
        throw;
    } catch (...) {
        throw _ioError(std::current_exception());
    }
}

}  // namespace nolvara
