#pragma once
// Voxel and pixel counts of every label map, kept up to date as the maps are edited.
//
// Each map keeps one 256-bin histogram per frame and one per row of its label en-face (row f
// of the en-face is the projection of frame f), plus the totals of both. An edit recounts only
// the frames it touched: the total loses their old histograms and gains the new ones. So a
// B-scan stroke costs a pass over one frame instead of a copy and a count of the whole map,
// and the counts are ready at once on the thread that edits the map. A frame or row that holds
// only zeros keeps no histogram of its own: a new map's counts cost a pointer per frame, not
// 2 KiB of fresh memory per frame and per row written on the GUI thread at "Add...".
//
// Label maps are 3-D uint8 arrays (frames, depth, width); their label en-face is a 2-D uint8
// array (frames, width), or a null array while it is not built (the map's pixel counts are
// then empty until a call brings an en-face). The arrays are only read, never kept.

#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nd/array.h"
#include "zolvix_ext_voxmark/core/measurements.h"
#include "zolvix_ext_voxmark/core/writeback.h"

namespace voxmark::session {

class Measurements : public QObject {
  Q_OBJECT
 public:
  explicit Measurements(QObject* parent = nullptr);
  ~Measurements() override;

  /// Counts `labels` and `enface` in full (frames in parallel) and keeps the counts under
  /// `name`, replacing what the name had (a loaded, created, imported or replaced map).
  /// Frames whose memory was never touched (nd::Array::untouched_subs) count as zeros without
  /// being read, so counting a new map costs it no memory. Throws nd::ArrayError for a map that
  /// is not 3-D uint8 or an en-face that does not fit it; the counts kept before stay as they
  /// were.
  void mapEntered(const QString& name, const nd::Array& labels, const nd::Array& enface);

  /// Recounts the frames `frames` of `labels` and the en-face rows of those frames (a B-scan
  /// stroke, or an in-place write such as an en-face write-back, which passes every frame it
  /// wrote). A frame listed twice counts once. When the en-face was not counted before (not
  /// built yet, or of another shape) it is counted in full; a null `enface` leaves the map
  /// without pixel counts. Throws, and changes nothing, for an unknown name, a map of another
  /// shape than the one entered, or a frame out of range.
  void framesChanged(const QString& name, const nd::Array& labels, const nd::Array& enface,
                     std::span<const std::int64_t> frames);

  /// Updates the voxel counts of one frame from values written in place, without reading the
  /// map: `before[i]` was replaced by `after[i]` (both of one length) in frame `frame`. The
  /// en-face row of that frame is recounted from `enface` as framesChanged does. Throws, and
  /// changes nothing, for an unknown name, a frame out of range, spans of different lengths,
  /// or a delta that removes more voxels of a value than the frame holds.
  void voxelsChanged(const QString& name, std::int64_t frame, std::span<const std::uint8_t> before,
                     std::span<const std::uint8_t> after, const nd::Array& enface);

  /// Updates the voxel counts from a record of values written in place (an en-face
  /// write-back's step: each recorded voxel went from its `before` value to its `after` value),
  /// without reading the map, and recounts the en-face rows of the frames it holds as
  /// framesChanged does. Costs what the step recorded, not what its frames hold. Throws, and
  /// changes nothing, for an unknown name, a step recorded on a map of another shape, or one
  /// that removes more voxels of a value than a frame holds.
  void stepWritten(const QString& name, const core::EnfaceUndo& step, const nd::Array& enface);

  /// Counts the whole label en-face of `name` again, the voxel counts staying as they are (the
  /// en-face was rebuilt, over another slab for example); a null `enface` drops the pixel
  /// counts. With `counted`, the en-face the counts were last made of (its buffer unchanged
  /// since), only the rows where `enface` differs from it are counted again (a write-back's
  /// new en-face differs in the rows the user painted). Throws, and changes nothing, for an
  /// unknown name or an en-face that does not fit.
  void enfaceReplaced(const QString& name, const nd::Array& enface, const nd::Array& counted = {});

  /// Forgets the counts of `name` (a deleted map); nothing happens for an unknown name.
  void mapRemoved(const QString& name);
  /// Forgets every map (a new volume replaces the map set).
  void clear();

  /// What the counts read so far, counted for the tests: frames of maps and rows of en-faces.
  struct Work {
    std::int64_t framesCounted = 0;
    std::int64_t enfaceRowsCounted = 0;
  };
  const Work& work() const { return work_; }
  /// How many frame and row histograms the counts keep, over every map (frames and rows of
  /// zeros keep none), for the tests.
  std::int64_t histogramsKept() const;

  bool contains(const QString& name) const { return maps_.count(name) != 0; }
  /// The counts of `name` as the measurement table shows them; identical to
  /// core::_compute_label_measurements of the map and its en-face. For a map without an
  /// en-face the pixel counts are empty and total_area is 0; an unknown name gives an empty
  /// result.
  core::MeasurementResult result(const QString& name) const;
  /// Histogram of the whole map `name`, nothing for an unknown name (for a write-back that
  /// updates counts from the voxels it changes).
  std::optional<core::Histogram256> volumeHistogram(const QString& name) const;

 Q_SIGNALS:
  /// The counts of `name` changed, or `name` was removed.
  void countsChanged(const QString& name);

 private:
  /// One histogram per item of an axis (frames of a map, rows of an en-face), stored only for
  /// items that hold something other than zeros; an item without one holds `zeros_per_item`
  /// zeros.
  class ItemHistograms {
   public:
    /// `n` items of zeros.
    void reset(std::int64_t n, std::int64_t zeros_per_item);
    std::int64_t size() const { return std::int64_t(items_.size()); }
    const core::Histogram256& operator[](std::int64_t i) const {
      const auto& h = items_[std::size_t(i)];
      return h ? *h : zero_;
    }
    /// Keeps `h` for item `i`, or drops the item's histogram when `h` counts only zeros. Items
    /// apart may be set from different threads at once. Throws only when the item needs memory
    /// it does not hold (see hold()); the item is then as it was.
    void set(std::int64_t i, const core::Histogram256& h);
    /// Gives the items `index` memory of their own, their counts unchanged, so that set() on
    /// them cannot throw: an edit takes what it needs before it changes anything. Throws, and
    /// keeps no memory it took, when none is left.
    void hold(std::span<const std::int64_t> index);
    /// The sum over every item.
    core::Histogram256 total() const;
    /// How many items keep a histogram of their own.
    std::int64_t kept() const;
    void clear() { items_.clear(); }

   private:
    std::vector<std::unique_ptr<core::Histogram256>> items_;
    core::Histogram256 zero_{};
  };

  struct Counts {
    std::int64_t frames = 0, depth = 0, width = 0;
    ItemHistograms frame_histograms;  ///< one per frame
    core::Histogram256 volume{};      ///< their sum
    bool has_area = false;            ///< the en-face was counted
    ItemHistograms row_histograms;    ///< one per en-face row
    core::Histogram256 area{};        ///< their sum
  };

  static Counts shapeOf(const nd::Array& labels);
  static void requireEnfaceFits(const Counts& c, const nd::Array& enface);
  /// Counts every row of `enface` into `c` (or drops the pixel counts for a null array).
  void countEnface(Counts& c, const nd::Array& enface);
  /// Recounts the rows `frames` of `enface` in `c`, or the whole en-face when it was not
  /// counted before.
  void updateEnfaceRows(Counts& c, const nd::Array& enface, std::span<const std::int64_t> frames);
  Counts& known(const QString& name, const char* what);

  std::map<QString, Counts> maps_;
  Work work_;
};

}  // namespace voxmark::session
