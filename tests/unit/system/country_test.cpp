/*
 * Tests how a country code is picked: countryFrom prefers a usable region code and otherwise falls
 * back to the time zone, countryByTimezone knows only fixed sets of Chinese and Russian zone
 * names, and regionFrom reads the region value out of registry query text.
 */
#include <gtest/gtest.h>

#include "fakes/windows_tools/fake_windows_tools.h"
#include "system/country.h"

using namespace nolvara;

namespace {
// A null pointer becomes std::nullopt, so a table row can leave out the region, the time zone or
// the expected country.
std::optional<QString> text(const char* value) {
    return value ? std::optional<QString>(QString::fromUtf8(value)) : std::nullopt;
}
}  // namespace

// The region is trimmed and upper-cased (" de " gives "DE"), and "001", the empty string, "R1" and
// "Ж" are passed over so the time zone decides instead.
TEST(Country, RegionWinsOverTimeZone) {
    struct Case {
        const char* region;
        const char* timeZone;
        const char* country;
    } cases[] = {
        {"ru", "China Standard Time", "RU"},
        {" de ", "Russian Standard Time", "DE"},  // a user in Russia with the region Germany
        {"Us", nullptr, "US"},
        {nullptr, "China Standard Time", "CN"},
        {nullptr, "Asia/Urumqi", "CN"},
        {"001", "Russian Standard Time", "RU"},  // the world region is no country
        {"", "Europe/Kaliningrad", "RU"},
        {"RUS", "Russia Time Zone 11", "RU"},
        {"R1", "W-SU", "RU"},
        {nullptr, "Belarus Standard Time", nullptr},
        {"001", "FLE Standard Time", nullptr},
        {nullptr, nullptr, nullptr},
        {"Ж", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The failure message names the row, with "-" for a missing input.
        EXPECT_EQ(countryFrom(text(c.region), text(c.timeZone)), text(c.country))
            << (c.region ? c.region : "-") << " / " << (c.timeZone ? c.timeZone : "-");
    }
}

TEST(Country, TimeZoneSetsAreExact) {
    const char* china[] = {"Asia/Shanghai", "Asia/Urumqi", "Asia/Chongqing",     "Asia/Harbin",
                           "Asia/Kashgar",  "PRC",         "China Standard Time"};
    for (const char* zone : china) {
        EXPECT_EQ(countryByTimezone(QString::fromLatin1(zone)), QStringLiteral("CN")) << zone;
    }
    const char* russia[] = {"Europe/Moscow",
                            "Europe/Samara",
                            "Europe/Ulyanovsk",
                            "Europe/Kirov",
                            "Asia/Novokuznetsk",
                            "Asia/Ust-Nera",
                            "Asia/Srednekolymsk",
                            "Asia/Anadyr",
                            "W-SU",
                            "Russian Standard Time",
                            "Russia Time Zone 3",
                            "N. Central Asia Standard Time",
                            "North Asia East Standard Time",
                            "Transbaikal Standard Time",
                            "Russia Time Zone 10",
                            "Sakhalin Standard Time"};
    for (const char* zone : russia) {
        EXPECT_EQ(countryByTimezone(QString::fromLatin1(zone)), QStringLiteral("RU")) << zone;
    }
    // Zone names must match exactly: a lower-case or space-padded "Europe/Moscow" is rejected, and
    // neighbouring zones such as Minsk or Hong Kong give no country.
    const char* neither[] = {"europe/moscow",
                             "Europe/Moscow ",
                             "Asia/Hong_Kong",
                             "Asia/Taipei",
                             "Europe/Minsk",
                             "Europe/Kyiv",
                             "UTC",
                             ""};
    for (const char* zone : neither) {
        EXPECT_EQ(countryByTimezone(QString::fromLatin1(zone)), std::nullopt) << zone;
    }
}

// The fixtures are stored registry query output, one for Russia and one for the world region.
TEST(Country, RegionFromRegistryOutput) {
    using nolvara::fakes::FakeWindowsTools;
    EXPECT_EQ(
        regionFrom(QString::fromUtf8(FakeWindowsTools::fixture(QStringLiteral("reg_geo_ru.txt")))),
        QStringLiteral("ru"));
    EXPECT_EQ(regionFrom(QString::fromUtf8(
                  FakeWindowsTools::fixture(QStringLiteral("reg_geo_world.txt")))),
              std::nullopt);
    // A three-letter value is rejected even though Russia is meant.
    EXPECT_EQ(regionFrom(QStringLiteral("    Name    REG_SZ    RUS\r\n")), std::nullopt);
    // A line without a trailing newline still parses, and the value keeps its case.
    EXPECT_EQ(regionFrom(QStringLiteral("    Name    REG_SZ    DE")), QStringLiteral("DE"));
    // Only the value named "Name" counts, and only in that exact case, as the next line shows.
    EXPECT_EQ(regionFrom(QStringLiteral("    Nation    REG_SZ    203\r\n")), std::nullopt);
    EXPECT_EQ(regionFrom(QStringLiteral("    name    reg_sz    ru")), std::nullopt);
}
