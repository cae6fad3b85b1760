/*
 * Table-driven tests for the address helpers: parsing, prefix ranges, IPv6 text formatting, the
 * complement of a set of entries, and membership. Internal helpers from addresses_detail are
 * called directly next to the public checks. The local helpers turn each result into canonical
 * text, so every case compares a single string, with "-" standing for a rejected input. The
 * expected strings therefore pin down both what is accepted and the exact output form.
 */
#include <gtest/gtest.h>

#include "vpn/addresses.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

using namespace nolvara;
using namespace nolvara::addresses_detail;

namespace {

// Whole-family ranges in the "start-end" form that addressesExcept writes.
const QString kAll4 = QStringLiteral("0.0.0.0-255.255.255.255");
const QString kAll6 = QStringLiteral("::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

// Joins two 64-bit halves into one value; v6(1, 0) is 2^64, which formats as 0:0:0:1::.
Uint128 v6(quint64 high, quint64 low) {
    return (Uint128(high) << 64) | low;
}

// The canonical text of what _parse reads, or "-" when it fails.
QString parsed(const char* text) {
    // The result's v6 flag picks the formatter; IPv4 values fit in the low 32 bits, so the cast
    // keeps them whole.
    const auto a = _parse(QString::fromUtf8(text));
    if (!a) {
        return QStringLiteral("-");
    }
    return a->v6 ? _format6(a->value) : _format4(quint32(a->value));
}

// The range of an entry as "start end", or "-" when the entry gives none.
QString range(const char* entry) {
    const auto r = _range(QString::fromUtf8(entry));
    if (!r) {
        return QStringLiteral("-");
    }
    // Both ends are written in the entry's own family.
    const auto format = [&](Uint128 v) { return r->v6 ? _format6(v) : _format4(quint32(v)); };
    return format(r->start) + u' ' + format(r->end);
}

QStringList list(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* item : items) {
        out.append(QString::fromUtf8(item));
    }
    return out;
}

}  // namespace

// Shows the accepted quirks: leading zeros read as decimal, a sign or a blank before a component,
// a scope after '%' dropped, and brackets only when the scope sits outside them. Among the
// rejected inputs are negative values, a four-digit IPv4 component, hex, non-ASCII digits, and a
// dotted quad that is not at the end of its side.
TEST(Addresses, ParseReadsBothFamiliesWithTheDocumentedQuirks) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"010.001.0.9", "10.1.0.9"},  // leading zeros are decimal
        {"+1.2.3.4", "1.2.3.4"},
        {"1.2.3.-0", "1.2.3.0"},
        {"1. 2.3.4", "1.2.3.4"},
        {"1.2.3.4 ", "1.2.3.4"},  // _parse itself does not trim, the number reader does
        {"1.2.3.-1", "-"},
        {"1.2.3.+-1", "-"},
        {"1.2.3.+ 1", "-"},
        {"1.2.3.0010", "-"},
        {"1.2.3", "-"},
        {"1.2.3.4.5", "-"},
        {"256.1.1.1", "-"},
        {"1..2.3", "-"},
        {"1.2.3.", "-"},
        {"1.2.3.0x1", "-"},
        {"1.2.3.٣", "-"},  // only ASCII digits
        {"", "-"},
        {"example.com", "-"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"ABCD:EF01::", "abcd:ef01::"},
        {"0001:0:0:0:0:0:0:0001", "1::1"},
        {"::ffff:1.2.3.4", "::ffff:102:304"},
        {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
        {"1.2.3.4::", "102:304::"},  // a dotted quad is read at the end of either side
        {"::1.2.3.4:5", "-"},
        {"::1.2.3", "-"},
        {"[::1]", "::1"},
        {"fe80::1%12", "fe80::1"},
        {"fe80::1%", "fe80::1"},
        {"[fe80::1%12]", "-"},
        {"[fe80::1]%12", "fe80::1"},
        {"::-0", "::"},
        {"::+ff", "::ff"},
        {"::-1", "-"},
        {":: 1", "::1"},
        {"::+ffff", "-"},  // five characters
        {"12345::1", "-"},
        {"1::2::3", "-"},
        {":::", "-"},
        {"::::", "-"},
        {"1:::2", "-"},
        {":1::", "-"},
        {"1:2:3:4:5:6:7", "-"},
        {"1:2:3:4:5:6:7:8::", "-"},
        {"1:2:3:4:5:6:7:8:9", "-"},
        {"::g", "-"},
        {"[::1", "-"},
        {"[]", "-"},
    };
    for (const auto& c : cases) {
        // Streaming the input names the failing row, since the table runs inside one test.
        EXPECT_EQ(parsed(c.text), QString::fromUtf8(c.expected)) << c.text;
    }
}

// The public checks trim blanks, accept bracketed and scoped IPv6, and reject partial addresses,
// host names and CIDR entries. isIPv4 is false for every IPv6 input.
TEST(Addresses, PublicChecksTrimAndTellTheFamilies) {
    const struct {
        const char* text;
        bool ip;
        bool v4;
    } cases[] = {
        {" 1.2.3.4\t", true, true}, {"::1", true, false},
        {" [::1] ", true, false},   {"fe80::1%eth0", true, false},
        {"1.2.3", false, false},    {"vpn.example.com", false, false},
        {"", false, false},         {"10.0.0.0/8", false, false},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(isIpAddress(text), c.ip) << c.text;
        EXPECT_EQ(isIPv4(text), c.v4) << c.text;
    }
}

TEST(Addresses, RangesAlignToThePrefix) {
    const struct {
        const char* entry;
        const char* expected;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0 10.255.255.255"},
        {"10.1.2.3/8", "10.0.0.0 10.255.255.255"},
        {"192.168.1.7", "192.168.1.7 192.168.1.7"},
        {"0.0.0.0/0", "0.0.0.0 255.255.255.255"},
        {"1.2.3.4/32", "1.2.3.4 1.2.3.4"},
        {"1.2.3.4/ 24", "1.2.3.0 1.2.3.255"},
        {"1.2.3.4/+24", "1.2.3.0 1.2.3.255"},
        {"1.2.3.4/-0", "0.0.0.0 255.255.255.255"},
        {"1.2.3.4/00000000000000000000024", "1.2.3.0 1.2.3.255"},
        {"fe80::/10", "fe80:: febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::/0", ":: ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::1", "::1 ::1"},
        {"2001:db8::1/128", "2001:db8::1 2001:db8::1"},
        {"2001:db8::1/127", "2001:db8:: 2001:db8::1"},
        {"fe80::1%eth0/64", "fe80:: fe80::ffff:ffff:ffff:ffff"},
        {"10.0.0.0/33", "-"},
        {"::1/129", "-"},
        {"1.2.3.4/8/9", "-"},
        {"1.2.3.4/", "-"},
        {"1.2.3.4/-8", "-"},
        {"1.2.3.4/0x8", "-"},
        {"1.2.3.4/99999999999999999999999", "-"},
        {"/8", "-"},
        {"host.example/8", "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(range(c.entry), QString::fromUtf8(c.expected)) << c.entry;
    }
}

// Only a run of two or more zero groups is compressed; the longest run wins and the first wins a
// tie. In 1:0:0:2:0:0:0:3 the three-group run goes, giving 1:0:0:2::3. Single zeros stay as 0, hex
// is lowercase, and no dotted quad is written.
TEST(Addresses, Format6CompressesTheFirstLongestZeroRun) {
    const struct {
        Uint128 value;
        const char* expected;
    } cases[] = {
        {0, "::"},
        {1, "::1"},
        {v6(0x0001000000000000, 0), "1::"},
        {v6(0x0001000000000002, 0x0000000000030004), "1::2:0:0:3:4"},
        {v6(0x0001000000000002, 0x0000000000000003), "1:0:0:2::3"},
        {v6(0x0001000000020003, 0x0004000500060007), "1:0:2:3:4:5:6:7"},
        {v6(0x0000000100020003, 0x0004000500060000), "0:1:2:3:4:5:6:0"},
        {v6(0x0000000000010000, 0), "0:0:1::"},
        {v6(0, 0x0000FFFF01020304), "::ffff:102:304"},
        {v6(0xABCD0EF000000000, 0x00000000000A00BC), "abcd:ef0::a:bc"},
        {~Uint128(0), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_format6(c.value), QString::fromUtf8(c.expected)) << c.expected;
    }
    // _format4 reads the integer most significant byte first: 0x0A00FF01 is 10.0.255.1.
    EXPECT_EQ(_format4(0), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(_format4(0x0A00FF01), QStringLiteral("10.0.255.1"));
}

TEST(Addresses, ExceptCoversEverythingOutsideTheEntries) {
    const struct {
        QStringList entries;
        QStringList expected;
    } cases[] = {
        {{}, {kAll4, kAll6}},
        {list({"0.0.0.0/0"}), {kAll6}},
        {list({"::/0"}), {kAll4}},
        {list({"0.0.0.0/0", "::/0"}), {}},
        {list({"10.0.0.0/8", "192.168.0.0/16"}),
         list({"0.0.0.0-9.255.255.255", "11.0.0.0-192.167.255.255", "192.169.0.0-255.255.255.255"})
             << kAll6},
        // unsorted, nested, overlapping and adjacent entries merge
        {list({"192.168.0.0/16", "10.1.0.0/16", "10.0.0.0/8", "10.200.0.0/9", "11.0.0.0/8"}),
         list({"0.0.0.0-9.255.255.255", "12.0.0.0-192.167.255.255", "192.169.0.0-255.255.255.255"})
             << kAll6},
        // one-address gaps are written alone
        {list({"10.0.0.0/30", "10.0.0.5", "10.0.0.6/31", "0.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3",
               "64.0.0.0/2", "128.0.0.0/1", "8.0.0.0/7"}),
         list({"10.0.0.4", "10.0.0.8-15.255.255.255"}) << kAll6},
        // ranges that end at the top of the space end the search without wrapping
        {list({"255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::"}),
         list({"0.0.0.0-255.255.255.254", "::1-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"})},
        {list({"128.0.0.0/1", "200.0.0.0/8", "8000::/1", "ff00::/8", "::1"}),
         list({"0.0.0.0-127.255.255.255", "::", "::2-7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})},
        // bad entries are skipped; blanks around an entry are trimmed
        {list({"", "host.example", "10.0.0.0/33", "::1/129", "1.2.3", "1.2.3.4.5", "256.1.1.1",
               "1.2.3.4/8/9", " 0.0.0.0/1 ", "\t8000::/1"}),
         list({"128.0.0.0-255.255.255.255", "::-7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})},
        {list({"fe80::/10", "::ffff:0:0/96", "2001:db8::/32"}),
         QStringList{kAll4} << list({"::-::fffe:ffff:ffff",
                                     "::1:0:0:0-2001:db7:ffff:ffff:ffff:ffff:ffff:ffff",
                                     "2001:db9::-fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                     "fec0::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})},
    };
    for (const auto& c : cases) {
        // Joining the entries with commas makes the failure message show which row failed.
        EXPECT_EQ(addressesExcept(c.entries), c.expected) << c.entries.join(u',').toStdString();
    }
}

TEST(Addresses, IpInAnyMatchesOnlyItsOwnFamily) {
    const QStringList entries = list({"bad", "1.0.0.0/8", "10.1.2.3/16", "fe80::/10", "::1"});
    const struct {
        const char* address;
        bool expected;
    } cases[] = {
        {"1.1.1.1", true},
        {" 1.255.255.255 ", true},
        {"2.0.0.0", false},
        {"10.1.200.9", true},
        {"10.2.0.0", false},
        {"::ffff:1.1.1.1", false},
        {"fe80::1%3", true},
        {"febf:ffff::", true},
        {"fec0::", false},
        {"::1", true},
        {"::2", false},
        {"0.0.0.1", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipInAny(QString::fromUtf8(c.address), entries), c.expected) << c.address;
    }
    EXPECT_FALSE(ipInAny(QStringLiteral("1.2.3.4"), {}));
    EXPECT_TRUE(ipInAny(QStringLiteral("1.2.3.4"), list({" 0.0.0.0/0 "})));
    // Here ::/0 belongs to the other family and /33 is not a valid prefix, so nothing matches.
    EXPECT_FALSE(ipInAny(QStringLiteral("1.2.3.4"), list({"::/0", "1.2.3.4/33"})));
}
