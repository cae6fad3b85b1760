// Placeholder until this library has its first unit.
namespace nolvara::system_placeholder {
int unused();
int unused() { return 0; }
}  // namespace nolvara::system_placeholder
