// Placeholder until this library has its first unit.
namespace nolvara::api_placeholder {
int unused();
int unused() { return 0; }
}  // namespace nolvara::api_placeholder
