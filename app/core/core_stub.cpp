// Placeholder until this library has its first unit.
namespace nolvara::core_placeholder {
int unused();
int unused() { return 0; }
}  // namespace nolvara::core_placeholder
