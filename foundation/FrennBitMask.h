#pragma once

#include <cstdint>

namespace orvex {

// A set of 8, 16 or 32 Boolean flags kept as the bits of one unsigned value of that width.
// Bit i is the bit of value 2^i. Out-of-range bit numbers read as false and are ignored on write.
// Not thread safe: a mask belongs to the thread that uses it.
class TFrennBitMask {
 public:
  virtual ~TFrennBitMask() = default;

  // Number of bits: 8, 16 or 32.
  int Size() const { return FSize * 8; }

  void Clear() { FMask = 0; }
  // Every bit 1 in the mask's width.
  void TurnAllOn() { FMask = AllOnes(); }
  // Sets every bit to `state` (all on or all off; it does not invert).
  void FlipAll(bool state) { state ? TurnAllOn() : Clear(); }

  bool GetBit(int index) const;
  void SetBit(int index, bool value);

 protected:
  // Only the fixed-width classes create masks, so the width is always 1, 2 or 4 bytes.
  TFrennBitMask(int sizeBytes, bool allOn);

  uint32_t RawValue() const { return FMask; }
  void SetRawValue(uint32_t value) { FMask = value & AllOnes(); }

 private:
  uint32_t AllOnes() const { return FSize == 4 ? 0xFFFFFFFFu : ((1u << (FSize * 8)) - 1u); }

  uint32_t FMask = 0;
  int FSize;
};

class TFrennBitMask8 : public TFrennBitMask {
 public:
  explicit TFrennBitMask8(bool allOn = false) : TFrennBitMask(1, allOn) {}
  explicit TFrennBitMask8(uint8_t value) : TFrennBitMask(1, false) { SetValue(value); }
  uint8_t Value() const { return static_cast<uint8_t>(RawValue()); }
  void SetValue(uint8_t value) { SetRawValue(value); }
};

class TFrennBitMask16 : public TFrennBitMask {
 public:
  explicit TFrennBitMask16(bool allOn = false) : TFrennBitMask(2, allOn) {}
  explicit TFrennBitMask16(uint16_t value) : TFrennBitMask(2, false) { SetValue(value); }
  uint16_t Value() const { return static_cast<uint16_t>(RawValue()); }
  void SetValue(uint16_t value) { SetRawValue(value); }
};

class TFrennBitMask32 : public TFrennBitMask {
 public:
  explicit TFrennBitMask32(bool allOn = false) : TFrennBitMask(4, allOn) {}
  explicit TFrennBitMask32(uint32_t value) : TFrennBitMask(4, false) { SetValue(value); }
  uint32_t Value() const { return RawValue(); }
  void SetValue(uint32_t value) { SetRawValue(value); }
};

}  // namespace orvex
