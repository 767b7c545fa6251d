/*
 * Compares roundToWhole with std::llround over a table of doubles: halves of both signs, their
 * close neighbours and values too large to hold a fraction.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bramble {
namespace {

TEST(RoundToWhole, RoundsAsTheMathsLibraryDoes) {
  // Halves away from zero, and the doubles next to them.
  const double cases[] = {0,
                          0.49999999999999994,
                          0.5,
                          1.5,
                          2.5,
                          -0.5,
                          -1.5,
                          -2.4999,
                          7.45,
                          37230.5,
                          1e15,
                          1e15 + 0.5,
                          4503599627370497.0,
                          -4503599627370497.0,
                          0.05 * 10,
                          59.96 * 10};
  // Adding 0.5 and cutting off the fraction would fail for 0.49999999999999994: the sum rounds up
  // to 1.0, while llround gives 0.
  for (const double value : cases) EXPECT_EQ(roundToWhole(value), std::llround(value)) << value;
}

}  // namespace
}  // namespace bramble
