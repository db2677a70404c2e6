// Square en-face resampling: index rule with ties to even, both directions, numpy tables.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "np_fixtures.h"
#include "zolvix_ext_voxmark/core/square.h"

using namespace voxmark::core;
using nd::Array;
using nd::DType;

TEST(SquareResample, NearestIndicesRoundHalfToEven) {
  struct C { std::int64_t a, b; std::vector<std::int64_t> want; };
  for (const C& c : std::vector<C>{{3, 5, {0, 0, 1, 2, 2}},           // 0, .5, 1, 1.5, 2
                                   {4, 7, {0, 0, 1, 2, 2, 2, 3}},     // ... 2.5 -> 2
                                   {2, 4, {0, 0, 1, 1}},
                                   {1, 6, {0, 0, 0, 0, 0, 0}},
                                   {5, 1, {0}},
                                   {6, 6, {0, 1, 2, 3, 4, 5}}})
    EXPECT_EQ(nearest_indices(c.a, c.b), c.want) << c.a << "->" << c.b;
}

TEST(SquareResample, MatchesNumpyBothWays) {
  for (const char* s : {"3x5", "4x7", "7x4", "1x6", "2x4"}) {
    SCOPED_TRACE(s);
    const std::string p = std::string("sq.") + s;
    const Array img = np_array(p + ".img");
    const Array up = _nearest_square_upsample(img);
    EXPECT_TRUE(same_values(up, np_array(p + ".up")));
    // Down after up gives the native image back.
    EXPECT_TRUE(same_values(_nearest_square_downsample(up, img.dim(0), img.dim(1)), img));
    EXPECT_TRUE(same_values(_nearest_square_downsample(np_array(p + ".edited"), img.dim(0), img.dim(1)),
                            np_array(p + ".down")));
  }
}

TEST(SquareResample, LargestLabelWinsAndChannelsCarry) {
  // A 3 x 5 native label image on a 5 x 5 square: square rows 0 and 1 show native row 0.
  Array sq(DType::u8, {5, 5});
  sq.data<std::uint8_t>()[0 * 5 + 2] = 7;
  sq.data<std::uint8_t>()[1 * 5 + 2] = 3;
  sq.data<std::uint8_t>()[4 * 5 + 0] = 2;
  const Array down = _nearest_square_downsample(sq, 3, 5);
  EXPECT_EQ(down.get_i64(0 * 5 + 2), 7);
  EXPECT_EQ(down.get_i64(2 * 5 + 0), 2);
  // (h, w, 3) keeps all channels of each source pixel.
  std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6};
  const Array up = _nearest_square_upsample(Array::from_vector<std::uint8_t>({1, 2, 3}, rgb));
  ASSERT_EQ(up.shape(), (nd::Shape{2, 2, 3}));
  EXPECT_TRUE(same_values(up, Array::from_vector<std::uint8_t>({2, 2, 3}, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6})));
  // Downsampling to a larger shape leaves unreached targets at 0.
  const Array big = _nearest_square_downsample(Array::full<std::uint8_t>({2, 2}, 9), 3, 3);
  EXPECT_TRUE(same_values(big, Array::from_vector<std::uint8_t>({3, 3}, {9, 0, 9, 0, 0, 0, 9, 0, 9})));
}

TEST(SquareResample, UnchangedInputsAreTheSameArray) {
  const Array square = Array(DType::u8, {4, 4});
  EXPECT_TRUE(_nearest_square_upsample(square).shares_buffer(square));
  const Array one_d = Array(DType::u8, {6}), four_d = Array(DType::u8, {1, 2, 3, 4});
  EXPECT_TRUE(_nearest_square_upsample(one_d).shares_buffer(one_d));
  EXPECT_TRUE(_nearest_square_upsample(four_d).shares_buffer(four_d));
  EXPECT_FALSE(_nearest_square_upsample(Array()).valid());
  const Array img(DType::u8, {5, 5});
  for (auto [h, w] : std::vector<std::pair<int, int>>{{0, 5}, {3, -1}, {5, 5}})
    EXPECT_TRUE(_nearest_square_downsample(img, h, w).shares_buffer(img)) << h << "," << w;
  const Array three_d(DType::u8, {5, 5, 3});
  EXPECT_TRUE(_nearest_square_downsample(three_d, 3, 5).shares_buffer(three_d));
  // No pixel to repeat: a clear error. Downsampling such an image gives zeros.
  EXPECT_THROW(_nearest_square_upsample(Array(DType::u8, {0, 5})), nd::ArrayError);
  const Array z = _nearest_square_downsample(Array(DType::u8, {0, 5}), 2, 2);
  EXPECT_EQ(z.shape(), (nd::Shape{2, 2}));
}

TEST(SquareResample, RowsOfAnEditedImageUpdateItsSquareAsAWholeUpsampleWould) {
  struct C {
    std::int64_t h, w;
    std::vector<std::int64_t> rows;
  };
  for (const C& c : std::vector<C>{{3, 5, {1}}, {4, 7, {0, 3}}, {7, 4, {2, 5}}, {6, 6, {5}}, {1, 6, {0}},
                                   {5, 3, {4, 9, -1}}}) {
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w));
    Array img(DType::u8, {c.h, c.w});
    for (std::int64_t i = 0; i < img.size(); ++i) img.data<std::uint8_t>()[i] = std::uint8_t(i % 7);
    Array square = _nearest_square_upsample(img).copy();
    // Edit the rows, then bring only those rows to the square.
    for (std::int64_t r : c.rows)
      if (r >= 0 && r < c.h)
        for (std::int64_t x = 0; x < c.w; ++x) img.data<std::uint8_t>()[r * c.w + x] = std::uint8_t(100 + r + x);
    const auto span = _nearest_square_upsample_rows(img, square, c.rows);
    ASSERT_TRUE(span.has_value());
    EXPECT_TRUE(same_values(square, _nearest_square_upsample(img)));
    EXPECT_LE(span->first, span->second);
  }
  // Nothing is written for a square of another shape or type, or rows all out of range.
  Array img(DType::u8, {3, 5});
  Array wrongSide(DType::u8, {4, 4}), wrongType(DType::u16, {5, 5}), fits(DType::u8, {5, 5});
  EXPECT_FALSE(_nearest_square_upsample_rows(img, wrongSide, {0}).has_value());
  EXPECT_FALSE(_nearest_square_upsample_rows(img, wrongType, {0}).has_value());
  EXPECT_FALSE(_nearest_square_upsample_rows(img, fits, {7}).has_value());
}

TEST(SquareResample, AnImageStretchedIntoASquareIsWhatAWholeUpsampleMakes) {
  for (const auto& [h, w] : std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 5}, {7, 4}, {1, 6}, {6, 1}, {6, 6}, {1, 1}}) {
    SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w));
    for (const DType t : {DType::u8, DType::u16}) {
      Array img(t, {h, w});
      for (std::int64_t i = 0; i < img.size(); ++i)
        t == DType::u8 ? void(img.data<std::uint8_t>()[i] = std::uint8_t(1 + i % 11))
                       : void(img.data<std::uint16_t>()[i] = std::uint16_t(300 + i));
      const std::int64_t side = std::max(h, w);
      Array square = Array::full<std::uint8_t>({side, side}, 99).astype(t);
      ASSERT_TRUE(_nearest_square_upsample_into(img, square));
      EXPECT_TRUE(same_values(square, _nearest_square_upsample(img)));
      EXPECT_FALSE(square.shares_buffer(img));
    }
  }
  // Nothing is written into a square of another shape or type, nor for an image with no pixel
  // or of another rank.
  const Array img(DType::u8, {3, 5});
  Array wrongSide = Array::full<std::uint8_t>({4, 4}, 9), wrongType(DType::u16, {5, 5}), fits = Array::full<std::uint8_t>({5, 5}, 9);
  EXPECT_FALSE(_nearest_square_upsample_into(img, wrongSide));
  EXPECT_FALSE(_nearest_square_upsample_into(img, wrongType));
  EXPECT_FALSE(_nearest_square_upsample_into(Array(DType::u8, {0, 5}), fits));
  EXPECT_FALSE(_nearest_square_upsample_into(Array(DType::u8, {5, 5, 1}), fits));
  EXPECT_FALSE(_nearest_square_upsample_into(Array(), fits));
  EXPECT_TRUE(same_values(fits, Array::full<std::uint8_t>({5, 5}, 9)));
  EXPECT_TRUE(same_values(wrongSide, Array::full<std::uint8_t>({4, 4}, 9)));
}

TEST(SquareResample, AnImageThatIsPartOfTheSquareIsStretchedAsACopyOfItWouldBe) {
  // Rows of the square itself (the first ones, some in the middle, the last ones), and the
  // whole square: each is stretched as a copy of it would be, never read back after a write.
  constexpr std::int64_t S = 6;
  for (const auto& [begin, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {1, 4}, {2, 5}, {3, 6}, {0, 1}, {5, 6}, {0, 6}}) {
    SCOPED_TRACE(std::to_string(begin) + ".." + std::to_string(end));
    Array square(DType::u8, {S, S});
    for (std::int64_t i = 0; i < square.size(); ++i) square.data<std::uint8_t>()[i] = std::uint8_t(1 + i);
    const Array img = square.rows(begin, end);
    const Array want = _nearest_square_upsample(img.copy());
    ASSERT_TRUE(_nearest_square_upsample_into(img, square));
    EXPECT_TRUE(same_values(square, want));
  }
}

TEST(SquareResample, AnImageBroughtToNativeSizeIntoABufferIsWhatAFreshDownsampleMakes) {
  // Into a buffer holding stale values: every pixel is written (zeros where no source pixel
  // falls), as a downsample into fresh zeros makes it.
  for (const auto& [h, w, oh, ow] : std::vector<std::array<std::int64_t, 4>>{{6, 6, 3, 6}, {6, 6, 6, 4}, {5, 5, 2, 3}, {4, 4, 4, 4}, {3, 3, 5, 2}}) {
    SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w) + " to " + std::to_string(oh) + "x" + std::to_string(ow));
    for (const DType t : {DType::u8, DType::u16}) {
      Array img(t, {h, w});
      for (std::int64_t i = 0; i < img.size(); ++i)
        nd::dispatch(t, [&](auto tag) { img.data<typename decltype(tag)::type>()[i] = (i * 7) % 11; });
      const Array want = _nearest_square_downsample(img, oh, ow);
      Array out = Array::full<std::uint8_t>({oh, ow}, 200).astype(t);
      ASSERT_TRUE(_nearest_square_downsample_into(img, out));
      EXPECT_TRUE(same_values(out, want));
    }
  }
  // An image that overlaps the buffer is read as a copy of it would be.
  Array square(DType::u8, {4, 4});
  for (std::int64_t i = 0; i < 16; ++i) square.data<std::uint8_t>()[i] = std::uint8_t(i + 1);
  Array top = square.rows(0, 2);
  const Array want = _nearest_square_downsample(square.copy(), 2, 4);
  ASSERT_TRUE(_nearest_square_downsample_into(square, top));
  EXPECT_TRUE(same_values(top, want));
  // Nothing is written into a buffer of another dtype or rank.
  Array wrongType(DType::u16, {2, 2}), flat(DType::u8, {4});
  EXPECT_FALSE(_nearest_square_downsample_into(square, wrongType));
  EXPECT_FALSE(_nearest_square_downsample_into(square, flat));
}
