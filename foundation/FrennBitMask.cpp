/*
 * Reads and writes single bits of the stored value; an index outside 0..Size()-1 reads false and
 * writes nothing, so the shift stays below 32.
 */
#include "foundation/FrennBitMask.h"

namespace orvex {

TFrennBitMask::TFrennBitMask(int sizeBytes, bool allOn) : FSize(sizeBytes) { FlipAll(allOn); }

bool TFrennBitMask::GetBit(int index) const {
  if (index < 0 || index >= Size()) return false;
  return (FMask >> index) & 1u;
}

void TFrennBitMask::SetBit(int index, bool value) {
  if (index < 0 || index >= Size()) return;
  const uint32_t bit = 1u << index;
  FMask = value ? (FMask | bit) : (FMask & ~bit);
}

}  // namespace orvex
