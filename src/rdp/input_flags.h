#pragma once
// RDP input flags (MS-RDPBCGR 2.2.8.1.1.3.1.1) as the page and the copilot
// hand them over, turned into what goes on the wire.

#include <cstdint>

namespace tarnel::rdp {

constexpr std::uint32_t KbdFlagsExtended = 0x0100;
constexpr std::uint32_t KbdFlagsDown = 0x4000;
constexpr std::uint32_t KbdFlagsRelease = 0x8000;

constexpr std::uint32_t PtrFlagsWheelNegative = 0x0100;
constexpr std::uint32_t PtrFlagsWheel = 0x0200;
constexpr std::uint32_t PtrFlagsHWheel = 0x0400;
// One notch of a mouse wheel.
constexpr std::uint32_t WheelNotch = 120;

struct KeyEvent {
    std::uint16_t flags;
    std::uint8_t code;
};

// A scancode of 256 or more is an extended key (0xE0 in the second byte).
KeyEvent keyEvent(std::uint32_t scancode, bool pressed);

// Wheel events that carry no rotation amount get one notch in their
// direction (a 9-bit two's complement amount when WheelNeg is set); every
// other flag passes unchanged.
std::uint32_t mouseFlags(std::uint32_t flags);

} // namespace tarnel::rdp
