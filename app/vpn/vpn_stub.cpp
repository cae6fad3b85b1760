// Placeholder until this library has its first unit.
namespace nolvara::vpn_placeholder {
int unused();
int unused() { return 0; }
}  // namespace nolvara::vpn_placeholder
