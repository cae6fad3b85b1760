#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace nolvara::devserver {

// The settings document every device receives unless the admin listener replaced it: several
// nodes and countries, country profiles (one with bypass lists, one that sends API traffic
// through the CDN, "default") and backup-transport settings. Without "version", "device" and
// "account": the backend adds those for each device.
[[nodiscard]] Json defaultConfigTemplate();

// The server's own (Russian) message for one of its error codes; a generic text for others.
[[nodiscard]] std::string serverMessage(std::string_view errorCode);

// Devices that an account created with a "FULL" code already has.
struct DemoDevice {
    std::string name;
    std::string platform;
    int ageDays;
};
[[nodiscard]] const std::vector<DemoDevice>& demoDevices();

// The code alphabet of sign-in codes.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace nolvara::devserver
