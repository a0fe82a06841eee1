/*
 * Checks the fixed-width bit masks TFrennBitMask8/16/32 and the named platform bits of
 * TOrvexPlatforms. Size reports the width, GetBit and SetBit ignore indexes outside 0 to width−1,
 * and a Boolean constructor argument sets every bit or none. An integer argument, on the other
 * hand, is taken as the value itself.
 */
#include <gtest/gtest.h>

#include "foundation/FrennBitMask.h"
#include "host/orvextypes.h"

namespace orvex {
namespace {

TEST(FrennBitMask, ReadsSingleBitsOfTheValue) {
  // 0x0005 has bits 0 and 2 set. Index 16 is past the width and −1 is below it, so both read as
  // false.
  TFrennBitMask16 mask(uint16_t{0x0005});
  EXPECT_EQ(mask.Size(), 16);
  EXPECT_TRUE(mask.GetBit(0));
  EXPECT_FALSE(mask.GetBit(1));
  EXPECT_TRUE(mask.GetBit(2));
  EXPECT_FALSE(mask.GetBit(16));
  EXPECT_FALSE(mask.GetBit(-1));
}

TEST(FrennBitMask, SetBitChangesOnlyThatBitAndIgnoresOutOfRange) {
  TFrennBitMask16 mask(uint16_t{0});
  mask.SetBit(15, true);
  EXPECT_EQ(mask.Value(), 0x8000);
  // Indexes 16 and −1 are ignored, so the value stays 0x8000.
  mask.SetBit(16, true);
  mask.SetBit(-1, true);
  EXPECT_EQ(mask.Value(), 0x8000);
  mask.SetBit(3, true);
  mask.SetBit(15, false);
  EXPECT_EQ(mask.Value(), 0x0008);

  TFrennBitMask8 small(uint8_t{0});
  small.SetBit(8, true);
  EXPECT_EQ(small.Value(), 0);
  EXPECT_EQ(small.Size(), 8);
}

TEST(FrennBitMask, AllOnAndFlipAllSetEveryBitInTheWidth) {
  EXPECT_EQ(TFrennBitMask8(true).Value(), 0xFF);
  EXPECT_EQ(TFrennBitMask16(true).Value(), 0xFFFF);
  TFrennBitMask32 mask(uint32_t{0x12345678});
  EXPECT_EQ(mask.Size(), 32);
  mask.FlipAll(true);
  EXPECT_EQ(mask.Value(), 0xFFFFFFFFu);
  EXPECT_TRUE(mask.GetBit(31));
  mask.SetBit(0, false);
  // FlipAll(false) clears every bit instead of inverting, so the single cleared bit 0 does not
  // come back as 1.
  mask.FlipAll(false);  // clears, does not invert
  EXPECT_EQ(mask.Value(), 0u);
}

// A plain integer literal is a value, a Boolean the all-on switch, for every width.
TEST(FrennBitMask, IntegerLiteralIsTheValueAndBooleanTheSwitch) {
  EXPECT_EQ(TFrennBitMask8(0x05).Value(), 0x05);
  EXPECT_EQ(TFrennBitMask16(0x0005).Value(), 0x0005);
  EXPECT_TRUE(TFrennBitMask16(0x0005).GetBit(2));
  EXPECT_EQ(TFrennBitMask32(0x80000001u).Value(), 0x80000001u);
  EXPECT_EQ(TOrvexPlatforms(0x0800).Value(), 0x0800);
  EXPECT_TRUE(TOrvexPlatforms(0x0800).Win11());
  // The literal 1 must choose the integer constructor, not the Boolean one, or the value would be
  // 0xFF.
  EXPECT_EQ(TFrennBitMask8(1).Value(), 0x01);  // one is the value 1, not all on
  EXPECT_EQ(TFrennBitMask32(true).Value(), 0xFFFFFFFFu);
  EXPECT_EQ(TOrvexPlatforms(false).Value(), 0);
  EXPECT_EQ(TFrennBitMask16().Value(), 0);
}

TEST(OrvexPlatforms, NamedBitsAndDerivedFlags) {
  TOrvexPlatforms platforms(uint16_t{0});
  platforms.SetWin11(true);
  EXPECT_EQ(platforms.Value(), 0x0800);
  platforms.SetDOSBox(true);
  // Win11 being set does not stop DOSBoxOnly from holding; only adding DOS and Win9xMe makes it
  // false.
  EXPECT_TRUE(platforms.DOSBoxOnly());
  EXPECT_FALSE(platforms.DOSAndWin9xMe());
  platforms.SetDOS(true);
  platforms.SetWin9xMe(true);
  EXPECT_FALSE(platforms.DOSBoxOnly());
  EXPECT_TRUE(platforms.DOSAndWin9xMe());
  // 0x080B is Win11's 0x0800 plus the three low bits set by DOSBox, DOS and Win9xMe.
  EXPECT_EQ(platforms.Value(), 0x080B);
}

}  // namespace
}  // namespace orvex
