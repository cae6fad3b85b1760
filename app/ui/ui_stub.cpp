// Placeholder until this library has its first unit.
namespace nolvara::ui_placeholder {
int unused();
int unused() {
    return 0;
}
}  // namespace nolvara::ui_placeholder
