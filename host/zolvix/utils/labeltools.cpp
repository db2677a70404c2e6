/*
 * Turns mouse positions into label edits on 8-bit frames and keeps what is needed to take them
 * back. A tool shape and size become a footprint of pixel runs. StrokeEngine stamps it along the
 * pointer's path from begin() through moveTo(), writing labels at once and remembering the
 * original values. finish() then post-processes threshold strokes and returns the change as a
 * FrameDelta, after which propagate() can repeat the stroke on other frames of the same size.
 * LabelUndoHistory stores such deltas as steps and moves them between its undo and redo lists
 * within a memory and depth limit.
 */
#include "zolvix/utils/labeltools.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace zolvix {

namespace {

struct NameEntry {
  LabelTool tool;
  const char* name;
};
// Serves both lookup directions, so a tool added here is known by name and by value at once.
constexpr NameEntry kTools[] = {
    {LabelTool::Off, "off"},
    {LabelTool::Brush, "brush"},
    {LabelTool::ChangeLabel, "changelabel"},
    {LabelTool::ThresholdLower, "thresholdlower"},
    {LabelTool::ThresholdUpper, "thresholdupper"},
    {LabelTool::ThresholdBetween, "thresholdbetween"},
};

// C++ keeps the sign of the dividend in a remainder, hence the correction: -90 stays -90 after the
// modulo and becomes 270, while 720 becomes 0.
int wrapAngle(int a) {
  a %= 360;
  return a < 0 ? a + 360 : a;
}

}  // namespace

std::optional<LabelTool> labelToolFromName(std::string_view name) {
  for (const auto& e : kTools)
    if (name == e.name) return e.tool;
  return std::nullopt;
}

const char* labelToolName(LabelTool tool) {
  for (const auto& e : kTools)
    if (e.tool == tool) return e.name;
  // Reached only for a value that is not in the table.
  return "off";
}

std::optional<ToolShape> toolShapeFromName(std::string_view name) {
  if (name == "disk") return ToolShape::Disk;
  if (name == "square") return ToolShape::Square;
  if (name == "rod") return ToolShape::Rod;
  return std::nullopt;
}

const char* toolShapeName(ToolShape shape) {
  switch (shape) {
    case ToolShape::Disk: return "disk";
    case ToolShape::Square: return "square";
    case ToolShape::Rod: return "rod";
  }
  return "disk";
}

// The tools whose selection depends on intensity; finishFrame() fills holes and removes small
// pieces for these alone.
bool isThresholdTool(LabelTool tool) {
  return tool == LabelTool::ThresholdLower || tool == LabelTool::ThresholdUpper ||
         tool == LabelTool::ThresholdBetween;
}

// ---- rectangles ------------------------------------------------------------------------------

PixRect PixRect::united(const PixRect& o) const {
  // An empty rectangle is neutral here, so an accumulator can start out empty and take the first
  // rectangle as it is instead of stretching to its own corners.
  if (empty()) return o;
  if (o.empty()) return *this;
  return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
}

PixRect PixRect::intersected(const PixRect& o) const {
  PixRect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  // Disjoint inputs give crossed corners; returning the default rectangle keeps negative widths
  // away from callers.
  if (r.empty()) return {};
  return r;
}

// ---- footprints ------------------------------------------------------------------------------

bool Footprint::contains(int dx, int dy) const {
  for (const Run& r : runs)
    if (r.dy == dy && dx >= r.dx0 && dx < r.dx1) return true;
  return false;
}

// Tests pixel centres against the ideal shape and stores the hits as half-open runs, row by row.
// Offsets are relative to the cursor pixel. A size below 1 counts as 1, and a disk drops its angle
// because turning it changes nothing.
Footprint makeFootprint(ToolShape shape, int size, int angleDeg) {
  Footprint fp;
  fp.shape = shape;
  fp.size = std::max(1, size);
  fp.angle = shape == ToolShape::Disk ? 0 : wrapAngle(angleDeg);
  const int s = fp.size;
  // Odd sizes are centred on the middle of the cursor pixel, even ones on its top-left corner.
  // Size 3 thus covers offsets -1..1, and size 2 covers -1..0.
  const double c = (s % 2) ? 0.5 : 0.0;  // centre, from the cursor pixel's top-left corner
  double cs = 1.0, sn = 0.0;
  switch (fp.angle) {  // exact values where the edges fall on pixel centres
    case 0: break;
    case 90: cs = 0.0; sn = 1.0; break;
    case 180: cs = -1.0; sn = 0.0; break;
    case 270: cs = 0.0; sn = -1.0; break;
    default: {
      const double t = fp.angle * std::numbers::pi / 180.0;
      cs = std::cos(t);
      sn = std::sin(t);
    }
  }
  const double half = s / 2.0;
  // A rod is an eighth of its length thick, rounded down but at least one pixel: size 20 gives 2,
  // size 5 gives 1.
  const double halfThick = shape == ToolShape::Rod ? std::max(1, s / 8) / 2.0 : half;
  const double r2 = half * half;
  constexpr double eps = 1e-9;
  // A turned square reaches half its diagonal from the centre; the extra 2 allows for the centre
  // offset. Size 3 gives ceil(2.12) + 2 = 5.
  const int reach = static_cast<int>(std::ceil(half * std::numbers::sqrt2)) + 2;

  auto inside = [&](int dx, int dy) {
    const double px = dx + 0.5 - c, py = dy + 0.5 - c;
    if (shape == ToolShape::Disk) return px * px + py * py <= r2 + eps;
    const double u = px * cs - py * sn;  // along the shape's direction on screen
    const double v = px * sn + py * cs;  // across it
    // The lower edge is included and the upper one is not, so a centre exactly on an edge counts
    // on one side only: a one-pixel rod of even size has centres at -0.5 and 0.5 across and keeps
    // just the first. Shifting both limits by eps stops rounding in the sine and cosine from
    // deciding such ties.
    return u >= -half - eps && u < half - eps && v >= -halfThick - eps && v < halfThick - eps;
  };

  bool first = true;
  for (int dy = -reach; dy <= reach; ++dy) {
    int dx = -reach;
    while (dx <= reach) {
      if (!inside(dx, dy)) {
        ++dx;
        continue;
      }
      const int start = dx;
      while (dx <= reach && inside(dx, dy)) ++dx;
      fp.runs.push_back({dy, start, dx});
      fp.area += dx - start;
      PixRect b{start, dy, dx, dy + 1};
      fp.bounds = first ? b : fp.bounds.united(b);
      first = false;
    }
  }
  return fp;
}

// Paints the footprint into a small mask and emits a segment wherever two neighbouring pixels
// differ, joining neighbouring edges into one line. The empty margin around the mask lets border
// pixels be compared without range checks. A single pixel gives four segments of length 1.
std::vector<OutlineSegment> footprintOutline(const Footprint& fp) {
  std::vector<OutlineSegment> out;
  if (fp.runs.empty()) return out;
  const PixRect b = fp.bounds;
  const int w = b.width(), h = b.height();
  std::vector<std::uint8_t> m(static_cast<std::size_t>(w + 2) * (h + 2), 0);
  auto at = [&](int x, int y) -> std::uint8_t& {  // x, y relative to bounds, padded by one
    return m[static_cast<std::size_t>(y + 1) * (w + 2) + (x + 1)];
  };
  for (const auto& r : fp.runs)
    for (int x = r.dx0; x < r.dx1; ++x) at(x - b.x0, r.dy - b.y0) = 1;
  // Horizontal edges on the line between rows y-1 and y.
  for (int y = 0; y <= h; ++y) {
    int x = 0;
    while (x < w) {
      if (at(x, y - 1) == at(x, y)) {
        ++x;
        continue;
      }
      const int start = x;
      // A segment also ends where the filled side flips, as between two pixels that touch only at
      // a corner, so each segment has the shape on one side throughout.
      const bool above = at(x, y - 1);
      while (x < w && at(x, y - 1) != at(x, y) && bool(at(x, y - 1)) == above) ++x;
      out.push_back({start + b.x0, y + b.y0, x + b.x0, y + b.y0});
    }
  }
  // Vertical edges on the line between columns x-1 and x.
  for (int x = 0; x <= w; ++x) {
    int y = 0;
    while (y < h) {
      if (at(x - 1, y) == at(x, y)) {
        ++y;
        continue;
      }
      const int start = y;
      const bool left = at(x - 1, y);
      while (y < h && at(x - 1, y) != at(x, y) && bool(at(x - 1, y)) == left) ++y;
      out.push_back({x + b.x0, start + b.y0, x + b.x0, y + b.y0});
    }
  }
  return out;
}

const Footprint& FootprintCache::get(ToolShape shape, int size, int angleDeg) {
  // The same normalisation as in makeFootprint(), so that angles 0 and 360, or a disk at whatever
  // angle, share one entry.
  size = std::max(1, size);
  angleDeg = shape == ToolShape::Disk ? 0 : wrapAngle(angleDeg);
  auto key = std::make_tuple(static_cast<int>(shape), size, angleDeg);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  // Clearing destroys the footprints handed out earlier, so a reference from get() must not be
  // kept across a later call. StrokeEngine calls it in begin() and renews its pointer there.
  if (cache_.size() > 256) cache_.clear();  // a long session of wheel turns stays small
  return cache_.emplace(key, makeFootprint(shape, size, angleDeg)).first->second;
}

// ---- deltas ----------------------------------------------------------------------------------

namespace {
// Writes `to` where the frame still holds `from`; pixels changed since by someone else keep
// their value.
void applyChecked(const std::vector<FrameDelta::Run>& runs, const std::uint8_t* from,
                  const std::uint8_t* to, std::uint8_t* labels) {
  // Counts on across runs, because the values of all runs lie end to end: with runs of length 3
  // and 2, the second one reads values 3 and 4.
  std::size_t k = 0;
  for (const FrameDelta::Run& r : runs) {
    std::uint8_t* l = labels + r.start;
    for (std::int32_t i = 0; i < r.length; ++i, ++k)
      if (l[i] == from[k]) l[i] = to[k];
  }
}
}  // namespace

// Undo expects the stroke's result in the frame and puts the earlier value back; applyAfter()
// swaps the two roles.
void FrameDelta::applyBefore(std::uint8_t* labels) const {
  applyChecked(runs, after.data(), before.data(), labels);
}

void FrameDelta::applyAfter(std::uint8_t* labels) const {
  applyChecked(runs, before.data(), after.data(), labels);
}

// Run starts are linear indices, so width and height must be those of the frame the delta was
// taken from.
std::vector<std::uint8_t> FrameDelta::mask(int width, int height) const {
  std::vector<std::uint8_t> m(static_cast<std::size_t>(width) * height, 0);
  for (const Run& r : runs) std::memset(m.data() + r.start, 1, static_cast<std::size_t>(r.length));
  return m;
}

namespace {

// Compares `before` (row stride `bstride`, origin at rect's top-left) with the frame `after`
// (row stride `width`) inside `rect`.
FrameDelta diffRect(const std::uint8_t* before, int bstride, const std::uint8_t* after, int width,
                    const PixRect& rect, int frame) {
  FrameDelta d;
  d.frame = frame;
  bool any = false;
  for (int y = rect.y0; y < rect.y1; ++y) {
    // The two buffers are addressed differently: `before` starts at the rectangle's corner,
    // `after` at the frame's.
    const std::uint8_t* b = before + static_cast<std::size_t>(y - rect.y0) * bstride;
    const std::uint8_t* a = after + static_cast<std::size_t>(y) * width;
    int x = rect.x0;
    while (x < rect.x1) {
      if (b[x - rect.x0] == a[x]) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < rect.x1 && b[x - rect.x0] != a[x]) ++x;
      // A run never crosses a row end here, and its start is an index into the whole frame: column
      // 5 of row 2 at width 100 is 205. The product is formed in 64 bits, but the result has to
      // fit into 32.
      d.runs.push_back({static_cast<std::int32_t>(static_cast<std::int64_t>(y) * width + start),
                        static_cast<std::int32_t>(x - start)});
      d.before.insert(d.before.end(), b + (start - rect.x0), b + (x - rect.x0));
      d.after.insert(d.after.end(), a + start, a + x);
      PixRect r{start, y, x, y + 1};
      d.rect = any ? d.rect.united(r) : r;
      any = true;
    }
  }
  // A delta may stay in the undo history for long, so spare capacity is given up.
  d.runs.shrink_to_fit();
  d.before.shrink_to_fit();
  d.after.shrink_to_fit();
  return d;
}

}  // namespace

FrameDelta diffFrames(const std::uint8_t* before, const std::uint8_t* after, int width,
                      const PixRect& rect, int frame) {
  // Both inputs are whole frames, so `before` is moved to the rectangle's corner and keeps the
  // frame's stride.
  return diffRect(before + static_cast<std::size_t>(rect.y0) * width + rect.x0, width, after, width,
                  rect, frame);
}

// ---- selection and post-processing -----------------------------------------------------------

SelectionRule makeSelectionRule(const ToolSettings& s, int ref) {
  SelectionRule r{};
  // ChangeLabel accepts every intensity, exactly like Brush, so this flag is all that sets the two
  // rules apart.
  r.needsLabel = s.tool == LabelTool::ChangeLabel;
  // Deciding all 256 intensities once leaves a table lookup per pixel. With a reference of 100, an
  // offsetLower of 10 selects 0..109, while loDiff 5 and upDiff 20 select 95..120, both ends
  // included. The sums are plain ints, so limits beyond 0..255 simply select nothing or
  // everything.
  for (int i = 0; i < 256; ++i) {
    bool sel = false;
    switch (s.tool) {
      case LabelTool::Off: sel = false; break;
      case LabelTool::Brush:
      case LabelTool::ChangeLabel: sel = true; break;
      case LabelTool::ThresholdLower: sel = i < ref + s.offsetLower; break;
      case LabelTool::ThresholdUpper: sel = i > ref + s.offsetUpper; break;
      case LabelTool::ThresholdBetween: sel = i >= ref - s.loDiff && i <= ref + s.upDiff; break;
    }
    r.byIntensity[i] = sel;
  }
  return r;
}

// Half-open range of rows that referenceIntensity() reads around `y`, cut at the frame's edges.
// propagateRows() relies on the two agreeing.
std::pair<int, int> referenceRows(int y, int height) {
  if (height <= 0) return {0, 0};
  constexpr int r = kReferenceWindow / 2;
  const int cy = std::clamp(y, 0, height - 1);
  return {std::max(0, cy - r), std::min(height, cy + r + 1)};
}

// Takes the median of the window around the point, so a single noisy pixel does not move the
// thresholds. A point outside the frame uses the nearest pixel inside, so there is always at least
// one value.
int referenceIntensity(const FrameRef& f, int x, int y) {
  if (!f.intensity || f.width <= 0 || f.height <= 0) return 0;
  constexpr int r = kReferenceWindow / 2;
  const int cx = std::clamp(x, 0, f.width - 1);
  // Has room for the full window only if kReferenceWindow is odd, since 2 * (k / 2) + 1 exceeds an
  // even k.
  std::array<std::uint8_t, kReferenceWindow * kReferenceWindow> values;
  std::size_t n = 0;
  const auto [y0, y1] = referenceRows(y, f.height);
  for (int yy = y0; yy < y1; ++yy)
    for (int xx = std::max(0, cx - r); xx <= std::min(f.width - 1, cx + r); ++xx)
      values[n++] = f.intensity[static_cast<std::size_t>(yy) * f.width + xx];
  // At the border the count can be even; the upper of the two middle values is then used, 30 for
  // 10, 20, 30, 40.
  std::nth_element(values.begin(), values.begin() + n / 2, values.begin() + n);
  return values[n / 2];
}

// Works in place on the part of the mask inside the rectangle. Holes are filled before pieces are
// removed, so a piece is measured with its holes closed.
void postProcessRegion(std::uint8_t* mask, int width, int height, const PixRect& rectIn,
                       int fillHole, int removeRgn) {
  const PixRect rect = rectIn.intersected({0, 0, width, height});
  // Pieces smaller than the limit are affected, and none has fewer than one pixel, so limits below
  // 2 do nothing. A limit of 2 affects single pixels.
  if (rect.empty() || (fillHole < 2 && removeRgn < 2)) return;
  const int w = rect.width(), h = rect.height();
  // One background pixel around the rectangle joins all outside background into one piece.
  cv::Mat region(h + 2, w + 2, CV_8U, cv::Scalar(0));
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = mask + static_cast<std::size_t>(rect.y0 + y) * width + rect.x0;
    std::uint8_t* dst = region.ptr<std::uint8_t>(y + 1) + 1;
    for (int x = 0; x < w; ++x) dst[x] = src[x] ? 255 : 0;
  }
  cv::Mat labels, stats, centroids;
  if (fillHole >= 2) {
    cv::Mat background = region == 0;
    // Background joins over edges only, while the pieces below also join over corners. With this
    // pairing a ring closed only diagonally still encloses its hole.
    const int n = cv::connectedComponentsWithStats(background, labels, stats, centroids, 4, CV_32S);
    // This corner lies in the added border, so its label is that of everything connected to the
    // outside.
    const int outside = labels.at<int>(0, 0);
    std::vector<std::uint8_t> fill(static_cast<std::size_t>(n), 0);
    bool anyFill = false;
    // Label 0 stands for the pixels that are not background and is skipped. Pixels the brush never
    // covered count as background too, so a small gap enclosed by the stroke gets filled.
    for (int k = 1; k < n; ++k)
      if (k != outside && stats.at<int>(k, cv::CC_STAT_AREA) < fillHole) fill[k] = anyFill = true;
    if (anyFill)
      for (int y = 1; y <= h; ++y) {
        const int* l = labels.ptr<int>(y);
        std::uint8_t* r = region.ptr<std::uint8_t>(y);
        for (int x = 1; x <= w; ++x)
          if (fill[l[x]]) r[x] = 255;
      }
  }
  if (removeRgn >= 2) {
    // Labelled anew, because filling may have enlarged or joined pieces.
    const int n = cv::connectedComponentsWithStats(region, labels, stats, centroids, 8, CV_32S);
    std::vector<std::uint8_t> drop(static_cast<std::size_t>(n), 0);
    bool anyDrop = false;
    for (int k = 1; k < n; ++k)
      if (stats.at<int>(k, cv::CC_STAT_AREA) < removeRgn) drop[k] = anyDrop = true;
    if (anyDrop)
      for (int y = 1; y <= h; ++y) {
        const int* l = labels.ptr<int>(y);
        std::uint8_t* r = region.ptr<std::uint8_t>(y);
        for (int x = 1; x <= w; ++x)
          if (drop[l[x]]) r[x] = 0;
      }
  }
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = region.ptr<std::uint8_t>(y + 1) + 1;
    std::uint8_t* dst = mask + static_cast<std::size_t>(rect.y0 + y) * width + rect.x0;
    for (int x = 0; x < w; ++x) dst[x] = src[x] ? 1 : 0;
  }
}

// ---- strokes ---------------------------------------------------------------------------------

void StrokeEngine::resetCoverage() {
  // Clears only the rectangle the stroke covered, so the cost follows the stroke and not the
  // frame. This relies on cover_ being zero everywhere outside covered_.
  if (!covered_.empty() && coverW_ > 0) {
    for (int y = covered_.y0; y < covered_.y1; ++y)
      std::memset(cover_.data() + static_cast<std::size_t>(y) * coverW_ + covered_.x0, 0,
                  static_cast<std::size_t>(covered_.width()));
  }
  covered_ = {};
}

void StrokeEngine::prepare(int width, int height) {
  // A finished stroke keeps its buffers as well, since propagate() still reads its coverage.
  if (active_ || finished_ || width <= 0 || height <= 0) return;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  // Both sides are compared, not just the pixel count: 200 x 100 and 100 x 200 need the same
  // memory but different row strides.
  if (width == coverW_ && height == coverH_ && cover_.size() == n && scratch_.size() == n) return;
  covered_ = {};
  cover_.assign(n, 0);
  orig_.assign(n, 0);
  scratch_.assign(n, 0);
  coverW_ = width;
  coverH_ = height;
}

// Starts a stroke and stamps the first dab. Returns false without painting when the tool is off,
// the frame is unusable or the label cannot be painted; a stroke in progress is dropped and a
// finished one can no longer be propagated even then.
bool StrokeEngine::begin(const FrameRef& frame, const ToolSettings& settings, StrokeMode mode,
                         int x, int y) {
  if (active_) cancel();
  finished_ = false;
  if (settings.tool == LabelTool::Off || !frame.intensity || !frame.labels || frame.width <= 0 ||
      frame.height <= 0)
    return false;
  if (mode == StrokeMode::Paint && !paintableLabel(settings.labelValue)) return false;

  // Must come before prepare(), as the old coverage has to be cleared with the old row stride.
  resetCoverage();
  prepare(frame.width, frame.height);
  frame_ = frame;
  settings_ = settings;
  mode_ = mode;
  value_ = mode == StrokeMode::Paint ? static_cast<std::uint8_t>(settings.labelValue) : 0;
  fp_ = &footprints_.get(settings.shape, settings.size, settings.angle);
  startX_ = lastX_ = x;
  startY_ = lastY_ = y;
  // The reference is read once, at the press, so the thresholds stay fixed however far the pointer
  // travels.
  ref_ = referenceIntensity(frame, x, y);
  rule_ = makeSelectionRule(settings, ref_);
  active_ = true;
  PixRect changed;
  stampSegment(x, y, x, y, changed);
  return true;
}

// Returns the bounds of the labels that changed, which can be empty although new pixels were
// covered.
PixRect StrokeEngine::moveTo(int x, int y) {
  PixRect changed;
  if (!active_ || (x == lastX_ && y == lastY_)) return changed;
  stampSegment(lastX_, lastY_, x, y, changed);
  lastX_ = x;
  lastY_ = y;
  return changed;
}

// Collects the footprint's runs at each path position, merges those that overlap, and then treats
// each resulting pixel once.
void StrokeEngine::stampSegment(int x0, int y0, int x1, int y1, PixRect& changed) {
  const int w = frame_.width, h = frame_.height;
  const PixRect frameRect{0, 0, w, h};
  spans_.clear();
  // Every pixel of the path (Bresenham), the start included only for the first dab.
  const bool first = covered_.empty() && x0 == x1 && y0 == y1;
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // From (0,0) to (3,1) the error starts at 2 and the path visits (1,0), (2,1) and (3,1); the
  // start was stamped by the call before.
  int err = dx + dy, px = x0, py = y0;
  bool skip = !first;
  while (true) {
    if (!skip) {
      const PixRect fb{px + fp_->bounds.x0, py + fp_->bounds.y0, px + fp_->bounds.x1,
                       py + fp_->bounds.y1};
      if (!fb.intersected(frameRect).empty()) {
        for (const auto& r : fp_->runs) {
          const int yy = py + r.dy;
          if (yy < 0 || yy >= h) continue;
          // Clipped here, so that process() can index the frame without checks.
          const int a = std::max(0, px + r.dx0), b = std::min(w, px + r.dx1);
          if (a < b) spans_.push_back({yy, a, b});
        }
      }
    }
    skip = false;
    if (px == x1 && py == y1) break;
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      px += sx;
    }
    if (e2 <= dx) {
      err += dx;
      py += sy;
    }
  }
  if (spans_.empty()) return;
  std::sort(spans_.begin(), spans_.end(),
            [](const Span& a, const Span& b) { return a.y != b.y ? a.y < b.y : a.x0 < b.x0; });
  const std::uint8_t* I = frame_.intensity;
  std::uint8_t* L = frame_.labels;
  std::uint8_t* C = cover_.data();
  std::uint8_t* O = orig_.data();
  const std::uint8_t value = value_;
  auto process = [&](int y, int a, int b) {
    const std::size_t row = static_cast<std::size_t>(y) * w;
    int cx0 = b, cx1 = a;
    for (int x = a; x < b; ++x) {
      const std::size_t p = row + x;
      // Coverage is 0 for untouched, 1 for covered but not selected, 2 for selected. A pixel is
      // judged only on its first visit; a second one would save the painted value as the original.
      if (C[p]) continue;
      const std::uint8_t l = L[p];
      O[p] = l;
      if (rule_.selects(I[p], l)) {
        C[p] = 2;
        if (l != value) {
          L[p] = value;
          cx0 = std::min(cx0, x);
          cx1 = x + 1;
        }
      } else {
        C[p] = 1;
      }
    }
    covered_ = covered_.united({a, y, b, y + 1});
    if (cx0 < cx1) changed = changed.united({cx0, y, cx1, y + 1});
  };
  Span cur = spans_.front();
  for (std::size_t k = 1; k < spans_.size(); ++k) {
    const Span& s = spans_[k];
    // Ends are exclusive, so spans that merely touch are joined too: 2..5 and 5..9 become 2..9.
    if (s.y == cur.y && s.x0 <= cur.x1) {
      cur.x1 = std::max(cur.x1, s.x1);
    } else {
      process(cur.y, cur.x0, cur.x1);
      cur = s;
    }
  }
  process(cur.y, cur.x0, cur.x1);
}

// The common end of finish() and propagate(): post-processes the selection, rewrites the covered
// rectangle from it, and returns the difference to `orig`. Selected pixels that post-processing
// dropped thereby get their earlier label back.
FrameDelta StrokeEngine::finishFrame(const FrameRef& f, const std::uint8_t* orig,
                                     std::vector<std::uint8_t>& sel, int frameIndex, const std::uint8_t* keep) {
  // `sel` is frame-sized and holds the selection inside covered_; `orig` and `keep` are
  // covered_-sized.
  const PixRect r = covered_;
  const int w = f.width;
  if (isThresholdTool(settings_.tool))
    postProcessRegion(sel.data(), w, f.height, r, settings_.fillHole, settings_.removeRgn);
  for (int y = r.y0; y < r.y1; ++y) {
    const std::uint8_t* s = sel.data() + static_cast<std::size_t>(y) * w;
    const std::size_t at = static_cast<std::size_t>(y - r.y0) * r.width();
    const std::uint8_t* o = orig + at;
    std::uint8_t* l = f.labels + static_cast<std::size_t>(y) * w;
    if (keep) {
      const std::uint8_t* k = keep + at;
      // For a kept pixel `orig` holds the value found in the frame, so the other party's write
      // stays.
      for (int x = r.x0; x < r.x1; ++x) l[x] = s[x] && !k[x - r.x0] ? value_ : o[x - r.x0];
    } else {
      for (int x = r.x0; x < r.x1; ++x) l[x] = s[x] ? value_ : o[x - r.x0];
    }
  }
  return diffRect(orig, r.width(), f.labels, w, r, frameIndex);
}

FrameDelta StrokeEngine::finish(int frameIndex) {
  FrameDelta d;
  d.frame = frameIndex;
  if (!active_) return d;
  active_ = false;
  // Lets propagate() use the coverage, settings and start point until the next begin().
  finished_ = true;
  if (covered_.empty()) return d;
  const PixRect r = covered_;
  const int w = frame_.width;
  std::vector<std::uint8_t> orig(static_cast<std::size_t>(r.width()) * r.height());
  std::vector<std::uint8_t> landed(orig.size());
  if (scratch_.size() != cover_.size()) scratch_.assign(cover_.size(), 0);
  // A pixel the stroke changed and that still holds its value stands for what it held before
  // the stroke; every other pixel holds what the frame holds without the stroke, a write that
  // landed meanwhile included, which the stroke then leaves as if it had come after it. The
  // selection is the stroke's own, so that its holes and pieces are those it has without the
  // write; a covered pixel written meanwhile is kept whatever the post-processing decides.
  for (int y = r.y0; y < r.y1; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * w;
    const std::size_t at = static_cast<std::size_t>(y - r.y0) * r.width();
    std::uint8_t* o = orig.data() + at;
    std::uint8_t* k = landed.data() + at;
    for (int x = r.x0; x < r.x1; ++x) {
      const std::size_t p = row + x;
      const bool own = strokeHolds(p);
      // Say the stroke paints 3 over 1. If the pixel still holds 3, the original is 1 and the
      // delta records 1 to 3. If someone wrote 5 meanwhile, 5 is taken as the original and
      // `landed` keeps it, so the delta does not contain the pixel.
      o[x - r.x0] = own ? orig_[p] : frame_.labels[p];
      k[x - r.x0] = !own && (cover_[p] == 2 || (cover_[p] == 1 && frame_.labels[p] != orig_[p]));
      scratch_[p] = cover_[p] == 2;
    }
  }
  d = finishFrame(frame_, orig.data(), scratch_, frameIndex, landed.data());
  return d;
}

void StrokeEngine::cancel(FrameDelta* writtenOver) {
  if (writtenOver) *writtenOver = FrameDelta{};
  if (!active_) return;
  // Only what the stroke itself wrote goes back: another party may have written into the
  // frame while the stroke was painted (a write-back, an undo on a canvas sharing the labels),
  // and a pixel it wrote keeps its value.
  const PixRect r = covered_;
  for (int y = r.y0; y < r.y1; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * frame_.width;
    for (int x = r.x0; x < r.x1; ++x) {
      const std::size_t p = row + x;
      if (strokeHolds(p)) {
        frame_.labels[p] = orig_[p];
      } else if (writtenOver && cover_[p] == 2 && orig_[p] != value_) {
        // The stroke had changed it, and someone wrote over the stroke's value.
        FrameDelta& d = *writtenOver;
        const auto at = static_cast<std::int32_t>(p);
        // Joined by linear index, so a run may continue into the next row when the covered area
        // spans the full width.
        if (!d.runs.empty() && d.runs.back().start + d.runs.back().length == at)
          ++d.runs.back().length;
        else
          d.runs.push_back({at, 1});
        // The delta describes the step back that could not be made: from the stroke's value to the
        // original.
        d.before.push_back(value_);
        d.after.push_back(orig_[p]);
        d.rect = d.rect.united({x, y, x + 1, y + 1});
      }
    }
  }
  active_ = false;
  finished_ = false;
  resetCoverage();
}

// Rows of another frame that propagate() reads: the covered ones plus the reference window around
// the press, which can extend beyond a small brush.
std::pair<int, int> StrokeEngine::propagateRows() const {
  if (!finished_ || covered_.empty()) return {0, 0};
  const auto [y0, y1] = referenceRows(startY_, frame_.height);
  return {std::min(covered_.y0, y0), std::max(covered_.y1, y1)};
}

FrameDelta StrokeEngine::propagate(const FrameRef& f, int frameIndex) {
  FrameDelta d;
  d.frame = frameIndex;
  if (!finished_ || covered_.empty() || !f.intensity || !f.labels || f.width != frame_.width ||
      f.height != frame_.height)
    return d;
  const PixRect r = covered_;
  const int w = f.width;
  // Thresholds follow the new frame's own brightness at the press position: with offsetUpper 10, a
  // reference of 100 selects above 110, and one of 120 selects above 130.
  const SelectionRule rule = makeSelectionRule(settings_, referenceIntensity(f, startX_, startY_));
  std::vector<std::uint8_t> orig(static_cast<std::size_t>(r.width()) * r.height());
  for (int y = r.y0; y < r.y1; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * w;
    std::uint8_t* o = orig.data() + static_cast<std::size_t>(y - r.y0) * r.width();
    for (int x = r.x0; x < r.x1; ++x) {
      const std::size_t p = row + x;
      o[x - r.x0] = f.labels[p];
      // Any covered pixel is a candidate, including those the drawn frame's rule rejected. Only
      // the covered rectangle of scratch_ is written, which is all finishFrame() reads.
      scratch_[p] = cover_[p] && rule.selects(f.intensity[p], f.labels[p]);
    }
  }
  return finishFrame(f, orig.data(), scratch_, frameIndex);
}

// ---- undo ------------------------------------------------------------------------------------

LabelUndoHistory::LabelUndoHistory(std::size_t memoryLimit, std::size_t depthLimit)
    : memLimit_(memoryLimit), depthLimit_(std::max<std::size_t>(1, depthLimit)) {}

void LabelUndoHistory::setMemoryLimit(std::size_t bytes) {
  memLimit_ = bytes;
  enforceLimits();
}

void LabelUndoHistory::setDepthLimit(std::size_t steps) {
  depthLimit_ = std::max<std::size_t>(1, steps);
  enforceLimits();
}

// Added on push and subtracted on removal, so the result must not change while a step is stored.
// Undo and redo only move steps between the lists and leave bytes_ alone.
std::size_t LabelUndoHistory::stepBytes(const Step& s) {
  std::size_t b = sizeof(Step);
  for (const auto& d : s) b += d.bytes();
  return b;
}

bool LabelUndoHistory::push(Step step) {
  std::erase_if(step, [](const FrameDelta& d) { return d.empty(); });
  // A stroke that changed nothing counts as success and leaves the redo list intact.
  if (step.empty()) return true;
  for (const auto& s : redo_) bytes_ -= stepBytes(s);
  redo_.clear();
  lastApplied_ = nullptr;
  const std::size_t size = stepBytes(step);
  // A step that can never fit is not kept, and dropping the older steps would not make room for
  // it: they stay (undoing them keeps what this stroke wrote, like any later edit).
  if (size > memLimit_) return false;
  bytes_ += size;
  undo_.push_back(std::move(step));
  enforceLimits();
  // The new step is the last to be evicted and fits by itself, so it is still there.
  return !undo_.empty();
}

void LabelUndoHistory::enforceLimits() {
  // The pointer may refer to a step that is about to be removed.
  lastApplied_ = nullptr;
  // Redo steps go first, starting with the one farthest from the current state, so those left can
  // still be redone in order. The depth limit applies to undo steps only.
  while (!redo_.empty() && bytes_ > memLimit_) {
    bytes_ -= stepBytes(redo_.front());
    redo_.pop_front();
  }
  while (!undo_.empty() && (bytes_ > memLimit_ || undo_.size() > depthLimit_)) {
    bytes_ -= stepBytes(undo_.front());
    undo_.pop_front();
  }
}

std::vector<int> LabelUndoHistory::undo(const FrameAccess& frames) {
  std::vector<int> touched;
  if (undo_.empty()) return touched;
  Step step = std::move(undo_.back());
  undo_.pop_back();
  // Backwards, so that a frame with several deltas in one step is unwound from its last state to
  // its first. A frame that is not available is skipped, yet the step still moves to the redo
  // list.
  for (auto it = step.rbegin(); it != step.rend(); ++it)
    if (std::uint8_t* l = frames(it->frame)) {
      it->applyBefore(l);
      touched.push_back(it->frame);
    }
  redo_.push_back(std::move(step));
  lastApplied_ = &redo_.back();
  std::sort(touched.begin(), touched.end());
  // Each frame is reported once, in ascending order, even if several deltas touched it.
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  return touched;
}

std::vector<int> LabelUndoHistory::redo(const FrameAccess& frames) {
  std::vector<int> touched;
  if (redo_.empty()) return touched;
  Step step = std::move(redo_.back());
  redo_.pop_back();
  // Forwards, the mirror of undo(), so later deltas of a frame find the values the earlier ones
  // left.
  for (const auto& d : step)
    if (std::uint8_t* l = frames(d.frame)) {
      d.applyAfter(l);
      touched.push_back(d.frame);
    }
  undo_.push_back(std::move(step));
  lastApplied_ = &undo_.back();
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  return touched;
}

void LabelUndoHistory::clear() {
  undo_.clear();
  redo_.clear();
  bytes_ = 0;
  lastApplied_ = nullptr;
}

}  // namespace zolvix
