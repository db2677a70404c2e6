// The drop import without a window: a plain session, a dialog service whose hook answers, and
// views that record what they are asked to show, in the order asked.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>

#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/actions/drop_import.h"

using voxmark::DialogService;
using voxmark::DropImport;
using voxmark::DropImportViews;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_drop_import {

namespace {

/// A session, dialogs answered by button text, and views that log their calls.
struct Bench {
  voxmark::session::Session session;
  DialogService dialogs{[] { return static_cast<QWidget*>(nullptr); }};
  QStringList titles;
  QString answer;  // the button text a box is answered with; none: the box is closed
  std::optional<QString> replaceOrOverlay;
  bool mayReplace = true;
  QStringList calls;
  std::unique_ptr<DropImport> drop;

  Bench() {
    dialogs.runDialog = [this](QDialog& d) {
      titles << d.windowTitle();
      if (auto* box = qobject_cast<QMessageBox*>(&d))
        for (QAbstractButton* b : box->buttons())
          if (!answer.isEmpty() && b->text() == answer) b->click();
      return int(QDialog::Rejected);
    };
    DropImportViews v;
    v.appName = [] { return QStringLiteral("Voxmark"); };
    v.showStatus = [this](const QString& text, int) { calls << "status " + text; };
    v.askReplaceOrOverlay = [this] {
      calls << "ask";
      return replaceOrOverlay;
    };
    v.maybeSaveBeforeReplace = [this] {
      calls << "save?";
      return mayReplace;
    };
    v.loadVolumeArray = [this](const QString& path, const QString& title) {
      calls << "read " + path + " | " + title;
      return nd::Array::zeros(nd::DType::f32, {2, 4, 3});
    };
    v.applyOcta = [this](const nd::Array&, const QString& path, const QStringList& sources) {
      calls << "octa " + path + " " + sources.join(',');
      return true;
    };
    v.clearVolumeViews = [this] { calls << "clear"; };
    v.showMapsAndSlab = [this] { calls << "maps"; };
    v.showWorkspaceVolume = [this](const QString& name, const QString& pseudo) { calls << "show " + name + " " + pseudo; };
    v.refillMapList = [this](const QStringList& names) { calls << "list " + names.join(','); };
    v.selectAddedMap = [this](const QString& name, int row) { calls << "select " + name + " " + QString::number(row); };
    drop = std::make_unique<DropImport>(session, dialogs, std::move(v));
  }
};

}  // namespace

TEST(DropImportAction, WorkspaceArraysReachAPlainSessionAndTheViewsFollowInOrder) {
  Bench b;
  const nd::Array lab = nd::Array::zeros(nd::DType::u8, {2, 4, 3});

  // a label map before any volume: refused with a warning, nothing shown
  b.drop->loadLabelFromArray("seg", lab);
  EXPECT_EQ(b.titles, QStringList{"Warning"});
  EXPECT_TRUE(b.calls.isEmpty());

  // the first volume: the session takes it before any view is asked to follow
  b.drop->loadVolumeFromArray("scan", nd::Array::full<float>({2, 4, 3}, 1.5f));
  ASSERT_TRUE(b.session.images().volume.valid());
  EXPECT_EQ(*b.session.volumeSet().volumes, QStringList{"<workspace:scan>"});
  EXPECT_EQ(b.calls, (QStringList{"clear", "maps", "show scan <workspace:scan>",
                                  "status Loaded volume from workspace: scan"}));

  // the label map joins after Default; the list is refilled, then its row selected
  b.calls.clear();
  b.drop->loadLabelFromArray("seg", lab);
  EXPECT_EQ(b.session.labelMaps().names(), (QStringList{"Default", "seg"}));
  EXPECT_EQ(b.calls, (QStringList{"list Default,seg", "select seg 1", "status Loaded label from workspace: seg"}));

  // over a loaded volume: cancelled, refused by the unsaved-edits question, or an overlay;
  // none of them replaces the volume or its maps
  struct Case {
    std::optional<QString> choice;
    bool mayReplace;
    QStringList calls;
  };
  const Case cases[] = {
      {std::nullopt, true, {"ask"}},
      {QStringLiteral("replace"), false, {"ask", "save?"}},
      {QStringLiteral("overlay"), true, {"ask", "octa <workspace:second> <workspace:second>"}},
  };
  for (const Case& c : cases) {
    b.calls.clear();
    b.replaceOrOverlay = c.choice;
    b.mayReplace = c.mayReplace;
    b.drop->loadVolumeFromArray("second", nd::Array::full<float>({2, 4, 3}, 2.5f));
    EXPECT_EQ(b.calls, c.calls) << c.choice.value_or("cancel").toStdString();
    EXPECT_EQ(*b.session.volumeSet().volumes, QStringList{"<workspace:scan>"});
    EXPECT_EQ(b.session.labelMaps().names(), (QStringList{"Default", "seg"}));
  }
}

TEST(DropImportAction, DroppedFilesAreSortedByNameBeforeAnyFileIsRead) {
  Bench b;
  // An unsupported file is reported; an OCTA file by its name is read as OCTA with the whole
  // OCTA group as its file list, without a volume loaded.
  b.drop->loadDroppedFiles({"/nowhere/notes.txt", "/nowhere/scan.octa", "/nowhere/more.octa"});
  EXPECT_EQ(b.titles, QStringList{"Unsupported Files"});
  EXPECT_EQ(b.calls, (QStringList{"read /nowhere/scan.octa | Select OCTA Data Field",
                                  "octa /nowhere/scan.octa /nowhere/scan.octa,/nowhere/more.octa"}));
}

}  // namespace test_drop_import
