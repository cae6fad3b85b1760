#pragma once

#include <QStringList>

namespace nolvara {

// What bypasses the VPN: sites (domain suffixes), subnets (IPv4 or IPv6, CIDR or single
// addresses) and programs (executable file names).
struct SplitTunnel {
    QStringList domains;
    QStringList ips;
    QStringList apps;

    // True when all three lists are empty.
    [[nodiscard]] bool isEmpty() const;
    bool operator==(const SplitTunnel&) const = default;
};

// Merges list by list: this side's entries in order without repeats, then the other side's
// entries that are not there yet, in order.
[[nodiscard]] SplitTunnel operator+(const SplitTunnel& a, const SplitTunnel& b);

}  // namespace nolvara
