#pragma once

#include <cstdint>
#include <type_traits>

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
  // Any integer but a Boolean (which the constructor above takes), so TFrennBitMask8(0x0005) is
  // the value 5; the low 8 bits are taken.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  explicit TFrennBitMask8(I value) : TFrennBitMask(1, false) {
    SetValue(static_cast<uint8_t>(value));
  }
  uint8_t Value() const { return static_cast<uint8_t>(RawValue()); }
  void SetValue(uint8_t value) { SetRawValue(value); }
};

class TFrennBitMask16 : public TFrennBitMask {
 public:
  explicit TFrennBitMask16(bool allOn = false) : TFrennBitMask(2, allOn) {}
  // Any integer but a Boolean (which the constructor above takes), so TFrennBitMask16(0x0005) is
  // the value 5; the low 16 bits are taken.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  explicit TFrennBitMask16(I value) : TFrennBitMask(2, false) {
    SetValue(static_cast<uint16_t>(value));
  }
  uint16_t Value() const { return static_cast<uint16_t>(RawValue()); }
  void SetValue(uint16_t value) { SetRawValue(value); }
};

class TFrennBitMask32 : public TFrennBitMask {
 public:
  explicit TFrennBitMask32(bool allOn = false) : TFrennBitMask(4, allOn) {}
  // Any integer but a Boolean (which the constructor above takes), so TFrennBitMask32(0x0005) is
  // the value 5; the low 32 bits are taken.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  explicit TFrennBitMask32(I value) : TFrennBitMask(4, false) {
    SetValue(static_cast<uint32_t>(value));
  }
  uint32_t Value() const { return RawValue(); }
  void SetValue(uint32_t value) { SetRawValue(value); }
};

}  // namespace orvex
