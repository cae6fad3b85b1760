#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "api/records.h"
#include "base/errors.h"

// The sealed request/reply format of the CDN route: the request is encrypted to the control
// server's static X25519 key, and the reply comes back under a key only this request can derive.
namespace nolvara {

// Request headers in the order they are sent.
using HeaderList = std::vector<std::pair<QString, QString>>;

// A reply that was not sealed for this request (wrong key, tampered, replayed).
class EnvelopeAuthException final : public Error {
public:
    EnvelopeAuthException();
    [[nodiscard]] QString kind() const override;
};

struct EnvelopeResponse {
    int status = 0;
    std::optional<Json> body;  // the "body" value; none when absent
};

// `open` of one sealed request: holds that request's header and reply key.
class ReplyOpener final {
public:
    ReplyOpener(QByteArray header, QByteArray replyKey);

    // Raises FormatException for a malformed reply, EnvelopeAuthException for one that does not
    // authenticate.
    [[nodiscard]] EnvelopeResponse operator()(QByteArrayView reply) const;

private:
    QByteArray header_;
    QByteArray replyKey_;
};

struct SealedRequest {
    QByteArray body;
    ReplyOpener open;
};

class Envelope final {
public:
    static constexpr qsizetype kHeaderSize = 45;
    static constexpr qsizetype kMinReplySize = 28;

    // `serverKey` is 32 raw bytes; anything else raises FormatException.
    explicit Envelope(QByteArray serverKey);
    // From the base64 text of the key (the build-time setting's form).
    [[nodiscard]] static Envelope fromBase64(const QString& serverKey);

    [[nodiscard]] const QByteArray& serverKey() const { return serverKey_; }

    // Seals one request. Every call uses a fresh ephemeral key and nonce.
    [[nodiscard]] SealedRequest seal(const std::optional<Json>& body, const HeaderList& headers,
                                     const QString& method, const QString& path) const;

private:
    QByteArray serverKey_;
};

}  // namespace nolvara
