// Drops on every part of the workbench: whatever widget is under the cursor (a canvas, a list, a
// button, a text field, the status bar), the drags the window takes (files, folders, workspace
// variables) get the window's hint and load, as over the dock area; drags the widgets take for
// themselves (plain text into a text field) stay theirs.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QUrl>
#include <functional>
#include <memory>

#include "wait_for.h"
#include "zolvix/app/appContext.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using namespace windowtest;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_window_drop_targets {

namespace {

QString describe(const QWidget* w) {
  return QStringLiteral("%1 \"%2\" in %3")
      .arg(QLatin1String(w->metaObject()->className()), w->objectName(),
           w->parentWidget() ? QLatin1String(w->parentWidget()->metaObject()->className()) : QLatin1String("-"));
}

/// What happened to one drag: whether its enter, move and drop were accepted, and the hint the
/// status bar showed once it entered.
struct DragOutcome {
  bool entered = false, moved = false, dropped = false;
  QString hint;
};

/// Drags `mime` onto the middle of `target` as Qt delivers a drag to the widget under the
/// cursor: enter and move, then the drop (Qt hands the move and the drop to the widget that
/// accepted the enter, whichever it is).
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
  out.moved = move.isAccepted();
  QDropEvent drop(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  drop.setAccepted(false);
  QCoreApplication::sendEvent(target, &drop);
  out.dropped = drop.isAccepted();
  return out;
}

/// The workbench shown in its shell, with a workspace that holds the volume "scan", a volume
/// file and a folder that holds another one.
struct Desk {
  QTemporaryDir dir;
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  Shell shell;
  std::unique_ptr<WorkbenchWindowClass> w;
  DialogRecorder dialogs;
  QString file, folder, folderFile;

  Desk() {
    ctx.register_component("workspace_manager", &manager);
    nd::Array scan = nd::Array::zeros(nd::DType::f32, {2, 6, 5});
    for (int i = 0; i < 60; ++i) scan.data<float>()[i] = float(i);
    manager.get_workspace_data().set("scan", scan);
    file = writeVolumeFile(dir, "scan.tif", rampVolume(2, 4, 3));
    QDir().mkpath(dir.filePath("folder"));
    folder = dir.filePath("folder");
    folderFile = writeVolumeFile(dir, "folder/inner.tif", rampVolume(3, 4, 3));
    w = built(shell);
    w->app_context = &ctx;
    // A dropped volume over a loaded one replaces it.
    dialogs.answer = "Replace";
    w->dialogs().runDialog = dialogs.runner();
    shell.widget.resize(1400, 900);
    shell.widget.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&shell.widget));
  }

  /// Every widget of the workbench a cursor can be over: shown (on the page of a tab or stack
  /// that holds it), with an area. The first page of every tab is on show afterwards.
  QList<QPointer<QWidget>> targets() const {
    QList<QPointer<QWidget>> out;
    for (QWidget* c : shell.widget.findChildren<QWidget*>()) {
      reveal(c);
      if (c->isVisible() && c->width() > 0 && c->height() > 0 && !c->isWindow()) out << c;
    }
    for (QStackedWidget* s : shell.widget.findChildren<QStackedWidget*>()) s->setCurrentIndex(0);
    return out;
  }
  /// Shows the pages of the tabs and stacks that hold `w`.
  static void reveal(QWidget* w) {
    for (QWidget* c = w; c && c->parentWidget(); c = c->parentWidget())
      if (auto* stack = qobject_cast<QStackedWidget*>(c->parentWidget())) stack->setCurrentWidget(c);
  }
};

}  // namespace

TEST(WindowDropTargets, EveryWidgetOfTheWorkbenchTakesFilesFoldersAndVariablesAndLoadsThem) {
  Desk desk;
  WorkbenchWindowClass& w = *desk.w;
  struct Kind {
    const char* name;
    std::function<QMimeData*()> mime;
    QString hint;
    QString loaded;  // the volume list once it loaded
  };
  const Kind kinds[] = {
      {"a file",
       [&] {
         auto* m = new QMimeData;
         m->setUrls({QUrl::fromLocalFile(desk.file)});
         return m;
       },
       "Drop files here to load them", desk.file},
      {"a folder",
       [&] {
         auto* m = new QMimeData;
         m->setUrls({QUrl::fromLocalFile(desk.folder)});
         return m;
       },
       "Drop files here to load them", desk.folderFile},
      {"a workspace variable",
       [] {
         auto* m = new QMimeData;
         m->setText("ws.scan");
         return m;
       },
       "Drop variable here to load it", "<workspace:scan>"},
  };
  const QList<QPointer<QWidget>> targets = desk.targets();
  // The canvases, lists, fields and the status bar are all among them.
  int graphicsViews = 0;
  for (QWidget* t : targets) graphicsViews += t->inherits("QGraphicsView");
  EXPECT_GE(graphicsViews, 4);
  EXPECT_TRUE(targets.contains(w.statusbar.data()));
  EXPECT_TRUE(targets.contains(w.toolbox_form->plainTextEdit_notes));

  int k = 0;
  for (const QPointer<QWidget>& target : targets) {
    // A load may take away or hide what showed before it.
    if (!target) continue;
    Desk::reveal(target);
    if (!target->isVisible()) continue;
    // Each widget gets one kind of drag, in turn, so each load differs from the one before.
    const Kind& kind = kinds[k++ % 3];
    SCOPED_TRACE(describe(target).toStdString() + " <- " + kind.name);
    w.statusbar->clearMessage();
    std::unique_ptr<QMimeData> mime(kind.mime());
    const DragOutcome out = dragOnto(target, mime.get(), w.statusbar);
    EXPECT_TRUE(out.entered);
    EXPECT_EQ(out.hint, kind.hint);
    EXPECT_TRUE(out.moved);
    EXPECT_TRUE(out.dropped);
    EXPECT_FALSE(w._drag_active);
    // The load runs a turn after the drop.
    EXPECT_TRUE(eventually([&] {
      return w.session().volumeSet().volumes && w.session().volumeSet().volumes->value(0) == kind.loaded &&
             w.statusbar->currentMessage().startsWith("Loaded volume");
    })) << "loaded: " << w.session().volumeSet().volumes.value_or(QStringList{}).join(", ").toStdString();
  }
  // The only question was whether to replace the loaded volume.
  desk.dialogs.titles.removeAll("Volume Already Loaded");
  EXPECT_TRUE(desk.dialogs.titles.isEmpty()) << desk.dialogs.titles.join(", ").toStdString();
}

TEST(WindowDropTargets, LeavingAWidgetClearsTheHintAndADropAfterwardsLoadsNothing) {
  Desk desk;
  WorkbenchWindowClass& w = *desk.w;
  QWidget* canvas = nullptr;
  for (QWidget* t : desk.targets())
    if (t && t->parentWidget() && t->parentWidget()->inherits("QGraphicsView")) canvas = t;  // a view's viewport
  ASSERT_NE(canvas, nullptr);
  QMimeData mime;
  mime.setText("ws.scan");
  QDragEnterEvent enter(canvas->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(canvas, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(w._drag_active);
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(canvas, &leave);
  EXPECT_FALSE(w._drag_active);
  EXPECT_EQ(w.statusbar->currentMessage(), QString());
  QDropEvent drop(QPointF(canvas->rect().center()), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  drop.setAccepted(false);
  QCoreApplication::sendEvent(canvas, &drop);
  EXPECT_FALSE(drop.isAccepted());
  QTest::qWait(20);
  EXPECT_FALSE(w.session().images().volume.valid());
}

TEST(WindowDropTargets, PlainTextStillGoesIntoTheTextFields) {
  Desk desk;
  WorkbenchWindowClass& w = *desk.w;
  int fields = 0;
  for (QWidget* target : desk.targets()) {
    if (!target) continue;
    Desk::reveal(target);
    // The editable text fields of the workbench, spin boxes' own fields among them.
    const bool editable = (qobject_cast<QLineEdit*>(target) && !static_cast<QLineEdit*>(target)->isReadOnly()) ||
                          (qobject_cast<QTextEdit*>(target) && !static_cast<QTextEdit*>(target)->isReadOnly()) ||
                          (qobject_cast<QPlainTextEdit*>(target) && !static_cast<QPlainTextEdit*>(target)->isReadOnly());
    if (!editable || !target->isEnabled() || !target->acceptDrops()) continue;
    SCOPED_TRACE(describe(target).toStdString());
    ++fields;
    w.statusbar->clearMessage();
    QMimeData mime;
    mime.setText("7");
    QWidget* receiver = target;
    if (auto* area = qobject_cast<QAbstractScrollArea*>(target)) receiver = area->viewport();
    const DragOutcome out = dragOnto(receiver, &mime, w.statusbar);
    EXPECT_TRUE(out.entered);
    EXPECT_TRUE(out.dropped);
    EXPECT_EQ(out.hint, QString());
    EXPECT_FALSE(w._drag_active);
  }
  EXPECT_GE(fields, 1);
  // The notes field holds the dropped text.
  QPlainTextEdit* notes = w.toolbox_form->plainTextEdit_notes;
  Desk::reveal(notes);
  notes->clear();
  QMimeData mime;
  // A text, not a variable: a blank goes before "ws.".
  mime.setText(" ws.scan, second visit");
  dragOnto(notes->viewport(), &mime, w.statusbar);
  EXPECT_EQ(notes->toPlainText(), mime.text());
  QTest::qWait(20);
  EXPECT_FALSE(w.session().images().volume.valid());
  EXPECT_TRUE(desk.dialogs.titles.isEmpty()) << desk.dialogs.titles.join(", ").toStdString();
}

}  // namespace test_window_drop_targets
