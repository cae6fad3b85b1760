#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "api/records.h"
#include "vpn/split_tunnel.h"

namespace nolvara {

// How the VPN outbound reaches the server: VLESS with Reality straight to the node, or VLESS over
// XHTTP through the CDN front.
enum class Transport { reality, xhttp };

// The user's or a country profile's choice. `automatic` is written "auto".
enum class VpnProtocol { automatic, reality, xhttp };

// The bare value name: "reality", "xhttp".
[[nodiscard]] QString transportName(Transport transport);
// "auto", "reality", "xhttp".
[[nodiscard]] QString vpnProtocolName(VpnProtocol protocol);
// The value whose name equals `text` exactly; `automatic` for anything else, also "".
[[nodiscard]] VpnProtocol parseVpnProtocol(const QString& text);

// The host program's image name, which always uses the tunnel in only-programs mode.
inline constexpr const char* kHostProgramImage = "nolvara.exe";

// The tunnel program's configuration document, keys in the program's expected order.
//   onlyApps: the programs that alone use the VPN (empty when that mode is off);
//   split: what bypasses the VPN, already merged with the country profile;
//   xhttpTarget: the CDN front that the xhttp transport dials.
// Raises std::invalid_argument for the xhttp transport without XHTTP settings or target.
[[nodiscard]] Json buildSingBoxConfig(const VpnConfig& config, bool lanAccess,
                                      const NodeConfig& node, const QStringList& onlyApps,
                                      const SplitTunnel& split, Transport transport,
                                      const std::optional<XhttpServer>& xhttpTarget);

// The text handed to the tunnel program: two spaces of indentation per level.
[[nodiscard]] QString encodeTunnelConfig(const Json& document);

}  // namespace nolvara
