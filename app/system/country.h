#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

// The user's country as Windows itself suggests it, without any network request: the region of
// the Windows account first, the time zone as a fallback (which knows only China and Russia).
namespace nolvara {

// The detected two-letter country code, or none. Never fails.
[[nodiscard]] QCoro::Task<std::optional<QString>> detectCountry();

// The two letters of the account's Windows region, or none (a numeric region gives none).
[[nodiscard]] QCoro::Task<std::optional<QString>> _windowsRegion();
// The same from the registry query's output.
[[nodiscard]] std::optional<QString> regionFrom(const QString& registryOutput);

// The region when it is a valid code (upper-cased), otherwise what the time zone says.
[[nodiscard]] std::optional<QString> countryFrom(const std::optional<QString>& region,
                                                 const std::optional<QString>& timeZone);

// "CN" or "RU" for the time zones (IANA or Windows identifiers, exact) of those countries.
[[nodiscard]] std::optional<QString> countryByTimezone(const QString& timeZone);

}  // namespace nolvara
