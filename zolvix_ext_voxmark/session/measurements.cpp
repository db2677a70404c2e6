/*
 * Keeps, for each label map, how many voxels hold each of the 256 label values, plus the same
 * counts over its label en-face when there is one. Histograms are stored per frame and per en-face
 * row next to their running sums, so a change recounts only the items it touched and swaps their
 * old contribution for the new one. A map must be entered before its changes can be reported. The
 * change reports check their arguments and do what may throw before they alter the voxel sums,
 * then emit countsChanged. Results are derived from the stored sums without reading a map again.
 */
#include "zolvix_ext_voxmark/session/measurements.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "nd/parallel.h"

namespace voxmark::session {

namespace {

using core::Histogram256;

void add(Histogram256& total, const Histogram256& h) {
  for (int v = 0; v < 256; ++v) total[v] += h[v];
}
// Valid only for a histogram that is part of the total, which is why callers subtract an item's
// stored histogram before they overwrite it.
void subtract(Histogram256& total, const Histogram256& h) {
  for (int v = 0; v < 256; ++v) total[v] -= h[v];
}

/// Calls put(k, histogram) for the items `index[k]` of the first axis of `a` (frames of a map,
/// rows of an en-face), items in parallel as the whole-array count splits its blocks. Each item
/// is read only where its memory was ever touched (one look at the page tables for all): a
/// stroke's first edit of a frame leaves the rest of it untouched and unread.
template <class Put>
void histograms_each(const nd::Array& a, std::span<const std::int64_t> index, Put&& put) {
  const std::int64_t n = static_cast<std::int64_t>(index.size());
  // An array with no items has no item size; the test avoids a division by zero.
  const std::size_t item_bytes = a.dim(0) > 0 ? a.nbytes() / std::size_t(a.dim(0)) : 0;
  std::vector<nd::Array::ByteRange> items;
  items.reserve(index.size());
  for (std::int64_t i : index) items.push_back({std::size_t(i) * item_bytes, std::size_t(i + 1) * item_bytes});
  const std::vector<nd::Array::ByteRange> touched = a.touched_within(items);
  std::int64_t read = 0;
  for (std::size_t k = 0; k < touched.size(); ++k) read += std::int64_t(touched[k].end - touched[k].begin);
  // The thread count follows the bytes that will be read, not the size of the items, so mostly
  // untouched frames don't start needless threads. Calls of put may run at the same time, so each
  // must write only to the place belonging to its own k.
  nd::parallel_for(n, 1, nd::threads_for_bytes(read), [&](std::int64_t b, std::int64_t e, int) {
    for (std::int64_t k = b; k < e; ++k) {
      const nd::Array::ByteRange& t = touched[std::size_t(k)];
      const std::size_t at = items[std::size_t(k)].begin;
      // The touched range is an offset into the whole array, while the histogram wants one into
      // the item. With items of 1000 bytes, item 2 begins at 2000, so a touched range 2300 to 2500
      // becomes 300 to 500.
      put(k, core::label_histogram(a.sub(index[std::size_t(k)]), {t.begin - at, t.end - at}));
    }
  });
}

/// Histograms of the items `index[k]` into `out` (item index[k] gets the k-th).
template <class Out>
void histograms_into(const nd::Array& a, std::span<const std::int64_t> index, Out& out) {
  // The calls to set run in parallel, so the index must not name an item twice: two threads would
  // then replace the same stored histogram.
  histograms_each(a, index, [&](std::int64_t k, const Histogram256& h) { out.set(index[std::size_t(k)], h); });
}

/// The histograms of the items `index[k]`, in that order.
std::vector<Histogram256> histograms_of(const nd::Array& a, std::span<const std::int64_t> index) {
  // Sized before the parallel part, so each call assigns its own element and the vector never
  // grows under another thread.
  std::vector<Histogram256> out(index.size());
  histograms_each(a, index, [&](std::int64_t k, const Histogram256& h) { out[std::size_t(k)] = h; });
  return out;
}

std::vector<std::int64_t> all_items(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[std::size_t(i)] = i;
  return v;
}

std::string shape_tuple_string(const nd::Shape& s) {
  std::string t = "(";
  for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + ")";
}

}  // namespace

Measurements::Measurements(QObject* parent) : QObject(parent) {}
Measurements::~Measurements() = default;

// Makes every item count as all zeros without allocating a histogram for it. For frames of depth 4
// and width 5, zero_[0] becomes 20 and every slot stays null.
void Measurements::ItemHistograms::reset(std::int64_t n, std::int64_t zeros_per_item) {
  items_.clear();
  items_.resize(std::size_t(n));
  zero_ = {};
  zero_[0] = zeros_per_item;
}

// A null slot stands for an item of zeros, so a histogram equal to zero_ is released instead of
// stored. An allocation happens only when a null slot receives other counts; after hold() on that
// item, set() therefore needs no memory and cannot fail for lack of it.
void Measurements::ItemHistograms::set(std::int64_t i, const Histogram256& h) {
  std::unique_ptr<Histogram256>& kept = items_[std::size_t(i)];
  if (h == zero_)
    kept.reset();
  else if (kept)
    *kept = h;
  else
    kept = std::make_unique<Histogram256>(h);
}

// Allocates the histograms of these items ahead of an update, so that the set() calls that follow
// cannot fail half way. New ones start as zero_, which leaves the item's counts and the sums
// unchanged.
void Measurements::ItemHistograms::hold(std::span<const std::int64_t> index) {
  std::size_t made = 0;
  try {
    for (; made < index.size(); ++made) {
      std::unique_ptr<Histogram256>& kept = items_[std::size_t(index[made])];
      if (!kept) kept = std::make_unique<Histogram256>(zero_);
    }
  } catch (...) {
    // Items of zeros keep no histogram: give back what this call made.
    for (std::size_t k = 0; k < made; ++k) {
      std::unique_ptr<Histogram256>& kept = items_[std::size_t(index[k])];
      // Slots that hold other counts than zeros were there before this call and must survive the
      // rollback.
      if (kept && *kept == zero_) kept.reset();
    }
    throw;
  }
}

std::int64_t Measurements::ItemHistograms::kept() const {
  return std::int64_t(std::count_if(items_.begin(), items_.end(), [](const auto& h) { return h != nullptr; }));
}

// Null slots are only tallied in the loop and added at the end as zeros. With three rows of width
// 5, two of them null, sum[0] gains 10 on top of what the stored row contributes.
Histogram256 Measurements::ItemHistograms::total() const {
  Histogram256 sum{};
  std::int64_t zero_items = 0;
  for (const auto& h : items_)
    if (h)
      add(sum, *h);
    else
      ++zero_items;
  sum[0] += zero_items * zero_[0];
  return sum;
}

// Checks the map and returns counts with only the three dimensions filled in; the caller adds the
// histograms, or uses the result just to compare shapes.
Measurements::Counts Measurements::shapeOf(const nd::Array& labels) {
  if (!labels.valid() || labels.ndim() != 3 || labels.dtype() != nd::DType::u8)
    throw nd::ArrayError("measurements need a 3-D uint8 label map, got " +
                         (labels.valid() ? std::string(nd::dtype_name(labels.dtype())) + " " + shape_tuple_string(labels.shape())
                                         : std::string("no array")));
  Counts c;
  c.frames = labels.dim(0);
  c.depth = labels.dim(1);
  c.width = labels.dim(2);
  return c;
}

// An invalid array passes, because it means that the map has no en-face at present; the area
// counts are then dropped instead of updated.
void Measurements::requireEnfaceFits(const Counts& c, const nd::Array& enface) {
  if (!enface.valid()) return;
  if (enface.dtype() != nd::DType::u8 || enface.ndim() != 2 || enface.dim(0) != c.frames || enface.dim(1) != c.width)
    throw nd::ArrayError("the label en-face must be uint8 of shape (" + std::to_string(c.frames) + ", " +
                         std::to_string(c.width) + "), got " + std::string(nd::dtype_name(enface.dtype())) + " " +
                         shape_tuple_string(enface.shape()));
}

// Counts the whole en-face afresh, or drops the area counts when there is none.
void Measurements::countEnface(Counts& c, const nd::Array& enface) {
  if (!enface.valid()) {
    c.area = {};
    c.has_area = false;
    c.row_histograms.clear();
    return;
  }
  // Rows of zeros keep no histogram: an empty map's en-face costs no memory here. Counted
  // apart from the counts kept, which a throw part way through then leaves as they were.
  ItemHistograms rows;
  rows.reset(c.frames, c.width);
  histograms_into(enface, all_items(c.frames), rows);
  work_.enfaceRowsCounted += c.frames;
  c.area = rows.total();
  c.row_histograms = std::move(rows);
  c.has_area = true;
}

// Recounts the rows of `frames` and moves the area sum by the difference. Without existing area
// counts there is nothing to move, so the whole en-face is counted; an invalid en-face clears the
// area. Rows outside `frames` are taken to be unchanged.
void Measurements::updateEnfaceRows(Counts& c, const nd::Array& enface, std::span<const std::int64_t> frames) {
  if (!enface.valid() || !c.has_area) {
    countEnface(c, enface);
    return;
  }
  // A row holds `width` bytes: recounting the few rows of an edit is far cheaper than the
  // whole en-face.
  std::vector<Histogram256> fresh(frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k) fresh[k] = core::label_histogram(enface.sub(frames[k]));
  work_.enfaceRowsCounted += std::int64_t(frames.size());
  c.row_histograms.hold(frames);  // the last step that may throw
  for (std::size_t k = 0; k < frames.size(); ++k) {
    // The old row must leave the sum before set() overwrites it. If a row of 10 zeros now has 6
    // zeros and 4 pixels of label 2, area[0] ends 4 lower and area[2] 4 higher.
    subtract(c.area, c.row_histograms[frames[k]]);
    c.row_histograms.set(frames[k], fresh[k]);
    add(c.area, fresh[k]);
  }
}

// Change reports need earlier counts to start from, so an unknown name throws here; `what` opens
// the message and tells which report it was.
Measurements::Counts& Measurements::known(const QString& name, const char* what) {
  const auto it = maps_.find(name);
  if (it == maps_.end())
    throw nd::ValueError(std::string(what) + ": no counts for label map '" + name.toStdString() + "'");
  return it->second;
}

// Counts a map from scratch and replaces whatever was kept under its name. Everything is built in
// a local value and stored last, so a throw while counting leaves the earlier counts in place.
void Measurements::mapEntered(const QString& name, const nd::Array& labels, const nd::Array& enface) {
  Counts c = shapeOf(labels);
  requireEnfaceFits(c, enface);
  // Frames whose memory was never touched hold zeros: they are counted so without being read
  // (reading them could cost their memory; a new map would cost its full size here).
  const std::vector<bool> untouched = labels.untouched_subs();
  std::vector<std::int64_t> read;
  for (std::int64_t f = 0; f < c.frames; ++f)
    if (!untouched[std::size_t(f)]) read.push_back(f);
  // Must come before the histograms are filled in: it gives the frames left out of `read` their
  // zero counts, depth times width each, which total() then includes.
  c.frame_histograms.reset(c.frames, c.depth * c.width);
  histograms_into(labels, read, c.frame_histograms);
  work_.framesCounted += std::int64_t(read.size());
  c.volume = c.frame_histograms.total();
  countEnface(c, enface);
  maps_[name] = std::move(c);
  Q_EMIT countsChanged(name);
}

// Recounts the given frames from the map as it is after the edit. `enface` must be the en-face
// after the edit too, since only the rows of these frames are read from it.
void Measurements::framesChanged(const QString& name, const nd::Array& labels, const nd::Array& enface,
                                 std::span<const std::int64_t> frames) {
  Counts& c = known(name, "frames changed");
  const Counts shape = shapeOf(labels);
  if (shape.frames != c.frames || shape.depth != c.depth || shape.width != c.width)
    throw nd::ArrayError("label map '" + name.toStdString() + "' has shape " + shape_tuple_string(labels.shape()) +
                         ", its counts were made for (" + std::to_string(c.frames) + ", " + std::to_string(c.depth) +
                         ", " + std::to_string(c.width) + ")");
  requireEnfaceFits(c, enface);
  // Frames may come in any order and repeated; {5, 2, 5} becomes {2, 5}. Each is then counted
  // once, and once sorted the first and last alone show whether all lie in range.
  std::vector<std::int64_t> unique(frames.begin(), frames.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  if (!unique.empty() && (unique.front() < 0 || unique.back() >= c.frames))
    throw nd::ArrayError("frame index out of range: the label map '" + name.toStdString() + "' has " +
                         std::to_string(c.frames) + " frames");

  // Counted into a separate vector, because the stored histograms are still needed to take the old
  // values out of the sum.
  const std::vector<Histogram256> fresh = histograms_of(labels, unique);
  work_.framesCounted += std::int64_t(unique.size());
  // What may throw comes first: the voxel counts change once nothing can fail any more.
  c.frame_histograms.hold(unique);
  updateEnfaceRows(c, enface, unique);
  for (std::size_t k = 0; k < unique.size(); ++k) {
    subtract(c.volume, c.frame_histograms[unique[k]]);
    c.frame_histograms.set(unique[k], fresh[k]);
    add(c.volume, fresh[k]);
  }
  Q_EMIT countsChanged(name);
}

// Updates one frame from the old and new values of the changed voxels, without reading the map.
// before[i] and after[i] must belong to the same voxel, and each voxel may appear only once.
void Measurements::voxelsChanged(const QString& name, std::int64_t frame, std::span<const std::uint8_t> before,
                                 std::span<const std::uint8_t> after, const nd::Array& enface) {
  Counts& c = known(name, "voxels changed");
  if (frame < 0 || frame >= c.frames)
    throw nd::ArrayError("frame index out of range: the label map '" + name.toStdString() + "' has " +
                         std::to_string(c.frames) + " frames");
  if (before.size() != after.size())
    throw nd::ArrayError("voxels changed: " + std::to_string(before.size()) + " values before, " +
                         std::to_string(after.size()) + " after");
  requireEnfaceFits(c, enface);
  // A copy, so the mismatch check below can throw without having altered the stored counts.
  Histogram256 updated = c.frame_histograms[frame];
  // With before {0, 0, 3} and after {2, 2, 2}, value 0 loses two voxels, value 3 loses one and
  // value 2 gains three; the frame's total stays the same.
  for (std::size_t i = 0; i < before.size(); ++i) {
    --updated[before[i]];
    ++updated[after[i]];
  }
  if (std::any_of(updated.begin(), updated.end(), [](std::int64_t n) { return n < 0; }))
    throw nd::ArrayError("voxels changed: the values before do not match the counts of frame " +
                         std::to_string(frame) + " of label map '" + name.toStdString() + "'");
  const std::int64_t one[] = {frame};
  c.frame_histograms.hold(one);
  updateEnfaceRows(c, enface, one);
  subtract(c.volume, c.frame_histograms[frame]);
  c.frame_histograms.set(frame, updated);
  add(c.volume, updated);
  Q_EMIT countsChanged(name);
}

// Moves the counts from the step's `before` values to its `after` values, using only the recorded
// runs. The runs must be grouped by ascending frame, and their values lie one run after the other
// in both arrays.
void Measurements::stepWritten(const QString& name, const core::EnfaceUndo& step, const nd::Array& enface) {
  Counts& c = known(name, "step written");
  if (step.shape != nd::Shape{c.frames, c.depth, c.width})
    throw nd::ArrayError("step written: recorded on a label map of shape " + shape_tuple_string(step.shape) +
                         ", the counts of '" + name.toStdString() + "' were made for (" + std::to_string(c.frames) +
                         ", " + std::to_string(c.depth) + ", " + std::to_string(c.width) + ")");
  requireEnfaceFits(c, enface);
  const std::int64_t per = c.depth * c.width;
  std::vector<std::int64_t> frames;
  std::vector<Histogram256> updated;
  // Position of the current run's first value in step.before and step.after.
  std::size_t k = 0;
  for (std::size_t r = 0; r < step.runs.size(); ++r) {
    const core::EnfaceUndo::Run& run = step.runs[r];
    // Checked before any value is read: a run must stay within its frame's depth times width
    // voxels and within both value arrays. Refusing a frame lower than the last one ensures that a
    // frame's runs are adjacent, so the last entry of `updated` is the right one to continue.
    if (run.frame < 0 || run.frame >= c.frames || run.start < 0 || run.length < 0 ||
        std::int64_t(run.start) + run.length > per || (!frames.empty() && run.frame < frames.back()) ||
        k + std::size_t(run.length) > step.before.size() || k + std::size_t(run.length) > step.after.size())
      throw nd::ArrayError("step written: a run outside the label map '" + name.toStdString() + "' or out of order");
    if (frames.empty() || run.frame != frames.back()) {
      frames.push_back(run.frame);
      updated.push_back(c.frame_histograms[run.frame]);
    }
    Histogram256& h = updated.back();
    // A write-back gives whole columns one value, over voxels that mostly held one value: the
    // histogram moves once per stretch of equal pairs, not once per voxel.
    const std::uint8_t* b = step.before.data() + k;
    const std::uint8_t* a = step.after.data() + k;
    // Six voxels going from 0 0 0 1 1 1 to all 2 form two stretches of three: h[0] loses 3 and
    // h[2] gains 3, then h[1] loses 3 and h[2] gains 3. A run of length zero changes nothing.
    for (std::int32_t i = 0; i < run.length;) {
      std::int32_t j = i + 1;
      while (j < run.length && b[j] == b[i] && a[j] == a[i]) ++j;
      h[b[i]] -= j - i;
      h[a[i]] += j - i;
      i = j;
    }
    k += std::size_t(run.length);
  }
  // All frames are checked before any is stored, so a step that fails on its last frame leaves the
  // counts of the earlier ones alone too.
  for (std::size_t f = 0; f < frames.size(); ++f)
    if (std::any_of(updated[f].begin(), updated[f].end(), [](std::int64_t n) { return n < 0; }))
      throw nd::ArrayError("step written: the values before do not match the counts of frame " +
                           std::to_string(frames[f]) + " of label map '" + name.toStdString() + "'");
  c.frame_histograms.hold(frames);
  updateEnfaceRows(c, enface, frames);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    subtract(c.volume, c.frame_histograms[frames[f]]);
    c.frame_histograms.set(frames[f], updated[f]);
    add(c.volume, updated[f]);
  }
  Q_EMIT countsChanged(name);
}

// Takes over a new en-face while the voxel counts stay as they are. `counted` must be the en-face
// that the present area counts were made from, because rows that match it are not counted again;
// without a comparable one, every row is counted.
void Measurements::enfaceReplaced(const QString& name, const nd::Array& enface, const nd::Array& counted) {
  Counts& c = known(name, "en-face replaced");
  requireEnfaceFits(c, enface);
  if (enface.valid() && c.has_area && counted.valid() && counted.dtype() == enface.dtype() &&
      counted.shape() == enface.shape()) {
    // Rows equal to those counted keep their counts: a pass of comparisons instead of counts.
    const std::int64_t width = enface.dim(1);
    const auto* now = enface.data<std::uint8_t>();
    const auto* was = counted.data<std::uint8_t>();
    std::vector<std::int64_t> rows;
    for (std::int64_t f = 0; f < c.frames; ++f)
      if (std::memcmp(now + f * width, was + f * width, std::size_t(width)) != 0) rows.push_back(f);
    updateEnfaceRows(c, enface, rows);
  } else {
    countEnface(c, enface);
  }
  Q_EMIT countsChanged(name);
}

// An unknown name is ignored and emits nothing.
void Measurements::mapRemoved(const QString& name) {
  if (maps_.erase(name)) Q_EMIT countsChanged(name);
}

// The names are copied first and the signals sent last, so a receiver that asks for results finds
// no counts, and one that enters a map again does not disturb a running loop.
void Measurements::clear() {
  std::vector<QString> names;
  for (const auto& [name, c] : maps_) names.push_back(name);
  maps_.clear();
  for (const QString& name : names) Q_EMIT countsChanged(name);
}

std::int64_t Measurements::histogramsKept() const {
  std::int64_t n = 0;
  for (const auto& [name, c] : maps_) n += c.frame_histograms.kept() + c.row_histograms.kept();
  return n;
}

// An unknown map gives an empty result instead of throwing. For 10 frames of depth 4 and width 5
// the totals passed are 200 voxels and 50 en-face pixels; the second is 0 while no en-face is
// counted.
core::MeasurementResult Measurements::result(const QString& name) const {
  const auto it = maps_.find(name);
  if (it == maps_.end()) return {};
  const Counts& c = it->second;
  return core::measurements_from_histograms(c.volume, c.area, c.frames * c.depth * c.width,
                                            c.has_area ? c.frames * c.width : 0);
}

// Returns a copy, so later edits don't change what the caller holds; no value means an unknown
// map, as opposed to one full of zeros.
std::optional<core::Histogram256> Measurements::volumeHistogram(const QString& name) const {
  const auto it = maps_.find(name);
  if (it == maps_.end()) return std::nullopt;
  return it->second.volume;
}

}  // namespace voxmark::session
