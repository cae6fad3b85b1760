/*
 * Wraps and unwraps a byte string with the Windows DPAPI for the current user, adding a fixed
 * entropy value and forbidding any prompt. protect and unprotect share one routine, which returns
 * empty on any failure.
 */
#include "core/key_protection.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
// clang-format on

#include <limits>

namespace nolvara::keyprotection {

namespace {

// Not a secret: it only keeps another program's DPAPI blob of this user from passing for ours.
constexpr unsigned char kEntropy[] = "Nolvara VPN settings key";

std::optional<Bytes> run(const Bytes& input, bool protecting) {
    // DATA_BLOB lengths are DWORD, so larger input is refused rather than truncated.
    if (input.size() > std::numeric_limits<DWORD>::max()) {
        return std::nullopt;
    }
    DATA_BLOB in{static_cast<DWORD>(input.size()), const_cast<BYTE*>(input.data())};
    DATA_BLOB entropy{static_cast<DWORD>(sizeof kEntropy - 1), const_cast<BYTE*>(kEntropy)};
    DATA_BLOB out{0, nullptr};
    const BOOL ok = protecting ? CryptProtectData(&in, L"Nolvara VPN", &entropy, nullptr, nullptr,
                                                  CRYPTPROTECT_UI_FORBIDDEN, &out)
                               : CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr,
                                                    CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) {
        return std::nullopt;
    }
    Bytes result(out.pbData, out.pbData + out.cbData);
    // Only the unwrapped output is secret, so only it is zeroed before LocalFree releases the
    // system buffer.
    if (!protecting) {
        SecureZeroMemory(out.pbData, out.cbData);
    }
    LocalFree(out.pbData);
    return result;
}

}  // namespace

std::optional<Bytes> protect(const Bytes& secret) {
    return run(secret, true);
}

std::optional<Bytes> unprotect(const Bytes& blob) {
    return run(blob, false);
}

}  // namespace nolvara::keyprotection
