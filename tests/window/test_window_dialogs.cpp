// The window's dialogs: every message box, file chooser and prompt it shows is parented to the
// dialog parent (the host window here), which is where the user sees the tab, and not to the
// window object, which is never shown itself.
#include <gtest/gtest.h>

#include <QDialog>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>
#include <vector>

#include "zolvix_ext_voxmark/DialogService.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::DialogService;
using voxmark::WorkbenchWindowClass;
using namespace windowtest;

namespace {

/// Answers every dialog hook of `w` (cancelling file choosers, giving `text` to prompts) and
/// records each dialog's title and the parent it was given.
struct ParentRecorder {
  QStringList titles;
  std::vector<QWidget*> parents;
  QString text;
  QString saveTo;

  void install(WorkbenchWindowClass& w) {
    w.dialogs().runDialog = [this](QDialog& d) {
      titles << d.windowTitle();
      parents.push_back(d.parentWidget());
      return int(QDialog::Rejected);
    };
    w.dialogs().getOpenFileName = [this](QWidget* p, const QString& caption, const QString&, const QString&) {
      titles << caption;
      parents.push_back(p);
      return QString();
    };
    w.dialogs().getTextInput = [this](QWidget* p, const QString& title, const QString&, const QString&) {
      titles << title;
      parents.push_back(p);
      return std::optional<QString>(text);
    };
    w.dialogs().getSaveFileName = [this](QWidget* p, const QString& caption, const QString&, const QString&, QString* filter) {
      titles << caption;
      parents.push_back(p);
      *filter = "TIFF Files (*.tiff *.tif)";
      return saveTo;
    };
  }
};

}  // namespace

TEST(WindowDialogs, EveryDialogIsParentedToTheDialogParent) {
  struct Case {
    const char* name;
    bool loaded;
    std::function<void(WorkbenchWindowClass&, ParentRecorder&, QTemporaryDir&)> act;
    QStringList titles;
  };
  const std::vector<Case> cases = {
      {"Load Data, cancelled", false, [](auto& w, auto&, auto&) { w.onLoadVolume(); }, {"Select Volume Data File"}},
      {"Load OCTA, cancelled", true, [](auto& w, auto&, auto&) { w.onLoadOCTA(); }, {"Select OCTA Data File"}},
      {"Add Label Map without a volume", false,
       [](auto& w, auto& r, auto&) {
         r.text = "Vessels";
         w.onAddLabelMap();
       },
       {"Add Label Map", "Warning"}},
      {"Add Label Map under a name taken", true,
       [](auto& w, auto& r, auto&) {
         r.text = "Default";
         w.onAddLabelMap();
       },
       {"Add Label Map", "Warning"}},
      {"Save As over a completed name that exists", true,
       [](auto& w, auto& r, auto& dir) {
         ASSERT_TRUE(writeFile(dir.filePath("kept.tiff"), "old"));
         r.saveTo = dir.filePath("kept");
         w.onSaveAs();
       },
       {"Save Label Map As", "Confirm Overwrite"}},
      {"label map file of another shape", true,
       [](auto& w, auto&, auto& dir) {
         w._load_label_map_file(writeVolumeFile(dir, "other.tif", nd::Array::zeros(nd::DType::u8, {2, 5, 3})));
       },
       {"Warning"}},
      {"workspace label map of another shape", true,
       [](auto& w, auto&, auto&) { w._load_label_from_array("lab", nd::Array::zeros(nd::DType::u8, {3, 4, 3})); },
       {"Shape Mismatch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget host;
    QTemporaryDir dir;
    Shell shell;
    auto w = built(shell, {{"parentWindow", QVariant::fromValue<QObject*>(&host)}});
    ASSERT_EQ(w->_get_dialog_parent(), &host);
    if (c.loaded) {
      ASSERT_TRUE(loadVolumeFile(*w, writeVolumeFile(dir, "scan.tif", nd::Array::full<std::uint8_t>({2, 4, 3}, 7))));
    }
    ParentRecorder r;
    r.install(*w);
    c.act(*w, r, dir);
    EXPECT_EQ(r.titles, c.titles);
    for (QWidget* p : r.parents) EXPECT_EQ(p, &host);
  }
}

TEST(DialogService, AsksForTheParentAtEachDialogAndAnswersThroughItsHooks) {
  QWidget first, second;
  QWidget* current = &first;
  DialogService dialogs([&] { return current; });
  std::vector<QWidget*> parents;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString shown;
  dialogs.runDialog = [&](QDialog& d) {
    parents.push_back(d.parentWidget());
    auto& box = static_cast<QMessageBox&>(d);
    icon = box.icon();
    shown = box.windowTitle() + "|" + box.text();
    EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
    return int(QMessageBox::Ok);
  };
  EXPECT_EQ(dialogs.message(QMessageBox::Critical, "Save Error", "disk full"), int(QMessageBox::Ok));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(shown, "Save Error|disk full");
  // a parent that appears later (the host window) is the one the next dialog gets
  current = &second;
  dialogs.getOpenFileNames = [&](QWidget* p, const QString& caption, const QString& start, const QString& filter) {
    parents.push_back(p);
    return QStringList{caption, start, filter};
  };
  EXPECT_EQ(dialogs.openFiles("c", "s", "f"), (QStringList{"c", "s", "f"}));
  dialogs.getTextInput = [&](QWidget* p, const QString&, const QString&, const QString& initial) {
    parents.push_back(p);
    return initial.isEmpty() ? std::nullopt : std::optional<QString>(initial + "!");
  };
  EXPECT_EQ(dialogs.text("t", "l", "name"), std::optional<QString>("name!"));
  EXPECT_EQ(dialogs.text("t", "l", ""), std::nullopt);  // cancelled
  EXPECT_EQ(parents, (std::vector<QWidget*>{&first, &second, &second, &second}));
}
