#pragma once
// PixmarkPlot: the labeling canvas of the en-face panel. It shows a square en-face image through
// its levels and colour map, the en-face label image over it, a line marking the shown frame and
// the tool cursor, and carries out the drawing tools on the label image.
//
// After each edit it emits sigLabelImageChanged(labelImageData, mask of the changed pixels, the
// label value written (0 when erasing), the image before the edit). Ctrl+Z does not undo on its
// own: it emits the restore request, the same signal with the label index -1, and the owner of
// the label maps restores and sends the label image back. Ctrl+Shift+Z and Ctrl+Y emit the redo
// request the same way, with the label index -2. The line indicator can be dragged with
// the left button (within 4 screen pixels); sigIndicatorChanged reports its new position.

#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QList>
#include <functional>
#include <memory>
#include <vector>

#include "zolvix/utils/labelcanvas.h"

namespace zolvix {

VOXMARK_LOGGER_DECLARE(lcPixmarkPlot)

class PixmarkPlot : public LabelCanvasBase {
  Q_OBJECT
 public:
  explicit PixmarkPlot(QObject* parentWindow = nullptr, QGraphicsItem* parent = nullptr);
  ~PixmarkPlot() override;

  /// The en-face image (2-D, any dtype; square in practice), drawn with the levels last set
  /// on `imageItem` (initially [0, 255]).
  void setImage(const nd::Array& image);
  /// The en-face label image (2-D, 8-bit), or an invalid array to clear. The canvas keeps its
  /// own copy in `labelImageData`; other integer types are saturated into 8 bits. An 8-bit
  /// image of the shape shown is copied into labelImageData's buffer when nobody else holds
  /// that buffer (see replaceLabelImage), into a new one otherwise.
  void setLabelImageData(const nd::Array& labels);
  /// A new label image of `shape` written by `fill` straight into labelImageData's buffer
  /// (`fill` is given labelImageData and writes every pixel), with what setLabelImageData does
  /// besides: a stroke in progress is cancelled first (in any case), and the whole image is
  /// drawn again. Returns false without calling `fill` when labelImageData is not an 8-bit
  /// image of `shape` made by this canvas, or when anyone but the canvas and its label layer
  /// holds its buffer (a receiver of sigLabelImageChanged that kept the image, a snapshot of
  /// it): the caller then sets the image with setLabelImageData, which makes a new buffer.
  bool replaceLabelImage(const nd::Shape& shape, const std::function<void(nd::Array&)>& fill);
  /// The label image at display size, edits included; invalid when none.
  nd::Array labelImageData;
  /// The intensities the tools select with, as last read (on the pointer's arrival with a
  /// drawing tool); sized for the label image when it is set.
  const std::vector<std::uint8_t>& strokeIntensities() const { return intensity_; }
  /// Rows [firstRow, lastRow] of labelImageData were changed in place by the caller: they are
  /// drawn again. False, drawing nothing, while an en-face stroke is being painted (the caller
  /// then sets the whole label image) or when there is no label image.
  bool labelImageRowsChanged(int firstRow, int lastRow);
  /// [width, height] of the image area in image pixels.
  void setPlotSize(const std::vector<int>& size);
  /// Shows what was set (image, labels, indicator).
  void plot();
  /// Empties the image, the label image and the indicator; the items stay in the view (unlike
  /// the toolkit plot item's clear, which takes them out).
  void clear();
  /// 1: the frame line is horizontal (a frame is a row of the en-face image); 0: vertical.
  void setDirection(int direction);
  /// Swaps the line's orientation once more.
  void setTransposed(bool transposed);
  /// [p, p]: the frame line's position in display pixels (element 0 for a vertical line,
  /// element 1 for a horizontal one).
  void setLineIndicatorPos(const std::vector<double>& pos);
  void plot_update_line_indicator_item();
  /// Marks the cursor's centre pixel.
  void setShowCenterPoint(bool show);

  /// The label index of sigLabelImageChanged that asks the owner of the maps to undo the last
  /// en-face edit, and the one that asks it to redo the last edit undone.
  static constexpr int kUndoRequest = -1;
  static constexpr int kRedoRequest = -2;

  /// Emits the restore request (Ctrl+Z); the owner of the maps undoes.
  void undo() override;
  /// Emits the redo request (Ctrl+Shift+Z, Ctrl+Y); the owner of the maps redoes.
  void redo() override;

  plotkit::ImageItem* const imageItem;
  plotkit::ImageItem* const labelImageItem;
  plotkit::ImageItem* const labelImageItem_preview;
  QGraphicsLineItem* lineIndicatorItem = nullptr;

 Q_SIGNALS:
  void sigLabelImageChanged(const nd::Array& img, const nd::Array& changedMask, int changedLabelIdx,
                            const nd::Array& prev);
  /// [p, p] while the user drags the frame line, when the rounded position changes.
  void sigIndicatorChanged(const QList<double>& indicatorPos);

 protected:
  bool strokeTarget(FrameRef& frame, int& frameIndex) override;
  void prepareStroke() override;
  void strokeFinished(FrameDelta delta, int frameIndex, bool shift) override;
  bool pressExtra(const QPointF& pos, QGraphicsSceneMouseEvent* ev) override;
  bool moveExtra(const QPointF& pos, QGraphicsSceneMouseEvent* ev) override;
  bool releaseExtra(QGraphicsSceneMouseEvent* ev) override;

 private:
  bool horizontalLine() const { return (direction_ == 1) != transposed_; }
  /// The display intensities a stroke on the label image selects with, read when stale.
  void readStrokeIntensities();
  double lineCoordinate() const;
  /// Makes the buffers a finished stroke reports in (the image before it and the mask of its
  /// pixels) for the label image's size, unless they are made already.
  void prepareChangeBuffers();
  /// Shows labelImageData (just set) and makes what a stroke on it works in.
  void labelImageSet();

  nd::Array image_;
  /// The array whose buffer labelImageData views: labelImageData and every array made from
  /// it own a share of it, so its use count tells whether anyone outside the canvas holds the
  /// buffer. Null while no label image is set.
  std::shared_ptr<nd::Array> labelHeld_;
  /// The image before the last stroke and its changed-pixel mask, as sigLabelImageChanged
  /// hands them out; the mask is all false between strokes. A buffer a receiver kept is left
  /// to it, and another one is made at the next label image or stroke.
  std::shared_ptr<std::vector<std::uint8_t>> prevBytes_, maskBytes_;
  std::vector<int> plotSize_;
  int direction_ = 1;
  bool transposed_ = false;
  std::vector<double> linePos_;
  QGraphicsRectItem* centerPoint_ = nullptr;
  std::vector<std::uint8_t> intensity_;
  bool intensityValid_ = false;
  bool draggingLine_ = false;
  double lastEmitted_ = 0.0;
};

}  // namespace zolvix
