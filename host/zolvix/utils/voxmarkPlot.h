#pragma once
// VoxmarkPlot: the labeling canvas of a volume panel. It shows one B-scan frame of a volume
// (drawn into `imageItemBFrame` by the panel), the labels of that frame, the upper and lower
// boundary of the frame as thin lines, a vertical indicator and the tool cursor, and carries
// out the drawing tools on the shown frame.
//
// The labels come one of two ways. setLabelBuffer hands the canvas the owner's label buffer:
// the canvas shows and edits that memory in place, so several canvases over one buffer see one
// map; whoever changes it tells the other canvases through refreshFrames. setLabelVolumeData
// gives the canvas a copy of its own instead, which the owner keeps in step by handing the
// changed frames back.
//
// After each edit it emits sigLabelVolumeChanged with its whole label volume and the sorted
// indices of the frames that changed, then sigFramesEdited with the same frames. A stroke
// begun with Shift held is also applied to the next `setPropagateStep` frames, each selecting
// with its own intensities. Ctrl+Z undoes the last stroke, Ctrl+Shift+Z (or Ctrl+Y) redoes it;
// both emit the frames they restore. Each canvas keeps its own history; an undo restores a
// voxel only where it still holds the stroke's value, so histories of canvases sharing one
// buffer never undo each other's later edits.

#include <QGraphicsLineItem>
#include <QList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nd/value.h"
#include "zolvix/utils/labelcanvas.h"

namespace zolvix {

VOXMARK_LOGGER_DECLARE(lcVoxmarkPlot)

class VoxmarkPlot : public LabelCanvasBase {
  Q_OBJECT
 public:
  /// Writes the display intensities (0..255) of rows [rowBegin, rowEnd) of `frame`, a `width` x
  /// `height` frame, where they lie in `out` (width * height bytes, row-major); false when it
  /// has none of that size for that frame.
  using IntensityProvider =
      std::function<bool(int frame, int width, int height, int rowBegin, int rowEnd, std::uint8_t* out)>;

  explicit VoxmarkPlot(QObject* parentWindow = nullptr, QGraphicsItem* parent = nullptr);
  ~VoxmarkPlot() override;

  // ---- data ----
  /// The volume (frames, depth, width), any dtype; kept as given (shared, not copied).
  void setVolumeData(const nd::Array& volume);
  /// The volume last set; invalid (absent) until set. Callers may reset it to absent.
  nd::Array volumeData;
  /// The label volume (frames, depth, width) uint8, or an invalid array to clear. The canvas
  /// keeps its own copy; with `frames` only those frames are copied (the others are kept).
  /// A map whose shape differs from the volume's is refused (logged) and the overlay cleared.
  void setLabelVolumeData(const nd::Array& labels, std::optional<std::vector<int>> frames = std::nullopt);
  /// The same with the frame list of sigLabelVolumeChanged.
  void setLabelVolumeData(const nd::Array& labels, const QList<int>& frames) {
    setLabelVolumeData(labels, std::vector<int>(frames.begin(), frames.end()));
  }
  /// Shows and edits `buffer` (frames, depth, width) uint8 in place: no copy is made, strokes,
  /// undo and redo write into the caller's memory. A new map: the undo history is cleared (also
  /// when the same buffer is handed again). An invalid array clears the labels. A buffer that
  /// is not 3-D uint8 or whose shape differs from the volume's is refused (logged; the canvas
  /// then holds no labels and the caller's buffer is untouched); returns whether it was taken.
  /// The canvas reads and writes the buffer on the GUI thread at any time, so no other thread
  /// may touch it while the canvas holds it.
  bool setLabelBuffer(nd::Array buffer);
  /// Another party changed `frames` of the label buffer: the shown frame is redrawn if it is
  /// among them (a stroke being painted on it is noted as written under, see
  /// sigStrokeDropped). The undo history is kept. Indices outside the volume are ignored. `changed`,
  /// when not empty, holds every pixel the change wrote in those frames (another canvas's
  /// lastEditRect()): only that part is drawn again, so a stroke on one canvas does not have
  /// the others draw and repaint whole frames.
  void refreshFrames(const QList<int>& frames, const QRect& changed = QRect());
  /// The part of the frames that this canvas's last reported edit (a stroke, an undo, a
  /// redo) changed: the bounding box of its changed pixels over all its frames; empty when
  /// nothing was reported yet.
  QRect lastEditRect() const { return lastEditRect_; }
  /// While sigStrokeDropped is emitted: the pixels the dropped stroke had changed that another
  /// party wrote over meanwhile (StrokeEngine::cancel), found holding the stroke's value by
  /// that party, which may have recorded it so (an en-face write-back's undo step). Empty at
  /// any other time.
  const FrameDelta& strokeWrittenOver() const { return strokeWrittenOver_; }
  /// The number of the stroke last begun on this canvas: labelStrokesBegun() as it stood once
  /// that stroke had begun (so, while sigStrokeDropped is emitted, the dropped stroke's); 0
  /// before the first. What was recorded while labelStrokesBegun() was below it was recorded
  /// before the stroke began.
  std::uint64_t strokeNumber() const { return strokeNumber_; }
  /// The label volume the canvas shows and edits (the shared buffer, or the canvas's own
  /// copy); invalid when none.
  const nd::Array& labelVolumeData() const { return labels_; }
  /// Shows frame `frame` (clamped to the volume; negative gives 0). A stroke in progress is
  /// finished on the frame it began on.
  void setCurrentFrameIndex(int frame);
  int currentFrameIdx = 0;
  /// The slab of the current boundaries; kept, not used by the tools. The mask is an opaque
  /// shared handle whose type belongs to the caller: the canvas never looks inside it, so a
  /// caller can hand over a compact mask (a dense mask of a large volume would not fit in
  /// memory) and the canvas only shares ownership. Null when there is no mask.
  void setSlab(std::shared_ptr<const void> slabMask, const nd::Value& upper_min, const nd::Value& lower_max);
  const std::shared_ptr<const void>& slabMask() const { return slabMask_; }
  const nd::Value& slabUpperMin() const { return upperMin_; }
  const nd::Value& slabLowerMax() const { return lowerMax_; }
  /// Upper and lower boundary rows, shape (frames, width); drawn on the current frame. Arrays
  /// of another shape are ignored (logged); either may be invalid (not drawn).
  void setBoundaries(const nd::Array& upper, const nd::Array& lower);
  /// Number of further frames a Shift stroke reaches (0: none).
  void setPropagateStep(int step);
  int propagateStep() const { return propagateStep_; }
  /// Marks A-scan column pos[0] with a vertical line ("vertical"), solid when pos[1] is the
  /// shown frame and dashed otherwise; with "horizontal" a line at row pos[1]. Absent removes it.
  void plot_update_indicator_item(const std::optional<std::vector<double>>& pos,
                                  const QString& direction = QStringLiteral("vertical"));
  /// Where the tools read intensities of a frame. Without one, the shown frame's image in
  /// `imageItemBFrame` serves for that frame and the volume scaled by its minimum and maximum
  /// for the others.
  void setIntensityProvider(IntensityProvider provider);
  /// The intensities the tools select with on the shown frame, as last read (on the pointer's
  /// arrival with a drawing tool); sized for the frame when the labels are set.
  const std::vector<std::uint8_t>& strokeIntensities() const { return strokeIntensity_; }
  void setUndoMemoryLimit(std::size_t bytes) { history_.setMemoryLimit(bytes); }
  const LabelUndoHistory& undoHistory() const { return history_; }

  /// Empties the canvas (picture, volume, labels, boundaries, indicator, undo history); the
  /// items stay in the view box, unlike the toolkit plot item's clear, which takes them out.
  void clear();

  void undo() override;
  void redo() override;

  // ---- items ----
  plotkit::ImageItem* const imageItemBFrame;
  plotkit::ImageItem* const labelImageItemBFrame;
  plotkit::ImageItem* const labelImageItemBFrame_preview;
  QGraphicsPathItem* upperBoundaryItem = nullptr;
  QGraphicsPathItem* lowerBoundaryItem = nullptr;
  QGraphicsLineItem* indicatorItem = nullptr;

 Q_SIGNALS:
  /// After each edit: the whole label volume and the changed frame indices (absent = all).
  void sigLabelVolumeChanged(const nd::Array& labelVolume,
                             const std::optional<QList<int>>& modifiedFrameRange);
  /// After each stroke, undo or redo: the sorted indices of the frames written (with Shift
  /// propagation all of them). The labels are in the buffer the canvas edits.
  void sigFramesEdited(const QList<int>& frames);
  /// A stroke on `frames` (its one frame) was dropped (Escape, other labels or another volume
  /// given) after another party had written into that frame while it was painted
  /// (refreshFrames): the frame holds what it held before the stroke plus what was written
  /// meanwhile, and whoever counted, projected or drew the frame since it was written read
  /// the stroke's pixels too, so it reads the frame again. Emitted while the canvas still holds
  /// the buffer the stroke was painted in (labelVolumeData()), also when it is about to take
  /// another; lastEditRect() is then the area the stroke covered. A stroke dropped with
  /// nothing written under it reports nothing: the frame is as it was. strokeWrittenOver()
  /// holds the pixels of the stroke that the other party wrote over.
  void sigStrokeDropped(const QList<int>& frames);

 protected:
  bool strokeTarget(FrameRef& frame, int& frameIndex) override;
  void prepareStroke() override;
  void strokeFinished(FrameDelta delta, int frameIndex, bool shift) override;
  void strokeCancelled(int frameIndex, const PixRect& covered, const FrameDelta& writtenOver) override;

 private:
  int frameCount() const;
  int frameHeight() const;
  int frameWidth() const;
  std::uint8_t* labelFrame(int frame);
  /// Fills `buf` with the display intensities of `frame` (at least rows [rowBegin, rowEnd);
  /// rowEnd < 0: all rows); zeros, all of them, when the frame has none.
  void intensities(int frame, std::vector<std::uint8_t>& buf, int rowBegin = 0, int rowEnd = -1);
  /// Shows the current frame of the labels. A frame whose memory was never touched
  /// (nd::Array::untouched) holds zeros and is shown as such without being read: reading it
  /// could cost a page of real memory per page read, so a map nobody painted costs nothing
  /// here however many frames are looked at. `fromBuffer`: the frame is shown from the labels
  /// all the same (it is about to be painted).
  void showLabelFrame(bool fromBuffer = false);
  /// The shown frame of the labels changed in `rect`: drawn again there (or in full, when the
  /// zeros shown for an untouched frame stand in for it).
  void shownFrameChanged(const PixRect& rect);
  void drawBoundaries();
  void drawIndicator();
  void emitChanged(const std::vector<int>& frames);
  /// Forgets the labels and the undo history and empties the overlay.
  void dropLabels();
  /// Why `labels` cannot be the label volume of this canvas (its axes, its shape against the
  /// volume's); empty when it can.
  std::string labelShapeProblem(const nd::Array& labels) const;
  /// Draws the shown frame of the labels again after a change by another party: the whole
  /// frame, or only `changed` when that is given.
  void redrawShownFrame(const QRect& changed = QRect());
  /// Remembers the bounding box of `step`'s changes as lastEditRect().
  void noteEdit(const LabelUndoHistory::Step* step);
  /// Makes the stroke's per-pixel buffers and the frame intensities' buffer for the labels' frame
  /// size, when the labels are set.
  void prepareLabelBuffers();
  /// Reads the shown frame's intensities for a stroke unless they are already at hand.
  void readStrokeIntensities();
  /// The label layer shows the current frame's own buffer (in place of the zeros shown for it).
  void drawFromBuffer();

  nd::Array labels_;
  nd::Array zeroFrame_;        // shown for a frame whose memory was never touched
  bool zeroFrameShown_ = false;
  QRect lastEditRect_;
  bool strokeFrameWritten_ = false;  // another party wrote into the frame of the stroke painted
  FrameDelta strokeWrittenOver_;
  std::uint64_t strokeNumber_ = 0;
  std::shared_ptr<const void> slabMask_;
  nd::Value upperMin_, lowerMax_;
  nd::Array upper_, lower_;
  int propagateStep_ = 4;
  std::optional<std::vector<double>> indicatorPos_;
  QString indicatorDirection_ = QStringLiteral("vertical");
  IntensityProvider provider_;
  LabelUndoHistory history_;
  std::vector<std::uint8_t> strokeIntensity_;   // the edited frame's intensities
  bool strokeIntensityValid_ = false;
  int strokeIntensityFrame_ = -1;
  QSize strokeIntensitySize_;  // the frame size they were read for
  std::vector<std::uint8_t> otherIntensity_;    // a propagated frame's
  // Scaling of the volume for frames without a displayed image.
  const void* rangeOf_ = nullptr;
  std::pair<double, double> range_{0.0, 1.0};
};

}  // namespace zolvix
