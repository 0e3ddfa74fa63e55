#include "rdp/input_flags.h"

namespace tarnel::rdp {

KeyEvent keyEvent(std::uint32_t scancode, bool pressed)
{
    std::uint16_t flags = pressed ? KbdFlagsDown : KbdFlagsRelease;
    if (scancode >= 0x100) flags |= KbdFlagsExtended;
    return {flags, static_cast<std::uint8_t>(scancode & 0xFF)};
}

std::uint32_t mouseFlags(std::uint32_t flags)
{
    if (!(flags & (PtrFlagsWheel | PtrFlagsHWheel))) return flags;
    // The low 8 bits are the magnitude; with the sign bit alone they would
    // say -256, which no wheel sends: read both as "no amount given".
    if ((flags & 0xFF) != 0) return flags;
    if (flags & PtrFlagsWheelNegative) return flags | ((0x200 - WheelNotch) & 0xFF); // -120 -> 0x188
    return flags | WheelNotch;
}

} // namespace tarnel::rdp
