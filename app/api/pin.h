#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// Certificate pinning: our own minimal DER walk to the SubjectPublicKeyInfo, so that the pin does
// not depend on how a TLS library re-encodes keys.
namespace nolvara {

// Contents of one DER element: [start, end) offsets into the data.
struct TlvRange {
    qsizetype start = 0;
    qsizetype end = 0;
};

// Reads the element at `offset`; with `tag`, the element must carry it. Raises FormatException
// ("обрезанный DER", "неожиданный тег DER", "неверная длина DER").
[[nodiscard]] TlvRange _tlv(QByteArrayView der, qsizetype offset,
                            std::optional<quint8> tag = std::nullopt);

// The whole encoded SubjectPublicKeyInfo (header included) of a DER certificate.
[[nodiscard]] QByteArray spki(QByteArrayView der);

// Base64 of SHA-256 over spki(der): the pin of a certificate.
[[nodiscard]] QString spkiPin(QByteArrayView der);

// The pin text without its optional "sha256/" prefix.
[[nodiscard]] QString stripPinPrefix(const QString& pin);

// True exactly when `der` parses and its pin equals `pin` (already without prefix). An empty pin
// accepts nothing.
[[nodiscard]] bool pinAccepts(const QString& pin, QByteArrayView der);

}  // namespace nolvara
