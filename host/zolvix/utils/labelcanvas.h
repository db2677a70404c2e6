#pragma once
// What the two labeling canvases share: the tool state and its setters, the mouse and wheel
// handling, the cursor outline, the label overlay's colours and the stroke engine.
//
// A canvas is a plot item of the toolkit. Its view box hands the mouse to the canvas: the left
// button paints, the right button erases, the middle button pans (with the tool "off" the left
// button pans too). While a tool is on, the right button belongs to it: the scene's context
// menu opens only on a Ctrl+right click there (and on a right click outside the view box, on
// the axes, say); with the tool "off" a right click opens it. The wheel zooms around the
// cursor, Ctrl+wheel changes the tool size, Ctrl+Shift+wheel the angle, a double click resets
// the view. Ctrl+Z undoes (what that means is up to the canvas), Ctrl+Shift+Z and Ctrl+Y redo,
// Escape drops a stroke in progress. Leaving the view reports the cursor at no position.

#include <QGraphicsPathItem>
#include <QPointer>
#include <QPointF>
#include <QRect>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/logging.h"
#include "nd/array.h"
#include "plotkit/ImageItem.h"
#include "plotkit/PlotItem.h"
#include "plotkit/ViewBox.h"
#include "zolvix/utils/labeltools.h"

class QGraphicsSceneContextMenuEvent;
class QGraphicsSceneMouseEvent;
class QGraphicsSceneWheelEvent;
class QGraphicsSceneHoverEvent;
class QKeyEvent;

namespace zolvix {

VOXMARK_LOGGER_DECLARE(lcLabelCanvas)

class LabelCanvasBase;
class StrokePreviewItem;

/// Values that already are display intensities (0..255) as 8 bits: rounded half to even,
/// saturated, NaN as 0.
void toDisplayBytes(const nd::Array& image, std::vector<std::uint8_t>& out);
/// The intensity a pixel is shown with through display levels: the index of the 256-entry
/// table the image item picks for it, floor((v - low) * 256 / (high - low)) clipped to 0..255
/// (equal levels: a step at low; NaN gives 0). With levels [0, 255] an 8-bit value is itself.
std::uint8_t displayIndex(double value, plotkit::Levels levels);
void toDisplayBytes(const nd::Array& image, plotkit::Levels levels, std::vector<std::uint8_t>& out);

/// The view box of a labeling canvas: passes mouse, wheel and key events to the canvas first.
class LabelCanvasViewBox : public plotkit::ViewBox {
  Q_OBJECT
 public:
  explicit LabelCanvasViewBox(LabelCanvasBase* canvas);
  /// Stops passing events on (the canvas is being destroyed).
  void detach() { canvas_ = nullptr; }
  // The toolkit's default handlers, for the canvas to fall back on.
  void baseWheel(QGraphicsSceneWheelEvent* ev) { plotkit::ViewBox::wheelEvent(ev); }
  void basePress(QGraphicsSceneMouseEvent* ev) { plotkit::ViewBox::mousePressEvent(ev); }
  void baseMove(QGraphicsSceneMouseEvent* ev) { plotkit::ViewBox::mouseMoveEvent(ev); }
  void baseRelease(QGraphicsSceneMouseEvent* ev) { plotkit::ViewBox::mouseReleaseEvent(ev); }

 protected:
  void wheelEvent(QGraphicsSceneWheelEvent* ev) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* ev) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent* ev) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* ev) override;
  void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* ev) override;
  void contextMenuEvent(QGraphicsSceneContextMenuEvent* ev) override;
  void hoverEnterEvent(QGraphicsSceneHoverEvent* ev) override;
  void hoverMoveEvent(QGraphicsSceneHoverEvent* ev) override;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* ev) override;
  void keyPressEvent(QKeyEvent* ev) override;
  void keyReleaseEvent(QKeyEvent* ev) override;

 private:
  LabelCanvasBase* canvas_;
};

/// Base of VoxmarkPlot and PixmarkPlot. Every setter works before any data is set.
class LabelCanvasBase : public plotkit::PlotItem {
  Q_OBJECT
  friend class LabelCanvasViewBox;

 public:
  explicit LabelCanvasBase(QObject* parentWindow = nullptr, QGraphicsItem* parent = nullptr);
  ~LabelCanvasBase() override;

  /// The panel that made the canvas (not the Qt parent of the item).
  QPointer<QObject> parentWindow;
  /// The outline of the tool's footprint, following the mouse.
  QGraphicsPathItem* cursorItem = nullptr;

  // ---- tool setters (kept until the next call) ----
  /// "brush", "changelabel", "thresholdlower", "thresholdupper", "thresholdbetween" or "off";
  /// an unknown name is logged and leaves the tool unchanged.
  void setLabelTool(const QString& name);
  /// "disk", "square" or "rod"; an unknown name is logged and ignored.
  void setToolShape(const QString& name);
  /// Degrees, wrapped into 0..359.
  void setToolAngle(int angle);
  /// Clamped to 1..500.
  void setCursorSize(int size);
  void setFillHole(int pixels);
  void setRemoveRgn(int pixels);
  void setOffset_lower(int offset);
  void setOffset_upper(int offset);
  void setLoDiff(int value);
  void setUpDiff(int value);
  /// Opacity of the labels, 0.0 (hidden) to 1.0.
  void setLabelTransparency(double value);
  /// The label value painting writes; values outside 1..255 are kept but paint nothing (a
  /// warning is logged), since the label maps hold 8 bits.
  void setCurrentColorIndex(int value);
  /// The label colour table: rows of red, green, blue (0..255; a fourth column is ignored),
  /// row v being the colour of label value v. Rows past 255 are not used; values 1..255 past
  /// the end of a shorter table keep the canvas's own default colours, so every value a map
  /// can hold is drawn visibly (value 0 is never drawn).
  void setLabelColors(const nd::Array& table);
  void setLabelColors(const std::vector<std::array<int, 3>>& table);
  /// Resets the mouse cursor after the Control key was released.
  void restore_cursor_after_ctrl();

  const ToolSettings& toolSettings() const { return settings_; }
  /// Whether a right press with these modifiers erases (a tool is on and Ctrl is not held);
  /// otherwise the right button is left to the view (its context menu).
  bool rightButtonErases(Qt::KeyboardModifiers mods) const {
    return settings_.tool != LabelTool::Off && !(mods & Qt::ControlModifier);
  }
  double labelTransparency() const { return transparency_; }
  int currentColorIndex() const { return colorIndex_; }
  /// The 256-entry colour table of the label overlay (alpha from the transparency).
  const std::vector<QRgb>& labelLookupTable() const { return labelLut_; }

  /// Undoes / redoes the last stroke of this canvas (Ctrl+Z / Ctrl+Shift+Z).
  virtual void undo() = 0;
  virtual void redo() = 0;

  /// Image coordinates (x along columns) of a scene position.
  QPointF scenePosToImage(const QPointF& scenePos) const;
  bool strokeActive() const { return engine_.active(); }
  /// The stroke machinery (read-only): what a stroke holds and the buffers it works in.
  const StrokeEngine& strokeEngine() const { return engine_; }
  /// Ends a stroke whose release never came, as the release would have: the view was hidden
  /// or its window blocked while a button was held, so the press that began the stroke is
  /// followed by none of its own. Nothing happens without a stroke in progress.
  void endLostStroke() {
    if (engine_.active()) finishStroke();
  }
  /// Whether the cursor is over the view box (between its hover enter and leave).
  bool hovered() const { return hovering_; }

 Q_SIGNALS:
  /// The cursor moved; (x, y) in pixels of the shown image, may lie outside it. When the
  /// cursor leaves the view box (the view, or onto the axes) both are NaN: it is over no pixel.
  void sigMousePosChanged(const QPointF& pos);
  /// The size or angle was changed on the canvas (Ctrl+wheel, Ctrl+Shift+wheel).
  void sigToolSizeChanged(int value);
  void sigToolAngleChanged(int value);

 protected:
  // ---- what a canvas provides ----
  /// The frame a stroke at this moment edits: its display intensities (valid while the stroke
  /// lasts) and labels. False when there is nothing to paint on.
  virtual bool strokeTarget(FrameRef& frame, int& frameIndex) = 0;
  /// The pointer is over the canvas with a tool that draws: what strokeTarget() reads for a
  /// stroke on the shown frame is read now, in its own pass of the event loop, so the press
  /// itself does no work in proportion to the frame.
  virtual void prepareStroke() {}
  /// A stroke ended; `delta` holds the change of the edited frame. `shift`: Shift was held
  /// when it began.
  virtual void strokeFinished(FrameDelta delta, int frameIndex, bool shift) = 0;
  /// A stroke on frame `frameIndex` was dropped: the pixels it changed are back (those another
  /// party wrote meanwhile keep what it wrote) and drawn so. `covered`: the area it covered;
  /// `writtenOver`: the pixels it had changed that another party wrote over (see
  /// StrokeEngine::cancel).
  virtual void strokeCancelled(int frameIndex, const PixRect& covered, const FrameDelta& writtenOver) {}
  /// A left press at image position `pos` that the canvas handles itself (true = taken).
  virtual bool pressExtra(const QPointF& pos, QGraphicsSceneMouseEvent* ev) { return false; }
  virtual bool moveExtra(const QPointF& pos, QGraphicsSceneMouseEvent* ev) { return false; }
  virtual bool releaseExtra(QGraphicsSceneMouseEvent* ev) { return false; }

  /// Makes what a stroke on a `width` x `height` frame works in before any press: the stroke's
  /// per-pixel buffers and the preview layer bound to its coverage (shown, all clear). A canvas
  /// calls it when its labels are set, so the first press allocates and renders nothing in
  /// proportion to the frame. Does nothing during a stroke or when all of it fits already.
  void prepareStrokeBuffers(int width, int height);
  /// Ends the stroke in progress: post-processing, strokeFinished(), preview cleared.
  void finishStroke();
  /// Drops the stroke in progress: its labels put back and drawn so, its preview cleared, then
  /// strokeCancelled(). Nothing happens without a stroke in progress.
  void cancelStroke();
  /// Redraws the label overlay in `r` after an in-place edit.
  void updateLabelRect(const PixRect& r);
  /// Redraws the whole overlay / coverage preview.
  void refreshOverlayTable();
  /// Every value 1..255 gets its default colour, value 0 black (not drawn).
  void setDefaultColors();

  plotkit::ImageItem* imageLayer_ = nullptr;    // the picture
  plotkit::ImageItem* labelLayer_ = nullptr;    // the labels through the colour table
  plotkit::ImageItem* previewLayer_ = nullptr;  // the area a stroke in progress covers
  LabelCanvasViewBox* view_ = nullptr;
  StrokeEngine engine_;
  ToolSettings settings_;

 private:
  void handleWheel(QGraphicsSceneWheelEvent* ev);
  void handlePress(QGraphicsSceneMouseEvent* ev);
  void handleMove(QGraphicsSceneMouseEvent* ev);
  void handleRelease(QGraphicsSceneMouseEvent* ev);
  void handleDoubleClick(QGraphicsSceneMouseEvent* ev);
  void handleHover(const QPointF& itemPos, Qt::KeyboardModifiers mods);
  void handleHoverLeave();
  bool handleKey(QKeyEvent* ev, bool press);
  void moveCursorTo(const QPointF& imagePos);
  void rebuildCursor();
  void updatePanButtons();
  void applyDefaultCursor();
  /// Gives the view `shape` unless it has it already.
  void showCursor(Qt::CursorShape shape);
  void showCoverage(const PixRect& r);
  /// Binds the preview layer to the stroke's coverage buffer of a `width` x `height` frame
  /// unless it is bound to it already.
  void bindPreview(int width, int height);

  QGraphicsPathItem* cursorHalo_ = nullptr;
  double transparency_ = 0.6;
  int colorIndex_ = 1;
  std::vector<std::array<std::uint8_t, 3>> colors_;
  std::vector<QRgb> labelLut_;
  FootprintCache footprints_;
  bool hovering_ = false;
  bool strokeShift_ = false;
  int strokeFrame_ = 0;
  QPoint lastPixel_;
  PixRect strokeReach_;  // bounds of the stroke's footprint around its point
  bool warnedLabel_ = false;
  const std::uint8_t* previewData_ = nullptr;
  StrokePreviewItem* preview_ = nullptr;  // previewLayer_ as what it is
};

}  // namespace zolvix
