#include "zolvix/utils/labelcanvas.h"

#include <QCursor>
#include <QGraphicsSceneContextMenuEvent>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsSceneWheelEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QStyleOptionGraphicsItem>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/guard.h"
#include "nd/byte_table.h"

namespace zolvix {

VOXMARK_LOGGER(lcLabelCanvas, "zolvix.utils.labelcanvas")

namespace {

// Colours of labels 1, 2, ... (cycled) before the window sends its table, and of the values a
// shorter table does not reach.
constexpr std::array<std::array<std::uint8_t, 3>, 12> kDefaultColors{{
    {230, 25, 75}, {60, 180, 75}, {0, 130, 200}, {255, 225, 25}, {245, 130, 48}, {145, 30, 180},
    {70, 240, 240}, {240, 50, 230}, {210, 245, 60}, {250, 190, 212}, {0, 128, 128}, {170, 110, 40}}};

nd::Array adoptBytes(const std::uint8_t* data, int w, int h) {
  auto* p = const_cast<std::uint8_t*>(data);
  return nd::Array::adopt(nd::DType::u8, {h, w}, std::shared_ptr<void>(p, [](void*) {}), p);
}

}  // namespace

/// The preview layer: the coverage picture drawn only inside the area the stroke has covered so
/// far and only where the view is repainted. Where no stroke is under way the picture is clear,
/// so nothing is drawn: a repaint of the canvas (a frame shown, the cursor moved, another
/// layer's update) composites none of it, and a stroke's repaint only its own area.
class StrokePreviewItem : public plotkit::ImageItem {
 public:
  explicit StrokePreviewItem(const StrokeEngine* engine) : engine_(engine) {
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption);  // the exposed rectangle, not the item's
  }
  void detach() { engine_ = nullptr; }

  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) override {
    const QImage& picture = qimage();
    if (picture.isNull() || !engine_) return;
    const PixRect c = engine_->coveredRect();
    if (c.empty()) return;
    const QRectF full = rect();
    const double sx = full.width() / picture.width(), sy = full.height() / picture.height();
    if (!(sx > 0.0) || !(sy > 0.0)) return;
    // A part of the picture is not drawn pixel for pixel as the whole is: where its edges fall
    // inside a device pixel the paint engine rounds them its own way and repeats the edge
    // pixels out to them. So the part reaches a margin of clear pixels past the covered area
    // and past what is repainted (at least two device pixels, however far the view is zoomed
    // out), and every pixel shown is the one the whole picture shows there.
    const QTransform& t = painter->deviceTransform();
    const double dx = std::hypot(t.m11(), t.m12()) * sx, dy = std::hypot(t.m21(), t.m22()) * sy;
    const int mx = 1 + (dx > 0.0 ? static_cast<int>(std::min(std::ceil(2.0 / dx), 1e6)) : 1);
    const int my = 1 + (dy > 0.0 ? static_cast<int>(std::min(std::ceil(2.0 / dy), 1e6)) : 1);
    QRect part = QRect(c.x0, c.y0, c.width(), c.height()).adjusted(-mx, -my, mx, my).intersected(picture.rect());
    if (option) {
      const QRectF e = option->exposedRect;
      const int x0 = static_cast<int>(std::floor((e.left() - full.left()) / sx));
      const int y0 = static_cast<int>(std::floor((e.top() - full.top()) / sy));
      const int x1 = static_cast<int>(std::ceil((e.right() - full.left()) / sx));
      const int y1 = static_cast<int>(std::ceil((e.bottom() - full.top()) / sy));
      part = part.intersected(QRect(x0, y0, x1 - x0, y1 - y0).adjusted(-mx, -my, mx, my));
    }
    if (part.isEmpty()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QRectF(full.left() + part.x() * sx, full.top() + part.y() * sy, part.width() * sx,
                              part.height() * sy),
                       picture, QRectF(part));
  }

 private:
  const StrokeEngine* engine_;
};

// Display intensities as 8 bits: rounded half to even, saturated, NaN as 0.
void toDisplayBytes(const nd::Array& a, std::vector<std::uint8_t>& out) {
  out.resize(static_cast<std::size_t>(a.size()));
  if (a.dtype() == nd::DType::u8) {
    std::memcpy(out.data(), a.raw(), out.size());
    return;
  }
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* p = static_cast<const T*>(a.raw());
    const std::int64_t n = a.size();
    if constexpr (std::is_floating_point_v<T>) {
      for (std::int64_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(p[i]);
        out[i] = v >= 0.0 && v <= 255.0 ? static_cast<std::uint8_t>(std::nearbyint(v)) : nd::to_u8_rounded(v);
      }
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(p[i]);
        out[i] = v <= 0.0 ? 0 : v >= 255.0 ? 255 : static_cast<std::uint8_t>(v);
      }
    }
  });
}

std::uint8_t displayIndex(double v, plotkit::Levels levels) {
  const auto [lo, hi] = levels;
  if (hi == lo) return v < lo ? 0 : 255;
  const double t = (v - lo) * 256.0 / (hi - lo);
  if (!(t > 0.0)) return 0;  // NaN too
  return t >= 255.0 ? 255 : static_cast<std::uint8_t>(t);
}

void toDisplayBytes(const nd::Array& a, plotkit::Levels levels, std::vector<std::uint8_t>& out) {
  if (a.dtype() == nd::DType::u8 && levels == plotkit::Levels{0.0, 255.0}) {
    toDisplayBytes(a, out);
    return;
  }
  out.resize(static_cast<std::size_t>(a.size()));
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    // Through a table of every value for 8- and 16-bit integers, made by the same code.
    nd::map_to_bytes(static_cast<const T*>(a.raw()), a.size(), out.data(),
                     [levels](T x) { return displayIndex(static_cast<double>(x), levels); });
  });
}

// ---- view box ----------------------------------------------------------------------------------

LabelCanvasViewBox::LabelCanvasViewBox(LabelCanvasBase* canvas) : canvas_(canvas) {
  setFlag(QGraphicsItem::ItemIsFocusable);
  setAcceptedMouseButtons(Qt::LeftButton | Qt::RightButton | Qt::MiddleButton);
}

void LabelCanvasViewBox::wheelEvent(QGraphicsSceneWheelEvent* ev) {
  if (!canvas_) return plotkit::ViewBox::wheelEvent(ev);
  common::guarded(lcLabelCanvas(), "wheel", [&] { canvas_->handleWheel(ev); });
}
void LabelCanvasViewBox::mousePressEvent(QGraphicsSceneMouseEvent* ev) {
  if (!canvas_) return plotkit::ViewBox::mousePressEvent(ev);
  common::guarded(lcLabelCanvas(), "mouse press", [&] { canvas_->handlePress(ev); });
}
void LabelCanvasViewBox::mouseMoveEvent(QGraphicsSceneMouseEvent* ev) {
  if (!canvas_) return plotkit::ViewBox::mouseMoveEvent(ev);
  common::guarded(lcLabelCanvas(), "mouse move", [&] { canvas_->handleMove(ev); });
}
void LabelCanvasViewBox::mouseReleaseEvent(QGraphicsSceneMouseEvent* ev) {
  if (!canvas_) return plotkit::ViewBox::mouseReleaseEvent(ev);
  common::guarded(lcLabelCanvas(), "mouse release", [&] { canvas_->handleRelease(ev); });
}
void LabelCanvasViewBox::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* ev) {
  if (!canvas_) return plotkit::ViewBox::mouseDoubleClickEvent(ev);
  common::guarded(lcLabelCanvas(), "double click", [&] { canvas_->handleDoubleClick(ev); });
}
// The platform sends a context-menu event right after the right press (X11) or at its release
// (Windows). A press that began an erase stroke must keep the mouse: the menu would take the
// grab and the drag would end in one of its entries. Neither may a menu interrupt a stroke in
// progress. A menu asked for from the keyboard opens.
void LabelCanvasViewBox::contextMenuEvent(QGraphicsSceneContextMenuEvent* ev) {
  if (canvas_ && ev->reason() == QGraphicsSceneContextMenuEvent::Mouse &&
      (canvas_->strokeActive() || canvas_->rightButtonErases(ev->modifiers())))
    ev->accept();
  else
    ev->ignore();
}
void LabelCanvasViewBox::hoverEnterEvent(QGraphicsSceneHoverEvent* ev) {
  if (!canvas_) return plotkit::ViewBox::hoverEnterEvent(ev);
  common::guarded(lcLabelCanvas(), "hover", [&] { canvas_->handleHover(ev->pos(), ev->modifiers()); });
}
void LabelCanvasViewBox::hoverMoveEvent(QGraphicsSceneHoverEvent* ev) {
  plotkit::ViewBox::hoverMoveEvent(ev);
  if (!canvas_) return;
  common::guarded(lcLabelCanvas(), "hover", [&] { canvas_->handleHover(ev->pos(), ev->modifiers()); });
}
void LabelCanvasViewBox::hoverLeaveEvent(QGraphicsSceneHoverEvent* ev) {
  if (canvas_) common::guarded(lcLabelCanvas(), "hover leave", [&] { canvas_->handleHoverLeave(); });
  plotkit::ViewBox::hoverLeaveEvent(ev);
}
void LabelCanvasViewBox::keyPressEvent(QKeyEvent* ev) {
  bool taken = false;
  if (canvas_) common::guarded(lcLabelCanvas(), "key press", [&] { taken = canvas_->handleKey(ev, true); });
  if (taken)
    ev->accept();
  else
    plotkit::ViewBox::keyPressEvent(ev);
}
void LabelCanvasViewBox::keyReleaseEvent(QKeyEvent* ev) {
  bool taken = false;
  if (canvas_) common::guarded(lcLabelCanvas(), "key release", [&] { taken = canvas_->handleKey(ev, false); });
  if (taken)
    ev->accept();
  else
    plotkit::ViewBox::keyReleaseEvent(ev);
}

// ---- canvas ------------------------------------------------------------------------------------

LabelCanvasBase::LabelCanvasBase(QObject* parentWindow_, QGraphicsItem* parent)
    : plotkit::PlotItem(parent, new LabelCanvasViewBox(this)), parentWindow(parentWindow_) {
  view_ = static_cast<LabelCanvasViewBox*>(vb);
  imageLayer_ = new plotkit::ImageItem;
  labelLayer_ = new plotkit::ImageItem;
  preview_ = new StrokePreviewItem(&engine_);
  previewLayer_ = preview_;
  cursorItem = new QGraphicsPathItem;
  addItem(imageLayer_);
  addItem(labelLayer_);
  addItem(previewLayer_, true);
  addItem(cursorItem, true);
  imageLayer_->setZValue(0);
  labelLayer_->setZValue(2);
  previewLayer_->setZValue(3);
  cursorItem->setZValue(4);
  for (QGraphicsItem* it : {static_cast<QGraphicsItem*>(imageLayer_),
                            static_cast<QGraphicsItem*>(labelLayer_),
                            static_cast<QGraphicsItem*>(previewLayer_),
                            static_cast<QGraphicsItem*>(cursorItem)})
    it->setAcceptedMouseButtons(Qt::NoButton);
  imageLayer_->setLevels(0.0, 255.0);

  QPen pen(QColor(255, 255, 255, 230));
  pen.setCosmetic(true);
  pen.setWidthF(1.0);
  cursorItem->setPen(pen);
  cursorItem->setBrush(Qt::NoBrush);
  cursorItem->setVisible(false);
  // A dark halo behind the outline keeps it visible on bright pictures.
  cursorHalo_ = new QGraphicsPathItem(cursorItem);
  QPen halo(QColor(0, 0, 0, 160));
  halo.setCosmetic(true);
  halo.setWidthF(3.0);
  cursorHalo_->setPen(halo);
  cursorHalo_->setFlag(QGraphicsItem::ItemStacksBehindParent);
  cursorHalo_->setAcceptedMouseButtons(Qt::NoButton);

  // Covered but not selected pixels of a stroke in progress show as a faint veil.
  std::vector<QRgb> veil(256, qRgba(0, 0, 0, 0));
  veil[1] = qRgba(255, 255, 255, 56);
  previewLayer_->setLookupTable(std::move(veil));

  setDefaultColors();
  refreshOverlayTable();
  rebuildCursor();
  updatePanButtons();
}

// The view box outlives this part of the canvas (the plot item deletes it later): it must not
// call back into a destroyed canvas.
LabelCanvasBase::~LabelCanvasBase() {
  view_->detach();
  preview_->detach();
}

QPointF LabelCanvasBase::scenePosToImage(const QPointF& scenePos) const {
  return view_->mapSceneToView(scenePos);
}

// ---- setters -----------------------------------------------------------------------------------

void LabelCanvasBase::setLabelTool(const QString& name) {
  const auto tool = labelToolFromName(name.toStdString());
  if (!tool) {
    qCWarning(lcLabelCanvas, "unknown labeling tool \"%s\" ignored", qPrintable(name));
    return;
  }
  if (engine_.active() && *tool != settings_.tool) finishStroke();
  settings_.tool = *tool;
  updatePanButtons();
  applyDefaultCursor();
  cursorItem->setVisible(hovering_ && settings_.tool != LabelTool::Off);
}

void LabelCanvasBase::setToolShape(const QString& name) {
  const auto shape = toolShapeFromName(name.toStdString());
  if (!shape) {
    qCWarning(lcLabelCanvas, "unknown tool shape \"%s\" ignored", qPrintable(name));
    return;
  }
  settings_.shape = *shape;
  rebuildCursor();
}

void LabelCanvasBase::setToolAngle(int angle) {
  angle %= 360;
  settings_.angle = angle < 0 ? angle + 360 : angle;
  rebuildCursor();
}

void LabelCanvasBase::setCursorSize(int size) {
  settings_.size = std::clamp(size, 1, 500);
  rebuildCursor();
}

void LabelCanvasBase::setFillHole(int pixels) { settings_.fillHole = pixels; }
void LabelCanvasBase::setRemoveRgn(int pixels) { settings_.removeRgn = pixels; }
void LabelCanvasBase::setOffset_lower(int offset) { settings_.offsetLower = offset; }
void LabelCanvasBase::setOffset_upper(int offset) { settings_.offsetUpper = offset; }
void LabelCanvasBase::setLoDiff(int value) { settings_.loDiff = value; }
void LabelCanvasBase::setUpDiff(int value) { settings_.upDiff = value; }

void LabelCanvasBase::setLabelTransparency(double value) {
  if (!std::isfinite(value)) value = 0.0;
  transparency_ = std::clamp(value, 0.0, 1.0);
  refreshOverlayTable();
}

void LabelCanvasBase::setCurrentColorIndex(int value) {
  colorIndex_ = value;
  warnedLabel_ = false;
  if (!paintableLabel(value))
    qCWarning(lcLabelCanvas,
              "label value %d cannot be painted into an 8-bit label map (1..255); painting is off",
              value);
}

void LabelCanvasBase::setLabelColors(const nd::Array& table) {
  if (!table.valid() || table.ndim() != 2 || table.dim(1) < 3)
    throw nd::ArrayError("setLabelColors: a table of shape (n, 3) is needed, not " +
                         (table.valid() ? nd::shape_str(table.shape()) : std::string("nothing")));
  std::vector<std::array<int, 3>> rows(static_cast<std::size_t>(std::min<std::int64_t>(table.dim(0), 256)));
  const std::int64_t cols = table.dim(1);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < 3; ++c) {
      const double v = table.get_f64(static_cast<std::int64_t>(r) * cols + c);
      rows[r][c] = std::isfinite(v) ? static_cast<int>(std::clamp(v, 0.0, 255.0)) : 0;
    }
  setLabelColors(rows);
}

void LabelCanvasBase::setDefaultColors() {
  colors_.assign(256, {0, 0, 0});
  for (int v = 1; v < 256; ++v) colors_[v] = kDefaultColors[(v - 1) % kDefaultColors.size()];
}

void LabelCanvasBase::setLabelColors(const std::vector<std::array<int, 3>>& table) {
  // A value the table does not reach must not vanish into black: it keeps its default colour.
  setDefaultColors();
  for (std::size_t v = 0; v < std::min<std::size_t>(table.size(), 256); ++v)
    for (int c = 0; c < 3; ++c)
      colors_[v][c] = static_cast<std::uint8_t>(std::clamp(table[v][c], 0, 255));
  refreshOverlayTable();
}

void LabelCanvasBase::restore_cursor_after_ctrl() { applyDefaultCursor(); }

void LabelCanvasBase::refreshOverlayTable() {
  const int alpha = static_cast<int>(std::lround(255.0 * transparency_));
  labelLut_.assign(256, qRgba(0, 0, 0, 0));
  for (int v = 1; v < 256; ++v) labelLut_[v] = qRgba(colors_[v][0], colors_[v][1], colors_[v][2], alpha);
  labelLayer_->setLookupTable(labelLut_);
  labelLayer_->setVisible(alpha > 0);
}

void LabelCanvasBase::updateLabelRect(const PixRect& r) {
  if (r.empty()) return;
  labelLayer_->updateImageRect(QRect(r.x0, r.y0, r.width(), r.height()));
}

// ---- cursor ------------------------------------------------------------------------------------

void LabelCanvasBase::rebuildCursor() {
  const Footprint& fp = footprints_.get(settings_.shape, settings_.size, settings_.angle);
  QPainterPath path;
  for (const auto& s : footprintOutline(fp)) {
    path.moveTo(s.x0, s.y0);
    path.lineTo(s.x1, s.y1);
  }
  cursorItem->setPath(path);
  cursorHalo_->setPath(path);
}

void LabelCanvasBase::moveCursorTo(const QPointF& p) {
  cursorItem->setPos(std::floor(p.x()), std::floor(p.y()));
}

void LabelCanvasBase::updatePanButtons() {
  view_->setPanButtons(settings_.tool == LabelTool::Off ? (Qt::LeftButton | Qt::MiddleButton)
                                                        : Qt::MiddleButton);
}

void LabelCanvasBase::applyDefaultCursor() {
  showCursor(settings_.tool == LabelTool::Off ? Qt::ArrowCursor : Qt::CrossCursor);
}

void LabelCanvasBase::showCursor(Qt::CursorShape shape) {
  // The view takes the item's cursor on its own as the pointer moves. Setting it asks the
  // display server where the pointer is (a round trip the GUI thread waits for) and searches
  // the scene under it, and the hover asks for it on every move: only a change is set.
  if (view_->hasCursor() && view_->cursor().shape() == shape) return;
  view_->setCursor(shape);
}

// ---- mouse -------------------------------------------------------------------------------------

void LabelCanvasBase::handleWheel(QGraphicsSceneWheelEvent* ev) {
  const Qt::KeyboardModifiers mods = ev->modifiers();
  if (!(mods & Qt::ControlModifier)) {
    view_->baseWheel(ev);
    return;
  }
  ev->accept();
  const int sign = ev->delta() > 0 ? 1 : ev->delta() < 0 ? -1 : 0;
  if (sign == 0) return;
  if (mods & Qt::ShiftModifier) {
    setToolAngle(settings_.angle + 5 * sign);
    Q_EMIT sigToolAngleChanged(settings_.angle);
  } else {
    const int step = std::max(1, settings_.size / 10);
    const int before = settings_.size;
    setCursorSize(settings_.size + sign * step);
    if (settings_.size != before) Q_EMIT sigToolSizeChanged(settings_.size);
  }
}

void LabelCanvasBase::handlePress(QGraphicsSceneMouseEvent* ev) {
  view_->setFocus(Qt::MouseFocusReason);
  const QPointF pos = view_->mapToView(ev->pos());
  const Qt::MouseButton button = ev->button();
  if (button == Qt::LeftButton && pressExtra(pos, ev)) {
    ev->accept();
    return;
  }
  const bool draws = button == Qt::LeftButton ? settings_.tool != LabelTool::Off
                     : button == Qt::RightButton ? rightButtonErases(ev->modifiers())
                                                 : false;
  if (draws) {
    ev->accept();
    if (engine_.active()) return;  // the other button is already drawing
    const StrokeMode mode = button == Qt::LeftButton ? StrokeMode::Paint : StrokeMode::Erase;
    if (mode == StrokeMode::Paint && !paintableLabel(colorIndex_)) {
      if (!warnedLabel_)
        qCWarning(lcLabelCanvas, "label value %d cannot be painted (8-bit maps hold 1..255)",
                  colorIndex_);
      warnedLabel_ = true;
      return;
    }
    FrameRef frame;
    int frameIndex = 0;
    if (!strokeTarget(frame, frameIndex)) return;
    ToolSettings s = settings_;
    s.labelValue = paintableLabel(colorIndex_) ? colorIndex_ : 1;
    const int x = static_cast<int>(std::floor(pos.x())), y = static_cast<int>(std::floor(pos.y()));
    if (!engine_.begin(frame, s, mode, x, y)) return;
    strokeShift_ = ev->modifiers() & Qt::ShiftModifier;
    strokeFrame_ = frameIndex;
    strokeReach_ = footprints_.get(s.shape, s.size, s.angle).bounds;  // the stroke keeps it
    lastPixel_ = QPoint(x, y);
    bindPreview(frame.width, frame.height);  // bound already when the labels were set
    updateLabelRect(engine_.coveredRect());
    showCoverage(engine_.coveredRect());
    return;
  }
  view_->basePress(ev);
}

void LabelCanvasBase::prepareStrokeBuffers(int width, int height) {
  if (engine_.active() || width <= 0 || height <= 0) return;
  engine_.prepare(width, height);
  const auto& cov = engine_.coverage();
  if (cov.size() == static_cast<std::size_t>(width) * height) bindPreview(width, height);
}

void LabelCanvasBase::bindPreview(int width, int height) {
  const auto& cov = engine_.coverage();
  if (cov.data() != previewData_ || previewLayer_->width() != width || previewLayer_->height() != height) {
    previewLayer_->setImage(adoptBytes(cov.data(), width, height), plotkit::Levels{0.0, 255.0});
    previewData_ = cov.data();
  }
  // Shown from the start: a first press that showed it would have the whole view drawn again,
  // and it draws nothing where no stroke is.
  previewLayer_->setVisible(true);
}

void LabelCanvasBase::showCoverage(const PixRect& r) {
  if (r.empty() || !previewData_) return;
  previewLayer_->updateImageRect(QRect(r.x0, r.y0, r.width(), r.height()));
}

void LabelCanvasBase::handleMove(QGraphicsSceneMouseEvent* ev) {
  const QPointF pos = view_->mapToView(ev->pos());
  moveCursorTo(pos);
  Q_EMIT sigMousePosChanged(pos);
  if (moveExtra(pos, ev)) return;
  if (!engine_.active()) {
    view_->baseMove(ev);
    return;
  }
  const int x = static_cast<int>(std::floor(pos.x())), y = static_cast<int>(std::floor(pos.y()));
  if (QPoint(x, y) == lastPixel_) return;
  // The footprint the stroke began with, which it keeps when the tool is changed meanwhile.
  const PixRect& fb = strokeReach_;
  const PixRect swept{std::min(x, lastPixel_.x()) + fb.x0, std::min(y, lastPixel_.y()) + fb.y0,
                      std::max(x, lastPixel_.x()) + fb.x1, std::max(y, lastPixel_.y()) + fb.y1};
  lastPixel_ = QPoint(x, y);
  updateLabelRect(engine_.moveTo(x, y));
  showCoverage(swept);
}

void LabelCanvasBase::handleRelease(QGraphicsSceneMouseEvent* ev) {
  if (releaseExtra(ev)) return;
  if (engine_.active()) {
    ev->accept();
    if (!(ev->buttons() & (Qt::LeftButton | Qt::RightButton))) finishStroke();
    return;
  }
  view_->baseRelease(ev);
}

void LabelCanvasBase::finishStroke() {
  const PixRect covered = engine_.coveredRect();
  FrameDelta delta = engine_.finish(strokeFrame_);
  // Hole filling and the region filter may change pixels anywhere in the covered area.
  if (isThresholdTool(settings_.tool)) updateLabelRect(covered);
  const bool shift = strokeShift_;
  strokeShift_ = false;
  strokeFinished(std::move(delta), strokeFrame_, shift);
  engine_.clearCoverage();
  showCoverage(covered);
}

void LabelCanvasBase::cancelStroke() {
  if (!engine_.active()) return;
  // The preview's picture is drawn again where the stroke covered: left as it was, a later
  // stroke over the place would show it.
  const PixRect covered = engine_.coveredRect();
  FrameDelta writtenOver;
  engine_.cancel(&writtenOver);
  writtenOver.frame = strokeFrame_;
  updateLabelRect(covered);
  showCoverage(covered);
  strokeCancelled(strokeFrame_, covered, writtenOver);
}

void LabelCanvasBase::handleDoubleClick(QGraphicsSceneMouseEvent* ev) {
  ev->accept();
  if (engine_.active()) finishStroke();
  vb->autoRange();
}

void LabelCanvasBase::handleHover(const QPointF& itemPos, Qt::KeyboardModifiers mods) {
  const QPointF pos = view_->mapToView(itemPos);
  hovering_ = true;
  moveCursorTo(pos);
  cursorItem->setVisible(settings_.tool != LabelTool::Off);
  if (settings_.tool != LabelTool::Off && !engine_.active()) prepareStroke();
  if (mods & Qt::ControlModifier)
    showCursor(Qt::SizeVerCursor);
  else
    applyDefaultCursor();  // Control may have been released while another widget had the keys
  Q_EMIT sigMousePosChanged(pos);
}

void LabelCanvasBase::handleHoverLeave() {
  hovering_ = false;
  cursorItem->setVisible(false);
  // Whoever shows what lies under the cursor lets it go.
  const double nowhere = std::numeric_limits<double>::quiet_NaN();
  Q_EMIT sigMousePosChanged(QPointF(nowhere, nowhere));
}

bool LabelCanvasBase::handleKey(QKeyEvent* ev, bool press) {
  const Qt::KeyboardModifiers mods = ev->modifiers();
  if (ev->key() == Qt::Key_Control) {
    if (press)
      showCursor(Qt::SizeVerCursor);
    else
      applyDefaultCursor();
    return false;
  }
  if (!press) return false;
  if (ev->key() == Qt::Key_Escape && engine_.active()) {
    cancelStroke();
    return true;
  }
  if (!(mods & Qt::ControlModifier) || engine_.active()) return false;
  if (ev->key() == Qt::Key_Z && !(mods & Qt::ShiftModifier)) {
    undo();
    return true;
  }
  if ((ev->key() == Qt::Key_Z && (mods & Qt::ShiftModifier)) || ev->key() == Qt::Key_Y) {
    redo();
    return true;
  }
  return false;
}

}  // namespace zolvix
