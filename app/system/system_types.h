#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Records exchanged between the application core and the Windows services.
namespace nolvara {

// One running program as the program picker shows it.
struct InstalledApp {
    QString displayName;
    QString fileName;  // executable file name, e.g. "chrome.exe"

    bool operator==(const InstalledApp&) const = default;
};

// The autostart task: whether it exists, and whether it starts the client without its window.
struct Autostart {
    bool enabled = false;
    bool minimized = false;

    bool operator==(const Autostart&) const = default;
};

// Outcome of starting an installer; on Windows always `started`.
enum class InstallResult { started, needPermission };

// What the public trace page reports about this machine.
struct PublicAddress {
    std::optional<QString> country;  // two-letter code; none for an unlocated address
    std::optional<QString> ip;

    bool operator==(const PublicAddress&) const = default;
};

// Raw observations of the leak test.
struct LeakSample {
    QStringList serverIps;        // addresses of the VPN server's host
    std::optional<QString> ipv4;  // public IPv4 address seen by the trace page
    std::optional<QString> ipv6;  // public IPv6 address, none without IPv6 connectivity
    QStringList resolvers;        // addresses the system's DNS resolvers appear from
    QStringList localV6;          // global IPv6 addresses of this machine's interfaces

    bool operator==(const LeakSample&) const = default;
};

}  // namespace nolvara
