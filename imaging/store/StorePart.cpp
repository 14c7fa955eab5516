/*
 * Reserves memory for packed bytes and spills them when the reservation is refused.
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
    // Added after the move, so a spill that throws leaves the count unchanged.
    spilled_ += size;
}

void StorePart::StartOver() {
    held_.Clear();
    spill_.Rewind(0);
    spilled_ = 0;
}

void StorePart::Close() {
    StartOver();
    spill_.Close();
}

}  // namespace imaging
