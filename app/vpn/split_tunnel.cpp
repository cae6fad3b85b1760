/*
 * Merges and tests the three bypass lists of a SplitTunnel. Merging keeps the order in which
 * entries are first seen and drops every repeat, including repeats within one side.
 */
#include "vpn/split_tunnel.h"

#include <QSet>

namespace nolvara {

namespace {

// One seen-set spans a and then b, so {x, y, x} merged with {y, z} gives {x, y, z}.
QStringList merged(const QStringList& a, const QStringList& b) {
    QStringList out;
    QSet<QString> seen;
    for (const QStringList* list : {&a, &b}) {
        for (const QString& entry : *list) {
            if (!seen.contains(entry)) {
                seen.insert(entry);
                out.append(entry);
            }
        }
    }
    return out;
}

}  // namespace

bool SplitTunnel::isEmpty() const {
    return domains.isEmpty() && ips.isEmpty() && apps.isEmpty();
}

SplitTunnel operator+(const SplitTunnel& a, const SplitTunnel& b) {
    return {merged(a.domains, b.domains), merged(a.ips, b.ips), merged(a.apps, b.apps)};
}

}  // namespace nolvara
