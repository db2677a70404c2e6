#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "nd/array.h"
#include "resident.h"

using nd::Array;
using nd::DType;

TEST(Array, ZeroFilledSharedAndDeepCopies) {
  Array a(DType::u16, {2, 3, 4});
  EXPECT_EQ(a.size(), 24);
  EXPECT_EQ(a.nbytes(), 48u);
  EXPECT_EQ(a.dim(-1), 4);
  for (auto v : a.values<std::uint16_t>()) EXPECT_EQ(v, 0);

  Array shared = a;
  Array deep = a.copy();
  a.data<std::uint16_t>()[5] = 7;
  EXPECT_EQ(shared.data<std::uint16_t>()[5], 7);
  EXPECT_EQ(deep.data<std::uint16_t>()[5], 0);
  EXPECT_TRUE(shared.shares_buffer(a));
  EXPECT_FALSE(deep.shares_buffer(a));
}

TEST(Array, WrongTypeAndBadShapesAreClearErrors) {
  Array a(DType::u8, {2, 2});
  EXPECT_THROW(a.data<float>(), nd::ArrayError);
  EXPECT_THROW(a.reshape({3}), nd::ArrayError);
  EXPECT_THROW(a.sub(2), nd::ArrayError);
  EXPECT_THROW(a.rows(1, 3), nd::ArrayError);
  EXPECT_THROW((a.view<std::uint8_t, 3>()), nd::ArrayError);
  EXPECT_THROW(Array(DType::u8, {-1, 2}), nd::ArrayError);
  EXPECT_THROW(Array().data<std::uint8_t>(), nd::ArrayError);
  EXPECT_THROW(nd::Array::from_vector<int>({3}, {1, 2}), nd::ArrayError);
}

TEST(Array, SubRowsAndReshapeShareTheBuffer) {
  auto a = Array::from_vector<std::int32_t>({3, 2}, {0, 1, 2, 3, 4, 5});
  Array f = a.sub(1);
  ASSERT_EQ(f.shape(), (nd::Shape{2}));
  EXPECT_EQ(f.data<std::int32_t>()[0], 2);
  Array r = a.rows(1, 3);
  EXPECT_EQ(r.shape(), (nd::Shape{2, 2}));
  EXPECT_EQ(r.data<std::int32_t>()[3], 5);
  Array flat = a.reshape({-1});
  EXPECT_EQ(flat.shape(), (nd::Shape{6}));
  flat.data<std::int32_t>()[2] = 42;
  EXPECT_EQ(f.data<std::int32_t>()[0], 42);
  auto v = a.view<std::int32_t, 2>();
  EXPECT_EQ(v(2, 1), 5);
}

TEST(Array, TransposeMatchesNumpy) {
  // numpy: np.arange(24).reshape(2,3,4).transpose(1,0,2)
  std::vector<std::int64_t> src(24);
  for (int i = 0; i < 24; ++i) src[i] = i;
  auto a = Array::from_vector<std::int64_t>({2, 3, 4}, src);
  Array t = a.transpose({1, 0, 2});
  ASSERT_EQ(t.shape(), (nd::Shape{3, 2, 4}));
  auto tv = t.view<std::int64_t, 3>();
  auto av = a.view<std::int64_t, 3>();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(tv(i, j, k), av(j, i, k));
  EXPECT_EQ(a.transpose().shape(), (nd::Shape{4, 3, 2}));
}

TEST(Array, AstypeDefinesEveryConversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto f = Array::from_vector<double>({6}, {-1.7, 2.9, 300.0, nan, 255.5, -0.2});
  auto u = f.astype(DType::u8);
  const std::uint8_t expect_u[] = {0, 2, 255, 0, 255, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(u.data<std::uint8_t>()[i], expect_u[i]) << i;
  auto i16 = Array::from_vector<std::int32_t>({2}, {70000, -1}).astype(DType::i16);
  EXPECT_EQ(i16.data<std::int16_t>()[0], static_cast<std::int16_t>(70000));  // wraps like numpy
  auto b = Array::from_vector<float>({3}, {0.f, 0.5f, -2.f}).astype(DType::boolean);
  EXPECT_FALSE(b.data<bool>()[0]);
  EXPECT_TRUE(b.data<bool>()[1]);
  EXPECT_TRUE(b.data<bool>()[2]);
}

TEST(Array, RoundingToUint8IsHalfToEvenAndSaturates) {
  struct Case { double in; int out; };
  const Case cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {254.5, 254}, {255.49, 255}, {-3, 0},
                        {1e9, 255}, {std::nan(""), 0}, {127.5, 128}};
  for (auto c : cases) EXPECT_EQ(nd::to_u8_rounded(c.in), c.out) << c.in;
  auto a = nd::to_u8_rounded(Array::from_vector<std::int16_t>({3}, {-5, 100, 1000}));
  EXPECT_EQ(a.data<std::uint8_t>()[0], 0);
  EXPECT_EQ(a.data<std::uint8_t>()[1], 100);
  EXPECT_EQ(a.data<std::uint8_t>()[2], 255);
}

TEST(Array, DispatchReachesEveryDtype) {
  for (auto t : {DType::u8, DType::u16, DType::u32, DType::u64, DType::i8, DType::i16,
                 DType::i32, DType::i64, DType::f32, DType::f64, DType::boolean}) {
    Array a(t, {3});
    EXPECT_EQ(nd::dtype_from_name(nd::dtype_name(t)), t);
    nd::dispatch(t, [&](auto tag) {
      using T = typename decltype(tag)::type;
      EXPECT_EQ(nd::dtype_v<T>, t);
      EXPECT_EQ(sizeof(T), nd::itemsize(t));
      a.data<T>()[1] = T(1);
    });
    EXPECT_EQ(a.get_f64(1), 1.0);
  }
  auto mm = nd::min_max(Array::from_vector<float>({4}, {3.f, std::nanf(""), -1.f, 2.f}));
  EXPECT_EQ(mm.first, -1.0);
  EXPECT_EQ(mm.second, 3.0);
}

TEST(Array, VolumeSizedBuffersAreZeroedAlignedAndIndependent) {
  Array a(DType::u16, {40, 256, 512});  // 10 MiB: mapped from the kernel
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.raw()) % 64, 0u);
  const auto v = a.values<std::uint16_t>();
  EXPECT_EQ(std::count(v.begin(), v.end(), 0), a.size());
  a.data<std::uint16_t>()[a.size() - 1] = 9;
  Array b = a.copy();
  a.data<std::uint16_t>()[a.size() - 1] = 1;
  EXPECT_EQ(b.data<std::uint16_t>()[b.size() - 1], 9);
  EXPECT_EQ(b.sub(39).data<std::uint16_t>()[256 * 512 - 1], 9);
}

TEST(Array, LargeConversionsSplitBetweenThreadsMatchSmallOnes) {
  // Several megabytes, so the conversions run on several threads; every value is compared with
  // the same conversion of a small piece (one thread), NaN, halves and out-of-range values
  // included, and the length is odd so the last range is short.
  const std::int64_t n = (std::int64_t(3) << 20) + 7;
  std::vector<float> values(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    values[static_cast<std::size_t>(i)] = static_cast<float>((i * 7919) % 70001) * 0.5f - 5000.0f;
  values[17] = std::numeric_limits<float>::quiet_NaN();
  values[static_cast<std::size_t>(n - 2)] = std::numeric_limits<float>::infinity();
  values[static_cast<std::size_t>(n / 2)] = 254.5f;
  const Array big = Array::from_vector<float>({n}, values);
  const Array as_u8 = big.astype(DType::u8), as_i16 = big.astype(DType::i16), as_f64 = big.astype(DType::f64);
  const Array rounded = nd::to_u8_rounded(big);
  const Array wide = as_f64.astype(DType::f32);  // 8 bytes in, 4 out: another split
  constexpr std::int64_t kPiece = 4093;
  std::int64_t wrong = 0;
  for (std::int64_t b = 0; b < n; b += kPiece) {
    const std::int64_t e = std::min(n, b + kPiece);
    const Array piece = Array::from_vector<float>(
        {e - b}, std::vector<float>(values.begin() + b, values.begin() + e));
    const Array u8 = piece.astype(DType::u8), i16 = piece.astype(DType::i16), f64 = piece.astype(DType::f64);
    const Array r = nd::to_u8_rounded(piece);
    for (std::int64_t i = b; i < e; ++i) {
      const std::int64_t k = i - b;
      wrong += as_u8.data<std::uint8_t>()[i] != u8.data<std::uint8_t>()[k];
      wrong += as_i16.data<std::int16_t>()[i] != i16.data<std::int16_t>()[k];
      wrong += std::memcmp(as_f64.data<double>() + i, f64.data<double>() + k, sizeof(double)) != 0;
      wrong += std::memcmp(wide.data<float>() + i, piece.data<float>() + k, sizeof(float)) != 0;
      wrong += rounded.data<std::uint8_t>()[i] != r.data<std::uint8_t>()[k];
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Array, CopiesOfEverySizeHoldEveryByte) {
  // Around the 2 MiB blocks in which large copies are split between threads, and far above.
  const std::int64_t block = std::int64_t(2) << 20;
  for (const std::int64_t n : {std::int64_t(1), block - 1, block, block + 1, 2 * block + 3, 5 * block + 12345}) {
    SCOPED_TRACE(n);
    Array a = Array::uninitialized(DType::u8, {n});
    auto* p = a.data<std::uint8_t>();
    for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    Array b = a.copy();
    EXPECT_FALSE(b.shares_buffer(a));
    EXPECT_TRUE(b.equals(a));
    p[n - 1] ^= 0xFF;
    EXPECT_FALSE(b.equals(a));
  }
  // Other element types and shapes are copied as their bytes.
  const Array v = Array::full<float>({3, 1000, 1000}, 2.5f);
  EXPECT_TRUE(v.copy().equals(v));
}

// ---- memory nobody touched -----------------------------------------------------------------------

TEST(ArrayUntouched, AVolumeSizedArrayIsUntouchedUntilAnyOfItsPagesIsReadOrWritten) {
  // 16 items of 1 MiB: items of whole pages, volume-sized as a whole.
  constexpr std::int64_t kItems = 16, kItem = std::int64_t(1) << 20;
  Array a(DType::u8, {kItems, kItem});
  ASSERT_EQ(residentBytes(a), 0u) << "a zero-filled volume costs no memory until touched";
  EXPECT_TRUE(a.untouched());
  EXPECT_EQ(a.untouched_subs(), std::vector<bool>(kItems, true));
  EXPECT_EQ(residentBytes(a), 0u) << "asking reads nothing";

  // A write into item 3, and a read of item 12: either makes its pages resident, and their
  // items (with their neighbours in the same huge page, where the system uses them) touched.
  a.data<std::uint8_t>()[3 * kItem + 10] = 7;
  volatile std::uint8_t seen = a.data<std::uint8_t>()[12 * kItem + 5];
  (void)seen;
  EXPECT_FALSE(a.untouched());
  const std::vector<bool> subs = a.untouched_subs();
  ASSERT_EQ(subs.size(), std::size_t(kItems));
  EXPECT_FALSE(subs[3]);
  EXPECT_FALSE(subs[12]);
  for (std::int64_t i : {0, 1, 6, 7, 8, 9, 15}) EXPECT_TRUE(subs[std::size_t(i)]) << "item " << i;
  // Views answer for their own elements.
  EXPECT_TRUE(a.sub(7).untouched());
  EXPECT_FALSE(a.sub(3).untouched());
  EXPECT_TRUE(a.rows(6, 10).untouched());
  EXPECT_FALSE(a.rows(2, 6).untouched());
}

TEST(ArrayUntouched, WhatCannotBeToldIsNeverUntouched) {
  struct Case {
    const char* what;
    Array a;
  };
  static std::vector<std::uint8_t> outside(std::size_t(8) << 20);
  const Case cases[] = {
      {"a null array", Array()},
      {"an empty array", Array(DType::u8, {0, 1024})},
      {"a small array (heap memory, zero-filled by a write)", Array(DType::u8, {4, 4})},
      {"adopted memory", Array::adopt(DType::u8, {8, std::int64_t(1) << 20}, nullptr, outside.data())},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.a.untouched()) << c.what;
    for (bool b : c.a.untouched_subs()) EXPECT_FALSE(b) << c.what;
  }
}

TEST(ArrayUntouched, TouchedWithinNarrowsEachRangeToItsTouchedPages) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  Array a = Array::zeros_in_small_pages(DType::u8, {1024, std::int64_t(page) * 2});  // 2 pages an item
  if (!a.untouched()) GTEST_SKIP() << "this system does not tell which pages were touched";
  auto* p = static_cast<std::uint8_t*>(a.raw());
  p[10 * page + 5] = 1;                     // page 10
  volatile std::uint8_t seen = p[13 * page];  // page 13, read only
  (void)seen;
  p[40 * page + page - 1] = 2;  // the last byte of page 40
  p[1535 * page] = 3;           // page 1535, far from the others
  using R = Array::ByteRange;
  const R ranges[] = {
      {0, 10 * page},                     // before any touched page
      {0, 20 * page},                     // pages 10 and 13
      {10 * page + 100, 13 * page + 7},   // starts and ends inside touched pages
      {40 * page + page - 1, 41 * page},  // a single touched byte
      {30 * page, 50 * page},
      {7, 7},  // empty
      // Ranges of many pages, whose ends are looked for from both sides
      {0, a.nbytes()},
      {100 * page + 3, a.nbytes() - 5},
      {14 * page, 1600 * page},
      {41 * page, 1535 * page},  // untouched from end to end
      {1535 * page + 1, 1535 * page + 2},
  };
  const std::vector<R> want = {
      {0, 0}, {10 * page, 14 * page}, {10 * page + 100, 13 * page + 7}, {40 * page + page - 1, 41 * page},
      {40 * page, 41 * page}, {7, 7},
      {10 * page, 1536 * page}, {1535 * page, 1536 * page}, {40 * page, 1536 * page}, {41 * page, 41 * page},
      {1535 * page + 1, 1535 * page + 2},
  };
  EXPECT_EQ(a.touched_within(ranges), want);
  const R outside[] = {{0, a.nbytes() + 1}};
  EXPECT_THROW(a.touched_within(outside), nd::ArrayError);
  // Memory whose pages cannot be told comes back whole.
  const Array small(DType::u8, {4, 4});
  const R all[] = {{0, 16}, {3, 9}};
  EXPECT_EQ(small.touched_within(all), std::vector<R>(std::begin(all), std::end(all)));
}

TEST(ArrayUntouched, TouchedWithinReadsThePageTablesOfItsOwnProcess) {
  // A child made by fork has page tables of its own: what it touches, its parent did not.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  Array a = Array::zeros_in_small_pages(DType::u8, {1024, std::int64_t(page)});
  if (!a.untouched()) GTEST_SKIP() << "this system does not tell which pages were touched";
  using R = Array::ByteRange;
  const R all[] = {{0, a.nbytes()}};
  EXPECT_EQ(a.touched_within(all)[0], (R{0, 0}));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static_cast<std::uint8_t*>(a.raw())[5 * page] = 1;
    _exit(a.touched_within(all)[0] == R{5 * page, 6 * page} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was answered from its parent's tables";
  EXPECT_EQ(a.touched_within(all)[0], (R{0, 0}));
}

// The names of the tests below, apart from the files compiled with this one in one batch.
namespace test_array {

namespace {

/// The offsets worth a write in an array of `frames` frames of `frame` bytes: the first and the
/// last byte of every frame, and the bytes on either side of each page edge that lies within a
/// page of a frame's edge (the pages a frame shares with its neighbours).
std::vector<std::size_t> edgeBytes(std::size_t frames, std::size_t frame, std::size_t page) {
  std::vector<std::size_t> out;
  const std::size_t total = frames * frame;
  for (std::size_t f = 0; f < frames; ++f) {
    out.push_back(f * frame);
    out.push_back((f + 1) * frame - 1);
    const std::size_t edge = f * frame;
    for (std::size_t pageEdge : {edge / page * page, (edge + page - 1) / page * page, (edge / page + 1) * page})
      for (std::size_t at : {pageEdge - 1, pageEdge})
        if (pageEdge > 0 && at < total) out.push_back(at);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

TEST(ArrayUntouched, FramesThatDoNotFillWholePagesAreTouchedByAWriteIntoAPageTheyShare) {
  // One write makes one small page resident; the frames that hold a byte of that page are
  // touched, and only they. Frames of these shapes end inside a page (640 x 400 bytes are 62.5
  // pages of 4 KiB): the page at the edge of two frames belongs to both. The last holds frames of
  // 64 pages and a byte, so that frame 0's last byte alone lies in its last page.
  const SmallPagesOnly smallPages;
  struct Case {
    DType dtype;
    nd::Shape shape;
  };
  const Case cases[] = {
      {DType::u8, {20, 400, 640}},
      {DType::u8, {30, 333, 500}},
      {DType::u16, {20, 401, 317}},
      {DType::u8, {17, 5, 52429}},
  };
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const Case& c : cases) {
    const auto frames = static_cast<std::size_t>(c.shape[0]);
    const std::size_t frame = std::size_t(c.shape[1] * c.shape[2]) * nd::itemsize(c.dtype);
    ASSERT_NE(frame % page, 0u) << "frames of whole pages test nothing here";
    for (const std::size_t at : edgeBytes(frames, frame, page)) {
      SCOPED_TRACE(nd::shape_str(c.shape) + ", byte " + std::to_string(at) + " (frame " +
                   std::to_string(at / frame) + ")");
      Array a(c.dtype, c.shape);
      ASSERT_TRUE(a.untouched());
      auto* bytes = static_cast<unsigned char*>(a.raw());
      bytes[at] = 1;
      // Which frames hold a byte of a resident page, as the system's other account of memory
      // (mincore) tells: those are touched, every other one is not.
      const std::vector<bool> resident = residentPages(bytes, a.nbytes());
      const auto base = reinterpret_cast<std::uintptr_t>(bytes) / page * page;
      std::vector<bool> expected(frames, true);
      for (std::size_t p = 0; p < resident.size(); ++p) {
        if (!resident[p]) continue;
        const std::uintptr_t lo = base + p * page, hi = lo + page;
        for (std::size_t f = 0; f < frames; ++f) {
          const auto flo = reinterpret_cast<std::uintptr_t>(bytes + f * frame), fhi = flo + frame;
          if (flo < hi && lo < fhi) expected[f] = false;
        }
      }
      ASSERT_FALSE(expected[at / frame]) << "the written frame's page is not resident";
      const std::vector<bool> subs = a.untouched_subs();
      ASSERT_EQ(subs.size(), frames);
      for (std::size_t f = 0; f < frames; ++f) {
        EXPECT_EQ(subs[f], expected[f]) << "frame " << f;
        EXPECT_EQ(a.sub(std::int64_t(f)).untouched(), expected[f]) << "frame " << f << " as a view";
      }
      EXPECT_FALSE(a.untouched());
    }
  }
}

}  // namespace test_array

// assign_copy writes into the array's own buffer only when nothing else can see that buffer;
// whoever shares it (a copy, a view, memory adopted from elsewhere) keeps what it holds.
TEST(Array, AssignCopyWritesOnlyIntoABufferNobodyElseHolds) {
  auto filled = [](DType t, nd::Shape s, int v) {
    Array a(t, std::move(s));
    std::memset(a.raw(), v, a.nbytes());
    return a;
  };
  const Array src = filled(DType::u8, {3, 5}, 7);
  struct Case {
    const char* name;
    std::function<Array(Array&)> holder;  // what else holds dst's buffer (returned, kept alive)
    DType dtype;
    nd::Shape shape;
    bool reused;
  };
  std::vector<std::uint8_t> outside(15, 1);
  const std::vector<Case> cases{
      {"nothing else", [](Array&) { return Array(); }, DType::u8, {3, 5}, true},
      {"a copy of the array", [](Array& a) { return a; }, DType::u8, {3, 5}, false},
      {"a view of its rows", [](Array& a) { return a.rows(1, 2); }, DType::u8, {3, 5}, false},
      {"a reshaped view", [](Array& a) { return a.reshape({15}); }, DType::u8, {3, 5}, false},
      {"another shape", [](Array&) { return Array(); }, DType::u8, {5, 3}, false},
      {"another dtype", [](Array&) { return Array(); }, DType::u16, {3, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array dst = filled(c.dtype, c.shape, 1);
    const Array other = c.holder(dst);
    const void* before = dst.raw();
    EXPECT_EQ(dst.sole_owner(), !other.valid());
    dst.assign_copy(src);
    EXPECT_EQ(dst.raw() == before, c.reused);
    EXPECT_TRUE(dst.equals(src));
    EXPECT_FALSE(dst.shares_buffer(src));
    if (other.valid()) {
      const auto v = other.values<std::uint8_t>();
      EXPECT_EQ(std::count(v.begin(), v.end(), 1), other.size());  // untouched
    }
  }
  {
    SCOPED_TRACE("memory adopted from elsewhere");
    Array adopted = Array::adopt(DType::u8, {3, 5}, nullptr, outside.data());
    EXPECT_FALSE(adopted.sole_owner());
    adopted.assign_copy(src);
    EXPECT_NE(adopted.raw(), static_cast<void*>(outside.data()));
    EXPECT_TRUE(adopted.equals(src));
    EXPECT_EQ(std::count(outside.begin(), outside.end(), 1), 15);
  }
  {
    SCOPED_TRACE("a volume-sized mapped buffer, then itself and then nothing");
    Array big = filled(DType::u16, {40, 256, 512}, 0);
    const Array bigSrc = filled(DType::u16, {40, 256, 512}, 3);
    const void* before = big.raw();
    big.assign_copy(bigSrc);
    EXPECT_EQ(big.raw(), before);
    EXPECT_TRUE(big.equals(bigSrc));
    big.assign_copy(big);
    EXPECT_TRUE(big.equals(bigSrc));
    big.assign_copy(Array());
    EXPECT_FALSE(big.valid());
  }
  {
    SCOPED_TRACE("a source that is the array's own buffer, shared");
    Array dst = filled(DType::u8, {3, 5}, 4);
    const Array same = dst;
    dst.assign_copy(same);
    EXPECT_FALSE(dst.shares_buffer(same));
    EXPECT_TRUE(dst.equals(same));
  }
}

// A buffer handed to another thread is written again only after that thread has let it go.
TEST(Array, AssignCopyWaitsForAnotherThreadToLetTheBufferGo) {
  Array dst(DType::u8, {64, 64});
  const Array src = Array::full<std::uint8_t>({64, 64}, 5);
  std::atomic<bool> release{false};
  std::atomic<long> sum{0};
  std::thread reader([held = dst, &release, &sum]() mutable {
    while (!release.load()) std::this_thread::yield();
    long s = 0;
    for (std::uint8_t v : held.values<std::uint8_t>()) s += v;
    sum = s;
    held = Array();
  });
  const void* before = dst.raw();
  dst.assign_copy(src);  // the reader still holds it
  EXPECT_NE(dst.raw(), before);
  release = true;
  reader.join();
  EXPECT_EQ(sum.load(), 0);  // it read the zeros it was given
  const void* now = dst.raw();
  dst.assign_copy(Array::full<std::uint8_t>({64, 64}, 6));
  EXPECT_EQ(dst.raw(), now);
  EXPECT_EQ(dst.data<std::uint8_t>()[0], 6);
}
