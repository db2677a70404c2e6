#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix/utils/strokeCount.h"

#include <QPainterPath>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "nd/byte_table.h"

namespace zolvix {

VOXMARK_LOGGER(lcVoxmarkPlot, "zolvix.utils.voxmarkPlot")


VoxmarkPlot::VoxmarkPlot(QObject* window, QGraphicsItem* parent)
    : LabelCanvasBase(window, parent),
      imageItemBFrame(imageLayer_),
      labelImageItemBFrame(labelLayer_),
      labelImageItemBFrame_preview(previewLayer_) {
  upperBoundaryItem = new QGraphicsPathItem;
  lowerBoundaryItem = new QGraphicsPathItem;
  indicatorItem = new QGraphicsLineItem;
  QPen up(QColor(255, 200, 0));
  up.setCosmetic(true);
  up.setWidthF(1.0);
  QPen low(QColor(0, 200, 255));
  low.setCosmetic(true);
  low.setWidthF(1.0);
  upperBoundaryItem->setPen(up);
  lowerBoundaryItem->setPen(low);
  for (QGraphicsItem* it : {static_cast<QGraphicsItem*>(upperBoundaryItem),
                            static_cast<QGraphicsItem*>(lowerBoundaryItem),
                            static_cast<QGraphicsItem*>(indicatorItem)}) {
    addItem(it, true);
    it->setAcceptedMouseButtons(Qt::NoButton);
    it->setVisible(false);
  }
  upperBoundaryItem->setZValue(3.5);
  lowerBoundaryItem->setZValue(3.5);
  indicatorItem->setZValue(5);
  // The shown frame's intensities are read again after the panel draws a new picture.
  connect(imageItemBFrame, &plotkit::ImageItem::sigImageChanged, this,
          [this] { strokeIntensityValid_ = false; });
}

VoxmarkPlot::~VoxmarkPlot() = default;

int VoxmarkPlot::frameCount() const {
  if (labels_.valid()) return static_cast<int>(labels_.dim(0));
  if (volumeData.valid() && volumeData.ndim() == 3) return static_cast<int>(volumeData.dim(0));
  return 0;
}
int VoxmarkPlot::frameHeight() const {
  if (labels_.valid()) return static_cast<int>(labels_.dim(1));
  if (volumeData.valid() && volumeData.ndim() == 3) return static_cast<int>(volumeData.dim(1));
  return 0;
}
int VoxmarkPlot::frameWidth() const {
  if (labels_.valid()) return static_cast<int>(labels_.dim(2));
  if (volumeData.valid() && volumeData.ndim() == 3) return static_cast<int>(volumeData.dim(2));
  return 0;
}

std::uint8_t* VoxmarkPlot::labelFrame(int frame) {
  if (!labels_.valid() || frame < 0 || frame >= labels_.dim(0)) return nullptr;
  return labels_.data<std::uint8_t>() + static_cast<std::size_t>(frame) * labels_.dim(1) * labels_.dim(2);
}

// ---- data --------------------------------------------------------------------------------------

void VoxmarkPlot::setVolumeData(const nd::Array& volume) {
  if (volume.valid() && volume.ndim() != 3)
    throw nd::ArrayError("setVolumeData: a volume (frames, depth, width) is needed, not " +
                         nd::shape_str(volume.shape()));
  cancelStroke();
  volumeData = volume;
  strokeIntensityValid_ = false;
  rangeOf_ = nullptr;
  if (labels_.valid() && volume.valid() && labels_.shape() != volume.shape()) {
    qCWarning(lcVoxmarkPlot, "label volume %s does not fit the new volume %s; labels cleared",
              nd::shape_str(labels_.shape()).c_str(), nd::shape_str(volume.shape()).c_str());
    labels_ = nd::Array();
    history_.clear();
  }
  setCurrentFrameIndex(currentFrameIdx);
}

void VoxmarkPlot::dropLabels() {
  labels_ = nd::Array();
  history_.clear();
  labelLayer_->clear();
  zeroFrameShown_ = false;
}

std::string VoxmarkPlot::labelShapeProblem(const nd::Array& labels) const {
  if (labels.ndim() != 3) return "a label volume has three axes";
  if (volumeData.valid() && labels.shape() != volumeData.shape())
    return "it does not match the volume " + nd::shape_str(volumeData.shape());
  return {};
}

void VoxmarkPlot::redrawShownFrame(const QRect& changed) {
  if (!labels_.valid() || currentFrameIdx >= labels_.dim(0)) return;
  const QRect frame(0, 0, frameWidth(), frameHeight());
  const QRect part = changed.isEmpty() ? frame : changed.intersected(frame);
  if (part.isEmpty()) return;
  if (zeroFrameShown_ && part != frame) {
    // The zeros on show are the frame's pixels outside the part written: the layer takes the
    // frame itself and draws that part only.
    const nd::Array shown = labels_.sub(currentFrameIdx);
    const nd::Array& zeros = labelLayer_->image();
    if (zeros.valid() && zeros.shape() == shown.shape() && zeros.dtype() == shown.dtype()) {
      labelLayer_->rebindImage(shown);
      zeroFrameShown_ = false;
    }
  }
  shownFrameChanged({part.left(), part.top(), part.right() + 1, part.bottom() + 1});
}

void VoxmarkPlot::noteEdit(const LabelUndoHistory::Step* step) {
  if (!step) return;
  QRect box;
  for (const FrameDelta& d : *step)
    if (!d.rect.empty()) box |= QRect(d.rect.x0, d.rect.y0, d.rect.width(), d.rect.height());
  lastEditRect_ = box;
}

void VoxmarkPlot::shownFrameChanged(const PixRect& rect) {
  if (zeroFrameShown_)
    showLabelFrame();
  else
    updateLabelRect(rect);
}

void VoxmarkPlot::setLabelVolumeData(const nd::Array& labelsIn, std::optional<std::vector<int>> frames) {
  cancelStroke();
  if (!labelsIn.valid()) return dropLabels();
  if (const std::string why = labelShapeProblem(labelsIn); !why.empty()) {
    qCWarning(lcVoxmarkPlot, "label volume %s refused: %s", nd::shape_str(labelsIn.shape()).c_str(), why.c_str());
    return dropLabels();
  }
  if (labels_.valid() && labelsIn.shares_buffer(labels_) && labelsIn.raw() == labels_.raw() &&
      labelsIn.dtype() == nd::DType::u8) {
    // Our own volume handed back. With a shared buffer its frames may have been changed by
    // another party, so the shown frame is drawn again; the data and the history stay.
    if (!frames || std::find(frames->begin(), frames->end(), currentFrameIdx) != frames->end())
      redrawShownFrame();
    return;
  }
  nd::Array src = labelsIn.dtype() == nd::DType::u8 ? labelsIn : nd::to_u8_rounded(labelsIn);

  if (!frames || !labels_.valid() || labels_.shape() != src.shape()) {
    labels_ = src.copy();
    history_.clear();
    setCurrentFrameIndex(currentFrameIdx);
    prepareLabelBuffers();
    return;
  }
  const std::size_t fs = static_cast<std::size_t>(src.dim(1) * src.dim(2));
  const int w = static_cast<int>(src.dim(2)), h = static_cast<int>(src.dim(1));
  const std::uint8_t* s = src.data<std::uint8_t>();
  for (int f : *frames) {
    if (f < 0 || f >= src.dim(0)) continue;
    std::uint8_t* d = labelFrame(f);
    const std::uint8_t* sf = s + fs * f;
    if (std::memcmp(d, sf, fs) == 0) continue;  // the echo of our own edit
    if (f == currentFrameIdx) {
      const FrameDelta diff = diffFrames(d, sf, w, {0, 0, w, h}, f);
      std::memcpy(d, sf, fs);
      shownFrameChanged(diff.rect);
    } else {
      std::memcpy(d, sf, fs);
    }
  }
}

bool VoxmarkPlot::setLabelBuffer(nd::Array buffer) {
  cancelStroke();  // restores the stroke's frame in the old buffer
  if (!buffer.valid()) {
    dropLabels();
    return true;
  }
  std::string why = labelShapeProblem(buffer);
  if (why.empty() && buffer.dtype() != nd::DType::u8)
    why = std::string("a shared label buffer holds uint8, not ").append(nd::dtype_name(buffer.dtype()));
  if (!why.empty()) {
    qCWarning(lcVoxmarkPlot, "label buffer %s refused: %s", nd::shape_str(buffer.shape()).c_str(), why.c_str());
    dropLabels();
    return false;
  }
  labels_ = std::move(buffer);
  history_.clear();
  setCurrentFrameIndex(currentFrameIdx);
  prepareLabelBuffers();
  return true;
}

void VoxmarkPlot::refreshFrames(const QList<int>& frames, const QRect& changed) {
  if (!frames.contains(currentFrameIdx)) return;
  // A stroke is only ever painted on the frame shown.
  if (engine_.active()) strokeFrameWritten_ = true;
  redrawShownFrame(changed);
}

void VoxmarkPlot::clear() {
  cancelStroke();
  volumeData = nd::Array();
  labels_ = nd::Array();
  history_.clear();
  imageLayer_->clear();
  labelLayer_->clear();
  zeroFrameShown_ = false;
  upper_ = nd::Array();
  lower_ = nd::Array();
  indicatorPos_.reset();
  currentFrameIdx = 0;
  drawBoundaries();
  drawIndicator();
}

void VoxmarkPlot::setCurrentFrameIndex(int frame) {
  if (engine_.active()) finishStroke();
  const int n = frameCount();
  frame = std::max(0, frame);
  if (n > 0) frame = std::min(frame, n - 1);
  // The intensities read belong to a frame (readStrokeIntensities compares it) and are
  // dropped when the picture changes: another map on the frame shown keeps them, so the
  // pointer's arrival after a map is added or switched reads no frame again.
  currentFrameIdx = frame;
  showLabelFrame();
  drawBoundaries();
  drawIndicator();
}

void VoxmarkPlot::showLabelFrame(bool fromBuffer) {
  zeroFrameShown_ = false;
  if (!labels_.valid() || currentFrameIdx >= labels_.dim(0)) {
    labelLayer_->clear();
    return;
  }
  const nd::Array frame = labels_.sub(currentFrameIdx);
  if (!fromBuffer && frame.untouched()) {
    if (!zeroFrame_.valid() || zeroFrame_.shape() != frame.shape())
      zeroFrame_ = nd::Array::zeros(nd::DType::u8, frame.shape());
    labelLayer_->setImage(zeroFrame_, plotkit::Levels{0.0, 255.0});
    zeroFrameShown_ = true;
    return;
  }
  labelLayer_->setImage(frame, plotkit::Levels{0.0, 255.0});
}

void VoxmarkPlot::drawFromBuffer() {
  // The zeros on show are the frame's pixels while its memory is untouched: the layer takes
  // the frame itself without drawing it again. A frame touched meanwhile is drawn.
  const nd::Array frame = labels_.valid() && currentFrameIdx < labels_.dim(0) ? labels_.sub(currentFrameIdx) : nd::Array();
  if (frame.valid() && frame.untouched() && labelLayer_->image().valid() &&
      labelLayer_->image().shape() == frame.shape() && labelLayer_->image().dtype() == frame.dtype()) {
    labelLayer_->rebindImage(frame);
    zeroFrameShown_ = false;
    return;
  }
  showLabelFrame(true);
}

void VoxmarkPlot::setSlab(std::shared_ptr<const void> slabMask, const nd::Value& upper_min,
                          const nd::Value& lower_max) {
  slabMask_ = std::move(slabMask);
  upperMin_ = upper_min;
  lowerMax_ = lower_max;
}

void VoxmarkPlot::setBoundaries(const nd::Array& upper, const nd::Array& lower) {
  auto fits = [&](const nd::Array& b, const char* which) {
    if (!b.valid()) return false;
    const int n = frameCount(), w = frameWidth();
    if (b.ndim() != 2 || (n > 0 && b.dim(0) != n) || (w > 0 && b.dim(1) != w)) {
      qCWarning(lcVoxmarkPlot, "%s boundary %s ignored: (frames, width) = (%d, %d) expected", which,
                nd::shape_str(b.shape()).c_str(), n, w);
      return false;
    }
    return true;
  };
  upper_ = fits(upper, "upper") ? upper : nd::Array();
  lower_ = fits(lower, "lower") ? lower : nd::Array();
  drawBoundaries();
}

void VoxmarkPlot::drawBoundaries() {
  const int h = frameHeight();
  auto draw = [&](const nd::Array& b, QGraphicsPathItem* item) {
    if (!b.valid() || currentFrameIdx >= b.dim(0) || h <= 0) {
      item->setVisible(false);
      return;
    }
    const std::int64_t w = b.dim(1), base = currentFrameIdx * w;
    QPainterPath path;
    bool open = false;
    for (std::int64_t x = 0; x < w; ++x) {
      const double y = b.get_f64(base + x);
      if (!std::isfinite(y)) {
        open = false;
        continue;
      }
      const QPointF p(x + 0.5, std::clamp(y, 0.0, double(h - 1)) + 0.5);
      if (open)
        path.lineTo(p);
      else
        path.moveTo(p);
      open = true;
    }
    item->setPath(path);
    item->setVisible(true);
  };
  draw(upper_, upperBoundaryItem);
  draw(lower_, lowerBoundaryItem);
}

void VoxmarkPlot::setPropagateStep(int step) { propagateStep_ = std::max(0, step); }

void VoxmarkPlot::plot_update_indicator_item(const std::optional<std::vector<double>>& pos,
                                             const QString& direction) {
  indicatorPos_ = pos;
  indicatorDirection_ = direction;
  drawIndicator();
}

void VoxmarkPlot::drawIndicator() {
  const int w = frameWidth(), h = frameHeight();
  if (!indicatorPos_ || indicatorPos_->size() < 2 || w <= 0 || h <= 0 ||
      !std::isfinite((*indicatorPos_)[0]) || !std::isfinite((*indicatorPos_)[1])) {
    indicatorItem->setVisible(false);
    return;
  }
  const double a = (*indicatorPos_)[0], b = (*indicatorPos_)[1];
  QPen pen(QColor(255, 90, 90));
  pen.setCosmetic(true);
  pen.setWidthF(1.0);
  if (indicatorDirection_ == QLatin1String("horizontal")) {
    indicatorItem->setLine(0, b + 0.5, w, b + 0.5);
  } else {
    // Solid on the frame the en-face cursor points at, dashed on the others.
    if (std::lround(b) != currentFrameIdx) pen.setStyle(Qt::DashLine);
    indicatorItem->setLine(a + 0.5, 0, a + 0.5, h);
  }
  indicatorItem->setPen(pen);
  indicatorItem->setVisible(true);
}

void VoxmarkPlot::setIntensityProvider(IntensityProvider provider) {
  provider_ = std::move(provider);
  strokeIntensityValid_ = false;
}

void VoxmarkPlot::intensities(int frame, std::vector<std::uint8_t>& buf, int rowBegin, int rowEnd) {
  const int w = frameWidth(), h = frameHeight();
  const std::size_t n = static_cast<std::size_t>(w) * h;
  auto fitsFrame = [&](const nd::Array& a) {
    return a.valid() && a.ndim() >= 2 && a.dim(0) == h && a.dim(1) == w &&
           (a.ndim() == 2 || (a.ndim() == 3 && a.dim(2) >= 1));
  };
  // Colour pictures count by the mean of their first three channels.
  auto fromImage = [&](const nd::Array& a, plotkit::Levels levels) {
    if (a.ndim() == 2) {
      toDisplayBytes(a, levels, buf);
      return;
    }
    const std::int64_t c = a.dim(2), k = std::min<std::int64_t>(c, 3);
    buf.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0;
      for (std::int64_t j = 0; j < k; ++j) s += a.get_f64(static_cast<std::int64_t>(i) * c + j);
      buf[i] = displayIndex(s / double(k), levels);
    }
  };
  if (provider_) {
    buf.resize(n);
    const int r0 = std::clamp(rowBegin, 0, h), r1 = rowEnd < 0 ? h : std::clamp(rowEnd, r0, h);
    if (provider_(frame, w, h, r0, r1, buf.data())) return;
    qCWarning(lcVoxmarkPlot, "no intensities of frame %d at %d x %d; zeros used", frame, w, h);
  } else if (frame == currentFrameIdx && fitsFrame(imageItemBFrame->image())) {
    fromImage(imageItemBFrame->image(), imageItemBFrame->levels().value_or(plotkit::Levels{0.0, 255.0}));
    return;
  } else if (volumeData.valid() && volumeData.ndim() == 3 && volumeData.dim(1) == h &&
             volumeData.dim(2) == w && frame < volumeData.dim(0)) {
    if (rangeOf_ != volumeData.raw()) {
      range_ = nd::min_max(volumeData);
      rangeOf_ = volumeData.raw();
    }
    const double lo = range_.first, span = range_.second - range_.first;
    const double scale = span > 0 ? 255.0 / span : 0.0;
    buf.resize(n);
    nd::dispatch(volumeData.dtype(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* p = static_cast<const T*>(volumeData.raw()) + static_cast<std::size_t>(frame) * n;
      const std::size_t i0 = static_cast<std::size_t>(std::clamp(rowBegin, 0, h)) * w;
      const std::size_t i1 = rowEnd < 0 ? n : static_cast<std::size_t>(std::clamp(rowEnd, 0, h)) * w;
      if (i1 <= i0) return;
      // Through a table of every value for 8- and 16-bit integers, made by the same code.
      nd::map_to_bytes(p + i0, static_cast<std::int64_t>(i1 - i0), buf.data() + i0, [lo, scale](T x) {
        const double v = (static_cast<double>(x) - lo) * scale;
        return !(v > 0.0) ? std::uint8_t(0) : v >= 255.0 ? std::uint8_t(255) : static_cast<std::uint8_t>(std::nearbyint(v));
      });
    });
    return;
  }
  buf.assign(n, 0);
}

// ---- strokes -----------------------------------------------------------------------------------

void VoxmarkPlot::readStrokeIntensities() {
  // Labels of another frame size (without a volume they set it) need intensities of that size.
  const QSize size(frameWidth(), frameHeight());
  if (strokeIntensityValid_ && strokeIntensityFrame_ == currentFrameIdx && strokeIntensitySize_ == size) return;
  intensities(currentFrameIdx, strokeIntensity_);
  strokeIntensityValid_ = true;
  strokeIntensityFrame_ = currentFrameIdx;
  strokeIntensitySize_ = size;
}

void VoxmarkPlot::prepareLabelBuffers() {
  const int w = frameWidth(), h = frameHeight();
  prepareStrokeBuffers(w, h);
  // The frame's intensities get their memory now, in use before the pointer first arrives: a
  // fresh buffer there would be cleared and paged in while the pointer waits. A buffer of
  // another size holds intensities of another frame size, which readStrokeIntensities reads
  // again (it compares the size); one of this size keeps what it holds. A buffer cut or grown
  // here no longer holds what was read into it, even when the size read for comes back before
  // the next read (labels of another size and then of the first one): it is read again.
  if (!engine_.active() && w > 0 && h > 0) {
    const std::size_t n = static_cast<std::size_t>(w) * h;
    if (strokeIntensity_.size() != n) strokeIntensityValid_ = false;
    strokeIntensity_.resize(n);
  }
}

void VoxmarkPlot::prepareStroke() {
  if (!labelFrame(currentFrameIdx)) return;
  if (zeroFrameShown_) drawFromBuffer();
  readStrokeIntensities();
  prepareStrokeBuffers(frameWidth(), frameHeight());  // made when the labels were set
}

bool VoxmarkPlot::strokeTarget(FrameRef& frame, int& frameIndex) {
  if (zeroFrameShown_) drawFromBuffer();  // the stroke is drawn from the frame it paints
  std::uint8_t* l = labelFrame(currentFrameIdx);
  if (!l) {
    qCInfo(lcVoxmarkPlot, "no label volume to paint on");
    return false;
  }
  readStrokeIntensities();
  frame = {strokeIntensity_.data(), l, frameWidth(), frameHeight()};
  frameIndex = currentFrameIdx;
  strokeFrameWritten_ = false;
  strokeNumber_ = ++labelStrokesBegun();  // counted before the stroke writes its first voxel
  return true;
}

void VoxmarkPlot::strokeCancelled(int frameIndex, const PixRect& covered, const FrameDelta& writtenOver) {
  if (!std::exchange(strokeFrameWritten_, false)) return;
  // The stroke's pixels were in the frame when the other party's write was counted, projected
  // and drawn: everyone reads the frame again. The area it covered is all that can differ.
  lastEditRect_ = covered.empty() ? QRect() : QRect(covered.x0, covered.y0, covered.width(), covered.height());
  strokeWrittenOver_ = writtenOver;
  Q_EMIT sigStrokeDropped(QList<int>{frameIndex});
  strokeWrittenOver_ = FrameDelta{};
}

void VoxmarkPlot::strokeFinished(FrameDelta delta, int frameIndex, bool shift) {
  LabelUndoHistory::Step step;
  if (!delta.empty()) step.push_back(std::move(delta));
  if (shift && propagateStep_ > 0) {
    const int last = std::min(frameIndex + propagateStep_, frameCount() - 1);
    // The stroke reads only these rows of each frame (none: it covered nothing).
    const auto [rowBegin, rowEnd] = engine_.propagateRows();
    for (int k = frameIndex + 1; k <= last && rowBegin < rowEnd; ++k) {
      intensities(k, otherIntensity_, rowBegin, rowEnd);
      FrameDelta d = engine_.propagate({otherIntensity_.data(), labelFrame(k), frameWidth(), frameHeight()}, k);
      if (!d.empty()) step.push_back(std::move(d));
    }
  }
  if (step.empty()) return;
  std::vector<int> frames;
  for (const auto& d : step) frames.push_back(d.frame);
  std::sort(frames.begin(), frames.end());
  noteEdit(&step);
  if (!history_.push(std::move(step)))
    qCWarning(lcVoxmarkPlot, "the stroke changed more than the undo memory holds; it cannot be undone");
  emitChanged(frames);
}

void VoxmarkPlot::emitChanged(const std::vector<int>& frames) {
  if (frames.empty()) return;
  // A handle of our own: a receiver that replaces the canvas's labels does not change what the
  // later receivers are given.
  const nd::Array volume = labels_;
  const QList<int> list(frames.begin(), frames.end());
  Q_EMIT sigLabelVolumeChanged(volume, list);
  Q_EMIT sigFramesEdited(list);
}

void VoxmarkPlot::undo() {
  if (engine_.active()) return;
  const auto frames = history_.undo([this](int f) { return labelFrame(f); });
  noteEdit(history_.lastApplied());
  if (const auto* step = history_.lastApplied())
    for (const auto& d : *step)
      if (d.frame == currentFrameIdx) shownFrameChanged(d.rect);
  emitChanged(frames);
}

void VoxmarkPlot::redo() {
  if (engine_.active()) return;
  const auto frames = history_.redo([this](int f) { return labelFrame(f); });
  noteEdit(history_.lastApplied());
  if (const auto* step = history_.lastApplied())
    for (const auto& d : *step)
      if (d.frame == currentFrameIdx) shownFrameChanged(d.rect);
  emitChanged(frames);
}

}  // namespace zolvix
