/*
 * Tests the DER reader and public-key pinning. _tlv reads one tag-length-value element and returns
 * the byte range of its contents, spki walks a certificate to its key element, spkiPin turns that
 * into a pin string, and pinAccepts compares a pin with a certificate. Synthetic DER from tlv and
 * fakeCertificate covers the edge cases, and the development server's certificate ties the pin to
 * the build setting.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include "api/pin.h"
#include "base/build_settings.h"
#include "base/crypto.h"

using namespace nolvara;

namespace {

// Reads the PEM certificate at the path fixed at build time and returns it as DER; an unreadable
// file is recorded as an expectation failure and yields empty bytes.
QByteArray devserverCertificate() {
    QFile file(QStringLiteral(NOLVARA_DEVSERVER_CERT));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QSslCertificate(file.readAll(), QSsl::Pem).toDer();
}

// Encodes one DER element with the shortest length form for contents up to 0xffff bytes. Under
// 0x80 the length is one byte; under 0x100 it is 0x81 followed by one byte; otherwise it is 0x82
// followed by two big-endian bytes. For 200 contents bytes the header is the tag, 0x81 and 200.
QByteArray tlv(quint8 tag, const QByteArray& contents) {
    QByteArray out(1, char(tag));
    const auto n = contents.size();
    if (n < 0x80) {
        out.append(char(n));
    } else if (n < 0x100) {
        out.append(char(0x81)).append(char(n));
    } else {
        out.append(char(0x82)).append(char(n >> 8)).append(char(n & 0xff));
    }
    return out + contents;
}

// A certificate-shaped structure: five elements before the key, optionally a version first.
QByteArray fakeCertificate(bool withVersion, const QByteArray& key) {
    QByteArray tbs;
    if (withVersion) {
        tbs += tlv(0xa0, tlv(0x02, QByteArray(1, '\x02')));
    }
    tbs += tlv(0x02, QByteArray(1, '\x07'));          // serial
    tbs += tlv(0x30, tlv(0x06, QByteArray("\x2a")));  // algorithm
    tbs += tlv(0x30, QByteArray());                   // issuer
    tbs += tlv(0x30, QByteArray(200, 'v'));           // validity, long-form length
    tbs += tlv(0x30, QByteArray());                   // subject
    tbs += key;
    // The outer SEQUENCE wraps the to-be-signed part, an empty algorithm element and a bit string.
    // spki therefore has to descend into the first element rather than scan the whole certificate.
    return tlv(0x30, tlv(0x30, tbs) + tlv(0x30, QByteArray()) + tlv(0x03, QByteArray(3, 's')));
}

struct TlvCase {
    const char* name;
    QByteArray der;
    qsizetype offset;
    // When set, the element must carry this tag; nullopt accepts any tag.
    std::optional<quint8> tag;
    // Start and end offsets of the contents, with the end exclusive; not used by error cases.
    TlvRange expected;
    const char* error;  // nullptr: success
};

}  // namespace

// The cases cover each length form, reading at an offset, empty contents, lengths that run past
// the data, the indefinite form and five length bytes. The last two are refused, as are lengths
// past the end.
TEST(Pin, TlvReadsLengthsAndRefusesMalformedOnes) {
    const std::vector<TlvCase> cases = {
        {"short form", QByteArray::fromHex("0403616263"), 0, 0x04, {2, 5}, nullptr},
        {"at an offset", QByteArray::fromHex("ff0403616263"), 1, std::nullopt, {3, 6}, nullptr},
        {"one length byte", QByteArray::fromHex("308103616263"), 0, 0x30, {3, 6}, nullptr},
        {"two length bytes",
         QByteArray::fromHex("30820100") + QByteArray(0x100, 'x'),
         0,
         0x30,
         {4, 0x104},
         nullptr},
        {"empty contents", QByteArray::fromHex("3000"), 0, 0x30, {2, 2}, nullptr},
        {"one byte left", QByteArray::fromHex("30"), 0, std::nullopt, {}, "обрезанный DER"},
        {"offset at end", QByteArray::fromHex("3000"), 2, std::nullopt, {}, "обрезанный DER"},
        {"wrong tag", QByteArray::fromHex("3100"), 0, 0x30, {}, "неожиданный тег DER"},
        {"indefinite length", QByteArray::fromHex("3080"), 0, 0x30, {}, "неверная длина DER"},
        {"five length bytes",
         QByteArray::fromHex("30850000000001ff"),
         0,
         0x30,
         {},
         "неверная длина DER"},
        {"length bytes missing", QByteArray::fromHex("308201"), 0, 0x30, {}, "неверная длина DER"},
        {"contents past the end", QByteArray::fromHex("300461"), 0, 0x30, {}, "обрезанный DER"},
        {"four-byte length past the end",
         QByteArray::fromHex("3084ffffffff00"),
         0,
         0x30,
         {},
         "обрезанный DER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            try {
                (void)_tlv(c.der, c.offset, c.tag);
                ADD_FAILURE() << "no error";
            } catch (const FormatException& e) {
                // An error case passes only if it throws FormatException with exactly the listed
                // message.
                EXPECT_EQ(e.message(), QString::fromUtf8(c.error));
            }
        } else {
            const TlvRange range = _tlv(c.der, c.offset, c.tag);
            EXPECT_EQ(range.start, c.expected.start);
            EXPECT_EQ(range.end, c.expected.end);
        }
    }
}

// The key element is returned whole, header included, whether or not the optional version element
// comes first.
TEST(Pin, SpkiIsTheWholeKeyElementWithOrWithoutVersion) {
    const QByteArray key = tlv(0x30, tlv(0x30, QByteArray("alg")) + tlv(0x03, QByteArray("k")));
    for (const bool withVersion : {true, false}) {
        SCOPED_TRACE(withVersion);
        EXPECT_EQ(spki(fakeCertificate(withVersion, key)), key);
    }
    // Something other than a SEQUENCE where the key belongs is refused.
    EXPECT_THROW((void)spki(fakeCertificate(true, tlv(0x04, "k"))), FormatException);
}

TEST(Pin, BuildPinIsTheSimulatorCertificatesKey) {
    const QByteArray der = devserverCertificate();
    ASSERT_FALSE(der.isEmpty());
    const QSslCertificate certificate(der, QSsl::Der);
    // Our own DER walk agrees with the TLS library's view of the key.
    EXPECT_EQ(spki(der), certificate.publicKey().toDer());
    // The pin computed from the certificate equals the one compiled into the build settings once
    // its prefix is stripped.
    EXPECT_EQ(spkiPin(der), stripPinPrefix(QString::fromLatin1(settings::kCertPin)));
    EXPECT_EQ(spkiPin(der).size(), 44);
}

// pinAccepts compares exactly: case matters, an empty pin or empty certificate never matches, and
// a truncated certificate fails. A sha256/ prefix is removed only by stripPinPrefix, which leaves
// an unprefixed pin unchanged.
TEST(Pin, PinnedAcceptsOnlyTheExactPin) {
    const QByteArray der = devserverCertificate();
    const QString pin = spkiPin(der);
    EXPECT_TRUE(pinAccepts(pin, der));
    EXPECT_TRUE(pinAccepts(stripPinPrefix(QStringLiteral("sha256/") + pin), der));
    EXPECT_FALSE(pinAccepts(QString(), der));
    EXPECT_FALSE(pinAccepts(pin.toLower(), der));
    EXPECT_FALSE(pinAccepts(QStringLiteral("sha256/") + pin, der));  // prefix is not stripped here
    EXPECT_FALSE(pinAccepts(pin, der.left(der.size() - 1)));
    EXPECT_FALSE(pinAccepts(pin, QByteArray()));
    EXPECT_EQ(stripPinPrefix(pin), pin);
}
