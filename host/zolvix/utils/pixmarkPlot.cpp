#include "zolvix/utils/pixmarkPlot.h"

#include <QGraphicsSceneMouseEvent>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolvix {

VOXMARK_LOGGER(lcPixmarkPlot, "zolvix.utils.pixmarkPlot")

PixmarkPlot::PixmarkPlot(QObject* window, QGraphicsItem* parent)
    : LabelCanvasBase(window, parent),
      imageItem(imageLayer_),
      labelImageItem(labelLayer_),
      labelImageItem_preview(previewLayer_) {
  lineIndicatorItem = new QGraphicsLineItem;
  QPen pen(QColor(255, 90, 90));
  pen.setCosmetic(true);
  pen.setWidthF(1.0);
  lineIndicatorItem->setPen(pen);
  lineIndicatorItem->setZValue(5);
  lineIndicatorItem->setAcceptedMouseButtons(Qt::NoButton);
  lineIndicatorItem->setVisible(false);
  addItem(lineIndicatorItem, true);
  centerPoint_ = new QGraphicsRectItem(0, 0, 1, 1, cursorItem);
  centerPoint_->setPen(Qt::NoPen);
  centerPoint_->setBrush(QColor(255, 255, 255, 200));
  centerPoint_->setVisible(false);
  connect(imageItem, &plotkit::ImageItem::sigImageChanged, this, [this] { intensityValid_ = false; });
}

PixmarkPlot::~PixmarkPlot() = default;

void PixmarkPlot::setImage(const nd::Array& image) {
  if (!image.valid() || image.ndim() != 2)
    throw nd::ArrayError("setImage: a 2-D en-face image is needed, not " +
                         (image.valid() ? nd::shape_str(image.shape()) : std::string("nothing")));
  cancelStroke();
  image_ = image;
  imageItem->setImage(image_, false);  // keeps the levels last set
  intensityValid_ = false;
  if (labelImageData.valid() && labelImageData.shape() != image.shape())
    qCWarning(lcPixmarkPlot, "en-face label image %s does not match the image %s",
              nd::shape_str(labelImageData.shape()).c_str(), nd::shape_str(image.shape()).c_str());
}

void PixmarkPlot::setLabelImageData(const nd::Array& labels) {
  cancelStroke();
  // The tools' intensities are made for the label image's size: read the image again.
  intensityValid_ = false;
  if (!labels.valid()) {
    labelImageData = nd::Array();
    labelHeld_.reset();
    labelLayer_->clear();
    return;
  }
  if (labels.ndim() != 2)
    throw nd::ArrayError("setLabelImageData: a 2-D label image is needed, not " +
                         nd::shape_str(labels.shape()));
  // The buffer shown is reused when nobody else holds it: a new one costs its pages at first
  // touch. `labels` is labelImageData itself when the buffer is free and they share it.
  if (labels.dtype() == nd::DType::u8 &&
      replaceLabelImage(labels.shape(), [&](nd::Array& own) {
        if (own.nbytes() > 0 && own.raw() != labels.raw()) std::memcpy(own.raw(), labels.raw(), own.nbytes());
      }))
    return;
  // Copied: the panel never aliases the caller's array (a square en-face is passed as it is).
  labelHeld_ = std::make_shared<nd::Array>(labels.dtype() == nd::DType::u8 ? labels.copy() : nd::to_u8_rounded(labels));
  labelImageData = nd::Array::adopt(nd::DType::u8, labelHeld_->shape(), labelHeld_, labelHeld_->raw());
  labelImageSet();
}

bool PixmarkPlot::replaceLabelImage(const nd::Shape& shape, const std::function<void(nd::Array&)>& fill) {
  cancelStroke();
  if (!labelHeld_ || !labelImageData.valid() || labelImageData.dtype() != nd::DType::u8 ||
      labelImageData.shape() != shape || labelImageData.raw() != labelHeld_->raw() ||
      labelImageData.nbytes() != labelHeld_->nbytes())
    return false;
  // Shares of the buffer: labelHeld_, labelImageData, and the layer's image when it shows it.
  // Any further one is someone who would see the new pixels under the old image.
  const long ours = 2 + (labelLayer_->image().shares_buffer(labelImageData) ? 1 : 0);
  if (labelHeld_.use_count() != ours) return false;
  intensityValid_ = false;
  fill(labelImageData);
  labelImageSet();
  return true;
}

void PixmarkPlot::labelImageSet() {
  // Of the same size, the layer renders into the picture it has.
  labelLayer_->setImage(labelImageData, plotkit::Levels{0.0, 255.0});
  // The stroke's per-pixel buffers and its preview are made with the image, long before a press.
  prepareStrokeBuffers(static_cast<int>(labelImageData.dim(1)), static_cast<int>(labelImageData.dim(0)));
  prepareChangeBuffers();
  // So is the buffer of the intensities the tools select with (read again at the first use,
  // intensityValid_ being false): a fresh one there would be cleared and paged in then.
  intensity_.resize(static_cast<std::size_t>(labelImageData.size()));
}

void PixmarkPlot::prepareChangeBuffers() {
  if (!labelImageData.valid()) return;
  const std::size_t n = labelImageData.nbytes();
  // Filled with zeros: their pages are in memory before the first stroke writes them.
  if (!prevBytes_ || prevBytes_.use_count() > 1 || prevBytes_->size() != n)
    prevBytes_ = std::make_shared<std::vector<std::uint8_t>>(n);
  if (!maskBytes_ || maskBytes_.use_count() > 1 || maskBytes_->size() != n)
    maskBytes_ = std::make_shared<std::vector<std::uint8_t>>(n);
}

bool PixmarkPlot::labelImageRowsChanged(int firstRow, int lastRow) {
  if (engine_.active() || !labelImageData.valid() || !labelLayer_->hasImage()) return false;
  labelLayer_->updateImageRect(QRect(0, firstRow, int(labelImageData.dim(1)), lastRow - firstRow + 1));
  return true;
}

void PixmarkPlot::setPlotSize(const std::vector<int>& size) {
  plotSize_ = size;
  plot_update_line_indicator_item();
}

void PixmarkPlot::plot() {
  if (image_.valid() && !imageItem->hasImage()) imageItem->setImage(image_, false);
  if (labelImageData.valid() && !labelLayer_->hasImage())
    labelLayer_->setImage(labelImageData, plotkit::Levels{0.0, 255.0});
  plot_update_line_indicator_item();
}

void PixmarkPlot::clear() {
  cancelStroke();
  image_ = nd::Array();
  labelImageData = nd::Array();
  labelHeld_.reset();
  imageItem->clear();
  labelLayer_->clear();
  linePos_.clear();
  lineIndicatorItem->setVisible(false);
}

void PixmarkPlot::setDirection(int direction) {
  direction_ = direction;
  plot_update_line_indicator_item();
}

void PixmarkPlot::setTransposed(bool transposed) {
  transposed_ = transposed;
  plot_update_line_indicator_item();
}

void PixmarkPlot::setLineIndicatorPos(const std::vector<double>& pos) { linePos_ = pos; }

void PixmarkPlot::setShowCenterPoint(bool show) { centerPoint_->setVisible(show); }

double PixmarkPlot::lineCoordinate() const {
  const std::size_t k = horizontalLine() ? 1 : 0;
  return linePos_.size() > k ? linePos_[k] : (linePos_.empty() ? NAN : linePos_[0]);
}

void PixmarkPlot::plot_update_line_indicator_item() {
  const double p = lineCoordinate();
  double w = plotSize_.size() >= 1 ? plotSize_[0] : 0, h = plotSize_.size() >= 2 ? plotSize_[1] : 0;
  if (image_.valid()) {
    w = double(image_.dim(1));
    h = double(image_.dim(0));
  }
  if (!std::isfinite(p) || w <= 0 || h <= 0) {
    lineIndicatorItem->setVisible(false);
    return;
  }
  if (horizontalLine())
    lineIndicatorItem->setLine(0, p + 0.5, w, p + 0.5);
  else
    lineIndicatorItem->setLine(p + 0.5, 0, p + 0.5, h);
  lineIndicatorItem->setVisible(true);
}

void PixmarkPlot::undo() {
  if (engine_.active()) return;
  Q_EMIT sigLabelImageChanged(labelImageData, nd::Array(), kUndoRequest, labelImageData);
}

void PixmarkPlot::redo() {
  if (engine_.active()) return;
  Q_EMIT sigLabelImageChanged(labelImageData, nd::Array(), kRedoRequest, labelImageData);
}

// ---- line dragging -----------------------------------------------------------------------------

bool PixmarkPlot::pressExtra(const QPointF& pos, QGraphicsSceneMouseEvent* ev) {
  if (!lineIndicatorItem->isVisible()) return false;
  const double p = lineCoordinate() + 0.5;
  // Distance in screen pixels between the press and the line.
  const QPointF a = view_->mapFromView(horizontalLine() ? QPointF(pos.x(), p) : QPointF(p, pos.y()));
  if (QLineF(a, ev->pos()).length() > 4.0) return false;
  draggingLine_ = true;
  lastEmitted_ = std::nearbyint(p - 0.5);
  return true;
}

bool PixmarkPlot::moveExtra(const QPointF& pos, QGraphicsSceneMouseEvent*) {
  if (!draggingLine_) return false;
  double limit = horizontalLine() ? (image_.valid() ? double(image_.dim(0)) : 0.0)
                                  : (image_.valid() ? double(image_.dim(1)) : 0.0);
  if (limit <= 0 && plotSize_.size() >= 2) limit = horizontalLine() ? plotSize_[1] : plotSize_[0];
  double v = std::floor(horizontalLine() ? pos.y() : pos.x());
  v = std::clamp(v, 0.0, std::max(0.0, limit - 1));
  if (v == lastEmitted_) return true;
  lastEmitted_ = v;
  linePos_ = {v, v};
  plot_update_line_indicator_item();
  Q_EMIT sigIndicatorChanged(QList<double>{v, v});
  return true;
}

bool PixmarkPlot::releaseExtra(QGraphicsSceneMouseEvent* ev) {
  if (!draggingLine_) return false;
  draggingLine_ = false;
  ev->accept();
  return true;
}

// ---- strokes -----------------------------------------------------------------------------------

bool PixmarkPlot::strokeTarget(FrameRef& frame, int& frameIndex) {
  if (!labelImageData.valid()) {
    qCInfo(lcPixmarkPlot, "no en-face label image to paint on");
    return false;
  }
  const int w = static_cast<int>(labelImageData.dim(1)), h = static_cast<int>(labelImageData.dim(0));
  readStrokeIntensities();
  frame = {intensity_.data(), labelImageData.data<std::uint8_t>(), w, h};
  frameIndex = 0;
  return true;
}

void PixmarkPlot::readStrokeIntensities() {
  const int w = static_cast<int>(labelImageData.dim(1)), h = static_cast<int>(labelImageData.dim(0));
  if (!intensityValid_) {
    if (image_.valid() && image_.dim(0) == h && image_.dim(1) == w)
      toDisplayBytes(image_, imageItem->levels().value_or(plotkit::Levels{0.0, 255.0}), intensity_);
    else
      intensity_.assign(static_cast<std::size_t>(w) * h, 0);
    intensityValid_ = true;
  }
  if (intensity_.size() != static_cast<std::size_t>(w) * h) intensity_.assign(static_cast<std::size_t>(w) * h, 0);
}

void PixmarkPlot::prepareStroke() {
  // What the press would make in proportion to the image is made while the pointer arrives:
  // the intensities the tools select with and the stroke's per-pixel buffers.
  if (!labelImageData.valid()) return;
  readStrokeIntensities();
  prepareStrokeBuffers(static_cast<int>(labelImageData.dim(1)), static_cast<int>(labelImageData.dim(0)));
  prepareChangeBuffers();
}

void PixmarkPlot::strokeFinished(FrameDelta delta, int, bool) {
  if (delta.empty()) return;
  // The image before the stroke and the mask of its pixels go into the buffers made with the
  // label image: a stroke meets no fresh memory, and the mask costs what the stroke changed.
  prepareChangeBuffers();
  const nd::Shape shape = labelImageData.shape();
  std::memcpy(prevBytes_->data(), labelImageData.raw(), prevBytes_->size());
  nd::Array prev = nd::Array::adopt(nd::DType::u8, shape, prevBytes_, prevBytes_->data());
  delta.applyBefore(prev.data<std::uint8_t>());
  nd::Array mask = nd::Array::adopt(nd::DType::boolean, shape, maskBytes_, maskBytes_->data());
  bool* m = mask.data<bool>();
  for (const auto& r : delta.runs) std::fill(m + r.start, m + r.start + r.length, true);
  const std::vector<std::uint8_t>* given = maskBytes_.get();
  Q_EMIT sigLabelImageChanged(labelImageData, mask, engine_.strokeValue(), prev);
  prev = nd::Array();
  mask = nd::Array();
  // A mask no receiver kept is cleared for the next stroke; a kept one stays as it was given.
  // A receiver that set the label image meanwhile had a clear mask made: `m` is not ours then.
  if (maskBytes_.get() != given) return;
  if (maskBytes_.use_count() == 1) {
    for (const auto& r : delta.runs) std::fill(m + r.start, m + r.start + r.length, false);
  } else {
    maskBytes_.reset();
  }
}

}  // namespace zolvix
