#pragma once
// The drawing-tool engine of the labeling canvases, without any widget.
//
// A stroke works on one 2-D frame: an 8-bit display-intensity image (what the user sees, 0..255)
// and the 8-bit label image that is edited. The footprint (disk, square or rod of a size and an
// angle) is stamped at every pixel along the mouse path; each pixel the stroke covers for the
// first time is tested against the tool's selection rule and, when selected, gets the stroke's
// value (the current label, or 0 when erasing). The labels change while the mouse moves, so the
// canvas can show them at once; finish() applies the post-processing of the threshold tools
// (hole filling, region filter) and returns what changed as a compact per-frame delta, which
// also serves undo and redo. propagate() applies the finished stroke's area to further frames,
// each frame selecting with its own intensities.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zolvix {

enum class LabelTool { Off, Brush, ChangeLabel, ThresholdLower, ThresholdUpper, ThresholdBetween };
enum class ToolShape { Disk, Square, Rod };

/// The canvas names: "off", "brush", "changelabel", "thresholdlower", "thresholdupper",
/// "thresholdbetween". Unknown names give nothing.
std::optional<LabelTool> labelToolFromName(std::string_view name);
const char* labelToolName(LabelTool tool);
/// "disk", "square", "rod".
std::optional<ToolShape> toolShapeFromName(std::string_view name);
const char* toolShapeName(ToolShape shape);
bool isThresholdTool(LabelTool tool);

/// Half-open pixel rectangle [x0, x1) x [y0, y1).
struct PixRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  PixRect united(const PixRect& o) const;
  PixRect intersected(const PixRect& o) const;
  PixRect adjusted(int d) const { return {x0 - d, y0 - d, x1 + d, y1 + d}; }
  bool operator==(const PixRect&) const = default;
};

/// A footprint as pixel runs relative to the pixel under the cursor.
struct Footprint {
  struct Run {
    int dy, dx0, dx1;  // row offset; columns [dx0, dx1)
  };
  ToolShape shape = ToolShape::Disk;
  int size = 1;
  int angle = 0;
  std::vector<Run> runs;  // sorted by dy, at most one run per row for these convex shapes
  PixRect bounds;         // bounding box of the runs, relative to the cursor pixel
  std::int64_t area = 0;
  bool contains(int dx, int dy) const;
};

/// Line segment on pixel corners (x along columns), relative to the cursor pixel's top-left corner.
struct OutlineSegment {
  int x0, y0, x1, y1;
};

/// Footprint rule: "disk" has diameter `size`; "square" side `size`; "rod" length `size` and
/// thickness max(1, size / 8) (integer division). Square and rod turn by `angleDeg` degrees,
/// counter-clockwise as seen on the screen (rows grow downwards). The geometric centre lies on the
/// centre of the cursor pixel for odd sizes and on its top-left corner for even sizes; a pixel
/// belongs to the footprint when its centre lies inside the shape (half-open on the far edges, so
/// an unrotated square of side s has exactly s x s pixels). Sizes below 1 count as 1.
Footprint makeFootprint(ToolShape shape, int size, int angleDeg);
/// The outline of the footprint's pixels: maximal horizontal and vertical edges between a pixel
/// inside and one outside.
std::vector<OutlineSegment> footprintOutline(const Footprint& fp);

/// Keeps the footprints already built, keyed by shape, size and angle.
class FootprintCache {
 public:
  const Footprint& get(ToolShape shape, int size, int angleDeg);

 private:
  std::map<std::tuple<int, int, int>, Footprint> cache_;
};

/// The tool state the canvases keep; each field is set by one setter.
struct ToolSettings {
  LabelTool tool = LabelTool::Off;
  ToolShape shape = ToolShape::Disk;
  int size = 25;          // 1..500
  int angle = 0;          // 0..359
  int fillHole = 25;      // holes smaller than this (pixels) are filled after threshold strokes
  int removeRgn = 25;     // pieces smaller than this (pixels) are dropped after threshold strokes
  int offsetLower = 25;   // thresholdlower: value < v + offsetLower
  int offsetUpper = 25;   // thresholdupper: value > v + offsetUpper
  int loDiff = 25;        // thresholdbetween: value in [v - loDiff, v + upDiff]
  int upDiff = 25;
  int propagateStep = 4;  // further frames a propagated stroke reaches
  int labelValue = 1;     // the value a paint stroke writes; only 1..255 paints
};

/// True when `value` can be painted into an 8-bit label map (1..255).
inline bool paintableLabel(long long value) { return value >= 1 && value <= 255; }

/// One frame of a stroke: intensity and labels, row-major, `width` x `height`.
struct FrameRef {
  const std::uint8_t* intensity = nullptr;
  std::uint8_t* labels = nullptr;
  int width = 0;
  int height = 0;
};

/// What one stroke changed in one frame: runs of changed pixels (flat offsets into the frame) with
/// the values before and after. Memory: two bytes per changed pixel plus eight per run.
struct FrameDelta {
  struct Run {
    std::int32_t start, length;
  };
  int frame = 0;
  std::vector<Run> runs;
  std::vector<std::uint8_t> before, after;
  PixRect rect;  // bounding box of the changed pixels
  std::int64_t changedPixels() const { return static_cast<std::int64_t>(before.size()); }
  std::size_t bytes() const {
    return sizeof(FrameDelta) + runs.capacity() * sizeof(Run) + before.capacity() + after.capacity();
  }
  bool empty() const { return runs.empty(); }
  /// Writes the values before (undo) or after (redo) into the frame `labels`, but only where
  /// the frame still holds the other value: an edit made since by someone else is kept.
  void applyBefore(std::uint8_t* labels) const;
  void applyAfter(std::uint8_t* labels) const;
  /// Mask of the changed pixels (1 where changed) over a frame of width x height.
  std::vector<std::uint8_t> mask(int width, int height) const;
};

/// Builds a delta by comparing `before` and `after` inside `rect` of a frame `width` wide.
FrameDelta diffFrames(const std::uint8_t* before, const std::uint8_t* after, int width,
                      const PixRect& rect, int frame);

enum class StrokeMode { Paint, Erase };

/// Selection rule of a tool for a stroke whose reference ("current pixel value") is `ref`:
/// a 256-entry table over the intensity, plus whether the pixel must already carry a label.
struct SelectionRule {
  bool byIntensity[256];
  bool needsLabel = false;
  bool selects(std::uint8_t intensity, std::uint8_t label) const {
    return byIntensity[intensity] && (!needsLabel || label != 0);
  }
};
SelectionRule makeSelectionRule(const ToolSettings& s, int ref);

/// Side of the square around the cursor whose median intensity is a threshold stroke's
/// reference ("current pixel value"): one speckled pixel would make the threshold tools select
/// everything or nothing on noisy images.
inline constexpr int kReferenceWindow = 5;
/// The median intensity of the kReferenceWindow x kReferenceWindow pixels centred on (x, y),
/// the centre first moved into the frame and the square cut to it (of an even count, the upper
/// of the two middle values). 0 for a frame without intensities.
int referenceIntensity(const FrameRef& frame, int x, int y);
/// The rows [first, second) that referenceIntensity() reads around row y of a frame `height`
/// rows tall; empty for a frame without rows.
std::pair<int, int> referenceRows(int y, int height);

/// Fills holes (4-connected background pieces enclosed by the region) smaller than `fillHole`
/// pixels and then removes 8-connected pieces of the region smaller than `removeRgn` pixels.
/// `mask` is row-major `width` x `height`, non-zero = in the region; only `rect` is examined
/// (it must contain the whole region). Values below 2 disable the step.
void postProcessRegion(std::uint8_t* mask, int width, int height, const PixRect& rect,
                       int fillHole, int removeRgn);

/// One stroke on one frame; see the file comment.
class StrokeEngine {
 public:
  /// Starts a stroke at pixel (x, y) and stamps the first footprint. Returns false (and starts
  /// nothing) for the tool "off", a frame without data, or a paint stroke whose label value is
  /// not 1..255.
  bool begin(const FrameRef& frame, const ToolSettings& settings, StrokeMode mode, int x, int y);
  /// Makes the per-pixel buffers of a stroke on a `width` x `height` frame now (zeroed, their
  /// memory written), so that begin() and finish() on a frame of that size allocate nothing.
  /// Does nothing during a stroke, before its area is cleared, or when they already fit.
  void prepare(int width, int height);
  bool active() const { return active_; }
  /// Stamps the footprint at every pixel from the last point to (x, y). Returns the rectangle
  /// of label pixels that changed (empty when none).
  PixRect moveTo(int x, int y);
  /// Ends the stroke: post-processing of the threshold tools, then the delta of the frame
  /// (`frameIndex` is stored in it). The stroke's area stays available to propagate().
  FrameDelta finish(int frameIndex);
  /// Undoes the live changes of an unfinished stroke: a pixel it selected goes back to what it
  /// held before the stroke where it still holds the stroke's value. What another party wrote
  /// into the frame meanwhile stays, as it does when the stroke is finished instead: there a
  /// pixel written meanwhile keeps that value, as if the write had come after the stroke.
  /// `writtenOver`, when given, receives the pixels the stroke had changed that another party
  /// wrote over meanwhile: `before` the stroke's value (what that party found there), `after`
  /// what the pixel held before the stroke (what it would have found without the stroke).
  void cancel(FrameDelta* writtenOver = nullptr);
  /// Applies the finished stroke's area to another frame, which selects with its own
  /// intensities (its reference is its own referenceIntensity() at the stroke's start point).
  FrameDelta propagate(const FrameRef& frame, int frameIndex);
  /// The rows [first, second) of another frame's intensities that propagate() reads: the
  /// covered rows and those of the reference window around the start point. Empty when there
  /// is no finished stroke to propagate.
  std::pair<int, int> propagateRows() const;
  /// Forgets the finished stroke's area (after propagation); the coverage buffer is zero again.
  void clearCoverage() {
    if (!active_) {
      resetCoverage();
      finished_ = false;
    }
  }
  /// Bounding rectangle of the area covered so far (the union of the footprints).
  PixRect coveredRect() const { return covered_; }
  /// 1 where the stroke has covered the frame, for the preview; `width` x `height`.
  const std::vector<std::uint8_t>& coverage() const { return cover_; }
  std::uint8_t strokeValue() const { return value_; }
  int referenceValue() const { return ref_; }

 private:
  void stampSegment(int x0, int y0, int x1, int y1, PixRect& changed);
  /// `keep`, when given (covered_-sized): pixels that keep `orig` whatever the selection.
  FrameDelta finishFrame(const FrameRef& f, const std::uint8_t* orig,
                         std::vector<std::uint8_t>& sel, int frameIndex, const std::uint8_t* keep = nullptr);
  void resetCoverage();
  /// Pixel `p` (a flat offset into the frame) is the stroke's: selected, and holding the
  /// stroke's value still.
  bool strokeHolds(std::size_t p) const { return cover_[p] == 2 && frame_.labels[p] == value_; }

  bool active_ = false;
  bool finished_ = false;
  FrameRef frame_;
  ToolSettings settings_;
  StrokeMode mode_ = StrokeMode::Paint;
  std::uint8_t value_ = 0;
  int ref_ = 0;
  int startX_ = 0, startY_ = 0, lastX_ = 0, lastY_ = 0;
  SelectionRule rule_{};
  FootprintCache footprints_;
  const Footprint* fp_ = nullptr;
  // Per pixel: 0 not covered, 1 covered and not selected, 2 covered and selected.
  std::vector<std::uint8_t> cover_;
  std::vector<std::uint8_t> orig_;     // labels of the frame when the stroke began
  std::vector<std::uint8_t> scratch_;  // selection of a propagated frame
  PixRect covered_;
  int coverW_ = 0, coverH_ = 0;
  struct Span {
    int y, x0, x1;
  };
  std::vector<Span> spans_;
};

/// Undo and redo of strokes as per-frame deltas, within a memory limit (the oldest steps go
/// first) and a depth limit.
class LabelUndoHistory {
 public:
  using Step = std::vector<FrameDelta>;
  /// Gives the label frame of an index, or null when it does not exist.
  using FrameAccess = std::function<std::uint8_t*(int frame)>;

  explicit LabelUndoHistory(std::size_t memoryLimit = std::size_t(256) << 20,
                            std::size_t depthLimit = 500);
  void setMemoryLimit(std::size_t bytes);
  void setDepthLimit(std::size_t steps);
  std::size_t memoryLimit() const { return memLimit_; }
  /// Records a stroke; empty deltas are dropped, an empty step records nothing. Clears redo.
  /// Returns false when the step alone exceeds the memory limit (it is then not kept).
  bool push(Step step);
  bool canUndo() const { return !undo_.empty(); }
  bool canRedo() const { return !redo_.empty(); }
  std::size_t undoDepth() const { return undo_.size(); }
  std::size_t redoDepth() const { return redo_.size(); }
  /// Restores the last step; returns the frames it touched (sorted), empty when nothing to undo.
  std::vector<int> undo(const FrameAccess& frames);
  std::vector<int> redo(const FrameAccess& frames);
  /// The last step undone or redone (for the changed rectangles).
  const Step* lastApplied() const { return lastApplied_; }
  void clear();
  std::size_t bytes() const { return bytes_; }

 private:
  static std::size_t stepBytes(const Step& s);
  void enforceLimits();

  std::deque<Step> undo_, redo_;
  std::size_t bytes_ = 0;
  std::size_t memLimit_;
  std::size_t depthLimit_;
  const Step* lastApplied_ = nullptr;
};

}  // namespace zolvix
