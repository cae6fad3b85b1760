#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// Pure IPv4/IPv6 address arithmetic with its own parser and formatter, so that the answers do
// not depend on the operating system's address routines. Nothing here keeps state or raises:
// bad input gives no address, false, or is skipped.
//
// An entry is a single address or an address followed by "/" and a prefix length, in either
// family: 10.0.0.0/8, 192.168.1.7, fe80::/10, ::1.
//
// The number reader behind octets, groups and prefixes tolerates white space around the digits
// and one leading sign within each item's length limit ("+1.2.3.4", an octet "-0"); negative
// values fail. This leniency is deliberate; do not tighten it.

namespace nolvara {

// True when the text, trimmed, is an IPv4 or IPv6 address.
[[nodiscard]] bool isIpAddress(const QString& text);

// True when the text, trimmed, is an IPv4 address.
[[nodiscard]] bool isIPv4(const QString& text);

// True when the address lies inside at least one entry of its own family. The families are
// never mapped onto each other (::ffff:1.1.1.1 is not in 1.0.0.0/8).
[[nodiscard]] bool ipInAny(const QString& address, const QStringList& entries);

// Addresses and inclusive "a-b" ranges that together cover every address not covered by the
// entries: IPv4 first, then IPv6, ascending within each family. Bad entries are skipped.
[[nodiscard]] QStringList addressesExcept(const QStringList& entries);

// The module's steps, visible for tests and the fuzz target only.
namespace addresses_detail {

__extension__ typedef unsigned __int128 Uint128;

struct Address {
    bool v6 = false;
    Uint128 value = 0;
};

struct Range {
    Uint128 start = 0;
    Uint128 end = 0;
    bool v6 = false;
};

[[nodiscard]] std::optional<Address> _parse(QStringView text);
[[nodiscard]] std::optional<quint32> _parse4(QStringView text);
[[nodiscard]] std::optional<Uint128> _parse6(QStringView text);
[[nodiscard]] std::optional<Range> _range(QStringView entry);
[[nodiscard]] QString _format4(quint32 value);
[[nodiscard]] QString _format6(Uint128 value);

}  // namespace addresses_detail

}  // namespace nolvara
