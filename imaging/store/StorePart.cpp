/*
 * Tries to reserve memory for packed bytes first and sends them to the spill file when refused,
 * keeping separate totals for both.
 */
#include "imaging/store/StorePart.h"

namespace imaging {

void StorePart::Keep(PackedBytes& packed, std::size_t recordBytes) {
    if (held_.TryGrow(packed.ByteSize() + recordBytes)) return;
    Spill(packed);
}

void StorePart::Spill(PackedBytes& packed) {
    if (packed.Spilled()) return;
    const std::size_t size = packed.PackedSize();
    packed.SpillTo(spill_);
    // Added after the write, so a SpillTo that throws leaves the total unchanged.
    spilled_ += size;
}

PackedBytes StorePart::Pack(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& scratch,
                            const PackedBytes::BlockCheck& check, bool asIs) {
    PackedBytes::Keeping keeping;
    keeping.hold = [this](std::size_t bytes) { return held_.TryGrow(bytes); };
    keeping.give = [this](std::size_t bytes) { held_.Shrink(bytes); };
    keeping.spill = &spill_;
    keeping.asIs = asIs;
    PackedBytes packed = PackedBytes::Pack(data, size, scratch, keeping, check);
    // PackedSize includes blocks first held, then moved out, so one addition suffices.
    if (packed.Spilled()) spilled_ += packed.PackedSize();
    return packed;
}

void StorePart::StartOver() {
    held_.Clear();
    // PackedBytes spilled earlier keep their old offsets, so they must not be unpacked afterwards.
    spill_.Rewind(0);
    spilled_ = 0;
}

void StorePart::Close() {
    StartOver();
    spill_.Close();
}

}  // namespace imaging
