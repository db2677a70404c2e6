#pragma once
// Docks placed relative to each other in nested splitters.

#include <QMap>
#include <QSize>
#include <QString>
#include <QWidget>

class QGridLayout;
class QLabel;
class QSplitter;
class QToolButton;

namespace plotkit {

class DockArea;

/// A titled panel of a DockArea. Widgets added with `addWidget` fill it on a grid. The title
/// bar can be hidden (the title is still kept). `size` is the dock's preferred size; the
/// stretch (x, y) weighs how extra space is shared with its neighbours.
class Dock : public QWidget {
  Q_OBJECT
 public:
  /// `name` is also the title. The dock is reparented when it is placed in a DockArea.
  explicit Dock(const QString& name, QSize size = QSize(10, 10), bool closable = false,
                bool autoOrientation = true, bool hideTitle = false, QWidget* parent = nullptr);
  ~Dock() override;

  QString name() const { return name_; }
  QString title() const;
  void setTitle(const QString& title);

  void addWidget(QWidget* w, int row = -1, int col = 0, int rowspan = 1, int colspan = 1);
  QList<QWidget*> widgets() const { return widgets_; }

  void setStretch(int x, int y);
  QSize stretch() const { return stretch_; }

  void hideTitleBar();
  void showTitleBar();
  bool titleBarVisible() const;
  bool isClosable() const { return closable_; }
  /// Kept as an option; the title bar is always horizontal.
  bool autoOrientation() const { return autoOrientation_; }
  void setAutoOrientation(bool on) { autoOrientation_ = on; }

  QSize sizeHint() const override;
  /// The dock area it was placed in (nullptr before placement or after closing).
  DockArea* area() const;

 public Q_SLOTS:
  /// Removes the dock from its area and deletes it later; emits sigClosed first.
  void close();

 Q_SIGNALS:
  void sigClosed(plotkit::Dock* dock);
  void sigStretchChanged();

 private:
  QString name_;
  QSize size_;
  QSize stretch_{10, 10};
  bool closable_;
  bool autoOrientation_;
  QWidget* titleBar_ = nullptr;
  QLabel* titleLabel_ = nullptr;
  QToolButton* closeButton_ = nullptr;
  QWidget* body_ = nullptr;
  QGridLayout* grid_ = nullptr;
  QList<QWidget*> widgets_;
  int nextRow_ = 0;
};

/// Holds docks in a tree of QSplitters: every row of side-by-side docks is a horizontal
/// splitter, every stack a vertical one; their direct children are docks or further splitters.
///
/// `addDock(dock, position, relativeTo)` puts `dock` on the `position` side ("left", "right",
/// "top", "bottom") of `relativeTo`, or of the whole area when `relativeTo` is nullptr. When the
/// splitter that holds `relativeTo` already runs in the needed direction the dock joins it next to
/// `relativeTo`; otherwise `relativeTo` is replaced by a new splitter of the needed direction that
/// holds it and the new dock. A splitter with a single child simply turns to the needed
/// direction. Closing a dock removes it; a splitter left with one child is replaced by that child.
class DockArea : public QWidget {
  Q_OBJECT
 public:
  enum class Position { Left, Right, Top, Bottom };

  explicit DockArea(QWidget* parent = nullptr);
  ~DockArea() override;

  /// Places `dock` (reparented into the area); returns it. Throws std::invalid_argument for
  /// an unknown position text, a `relativeTo` that is not in this area, or `relativeTo == dock`.
  Dock* addDock(Dock* dock, const QString& position = QStringLiteral("bottom"), Dock* relativeTo = nullptr);
  Dock* addDock(Dock* dock, Position position, Dock* relativeTo = nullptr);
  /// Takes `dock` out of the area (not deleted; the caller owns it again).
  void removeDock(Dock* dock);

  /// The docks by name.
  QMap<QString, Dock*> docks() const;
  /// The outermost splitter (always present; empty when the area holds no dock).
  QSplitter* topContainer() const { return root_; }

  /// The tree as text, for debugging and tests: "H[left,V[top,H[octa,a]]]" (dock names).
  QString layoutString() const;

 private:
  void updateStretch();
  QSplitter* newContainer(Qt::Orientation o);
  void collapse(QSplitter* s);
  QSplitter* root_ = nullptr;
};

}  // namespace plotkit
