/*
 * Checks two host helpers: the lookup of a workspace variable by name and the scaling of an image
 * to the range 0 to 1 by mat2gray. The scaling is tested on hand-computed values and then on a
 * large image against its own rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "zolvix/utils/utilsCommon.h"
#include "zolvix/utils/utilsDataProcessing.h"

// Text that looks like an expression is found only as a literal key, and an absent key gives an
// empty optional.
TEST(HostUtils, WorkspaceLookupIsAPlainKeyLookup) {
  zolvix::DataDict ws{{"vol", 1}, {"__import__('os')", 2}};
  EXPECT_EQ(zolvix::Utils::get_var_from_ws_with_var_name(ws, "vol")->as_int(), 1);
  EXPECT_EQ(zolvix::Utils::get_var_from_ws_with_var_name(ws, "__import__('os')")->as_int(), 2);
  EXPECT_FALSE(zolvix::Utils::get_var_from_ws_with_var_name(ws, "missing").has_value());
}

TEST(HostUtils, Mat2grayClipsAndDefinesDegenerateWindows) {
  auto img = nd::Array::from_vector<float>({5}, {-1.f, 0.f, 5.f, 10.f, NAN});
  auto g = zolvix::DataProcessing::mat2gray(img, 0, 10);
  // With the window 0 to 10, -1 is clipped to 0, 5 becomes 0.5 and NaN becomes 0.
  const double want[] = {0, 0, 0.5, 1, 0};
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(g.data<double>()[i], want[i]) << i;
  auto flat = zolvix::DataProcessing::mat2gray(img, 5, 5);  // zero width: a step at low
  // The element equal to 5 still gives 0; only 10 lies above the step.
  const double step[] = {0, 0, 0, 1, 0};
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(flat.data<double>()[i], step[i]) << i;
}

TEST(HostUtils, Mat2grayOfALargeImageMatchesSmallPieces) {
  // Large enough to be split between threads; each value is compared bit for bit with the
  // result for a small piece of the same values (one thread).
  const std::int64_t h = 1031, w = 1029;
  nd::Array img(nd::DType::u16, {h, w});
  auto* p = img.data<std::uint16_t>();
  // The product is formed in 64 bits and cannot overflow, as i stays below 1060899. The cast keeps
  // bits 16 to 31, which scatters values below, inside and above the window.
  for (std::int64_t i = 0; i < img.size(); ++i) p[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 16);
  const nd::Array g = zolvix::DataProcessing::mat2gray(img, 1000, 60000);
  std::int64_t wrong = 0;
  for (std::int64_t r = 0; r < h; ++r) {
    const nd::Array row = nd::Array::from_vector<std::uint16_t>({w}, std::vector<std::uint16_t>(p + r * w, p + (r + 1) * w));
    const nd::Array gr = zolvix::DataProcessing::mat2gray(row, 1000, 60000);
    // Counts differing rows, not elements.
    wrong += std::memcmp(g.data<double>() + r * w, gr.data<double>(), sizeof(double) * w) != 0;
  }
  EXPECT_EQ(wrong, 0);
}
