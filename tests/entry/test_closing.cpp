// Closing the Voxmark tab and quitting the host while label edits are unsaved: the host asks the
// tab before it closes it, and the tab keeps itself open when the user cancels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "wait_for.h"
#include "zolvix/app/hostWindow.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/PluginEntry.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::BootShell;
using voxmark::VoxmarkExtension;
using voxmark::WorkbenchWindowClass;
using namespace windowtest;

namespace {

/// The host with `tabs` Voxmark tabs, each booted and holding the volume scan.tif; every tab's
/// message boxes are answered with the standard button of its entry of `dialogs` (Cancel at
/// first) and recorded there.
struct Host {
  QTemporaryDir dir;
  zolvix::HostWindow window;
  std::vector<DialogRecorder> dialogs;
  bool booted = true;

  explicit Host(int tabs) : dialogs(std::size_t(tabs)) {
    QApplication::setQuitOnLastWindowClosed(false);
    const QString scan = writeVolumeFile(dir, "scan.tif", nd::Array::zeros(nd::DType::u8, {2, 4, 3}));
    for (int i = 0; i < tabs; ++i) window.open_extension(new VoxmarkExtension, QStringLiteral("voxmark"));
    window.show();
    for (int i = 0; i < tabs; ++i) {
      window.tabs()->setCurrentIndex(i);  // a tab boots once it is shown
      booted = booted && eventually([&] { return tab(i) && tab(i)->_setup_complete; });
      WorkbenchWindowClass* w = tab(i);
      if (!w) continue;
      dialogs[std::size_t(i)].button = QMessageBox::Cancel;
      w->dialogs().runDialog = dialogs[std::size_t(i)].runner();
      EXPECT_TRUE(loadVolumeFile(*w, scan));
    }
  }
  WorkbenchWindowClass* tab(int i) const {
    auto* shell = qobject_cast<BootShell*>(window.tabs()->widget(i));
    return shell ? qobject_cast<WorkbenchWindowClass*>(shell->_voxmark.data()) : nullptr;
  }
  /// How many dialogs each tab has run.
  std::vector<int> asked() const {
    std::vector<int> counts;
    for (const DialogRecorder& d : dialogs) counts.push_back(int(d.titles.size()));
    return counts;
  }
  /// Answers the tabs' message boxes with `buttons`, one per tab.
  void answer(const std::vector<QMessageBox::StandardButton>& buttons) {
    for (std::size_t i = 0; i < buttons.size(); ++i) dialogs[i].button = buttons[i];
  }
  /// A B-scan stroke in tab `i` that no file has.
  void edit(int i) const { strokeVoxel(*tab(i), 5, 3); }
};

}  // namespace

TEST(ClosingTabs, TheShellAgreesToCloseOnlyWhenItsWindowMay) {
  Host host(1);
  ASSERT_TRUE(host.booted);
  auto* shell = qobject_cast<BootShell*>(host.window.tabs()->widget(0));
  auto closeShell = [&] {
    QCloseEvent event;
    QCoreApplication::sendEvent(shell, &event);
    return event.isAccepted();
  };
  EXPECT_TRUE(closeShell());  // nothing unsaved: no question
  EXPECT_EQ(host.asked()[0], 0);
  host.edit(0);
  EXPECT_FALSE(closeShell());
  EXPECT_EQ(host.asked()[0], 1);
  host.dialogs[0].button = QMessageBox::Discard;
  EXPECT_TRUE(closeShell());
  EXPECT_EQ(host.asked()[0], 2);
  // a shell whose window was never built has nothing to ask about
  std::unique_ptr<QWidget> unbooted(VoxmarkExtension().create_widget());
  QCloseEvent event;
  QCoreApplication::sendEvent(unbooted.get(), &event);
  EXPECT_TRUE(event.isAccepted());
}

TEST(ClosingTabs, ClosingATabWithUnsavedEditsAsksAndCancelKeepsIt) {
  Host host(1);
  ASSERT_TRUE(host.booted);
  host.edit(0);
  QPointer<QWidget> shell = host.window.tabs()->widget(0);
  Q_EMIT host.window.tabs()->tabCloseRequested(0);  // the tab's close button
  EXPECT_EQ(host.asked()[0], 1);
  ASSERT_EQ(host.window.tabs()->count(), 1);
  EXPECT_EQ(host.window.tabs()->widget(0), shell.data());
  EXPECT_TRUE(host.tab(0)->session().isDirty());
  EXPECT_EQ(host.tab(0)->session().labelMaps().maps->at("Default").as_array().get_i64(5), 3);

  host.dialogs[0].button = QMessageBox::Discard;
  Q_EMIT host.window.tabs()->tabCloseRequested(0);
  EXPECT_EQ(host.asked()[0], 2);
  EXPECT_EQ(host.window.tabs()->count(), 0);
  EXPECT_TRUE(shell.isNull());
}

TEST(ClosingTabs, QuittingAsksEveryTabAndTheFirstCancelKeepsEverything) {
  Host host(3);
  ASSERT_TRUE(host.booted);
  host.edit(0);
  host.edit(2);  // tab 1 has nothing unsaved
  host.answer({QMessageBox::Discard, QMessageBox::Cancel, QMessageBox::Cancel});
  EXPECT_FALSE(host.window.close());
  EXPECT_TRUE(host.window.isVisible());
  EXPECT_EQ(host.asked(), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(host.window.tabs()->count(), 3);
  EXPECT_TRUE(host.tab(2)->session().isDirty());

  host.answer({QMessageBox::Discard, QMessageBox::Cancel, QMessageBox::Discard});
  EXPECT_TRUE(host.window.close());
  EXPECT_EQ(host.asked(), (std::vector<int>{2, 0, 2}));
  EXPECT_FALSE(host.window.isVisible());
}
