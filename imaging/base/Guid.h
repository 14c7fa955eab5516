// 16-byte identifiers for frame dimensions and encoders, laid out as the platform's GUIDs.
#pragma once

#include <array>
#include <cstdint>

namespace imaging {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    bool IsNull() const { return *this == Guid{}; }
    friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

// The time dimension of animated images: 6AEDBD6D-3FB5-418A-83A6-7F45229DC872.
inline constexpr Guid FrameDimensionTime{
    0x6AEDBD6D, 0x3FB5, 0x418A, {0x83, 0xA6, 0x7F, 0x45, 0x22, 0x9D, 0xC8, 0x72}};

}  // namespace imaging
