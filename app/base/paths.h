#pragma once

#include <QString>

namespace nolvara {

// The application's per-user folder for the log, the tunnel's data and firewall.txt:
// "%LOCALAPPDATA%/Nolvara VPN" when LOCALAPPDATA is set (always on Windows; tests set it too),
// otherwise the platform's per-user data folder on Linux and macOS, then the temporary folder,
// followed by "/Nolvara VPN". Empty only when no folder can be determined. Not created here.
[[nodiscard]] QString appDataDir();

// The folder name under the per-user folder.
inline constexpr const char* kAppFolderName = "Nolvara VPN";

}  // namespace nolvara
