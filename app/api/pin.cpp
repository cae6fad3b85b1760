/*
 * Computes certificate pins by walking a DER certificate just far enough to reach its
 * SubjectPublicKeyInfo, then hashing those bytes with SHA-256 and encoding the digest in Base64.
 * _tlv reads one element header and checks that the element fits in the data. spki chains _tlv
 * calls through the certificate and tbsCertificate sequences, skipping the optional version and
 * five fields. pinAccepts compares the result with a pin and turns any parse failure into a
 * refusal.
 */
#include "api/pin.h"

#include "base/crypto.h"
#include "base/errors.h"

namespace nolvara {

// Short-form lengths sit in the byte after the tag; long form uses one to four more bytes, and
// count 0, the indefinite form, is refused. For example, bytes 30 82 01 0A at offset 0 give count
// 2, length 0x010A = 266 and range [4, 270), which must fit inside der.
TlvRange _tlv(QByteArrayView der, qsizetype offset, std::optional<quint8> tag) {
    const qsizetype size = der.size();
    if (offset < 0 || size - offset < 2) {
        throw FormatException(QStringLiteral("обрезанный DER"));
    }
    const auto byteAt = [&](qsizetype i) { return static_cast<quint8>(der[i]); };
    if (tag && byteAt(offset) != *tag) {
        throw FormatException(QStringLiteral("неожиданный тег DER"));
    }
    const quint8 first = byteAt(offset + 1);
    qsizetype start = offset + 2;
    quint64 length = first;
    if (first & 0x80) {
        const int count = first & 0x7f;
        if (count == 0 || count > 4 || count > size - start) {
            throw FormatException(QStringLiteral("неверная длина DER"));
        }
        length = 0;
        for (int i = 0; i < count; ++i) {
            length = (length << 8) | byteAt(start + i);
        }
        start += count;
    }
    // Compared in 64 bits: four length bytes can name more than fits in the remaining data.
    if (length > static_cast<quint64>(size - start)) {
        throw FormatException(QStringLiteral("обрезанный DER"));
    }
    return {start, start + static_cast<qsizetype>(length)};
}

QByteArray spki(QByteArrayView der) {
    constexpr quint8 kSequence = 0x30;
    constexpr quint8 kExplicitVersion = 0xa0;
    const TlvRange certificate = _tlv(der, 0, kSequence);
    const TlvRange tbs = _tlv(der, certificate.start, kSequence);
    qsizetype at = tbs.start;
    // The explicit [0] version element is present only in some certificates, so it is skipped only
    // when its tag is seen.
    if (at < der.size() && static_cast<quint8>(der[at]) == kExplicitVersion) {
        at = _tlv(der, at).end;
    }
    // serial number, signature algorithm, issuer, validity, subject
    for (int i = 0; i < 5; ++i) {
        at = _tlv(der, at).end;
    }
    const TlvRange key = _tlv(der, at, kSequence);
    // The slice starts at the key's tag byte rather than key.start, so the tag and length header
    // are part of the hashed bytes.
    return der.sliced(at, key.end - at).toByteArray();
}

QString spkiPin(QByteArrayView der) {
    return QString::fromLatin1(crypto::sha256(spki(der)).toBase64());
}

QString stripPinPrefix(const QString& pin) {
    static const QString kPrefix = QStringLiteral("sha256/");
    return pin.startsWith(kPrefix) ? pin.mid(kPrefix.size()) : pin;
}

bool pinAccepts(const QString& pin, QByteArrayView der) {
    if (pin.isEmpty()) {
        return false;
    }
    try {
        // A truncated or malformed certificate gives false here instead of raising to the caller.
        return spkiPin(der) == pin;
    } catch (const FormatException&) {
        return false;
    }
}

}  // namespace nolvara
