// A modal dialog of the workbench gives the window the keys and the mouse back when it closes,
// as a window manager would: without one (X11 under xvfb-run has none) the window would stay
// inactive, and the next click in it, the first press of a stroke, would pay for activating
// it (the whole window drawn again). Real dialogs run their own event loops here, answered as
// a user answers them.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include <xcb/xcb.h>

#include "nd/value.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_binding_dialog.h"
#include "zolvix_ext_voxmark/DialogLoadVolumData/StackImportDialog.h"
#include "zolvix_ext_voxmark/MapListTree.h"
#include "zolvix_ext_voxmark/utils/field_picker_dialog.h"
#include "zolvix_ext_voxmark/ui/modal_run.h"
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

/// A window of another X client (its own connection: another application to the server) that
/// takes the keys when told to, as a user switching to another program.
struct OtherApplication {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t win = 0;

  OtherApplication() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    win = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 120, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(c, win);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // mapped (no manager)
  }
  ~OtherApplication() {
    xcb_destroy_window(c, win);
    xcb_disconnect(c);
  }
  void takeKeys() {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  /// Makes an event with a server time (a property change) at `qtWindow`, then moves it by a
  /// pixel, which the application sees after that event. The application's idea of the server
  /// time is then no older than this program's focus change, as after any event a user makes.
  void touch(xcb_window_t qtWindow, int x) {
    const char* name = "VOXMARK_TEST_TICK";
    xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    ASSERT_NE(a, nullptr);
    const std::uint32_t one = 1;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, qtWindow, a->atom, XCB_ATOM_CARDINAL, 32, 1, &one);
    free(a);
    const std::uint32_t moved = static_cast<std::uint32_t>(x);
    xcb_configure_window(c, qtWindow, XCB_CONFIG_WINDOW_X, &moved);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  xcb_window_t focus() {
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const xcb_window_t f = r ? r->focus : 0;
    free(r);
    return f;
  }
};

/// Answers the modal dialogs of a road step by step, as a user does: a step waits until the
/// dialog of its title is the top modal dialog and has the keys, then acts on it (posted, so
/// that a dialog it opens runs its own loop outside this one's timer). A dialog that never gets
/// the keys stalls the steps: after a long wait every open modal dialog is rejected, so that the
/// test goes on to fail instead of hanging.
struct ModalScript {
  struct Step {
    QString title;
    std::function<void(QWidget*)> act;
  };
  std::vector<Step> steps;
  std::size_t next = 0;
  QStringList stalled;  // the titles waited for in vain
  QTimer timer;
  QElapsedTimer since;

  explicit ModalScript(std::vector<Step> s) : steps(std::move(s)) {
    timer.setInterval(10);
    since.start();
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (next >= steps.size()) return;
      QWidget* modal = QApplication::activeModalWidget();
      if (modal && modal->isVisible() && modal->isActiveWindow() && modal->windowTitle() == steps[next].title) {
        const Step& step = steps[next++];
        since.restart();
        QPointer<QWidget> guard(modal);
        QTimer::singleShot(0, modal, [guard, act = step.act] {
          if (guard) act(guard.data());
        });
      } else if (since.hasExpired(20000)) {
        stalled << steps[next].title;
        next = steps.size();
        while (QWidget* m = QApplication::activeModalWidget()) {
          if (auto* d = qobject_cast<QDialog*>(m)) d->reject();
          else m->close();
          QCoreApplication::processEvents();
        }
      }
    });
    timer.start();
  }
};

void reject(QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); }
void accept(QWidget* dialog) { qobject_cast<QDialog*>(dialog)->accept(); }

}  // namespace

// The user went to another program while a dialog (or the loader's work under its busy dialog)
// was up; the dialog then closes by itself: the keys stay where the user is.
TEST(WindowModalDialogs, ADialogClosingWhileAnotherApplicationHasTheKeysTakesNothing) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs X11 without a window manager: run under xvfb-run";
  QWidget window;
  window.resize(300, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  OtherApplication other;
  const auto userLeaves = [&] {
    other.takeKeys();
    const int x = window.geometry().x() + 1;
    other.touch(static_cast<xcb_window_t>(window.winId()), x);
    return QTest::qWaitFor(
        [&] { return QGuiApplication::focusWindow() == nullptr && window.geometry().x() == x; }, 20000);
  };
  struct Road {
    const char* what;
    std::function<void()> run;  // returns once the dialog has closed
  };
  const Road roads[] = {
      {"a dialog that closes when its work ends",
       [&] {
         QDialog box(&window);
         QTimer::singleShot(0, &box, [&] {
           EXPECT_TRUE(QTest::qWaitFor([&] { return box.isActiveWindow(); }, 20000));
           EXPECT_TRUE(userLeaves());
           box.accept();
         });
         voxmark::run_modal(box);
       }},
      {"loader work that ends before its busy dialog shows",
       [&] {
         const voxmark::ActivationBack back(&window);
         EXPECT_TRUE(userLeaves());
       }},
      {"loader work that comes by itself after the user left, a dialog before",
       [&] {
         {
           QDialog answered(&window);
           QTimer::singleShot(0, &answered, [&] {
             EXPECT_TRUE(QTest::qWaitFor([&] { return answered.isActiveWindow(); }, 20000));
             answered.accept();
           });
           voxmark::run_modal(answered);
         }
         EXPECT_TRUE(userLeaves());
         const voxmark::ActivationBack back(&window);
       }},
      {"a prompt over a dialog that closes by itself after the user left",
       [&] {
         QDialog dialog(&window);
         QTimer::singleShot(0, &dialog, [&] {
           EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isActiveWindow(); }, 20000));
           QMessageBox prompt(QMessageBox::Warning, QStringLiteral("Busy"), QStringLiteral("working"), QMessageBox::Ok,
                              &dialog);
           QTimer::singleShot(0, &prompt, [&] {
             EXPECT_TRUE(QTest::qWaitFor([&] { return prompt.isActiveWindow(); }, 20000));
             EXPECT_TRUE(userLeaves());
             prompt.accept();
           });
           {
             const voxmark::ActivationBack back(&dialog);
             prompt.exec();
           }
           QCoreApplication::processEvents();
           EXPECT_EQ(other.focus(), other.win) << "the dialog took the keys back from the other program";
           dialog.accept();
         });
         voxmark::run_modal(dialog);
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, 20000));
    road.run();
    QCoreApplication::processEvents();
    // Asked on the server after every request the application has sent.
    EXPECT_EQ(other.focus(), other.win) << "the window took the keys back from the other program";
    EXPECT_FALSE(window.isActiveWindow());
  }

  // The user came back to the dialog before it closed: the window has the keys after it again.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, 20000));
  {
    QDialog box(&window);
    QTimer::singleShot(0, &box, [&] {
      EXPECT_TRUE(QTest::qWaitFor([&] { return box.isActiveWindow(); }, 20000));
      EXPECT_TRUE(userLeaves());
      box.activateWindow();
      EXPECT_TRUE(QTest::qWaitFor([&] { return box.isActiveWindow(); }, 20000));
      box.accept();
    });
    voxmark::run_modal(box);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, 20000)) << "back from the other program";
}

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

// The prompts that the workbench's own dialogs show (a warning of the field picker, the file and
// message prompts of the stack import dialog, the file prompt and code editor of the loader
// binding dialog) give the dialog under them the keys back when they close, and the dialog the
// window after it.
TEST(WindowModalDialogs, TheDialogUnderAPromptIsActiveAgainOnceThePromptCloses) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs X11 without a window manager: run under xvfb-run";
  QWidget window;
  window.setWindowTitle(QStringLiteral("workbench"));
  window.resize(300, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  const nd::Value data(nd::Dict{{"volume", nd::Value(1.0)}});
  const QString picker = QStringLiteral("Pick the volume");
  const QString import = QStringLiteral("Import a stack");
  const QString intake = QStringLiteral("Intake Settings");
  // The loader binding dialog lists the loader scripts of the user's folder: an empty one here.
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("HOME", home.path().toLocal8Bit());
  struct RestoreHome {
    QByteArray old;
    ~RestoreHome() { qputenv("HOME", old); }
  } restoreHome{oldHome};

  struct Road {
    const char* what;
    std::function<void()> open;  // runs the outer dialog; returns once it has closed
    std::vector<ModalScript::Step> steps;
  };
  auto importDialog = [&] {
    voxmark::LoadImageDlg dialog(&window);
    dialog.setWindowTitle(import);
    voxmark::run_modal(dialog);
  };
  auto bindingDialog = [&] {
    voxmark::LoaderBindingDialog dialog(&window);
    voxmark::run_modal(dialog);
  };
  auto binding = [](void (voxmark::LoaderBindingDialog::*slot)()) {
    return [slot](QWidget* d) { (qobject_cast<voxmark::LoaderBindingDialog*>(d)->*slot)(); };
  };
  // The step that shows a prompt of the stack import dialog over it.
  auto importPrompt = [](std::function<void(voxmark::LoadImageDlg&)> show) {
    return [show](QWidget* d) { show(*qobject_cast<voxmark::LoadImageDlg*>(d)); };
  };
  const Road roads[] = {
      {"the field picker's warning when nothing is picked",
       [&] { voxmark::pick_loader_dict_field(data, &window, picker); },
       {{picker, accept}, {QStringLiteral("Warning"), accept}, {picker, reject}}},
      {"the stack import dialog's warning", importDialog,
       {{import, importPrompt([](voxmark::LoadImageDlg& d) {
           d.prompts.warning(&d, QStringLiteral("No images"), QStringLiteral("none"));
         })},
        {QStringLiteral("No images"), accept},
        {import, reject}}},
      {"the stack import dialog's file prompt", importDialog,
       {{import, importPrompt([](voxmark::LoadImageDlg& d) {
           d.prompts.getOpenFileName(&d, QStringLiteral("Image list"), QString(), QString());
         })},
        {QStringLiteral("Image list"), reject},
        {import, reject}}},
      {"the stack import dialog's files prompt", importDialog,
       {{import, importPrompt([](voxmark::LoadImageDlg& d) {
           d.prompts.getOpenFileNames(&d, QStringLiteral("Image files"), QString(), QString());
         })},
        {QStringLiteral("Image files"), reject},
        {import, reject}}},
      {"the stack import dialog's folder prompt", importDialog,
       {{import, importPrompt([](voxmark::LoadImageDlg& d) {
           d.prompts.getExistingDirectory(&d, QStringLiteral("Image folder"), QString());
         })},
        {QStringLiteral("Image folder"), reject},
        {import, reject}}},
      {"the loader binding dialog's file prompt", bindingDialog,
       {{intake, binding(&voxmark::LoaderBindingDialog::on_add_from_file)},
        {QStringLiteral("Add loader from file"), reject},
        {intake, reject}}},
      {"the loader binding dialog's code editor", bindingDialog,
       {{intake, binding(&voxmark::LoaderBindingDialog::on_add_from_code)},
        {QStringLiteral("Custom Data Loader Editor"), reject},
        {intake, reject}}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, 20000));
    {
      ModalScript script(road.steps);
      road.open();
      EXPECT_EQ(script.next, road.steps.size());
      EXPECT_TRUE(script.stalled.isEmpty()) << "never had the keys: " << script.stalled.join(", ").toStdString();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, 20000));
  }
}

// Prompts over prompts over a dialog, and a dialog that closes itself while its prompt is up:
// each prompt gives the keys to what is under it while that is still shown, the window has them
// at the end.
TEST(WindowModalDialogs, NestedPromptsAndADialogClosingUnderItsPromptLeaveTheWindowActive) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs X11 without a window manager: run under xvfb-run";
  QWidget window;
  window.resize(300, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // `closeUnder`: the dialog closes itself while the first prompt is up.
  const auto road = [&](bool closeUnder) {
    QDialog dialog(&window);
    QTimer::singleShot(0, &dialog, [&] {
      EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isActiveWindow(); }, 20000));
      QMessageBox first(QMessageBox::Question, QStringLiteral("First"), QStringLiteral("1"), QMessageBox::Ok, &dialog);
      QTimer::singleShot(0, &first, [&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return first.isActiveWindow(); }, 20000));
        if (closeUnder) dialog.reject();
        QMessageBox second(QMessageBox::Question, QStringLiteral("Second"), QStringLiteral("2"), QMessageBox::Ok, &first);
        QTimer::singleShot(0, &second, [&] {
          EXPECT_TRUE(QTest::qWaitFor([&] { return second.isActiveWindow(); }, 20000));
          second.accept();
        });
        {
          const voxmark::ActivationBack back(&first);
          second.exec();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return first.isActiveWindow(); }, 20000)) << "the first prompt has the keys back";
        first.accept();
      });
      {
        const voxmark::ActivationBack back(&dialog);
        first.exec();
      }
      if (!closeUnder) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isActiveWindow(); }, 20000)) << "the dialog has the keys back";
        dialog.accept();
      }
    });
    voxmark::run_modal(dialog);
  };
  for (const bool closeUnder : {false, true}) {
    SCOPED_TRACE(closeUnder ? "the dialog closes under its prompt" : "nested prompts");
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, 20000));
    road(closeUnder);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, 20000)) << "the window has the keys back";
  }
}

}  // namespace test_window_modal_activation
