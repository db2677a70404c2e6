// Counts when an allocation fails part way through an edit: the edit throws and the counts stay
// as they were, so later edits, which move the totals by differences, keep them equal to a full
// recount. A program of its own: it replaces the global operator new, to fail the n-th
// allocation of the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "zolvix_ext_voxmark/core/enface.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/writeback.h"
#include "zolvix_ext_voxmark/session/measurements.h"

namespace {
thread_local long t_fail_at = 0;  // fail the t_fail_at-th allocation from now on (0: none)
thread_local long t_seen = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (t_fail_at > 0 && ++t_seen == t_fail_at) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// Allocations that may fail without throwing are not failed: their callers go on without them.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using voxmark::session::Measurements;
namespace core = voxmark::core;

namespace voxmark::core {
// A failed comparison shows the record, not its bytes.
void PrintTo(const MeasurementResult& r, std::ostream* os) { *os << r.to_value().repr(); }
}  // namespace voxmark::core

namespace {

constexpr std::int64_t F = 6, D = 5, W = 7;

nd::Array enfaceOf(const nd::Array& map) { return core::_generate_enface_max_projection(map, 0, D, nullptr); }

/// Frames 0 and 1 labelled, the others zeros.
nd::Array twoLabelledFrames() {
  nd::Array map = nd::Array::zeros(nd::DType::u8, {F, D, W});
  auto* p = map.data<std::uint8_t>();
  for (std::int64_t f = 0; f < 2; ++f)
    for (std::int64_t x = 0; x < W; ++x) p[(f * D + 2) * W + x] = std::uint8_t(1 + (f + x) % 3);
  return map;
}

std::uint8_t& at(nd::Array& map, std::int64_t f, std::int64_t z, std::int64_t x) {
  return map.data<std::uint8_t>()[(f * D + z) * W + x];
}

}  // namespace

// Each edit runs with its 1st, 2nd, ... allocation failing until it gets through: every failed
// call leaves the counts as they were, and the call that gets through leaves them equal to a
// full recount. Frames and rows of zeros that gain labels, labelled ones erased, on every road
// an edit comes by.
TEST(MeasurementFaults, AnEditThatRunsOutOfMemoryChangesNothing) {
  struct Edit {
    const char* what;
    // Changes the map (and the en-face it is shown with) and gives the call that reports it.
    std::function<std::function<void(Measurements&)>(Measurements& m, nd::Array& map, nd::Array& enface)> make;
  };
  const std::vector<Edit> edits = {
      {"frames recounted",
       [](Measurements&, nd::Array& map, nd::Array& enface) {
         at(map, 3, 1, 2) = 5;
         at(map, 4, 4, 6) = 255;
         for (std::int64_t x = 0; x < W; ++x) at(map, 0, 2, x) = 0;
         enface = enfaceOf(map);
         return [&map, &enface](Measurements& m) {
           const std::int64_t frames[] = {4, 0, 3};
           m.framesChanged("map", map, enface, frames);
         };
       }},
      {"a voxel delta",
       [](Measurements&, nd::Array& map, nd::Array& enface) {
         at(map, 3, 0, 0) = 7;
         enface = enfaceOf(map);
         return [&enface](Measurements& m) {
           const std::uint8_t before[] = {0}, after[] = {7};
           m.voxelsChanged("map", 3, before, after, enface);
         };
       }},
      {"a write-back step",
       [](Measurements&, nd::Array& map, nd::Array& enface) {
         const nd::Array counted = enface;
         nd::Array target = enface.copy();
         target.data<std::uint8_t>()[3 * W + 2] = 9;
         target.data<std::uint8_t>()[5 * W + 6] = 4;
         target.data<std::uint8_t>()[1 * W + 0] = 0;
         auto step = std::make_shared<core::EnfaceUndo>(
             core::apply_enface_plan(map, core::plan_enface_writeback(target, counted, 1, 4, nullptr)));
         enface = target;
         return [step, &enface](Measurements& m) { m.stepWritten("map", *step, enface); };
       }},
      {"an en-face compared with the one counted",
       [](Measurements&, nd::Array&, nd::Array& enface) {
         const nd::Array counted = enface;
         enface = enface.copy();
         enface.data<std::uint8_t>()[2 * W + 1] = 6;
         enface.data<std::uint8_t>()[0 * W + 3] = 0;
         return [counted, &enface](Measurements& m) { m.enfaceReplaced("map", enface, counted); };
       }},
      {"an en-face counted again in full",
       [](Measurements&, nd::Array&, nd::Array& enface) {
         enface = enface.copy();
         enface.data<std::uint8_t>()[4 * W + 4] = 8;
         return [&enface](Measurements& m) { m.enfaceReplaced("map", enface); };
       }},
      {"an en-face counted after none was",
       [](Measurements& m, nd::Array& map, nd::Array& enface) {
         m.enfaceReplaced("map", nd::Array());
         at(map, 2, 3, 3) = 1;
         enface = enfaceOf(map);
         return [&map, &enface](Measurements& counts) {
           const std::int64_t frames[] = {2};
           counts.framesChanged("map", map, enface, frames);
         };
       }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    nd::Array map = twoLabelledFrames();
    nd::Array enface = enfaceOf(map);
    Measurements m;
    m.mapEntered("map", map, enface);
    const auto call = e.make(m, map, enface);
    const core::MeasurementResult was = m.result("map");
    const auto wasVolume = m.volumeHistogram("map");
    for (long k = 1;; ++k) {
      bool threw = false;
      t_seen = 0;
      t_fail_at = k;
      try {
        call(m);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      t_fail_at = 0;
      if (!threw) break;
      ASSERT_EQ(m.result("map"), was) << "allocation " << k << " failed";
      ASSERT_EQ(m.volumeHistogram("map"), wasVolume) << "allocation " << k << " failed";
      ASSERT_LT(k, 1000);
    }
    EXPECT_EQ(m.result("map"), core::_compute_label_measurements(map, enface));
    EXPECT_EQ(m.volumeHistogram("map"), core::label_histogram(map));
  }
}
