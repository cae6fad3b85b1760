/*
 * Works out a two-letter country code from two local commands. "reg query" reads the Windows
 * account's Geo region and "tzutil /g" reads the time zone, both through _run. detectCountry runs
 * both commands, then hands their results to countryFrom. countryFrom prefers a valid region and
 * otherwise maps the time zone through two fixed sets that yield only CN or RU. Any exception
 * along the way becomes none.
 */
#include "system/country.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <algorithm>

#include "system/system_commands.h"

namespace nolvara {

namespace {

QString regProgram() {
    return QStringLiteral("reg");
}

// Asks only for the "Name" value under the account's Geo key; regionFrom expects output of the
// form "Name    REG_SZ    FR".
QStringList geoQuery() {
    return {QStringLiteral("query"), QStringLiteral("HKCU\\Control Panel\\International\\Geo"),
            QStringLiteral("/v"), QStringLiteral("Name")};
}

QString tzutilProgram() {
    return QStringLiteral("tzutil");
}

QStringList tzutilArguments() {
    return {QStringLiteral("/g")};
}

// Copies Latin-1 literals into a set, which gives the zone lookups exact, case-sensitive matching.
QSet<QString> nameSet(std::initializer_list<const char*> names) {
    QSet<QString> set;
    for (const char* name : names) {
        set.insert(QString::fromLatin1(name));
    }
    return set;
}

// Function-local static: built on the first call and shared afterwards; C++ makes that first
// initialization happen once even across threads.
const QSet<QString>& chinaZones() {
    static const QSet<QString> zones =
        nameSet({"Asia/Shanghai", "Asia/Urumqi", "Asia/Chongqing", "Asia/Harbin", "Asia/Kashgar",
                 "PRC", "China Standard Time"});
    return zones;
}

const QSet<QString>& russiaZones() {
    static const QSet<QString> zones = nameSet({
        "Europe/Moscow",
        "Europe/Kaliningrad",
        "Europe/Samara",
        "Europe/Volgograd",
        "Europe/Saratov",
        "Europe/Ulyanovsk",
        "Europe/Astrakhan",
        "Europe/Kirov",
        "Asia/Yekaterinburg",
        "Asia/Omsk",
        "Asia/Novosibirsk",
        "Asia/Barnaul",
        "Asia/Tomsk",
        "Asia/Novokuznetsk",
        "Asia/Krasnoyarsk",
        "Asia/Irkutsk",
        "Asia/Chita",
        "Asia/Yakutsk",
        "Asia/Khandyga",
        "Asia/Vladivostok",
        "Asia/Ust-Nera",
        "Asia/Magadan",
        "Asia/Sakhalin",
        "Asia/Srednekolymsk",
        "Asia/Kamchatka",
        "Asia/Anadyr",
        "W-SU",
        "Russian Standard Time",
        "Kaliningrad Standard Time",
        "Russia Time Zone 3",
        "Volgograd Standard Time",
        "Saratov Standard Time",
        "Astrakhan Standard Time",
        "Ekaterinburg Standard Time",
        "Omsk Standard Time",
        "N. Central Asia Standard Time",
        "Altai Standard Time",
        "Tomsk Standard Time",
        "North Asia Standard Time",
        "North Asia East Standard Time",
        "Transbaikal Standard Time",
        "Yakutsk Standard Time",
        "Vladivostok Standard Time",
        "Magadan Standard Time",
        "Sakhalin Standard Time",
        "Russia Time Zone 10",
        "Russia Time Zone 11",
    });
    return zones;
}

// Expects input that is already trimmed and upper-cased; "DE" passes, while "D", "DEU" and "d1"
// fail.
bool isCountryCode(const QString& text) {
    return text.size() == 2 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return c >= QLatin1Char('A') && c <= QLatin1Char('Z');
           });
}

}  // namespace

std::optional<QString> regionFrom(const QString& registryOutput) {
    // The \b after two letters rejects longer values such as "DEU", and a numeric value never
    // matches. From "Name    REG_SZ    fr" it captures "fr", keeping its case; countryFrom
    // upper-cases it later.
    static const QRegularExpression name(QStringLiteral(R"(Name\s+REG_SZ\s+([A-Za-z]{2})\b)"));
    const auto match = name.match(registryOutput);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1);
}

QCoro::Task<std::optional<QString>> _windowsRegion() {
    const auto output = co_await _run(regProgram(), geoQuery());
    if (!output) {
        co_return std::nullopt;
    }
    co_return regionFrom(*output);
}

// Both commands run even when the region alone would decide. The catch turns an exception from
// either await into none, so callers never see a failure.
QCoro::Task<std::optional<QString>> detectCountry() {
    try {
        const auto region = co_await _windowsRegion();
        const auto timeZone = co_await _run(tzutilProgram(), tzutilArguments());
        co_return countryFrom(region, timeZone);
    } catch (...) {
        co_return std::nullopt;
    }
}

// Region " ru" becomes "RU". A region such as "R1" is ignored, and the time zone decides instead;
// for example, no region with "Asia/Omsk" gives "RU".
std::optional<QString> countryFrom(const std::optional<QString>& region,
                                   const std::optional<QString>& timeZone) {
    if (region) {
        const QString code = region->trimmed().toUpper();
        if (isCountryCode(code)) {
            return code;
        }
    }
    if (timeZone) {
        return countryByTimezone(*timeZone);
    }
    return std::nullopt;
}

// The two sets share no names, so the checking order does not change any result; any other zone
// gives none.
std::optional<QString> countryByTimezone(const QString& timeZone) {
    if (chinaZones().contains(timeZone)) {
        return QStringLiteral("CN");
    }
    if (russiaZones().contains(timeZone)) {
        return QStringLiteral("RU");
    }
    return std::nullopt;
}

}  // namespace nolvara
