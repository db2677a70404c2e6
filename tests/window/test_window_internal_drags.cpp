// Drags that start inside the workbench (text moved out of one of its fields, say) are its
// widgets' own: wherever they go in the workbench, the window takes no file or workspace
// variable from them, shows no drop hint and loads nothing, while a text field they reach takes
// their text as usual. Only a real drag carries its source, so the drags here run the system's
// drag loop: on X11 (xvfb-run), not on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <functional>
#include <memory>
#include <set>

#include "zolvix/app/appContext.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_internal_drags {

namespace {

QString describe(const QWidget* w) {
  return QStringLiteral("%1 \"%2\" in %3")
      .arg(QLatin1String(w->metaObject()->className()), w->objectName(),
           w->parentWidget() ? QLatin1String(w->parentWidget()->metaObject()->className()) : QLatin1String("-"));
}

/// The widget Qt gives a drag over `w` to: `w` or its nearest parent that takes drops; null
/// when none up to the window does.
QWidget* dropReceiver(QWidget* w) {
  while (w && !w->isWindow() && !w->acceptDrops()) w = w->parentWidget();
  return w && w->acceptDrops() ? w : nullptr;
}

/// What happened to one drag over one widget: whether its enter and drop were accepted, and
/// the status bar's text once it entered.
struct DragOutcome {
  bool entered = false, dropped = false;
  QString hint;
};

/// Enter, move and drop of `mime` in the middle of `target`, as Qt delivers them to the widget
/// under the cursor.
DragOutcome dragOnto(QWidget* target, const QMimeData* mime, const QStatusBar* bar) {
  DragOutcome out;
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  enter.setAccepted(false);
  QCoreApplication::sendEvent(target, &enter);
  out.entered = enter.isAccepted();
  out.hint = bar->currentMessage();
  QDragMoveEvent move(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  move.setAccepted(false);
  QCoreApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  drop.setAccepted(false);
  QCoreApplication::sendEvent(target, &drop);
  out.dropped = drop.isAccepted();
  return out;
}

/// Starts a real drag of `mime` from `source` and runs `during` inside the system's drag loop
/// (every drag event sent meanwhile names `source` as its source), then ends the drag with
/// Escape. Whether `during` ran.
bool whileDragging(QWidget* source, QMimeData* mime, const std::function<void()>& during) {
  auto* drag = new QDrag(source);
  drag->setMimeData(mime);
  auto ran = std::make_shared<bool>(false);
  QPointer<QWidget> guard(source);
  QTimer::singleShot(0, source, [ran, guard, during] {
    *ran = true;
    during();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    if (guard && guard->window()->windowHandle()) QCoreApplication::sendEvent(guard->window()->windowHandle(), &escape);
  });
  drag->exec(Qt::CopyAction | Qt::MoveAction);
  return *ran;
}

/// The workbench shown in its shell, with a workspace that holds the volume "scan" and a
/// volume file.
struct Desk {
  QTemporaryDir dir;
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  Shell shell;
  std::unique_ptr<WorkbenchWindowClass> w;
  DialogRecorder dialogs;
  QString file;

  Desk() {
    ctx.register_component("workspace_manager", &manager);
    manager.get_workspace_data().set("scan", nd::Array::zeros(nd::DType::f32, {2, 6, 5}));
    file = writeVolumeFile(dir, "scan.tif", rampVolume(2, 4, 3));
    w = built(shell);
    w->app_context = &ctx;
    w->dialogs().runDialog = dialogs.runner();
    // The pointer stays off the window: the system's drag would otherwise send drag events of
    // its own to the widget under it.
    shell.widget.move(0, 0);
    shell.widget.resize(1000, 700);
    shell.widget.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&shell.widget));
    QCursor::setPos(shell.widget.screen()->geometry().bottomRight() - QPoint(2, 2));
  }

  /// Every widget of the workbench a drag can be given to (see dropReceiver), once each, on
  /// show, with an area. The first page of every tab is on show afterwards.
  QList<QPointer<QWidget>> receivers() const {
    std::set<QWidget*> seen;
    QList<QPointer<QWidget>> out;
    for (QWidget* c : shell.widget.findChildren<QWidget*>()) {
      for (QWidget* p = c; p && p->parentWidget(); p = p->parentWidget())
        if (auto* stack = qobject_cast<QStackedWidget*>(p->parentWidget())) stack->setCurrentWidget(p);
      if (!c->isVisible() || c->width() <= 0 || c->height() <= 0 || c->isWindow()) continue;
      QWidget* r = dropReceiver(c);
      if (r && seen.insert(r).second) out << r;
    }
    for (QStackedWidget* s : shell.widget.findChildren<QStackedWidget*>()) s->setCurrentIndex(0);
    return out;
  }
};

}  // namespace

TEST(WindowInternalDrags, ADragStartedInTheWorkbenchIsNeverTakenForFilesOrVariables) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs X11's drag loop: run under xvfb-run";
  Desk desk;
  WorkbenchWindowClass& w = *desk.w;
  QPlainTextEdit* notes = w.toolbox_form->plainTextEdit_notes;
  QWidget* canvas = nullptr;
  for (QGraphicsView* v : desk.shell.widget.findChildren<QGraphicsView*>())
    if (v->isVisible() && !canvas) canvas = v->viewport();
  ASSERT_NE(canvas, nullptr);
  struct Kind {
    const char* name;
    QWidget* source;
    std::function<QMimeData*()> mime;
  };
  const Kind kinds[] = {
      {"a workspace variable's name, moved out of the notes", notes->viewport(),
       [] {
         auto* m = new QMimeData;
         m->setText("ws.scan");
         return m;
       }},
      {"a file, from a canvas", canvas,
       [&desk] {
         auto* m = new QMimeData;
         m->setUrls({QUrl::fromLocalFile(desk.file)});
         return m;
       }},
  };
  const QList<QPointer<QWidget>> receivers = desk.receivers();
  ASSERT_TRUE(receivers.contains(w.dock_area.data()));
  ASSERT_TRUE(receivers.contains(notes->viewport()));
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    notes->clear();
    QMimeData* mime = kind.mime();
    int tried = 0;
    const bool ran = whileDragging(kind.source, mime, [&] {
      for (const QPointer<QWidget>& r : receivers) {
        if (!r || !r->isVisible()) continue;
        SCOPED_TRACE(describe(r).toStdString());
        ++tried;
        w.statusbar->clearMessage();
        const DragOutcome out = dragOnto(r, mime, w.statusbar);
        EXPECT_EQ(out.hint, QString()) << "the window took the drag";
        EXPECT_FALSE(w._drag_active);
      }
    });
    ASSERT_TRUE(ran) << "the platform ran no drag loop";
    EXPECT_GE(tried, 3);
    // A load would run a turn after a drop the window took.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.session().images().volume.valid()) << "a dropped file or variable was loaded";
    EXPECT_TRUE(desk.dialogs.titles.isEmpty()) << desk.dialogs.titles.join(", ").toStdString();
  }
  // The text goes where text goes: into the notes it is dropped on.
  notes->clear();
  QMimeData* text = new QMimeData;
  text->setText("ws.scan");
  bool took = false;
  ASSERT_TRUE(whileDragging(canvas, text, [&] { took = dragOnto(notes->viewport(), text, w.statusbar).dropped; }));
  EXPECT_TRUE(took);
  EXPECT_EQ(notes->toPlainText(), QStringLiteral("ws.scan"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.session().images().volume.valid());
}

}  // namespace test_window_internal_drags
