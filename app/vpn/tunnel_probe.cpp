#include "vpn/tunnel_probe.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <memory>

#include "base/build_settings.h"
#include "vpn/vpn_engine_wait.h"

namespace nolvara {

namespace {

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

struct Answer {
    QByteArray body;
};

bool isHttpAnswer(const QNetworkReply& reply) {
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        return false;
    }
    // Qt reports 4xx/5xx statuses as content or server errors; they are still complete answers.
    const int error = reply.error();
    return error == QNetworkReply::NoError ||
           (error >= QNetworkReply::ContentAccessDenied &&
            error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError &&
            error <= QNetworkReply::UnknownServerError);
}

// One GET with a fresh client: at most `step` to connect and send the request, `step` for the
// answer to start and `step` to read its body. The client is closed whatever happens.
QCoro::Task<std::optional<Answer>> fetchOnce(Clock& clock, QUrl url, Duration step) {
    std::unique_ptr<QNetworkAccessManager, DeleteLater> client(new QNetworkAccessManager);
    // The probe must go where the tunnel sends it, not through a configured proxy; and a
    // redirect is an answer of its own, not an invitation to a second host.
    client->setProxy(QNetworkProxy::NoProxy);
    client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);

    auto sent = std::make_shared<detail::Flag>();
    auto answered = std::make_shared<detail::Flag>();
    auto finished = std::make_shared<detail::Flag>();
    QNetworkReply* reply = client->get(request);
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [sent] { sent->set(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [sent, answered] {
        sent->set();
        answered->set();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [sent, answered, finished] {
        sent->set();
        answered->set();
        finished->set();
    });

    std::optional<Answer> result;
    // One step after the other; g++ 12 mishandles co_await inside && and ?: chains.
    bool complete = co_await detail::waitFor(sent, clock, step);
    if (complete) {
        complete = co_await detail::waitFor(answered, clock, step);
    }
    if (complete) {
        complete = co_await detail::waitFor(finished, clock, step);
    }
    if (complete && isHttpAnswer(*reply)) {
        result = Answer{reply->readAll()};
    }
    if (!finished->isSet()) {
        reply->abort();
    }
    co_return result;
}

}  // namespace

QUrl defaultProbeUrl() {
    return QUrl(
        QStringLiteral("http://%1/generate_204").arg(QString::fromUtf8(settings::kProbeHost)));
}

QCoro::Task<bool> probeTunnel(Clock& clock, QUrl url, Duration stepLimit) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto answer = co_await fetchOnce(clock, url, stepLimit);
        if (answer) {
            co_return true;
        }
    }
    co_return false;
}

QUrl defaultTraceUrl() {
    return QUrl(QStringLiteral("https://1.1.1.1/cdn-cgi/trace"));
}

QCoro::Task<std::optional<QString>> exitAddress(Clock& clock, QUrl url, Duration stepLimit) {
    const auto answer = co_await fetchOnce(clock, url, stepLimit);
    if (!answer) {
        co_return std::nullopt;
    }
    co_return traceAddress(answer->body);
}

std::optional<QString> traceAddress(const QByteArray& body) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    static const QRegularExpression line(QStringLiteral("^ip=(\\S+)$"));
    for (QStringView candidate : QStringView(text).split(u'\n')) {
        if (candidate.endsWith(u'\r')) {
            candidate.chop(1);
        }
        const auto match = line.match(candidate.toString());
        if (match.hasMatch()) {
            return match.captured(1);
        }
    }
    return std::nullopt;
}

}  // namespace nolvara
