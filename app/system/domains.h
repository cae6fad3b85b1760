#pragma once

#include <QString>
#include <string_view>

// Internationalised domain names in the ASCII form that the tunnel program's routing rules take.

namespace nolvara {

// Lower-cases the name (Unicode default lower-casing), then replaces every label that holds a
// code point above 127 by "xn--" and its Punycode. Labels are separated by "." only; empty
// labels stay. No IDNA mapping, normalisation, validation or length limit is applied.
[[nodiscard]] QString domainToAscii(const QString& domain);

// RFC 3492 Punycode of a sequence of code points, with lower-case digits and no "xn--".
[[nodiscard]] QString punycodeEncode(std::u32string_view codePoints);

}  // namespace nolvara
