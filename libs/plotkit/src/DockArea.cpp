/*
 * Arranges titled panels in a tree of nested splitters, where docks are the leaves and each
 * splitter is a row or a column. Adding a dock inserts it into a splitter of the right direction
 * or creates one around the reference dock; removing a dock folds splitters that are no longer
 * needed. After either change the stretch factors are recomputed from the leaves upward. A dock
 * stores no pointer to its area but finds it through its parent widgets, so the widget tree is the
 * single record of where a dock is.
 */
#include "plotkit/DockArea.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>
#include <stdexcept>

namespace plotkit {

// ---- Dock ---------------------------------------------------------------------------------

Dock::Dock(const QString& name, QSize size, bool closable, bool autoOrientation, bool hideTitle, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), closable_(closable), autoOrientation_(autoOrientation) {
  setObjectName(name);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  titleBar_ = new QWidget(this);
  titleBar_->setObjectName(QStringLiteral("dockTitleBar"));
  auto* tl = new QHBoxLayout(titleBar_);
  tl->setContentsMargins(4, 1, 2, 1);
  titleLabel_ = new QLabel(name, titleBar_);
  tl->addWidget(titleLabel_, 1);
  if (closable_) {
    closeButton_ = new QToolButton(titleBar_);
    closeButton_->setText(QStringLiteral("x"));
    closeButton_->setAutoRaise(true);
    tl->addWidget(closeButton_);
    connect(closeButton_, &QToolButton::clicked, this, &Dock::close);
  }
  outer->addWidget(titleBar_);
  body_ = new QWidget(this);
  grid_ = new QGridLayout(body_);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setSpacing(0);
  outer->addWidget(body_, 1);
  if (hideTitle) hideTitleBar();
}

Dock::~Dock() {
  // The child widgets die after this destructor (in ~QWidget): their destroyed() must not
  // reach the half-destroyed dock.
  for (QWidget* w : std::as_const(widgets_)) disconnect(w, nullptr, this, nullptr);
}

QString Dock::title() const { return titleLabel_->text(); }
void Dock::setTitle(const QString& title) { titleLabel_->setText(title); }

// A negative row appends below everything added so far. nextRow_ moves only forward: a widget at
// row 2 with rowspan 3 makes it 5, and a later one at row 0 leaves it there.
void Dock::addWidget(QWidget* w, int row, int col, int rowspan, int colspan) {
  if (!w) return;
  if (row < 0) row = nextRow_;
  grid_->addWidget(w, row, col, rowspan, colspan);
  nextRow_ = std::max(nextRow_, row + rowspan);
  widgets_.append(w);
  // By the time destroyed() is emitted w is no longer a full QWidget, so the pointer serves purely
  // as a key to look up and must not be dereferenced.
  connect(w, &QObject::destroyed, this, [this, w] { widgets_.removeAll(w); });
}

void Dock::setStretch(int x, int y) {
  stretch_ = QSize(x, y);
  Q_EMIT sigStretchChanged();
}

void Dock::hideTitleBar() { titleBar_->hide(); }
void Dock::showTitleBar() { titleBar_->show(); }
// isHidden() reports an explicit hide, so this is true for a shown title bar even while the window
// itself is not yet on screen.
bool Dock::titleBarVisible() const { return !titleBar_->isHidden(); }

QSize Dock::sizeHint() const { return size_; }

// Returns the nearest enclosing area, so a dock inside an area that is itself nested in another
// dock belongs to the inner one. Null means the dock is not placed.
DockArea* Dock::area() const {
  for (QWidget* p = parentWidget(); p; p = p->parentWidget())
    if (auto* a = qobject_cast<DockArea*>(p)) return a;
  return nullptr;
}

// Listeners of sigClosed still find the dock in its area, since removal follows the signal.
// Deletion is deferred because this slot can run from a click on the close button, a child of this
// dock that is still handling its event.
void Dock::close() {
  Q_EMIT sigClosed(this);
  if (DockArea* a = area()) a->removeDock(this);
  deleteLater();
}

// ---- DockArea -----------------------------------------------------------------------------

namespace {
// Marks the splitters created by newContainer, so that a QSplitter from elsewhere is not taken for
// part of the dock tree.
const char* kContainerProp = "plotkitDockContainer";

bool isContainer(QWidget* w) { return w && w->property(kContainerProp).toBool(); }
}  // namespace

DockArea::DockArea(QWidget* parent) : QWidget(parent) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  root_ = newContainer(Qt::Horizontal);
  l->addWidget(root_);
}

DockArea::~DockArea() = default;

// The new splitter has no parent; the caller must put it into a layout or another splitter, which
// then owns it. Children are not collapsible, so dragging a handle cannot shrink a dock to
// nothing.
QSplitter* DockArea::newContainer(Qt::Orientation o) {
  auto* s = new QSplitter(o);
  s->setProperty(kContainerProp, true);
  s->setChildrenCollapsible(false);
  s->setHandleWidth(3);
  return s;
}

Dock* DockArea::addDock(Dock* dock, const QString& position, Dock* relativeTo) {
  Position p;
  if (position == QLatin1String("left"))
    p = Position::Left;
  else if (position == QLatin1String("right"))
    p = Position::Right;
  else if (position == QLatin1String("top"))
    p = Position::Top;
  else if (position == QLatin1String("bottom"))
    p = Position::Bottom;
  else
    throw std::invalid_argument("dock position must be left, right, top or bottom, not \"" +
                                position.toStdString() + "\"");
  return addDock(dock, p, relativeTo);
}

// All arguments are checked before the tree is touched, so a throw leaves the layout as it was. A
// dock already in this area is moved: it is taken out first and then inserted like a new one.
Dock* DockArea::addDock(Dock* dock, Position position, Dock* relativeTo) {
  if (!dock) throw std::invalid_argument("addDock: no dock");
  if (relativeTo == dock) throw std::invalid_argument("addDock: a dock cannot be placed relative to itself");
  auto holderOf = [](Dock* d) { return qobject_cast<QSplitter*>(d->parentWidget()); };
  if (relativeTo) {
    QSplitter* h = holderOf(relativeTo);
    if (!h || !isContainer(h) || relativeTo->area() != this)
      throw std::invalid_argument("addDock: the reference dock is not in this dock area");
  }
  // Taking a placed dock out may fold the splitter it shared with `relativeTo`, so the
  // reference's splitter is looked up only afterwards.
  if (dock->area() == this) removeDock(dock);
  QSplitter* host = relativeTo ? holderOf(relativeTo) : root_;

  const Qt::Orientation need =
      (position == Position::Left || position == Position::Right) ? Qt::Horizontal : Qt::Vertical;
  const bool after = position == Position::Right || position == Position::Bottom;

  if (!relativeTo) {
    // Against the whole area: the outermost splitter, wrapped when it runs the other way.
    if (root_->orientation() != need) {
      // With at most one child the direction has no visible effect, so the splitter is simply
      // turned. Otherwise it is wrapped: H[a,b] with c added at the bottom becomes V[H[a,b],c].
      if (root_->count() <= 1) {
        root_->setOrientation(need);
      } else {
        QSplitter* old = root_;
        auto* l = static_cast<QVBoxLayout*>(layout());
        root_ = newContainer(need);
        delete l->replaceWidget(old, root_);  // the returned layout item is ours
        root_->addWidget(old);
      }
    }
    root_->insertWidget(after ? root_->count() : 0, dock);
  } else {
    int idx = host->indexOf(relativeTo);
    if (host->orientation() != need && host->count() <= 1) host->setOrientation(need);
    if (host->orientation() == need) {
      host->insertWidget(after ? idx + 1 : idx, dock);
    } else {
      // Replace the reference dock by a splitter of the needed direction holding both.
      const QList<int> sizes = host->sizes();
      QSplitter* box = newContainer(need);
      host->replaceWidget(idx, box);
      box->addWidget(relativeTo);
      box->insertWidget(after ? 1 : 0, dock);
      // replaceWidget() leaves the replaced dock without a parent, and reparenting hides a widget,
      // so it has to be shown again.
      relativeTo->show();
      host->setSizes(sizes);
    }
  }
  // A dock that was moved was hidden explicitly by removeDock and would stay invisible without
  // this.
  dock->show();
  // Qt::UniqueConnection needs a pointer to a member function; a lambda here could not be
  // recognised as a duplicate.
  connect(dock, &Dock::sigStretchChanged, this, &DockArea::updateStretch, Qt::UniqueConnection);
  updateStretch();
  return dock;
}

// The dock is detached but not deleted: it ends up hidden and without a parent, and the caller is
// responsible for it. A null dock or one from another area is ignored.
void DockArea::removeDock(Dock* dock) {
  if (!dock || dock->area() != this) return;
  // The splitter must be read before setParent(nullptr), which cuts the link that collapse needs.
  auto* host = qobject_cast<QSplitter*>(dock->parentWidget());
  disconnect(dock, &Dock::sigStretchChanged, this, &DockArea::updateStretch);
  dock->hide();
  dock->setParent(nullptr);
  if (host) collapse(host);
  updateStretch();
}

// Works upward from the splitter that lost a child. Removing c from H[a,V[b,c]] leaves V[b], which
// is replaced by b to give H[a,b]. An emptied splitter takes one child away from its parent, so
// the parent is checked next. Nested splitters of the same direction are not merged: removing a
// from H[d,V[a,H[b,c]]] gives H[d,H[b,c]].
void DockArea::collapse(QSplitter* s) {
  // A nested splitter left empty goes away; one left with a single child is replaced by it.
  while (s && s != root_ && s->count() <= 1) {
    auto* parent = qobject_cast<QSplitter*>(s->parentWidget());
    if (!parent) break;
    const int idx = parent->indexOf(s);
    if (s->count() == 1) {
      QWidget* only = s->widget(0);
      parent->replaceWidget(idx, only);
      only->show();
    } else {
      s->hide();
      s->setParent(nullptr);
    }
    s->deleteLater();
    s = parent;
  }
  // The outermost splitter may be left holding a single splitter: lift that one up.
  if (s == root_ && root_->count() == 1 && isContainer(root_->widget(0))) {
    auto* inner = static_cast<QSplitter*>(root_->widget(0));
    auto* l = static_cast<QVBoxLayout*>(layout());
    QSplitter* old = root_;
    inner->setParent(nullptr);
    delete l->replaceWidget(old, inner);  // the returned layout item is ours
    root_ = inner;
    inner->show();
    old->deleteLater();
  }
}

// The area() check leaves out docks of areas nested inside this one. The map is keyed by name, so
// docks sharing a name yield a single entry.
QMap<QString, Dock*> DockArea::docks() const {
  QMap<QString, Dock*> out;
  for (Dock* d : findChildren<Dock*>())
    if (d->area() == this) out.insert(d->name(), d);
  return out;
}

namespace {
// A row of docks weighted (20,10) and (10,30) counts as (30,30): widths add up to 30 and the
// largest height is 30. In a column the same two count as (20,40). A widget that is neither dock
// nor splitter weighs (10,10).
QSize stretchOf(QWidget* w) {
  if (auto* d = qobject_cast<Dock*>(w)) return d->stretch();
  auto* s = qobject_cast<QSplitter*>(w);
  if (!s) return {10, 10};
  // A row adds its children's widths and takes the largest height weight; a stack the reverse.
  int along = 0, across = 0;
  for (int i = 0; i < s->count(); ++i) {
    const QSize c = stretchOf(s->widget(i));
    if (s->orientation() == Qt::Horizontal) {
      along += c.width();
      across = std::max(across, c.height());
    } else {
      along += c.height();
      across = std::max(across, c.width());
    }
  }
  return s->orientation() == Qt::Horizontal ? QSize(along, across) : QSize(across, along);
}

// Gives each child its weight along the splitter's own direction, then descends. A nested splitter
// thus competes with its siblings by the combined weight of its docks.
void applyStretch(QSplitter* s) {
  for (int i = 0; i < s->count(); ++i) {
    QWidget* w = s->widget(i);
    const QSize c = stretchOf(w);
    s->setStretchFactor(i, s->orientation() == Qt::Horizontal ? c.width() : c.height());
    if (auto* inner = qobject_cast<QSplitter*>(w)) applyStretch(inner);
  }
}

// Writes the tree as nested brackets, H for a row and V for a column: a beside a stack of b and c
// gives H[a,V[b,c]].
QString describe(QWidget* w) {
  if (auto* d = qobject_cast<Dock*>(w)) return d->name();
  auto* s = qobject_cast<QSplitter*>(w);
  if (!s) return QStringLiteral("?");
  QStringList parts;
  for (int i = 0; i < s->count(); ++i) parts << describe(s->widget(i));
  return (s->orientation() == Qt::Horizontal ? QStringLiteral("H[") : QStringLiteral("V[")) +
         parts.join(QLatin1Char(',')) + QLatin1Char(']');
}
}  // namespace

void DockArea::updateStretch() { applyStretch(root_); }

QString DockArea::layoutString() const { return describe(root_); }

}  // namespace plotkit
