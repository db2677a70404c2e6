#pragma once
// The working state of one workbench tab, without any widget. The window binds its views to
// the signals and calls the operations; tests drive it without a window.

#include <QObject>

namespace voxmark::session {

class Session : public QObject {
  Q_OBJECT
 public:
  explicit Session(QObject* parent = nullptr);
  ~Session() override;

  /// True while label changes have not been saved.
  bool isDirty() const { return _dirty; }
  /// Sets the unsaved-changes flag; dirtyChanged is emitted only when the flag flips.
  void setDirty(bool dirty);

 Q_SIGNALS:
  void dirtyChanged(bool dirty);

 private:
  bool _dirty = false;
};

}  // namespace voxmark::session
