// A modal dialog of the workbench gives the window the keys and the mouse back when it closes,
// as a window manager would: without one (X11 under xvfb-run has none) the window would stay
// inactive, and the next click in it, the first press of a stroke, would pay for activating
// it (the whole window drawn again). Real dialogs run their own event loops here, answered as
// a user answers them.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>

#include "zolvix_ext_voxmark/MapListTree.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::WorkbenchWindowClass;
using namespace windowtest;

namespace test_window_modal_activation {

namespace {

/// Answers every modal dialog that comes up while it lives, once the dialog is the active
/// window: an input dialog with `text`, a message box with its Yes button where it has one, else
/// with its default answer (Ok).
struct ModalAnswerer {
  QString text;
  QStringList seen;  // the titles of the dialogs answered
  QTimer timer;
  std::set<QWidget*> answered;

  explicit ModalAnswerer(QString typed) : text(std::move(typed)) {
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      // Answered once it has the keys, as a user answers it: the window lost them to it.
      if (!modal || !modal->isVisible() || !modal->isActiveWindow() || !answered.insert(modal).second) return;
      seen << modal->windowTitle();
      QPointer<QWidget> guard(modal);
      if (auto* input = qobject_cast<QInputDialog*>(modal)) {
        input->setTextValue(text);
        input->accept();
      } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        if (QAbstractButton* yes = box->button(QMessageBox::Yes))
          yes->click();
        else
          box->accept();
      } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
      }
    });
    timer.start();
  }
};

}  // namespace

TEST(WindowModalDialogs, TheWindowIsActiveAgainOnceADialogCloses) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs X11 without a window manager: run under xvfb-run";
  QTemporaryDir dir;
  Shell shell;
  std::unique_ptr<WorkbenchWindowClass> w = built(shell);
  shell.widget.resize(900, 650);
  shell.widget.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.widget));
  ASSERT_TRUE(loadVolumeFile(*w, writeVolumeFile(dir, "scan.tif", rampVolume(3, 8, 6))));
  voxmark::MapListTree* maps = shell.widget.findChild<voxmark::MapListTree*>();
  ASSERT_NE(maps, nullptr);

  struct Road {
    const char* what;
    QString typed;
    std::function<void()> open;  // runs the dialogs; returns once they have closed
    int dialogs;                 // how many come up
  };
  const Road roads[] = {
      {"Add... with a new name", QStringLiteral("second"), [&] { w->onAddLabelMap(); }, 1},
      {"Add... with a name that exists (its warning follows)", QStringLiteral("Default"), [&] { w->onAddLabelMap(); },
       2},
      {"deleting a map from the list (its question)", QString(), [&] { maps->onLabelRemove(1); }, 1},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    shell.widget.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.widget.isActiveWindow(); }, 20000));
    {
      ModalAnswerer answer(road.typed);
      road.open();
      EXPECT_EQ(answer.seen.size(), road.dialogs) << answer.seen.join(QStringLiteral(", ")).toStdString();
    }
    // The activation comes back as the system's answer to the request: waited for, and it
    // must come without any click in the window.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.widget.isActiveWindow(); }, 20000));
    EXPECT_EQ(QApplication::activeWindow(), shell.widget.window());
  }
  EXPECT_EQ(w->session().labelMaps().names(), QStringList{QStringLiteral("Default")})
      << "the map added was deleted again; the map of the name that exists was not added twice";
}

}  // namespace test_window_modal_activation
