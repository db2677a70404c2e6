#pragma once
// What a test of the workbench window starts from: the shell that hosts the window as a tab
// would, the window built in it, a recorder that answers the window's message boxes, small
// volumes and the files they are loaded from, and label edits made as the canvases report them.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QBoxLayout>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMessageBox>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QWidget>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/core/square.h"

namespace windowtest {

using voxmark::WorkbenchWindowClass;

// ---- the shell and the window ------------------------------------------------------------------

/// A stand-in for the tab's boot shell: a widget with a margin-less vertical layout without
/// spacing, as the extension's own shell has. The window places its dock area and status bar in
/// it.
struct Shell {
  QWidget widget;
  Shell() {
    auto* l = new QVBoxLayout(&widget);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
  }
  QObject* obj() { return &widget; }
  /// The keyword arguments that embed a window in this shell, followed by `extra`.
  zolvix::KwArgs kwargs(const zolvix::KwArgs& extra = {}) {
    zolvix::KwArgs kw{{"embed_parent", QVariant::fromValue<QObject*>(obj())}};
    kw.insert(kw.end(), extra.begin(), extra.end());
    return kw;
  }
};

/// Waits up to `ms` for the window's staged construction to finish; whether it has.
inline bool waitFinished(WorkbenchWindowClass& w, int ms = 5000) {
  if (w._setup_complete) return true;
  QSignalSpy spy(&w, &WorkbenchWindowClass::setupFinished);
  return spy.wait(ms) || w._setup_complete;
}

/// A window of class W (the workbench window or a subclass of it) embedded in `shell` with the
/// keyword arguments `extra`, its staged construction finished.
template <class W = WorkbenchWindowClass>
std::unique_ptr<W> built(Shell& shell, const zolvix::KwArgs& extra = {}) {
  auto w = std::make_unique<W>(shell.kwargs(extra));
  EXPECT_TRUE(waitFinished(*w));
  return w;
}

// ---- message boxes -----------------------------------------------------------------------------

/// Runs the window's dialogs instead of showing them: records every dialog's title and every
/// message box's text, and answers a message box with its standard button `button` and then
/// with its button whose text is `answer`, where it has them. Without either the box is left
/// unanswered. The dialog's result is always 0 (QDialog::Rejected).
struct DialogRecorder {
  QStringList titles, texts;
  /// Per message box: its text is shown as written, not read as markup.
  QList<bool> plain;
  QString answer;
  QMessageBox::StandardButton button = QMessageBox::NoButton;

  std::function<int(QDialog&)> runner() {
    return [this](QDialog& d) {
      titles << d.windowTitle();
      if (auto* box = qobject_cast<QMessageBox*>(&d)) {
        texts << box->text();
        plain << (box->textFormat() == Qt::PlainText ||
                  (box->textFormat() == Qt::AutoText && !Qt::mightBeRichText(box->text())));
        if (QAbstractButton* b = box->button(button)) b->click();
        if (!answer.isEmpty())
          for (QAbstractButton* b : box->buttons())
            if (b->text() == answer) b->click();
      }
      return int(QDialog::Rejected);
    };
  }
  void clear() {
    titles.clear();
    texts.clear();
    plain.clear();
  }
};

/// Keeps a case of an action table from waiting for a click that never comes. While it lives,
/// a modal window or a popup menu that opens (the real action ran where the table expected
/// its guard to stop it, say a file dialog) is closed as soon as its event loop runs, and the
/// case fails naming `action` and the window. Should the action still sit in an event loop of
/// its own after `deadlineMs`, whatever modal window or popup is up is closed; with none to close
/// the wait cannot be ended, and the test stops there, naming the action, instead of hanging
/// until the runner's timeout. The deadline is ignored outside a nested event loop: a case
/// that merely polls (QTest::qWaitFor) has its own timeout.
class UnexpectedWindowWatch : public QObject {
 public:
  explicit UnexpectedWindowWatch(std::string action, int deadlineMs = 30000) : _action(std::move(action)) {
    qApp->installEventFilter(this);
    _deadline.setSingleShot(true);
    QObject::connect(&_deadline, &QTimer::timeout, this, [this] { onDeadline(); });
    _deadline.start(deadlineMs);
  }
  ~UnexpectedWindowWatch() override {
    qApp->removeEventFilter(this);
    if (!opened.isEmpty())
      ADD_FAILURE() << _action << " opened a window the case does not expect: "
                    << opened.join(", ").toStdString();
  }
  /// "class 'title'" of every window closed so far.
  QStringList opened;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->isWidgetType()) {
      auto* w = static_cast<QWidget*>(o);
      if (w->isWindow() && (w->isModal() || qobject_cast<QMenu*>(w))) shut(w);
    }
    return false;
  }

 private:
  void shut(QWidget* w) {
    opened << QStringLiteral("%1 '%2'").arg(QLatin1String(w->metaObject()->className()), w->windowTitle());
    QMetaObject::invokeMethod(
        w,
        [p = QPointer<QWidget>(w)] {
          if (!p) return;
          if (auto* d = qobject_cast<QDialog*>(p.data())) d->done(QDialog::Rejected);
          else p->close();
        },
        Qt::QueuedConnection);
  }
  void onDeadline() {
    if (QThread::currentThread()->loopLevel() == 0) return;  // not stuck in a loop of its own
    if (QWidget* w = QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                                                       : QApplication::activeModalWidget()) {
      shut(w);
      return;
    }
    ADD_FAILURE() << _action << " did not return: it still runs an event loop of its own";
    std::fflush(stdout);
    std::abort();
  }
  std::string _action;
  QTimer _deadline;
};

// ---- files ---------------------------------------------------------------------------------

/// Writes `bytes` as the file `path`, making its folder first; whether that succeeded.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

/// Loader settings for the loader scripts in `folder`, read as the settings dialog reads them;
/// volumes and label maps still go through the built-in readers until a test names a loader.
inline voxmark::LoaderSettings loaderSettings(const QString& folder) {
  voxmark::LoaderSettings settings;
  settings.path = folder;
  settings.loaded_functions = voxmark::load_loader_functions(folder);
  return settings;
}

// ---- volumes and volume files ------------------------------------------------------------------

/// A (frames, depth, width) uint16 volume with the value 10 * frame + row + column, so its minimum
/// is 0 and its maximum known.
inline nd::Array rampVolume(std::int64_t frames, std::int64_t depth, std::int64_t width) {
  nd::Array a = nd::Array::zeros(nd::DType::u16, {frames, depth, width});
  auto* p = a.data<std::uint16_t>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t z = 0; z < depth; ++z)
      for (std::int64_t x = 0; x < width; ++x) p[(f * depth + z) * width + x] = std::uint16_t(10 * f + z + x);
  return a;
}

/// A (frames, depth, width) volume of element type T that counts up in memory order from `start`,
/// beginning again from `start` every `period` elements.
template <class T>
nd::Array countingVolume(std::int64_t frames, std::int64_t depth, std::int64_t width, std::int64_t period,
                         std::int64_t start = 0) {
  nd::Array a = nd::Array::zeros(nd::dtype_v<T>, {frames, depth, width});
  T* p = a.data<T>();
  for (std::int64_t i = 0; i < a.size(); ++i) p[i] = T(start + i % period);
  return a;
}

/// Writes `volume` with the host's volume writer as the file `name` in `dir`; its path.
inline QString writeVolumeFile(const QTemporaryDir& dir, const QString& name, const nd::Array& volume) {
  const QString path = dir.filePath(name);
  zolvix::FileIO::write_volume_data(path, volume);
  return path;
}

/// Makes `volumes` the window's file set, with the label-map companions `masks` (one per volume;
/// when none are given, no companion for any volume) and no segmentation files.
inline void setFileSet(WorkbenchWindowClass& w, const QStringList& volumes, const QStringList& masks = {}) {
  w.session().volumeSet().volumes = volumes;
  w.session().volumeSet().labelMaps = masks.isEmpty() ? QStringList(volumes.size(), QString()) : masks;
  w.session().volumeSet().curves = QStringList{};
}

/// Loads the volume file `volume` as a file set of its own, with the label-map companion `mask`
/// (none when empty); whether the load succeeded.
inline bool loadVolumeFile(WorkbenchWindowClass& w, const QString& volume, const QString& mask = {}) {
  setFileSet(w, {volume}, {mask});
  return w.loadVolumeData(0);
}

/// Puts a zero uint8 volume of `shape` straight into the window and into the image canvas, and
/// into the OCTA canvas unless `octaCanvas` is false (which then holds no volume), as a load
/// leaves them; nothing else of a load happens.
inline void placeVolume(WorkbenchWindowClass& w, const nd::Shape& shape, bool octaCanvas = true) {
  w.session().images().volume = nd::Array::zeros(nd::DType::u8, shape);
  if (octaCanvas) w.widget_labeler_octa->voxmark_plot->setVolumeData(w.session().images().volume);
  w.widget_labeler_a->voxmark_plot->setVolumeData(w.session().images().volume);
}

// ---- label maps and edits ----------------------------------------------------------------------

/// The names of the window's label maps in order.
inline QStringList mapNames(const WorkbenchWindowClass& w) {
  QStringList names;
  if (w.session().labelMaps().maps)
    for (const std::string& k : w.session().labelMaps().maps->keys()) names << QString::fromStdString(k);
  return names;
}

/// The label map `name` of the window.
inline nd::Array& mapOf(WorkbenchWindowClass& w, const std::string& name = "Default") {
  return w.session().labelMaps().maps->at(name).as_array();
}

/// The label map selected in the window.
inline nd::Array& currentMap(WorkbenchWindowClass& w) { return mapOf(w, w._current_map_name().toStdString()); }

/// A B-scan stroke that sets the voxel at flat index `index` of the current map to `value`,
/// reported for that voxel's frame as the image canvas reports a stroke.
inline void strokeVoxel(WorkbenchWindowClass& w, std::int64_t index, std::uint8_t value) {
  nd::Array edited = currentMap(w).copy();
  edited.data<std::uint8_t>()[index] = value;
  const std::int64_t frameSize = edited.dim(1) * edited.dim(2);
  w.onLabelVolumeChanged(edited, QList<int>{int(index / frameSize)});
}

/// Sets native pixel (frame, column) of the en-face panel's label image to `value`, as a stroke
/// leaves the panel; the panel's new (square) label image and the change mask of the stroke.
inline std::pair<nd::Array, nd::Array> paintEnface(WorkbenchWindowClass& w, std::int64_t frame, std::int64_t column,
                                                   std::uint8_t value) {
  nd::Array native = w._downsample_enface_label_from_plot(w._enface_plot()->labelImageData).copy();
  native.data<std::uint8_t>()[frame * native.dim(1) + column] = value;
  const nd::Array square = voxmark::core::_nearest_square_upsample(native).copy();
  w._enface_plot()->setLabelImageData(square);
  nd::Array mask = nd::Array::zeros(nd::DType::u8, square.shape());
  mask.data<std::uint8_t>()[0] = 1;
  return {square, mask};
}

/// Paints `value` at native en-face pixel (frame, column) and reports the edit with the label
/// `label` (-1: an undo) as the en-face panel does.
inline void editEnface(WorkbenchWindowClass& w, std::int64_t frame, std::int64_t column, std::uint8_t value,
                       int label) {
  const auto [square, mask] = paintEnface(w, frame, column, value);
  w.onLabelEnfaceChanged(square, mask, label, square);
}

}  // namespace windowtest
