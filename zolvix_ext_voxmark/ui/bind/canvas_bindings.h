#pragma once
// Bindings of the labeling panels to the session: each connects itself to the session signals
// of the state its panel shows and keeps the panel's canvas in step.
//
// PaintBinding: what a canvas paints with (the tool settings, the label colours, the selected
// label). BscanBinding: a volume panel (the image panel or the OCTA panel) with its B-scan
// canvas: the volume, the current map's buffer (shared, never copied), the slab and boundaries,
// the frame on show and the edits other parties make to the map. EnfaceBinding: the en-face
// panel: the display en-face and the current map's label en-face in the square display, the
// frame line and the en-face rows edits change.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

#include "nd/array.h"
#include "zolvix_ext_voxmark/session/tool_settings.h"

namespace zolvix {
class LabelCanvasBase;
class VoxmarkPlot;
class PixmarkPlot;
}  // namespace zolvix

namespace voxmark {

class StackCanvas;
class SliceCanvas;
namespace session {
class Session;
struct FramesEdit;
}  // namespace session

class PaintBinding : public QObject {
  Q_OBJECT
 public:
  /// `volumeCanvas`: a B-scan canvas, which takes the settings that act on a volume only while
  /// it holds one (a load sends them all again, showAll) and also the propagation step. The
  /// canvas gets the brush size, the threshold offsets and range and the colours at once.
  PaintBinding(zolvix::LabelCanvasBase& canvas, session::Session& session, bool volumeCanvas,
               QObject* parent = nullptr);
  /// Sends the whole state (tool, shape, size, angle, hole and region sizes, threshold offsets
  /// and range, propagation, label, colours), volume or not: after every load, so no canvas
  /// keeps a setting that changed while it had no volume.
  void showAll();

 private:
  /// Sends the settings `fields` (ToolSettings::Field bits), unless the change came from the
  /// canvas itself.
  void showTools(unsigned fields, const QObject* origin);
  bool takesVolumeSettings() const;

  zolvix::LabelCanvasBase& _canvas;
  zolvix::VoxmarkPlot* _volumeCanvas;
  session::Session& _session;
};

class BscanBinding : public QObject {
  Q_OBJECT
 public:
  enum class Role { Image, Octa };
  BscanBinding(StackCanvas& panel, session::Session& session, Role role, QObject* parent = nullptr);

  /// Every part of the panel from the session: after a load, or emptied after a failed one.
  /// Throws when the session's state cannot be shown (no current map, say).
  void showVolume();
  /// The panel shows nothing.
  void clear();
  /// The OCTA panel: the OCTA volume over the volume (or alone), with its range.
  void showOcta();
  /// The canvas edits the current map's own buffer; a canvas holding that buffer already keeps
  /// its undo history, any other buffer starts a new one.
  static void shareMap(zolvix::VoxmarkPlot& plot, const nd::Array& map);
  PaintBinding& paint() { return *_paint; }

 private:
  zolvix::VoxmarkPlot& plot() const;
  bool hasVolume() const;
  void showCurrentMap();
  void showSlab();
  void showBoundaries();
  void showFrame(int frame);
  void showFramesEdited(const QString& name, const session::FramesEdit& edit);
  void showWrittenBack(const QString& name, const QList<int>& frames);

  StackCanvas& _panel;
  session::Session& _session;
  Role _role;
  QPointer<PaintBinding> _paint;
  /// The maps at the last notice: a map gone from them is a deletion.
  QStringList _mapNames;
};

class EnfaceBinding : public QObject {
  Q_OBJECT
 public:
  /// The square display's side and its scales are the window's state (`side`, `frameScale`,
  /// `ascanScale`), which the binding keeps up to date.
  EnfaceBinding(SliceCanvas& panel, session::Session& session, int& side, double& frameScale, double& ascanScale,
                QObject* parent = nullptr);

  /// Shows `image` (the display en-face) and `label` (a label en-face), each when given, in
  /// the square display, then draws the panel when `draw`.
  void show(const nd::Array& image = {}, const nd::Array& label = {}, bool draw = true);
  /// Every part of the panel from the session: after a load, or emptied after a failed one.
  /// Throws when the session's state cannot be shown (no current map, say).
  void showVolume();
  /// The panel shows nothing.
  void clear();
  /// The square display of an en-face of (frames, cols).
  void setSquare(std::int64_t frames, std::int64_t cols);
  /// The frame line's position for frame `frame` in display units: [p, p].
  std::vector<double> indicatorPos(double frame) const;
  PaintBinding& paint() { return *_paint; }

 private:
  zolvix::PixmarkPlot& plot() const;
  /// The current map's label en-face when its entry holds one; invalid otherwise.
  nd::Array currentEnface() const;
  void showFrame(int frame);
  void showFramesEdited(const QString& name, const session::FramesEdit& edit);

  SliceCanvas& _panel;
  session::Session& _session;
  int& _side;
  double& _frameScale;
  double& _ascanScale;
  QPointer<PaintBinding> _paint;
  /// The maps at the last notice: a map gone from them is a deletion.
  QStringList _mapNames;
};

}  // namespace voxmark
