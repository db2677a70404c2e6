// The drop import without a window: a plain session, a dialog service whose hook answers, the
// actions it calls, and views that record what the actions' signals tell them, in order.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QTemporaryDir>

#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/actions/drop_import.h"
#include "zolvix_ext_voxmark/ui/actions/host_link.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"
#include "zolvix_ext_voxmark/ui/actions/open_volume.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"

using voxmark::DialogService;
using voxmark::DropImport;
using voxmark::HostLink;
using voxmark::MapActions;
using voxmark::OpenVolume;
using voxmark::VolumeLoading;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_drop_import {

namespace {

/// A session, dialogs answered by button text in turn, the actions a drop calls, and views that
/// log the signals.
struct Bench {
  voxmark::session::Session session;
  DialogService dialogs{[] { return static_cast<QWidget*>(nullptr); }};
  QStringList titles;
  QStringList answers;  // the button texts the boxes are answered with, in turn; none: closed
  QStringList calls;
  HostLink host;
  VolumeLoading loading{session, dialogs, QStringLiteral("Voxmark")};
  MapActions maps{session, dialogs, host, QStringLiteral("Voxmark")};
  OpenVolume open{session, dialogs, loading, maps, QStringLiteral("Voxmark")};
  std::unique_ptr<DropImport> drop;

  Bench() {
    dialogs.runDialog = [this](QDialog& d) {
      titles << d.windowTitle();
      const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
      if (auto* box = qobject_cast<QMessageBox*>(&d))
        for (QAbstractButton* b : box->buttons())
          if (!answer.isEmpty() && b->text() == answer) b->click();
      return int(QDialog::Rejected);
    };
    drop = std::make_unique<DropImport>(session, dialogs, loading, open, maps, host,
                                        QStringLiteral("Voxmark"));
    QObject::connect(drop.get(), &DropImport::status, [this](const QString& text, int) { calls << "status " + text; });
    QObject::connect(drop.get(), &DropImport::workspaceVolumeImported,
                     [this](const QString& name, const QString& pseudo) { calls << "show " + name + " " + pseudo; });
    QObject::connect(drop.get(), &DropImport::labelMapImported, [this](const QString& name) { calls << "map " + name; });
    QObject::connect(&open, &OpenVolume::octaApplied, [this](const QString& path) { calls << "octa " + path; });
    QObject::connect(&open, &OpenVolume::status, [this](const QString& text, int) { calls << "status " + text; });
    // What the views hear of the session, in order with the calls.
    QObject::connect(&session, &voxmark::session::Session::volumeChanged, [this] { calls << "volume"; });
    QObject::connect(&session.labelMaps(), &voxmark::session::LabelMapSet::currentMapChanged,
                     [this](const QString& name) { calls << "current " + name; });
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

  // the first volume: the session takes it and settles it (its first map current, its slab and
  // counts) before the views hear of it, once; then the side panel names the variable
  b.drop->loadVolumeFromArray("scan", nd::Array::full<float>({2, 4, 3}, 1.5f));
  ASSERT_TRUE(b.session.images().volume.valid());
  EXPECT_EQ(*b.session.volumeSet().volumes, QStringList{"<workspace:scan>"});
  EXPECT_EQ(b.calls, (QStringList{"current Default", "volume", "show scan <workspace:scan>",
                                  "status Loaded volume from workspace: scan"}));
  EXPECT_TRUE(b.session.boundary().slab);
  EXPECT_TRUE(b.session.measurements().contains("Default"));

  // the label map joins after Default and is current at once, never passing through none
  b.calls.clear();
  b.drop->loadLabelFromArray("seg", lab);
  EXPECT_EQ(b.session.labelMaps().names(), (QStringList{"Default", "seg"}));
  EXPECT_EQ(b.calls, (QStringList{"current seg", "map seg", "status Loaded label from workspace: seg"}));

  // over a loaded volume with unsaved edits: cancelled, refused by the unsaved-edits question,
  // or an overlay; none of them replaces the volume or its maps
  b.session.setDirty(true);
  struct Case {
    QStringList answers;
    QStringList titles;
    QStringList calls;
  };
  const QStringList replace = {"Volume Already Loaded", "Unsaved Label Changes"};
  const Case cases[] = {
      {{QString()}, {"Volume Already Loaded"}, {}},
      {{"Replace", "Cancel"}, replace, {}},
      {{"Overlay"}, {"Volume Already Loaded"},
       {"octa <workspace:second>", "status Loaded OCTA: <workspace:second>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.join(',').toStdString());
    b.calls.clear();
    b.titles.clear();
    b.answers = c.answers;
    b.drop->loadVolumeFromArray("second", nd::Array::full<float>({2, 4, 3}, 2.5f));
    EXPECT_EQ(b.titles, c.titles);
    // The OCTA status line may show the pseudo-path shortened: only its start is compared.
    ASSERT_EQ(b.calls.size(), c.calls.size());
    for (qsizetype i = 0; i < c.calls.size(); ++i) EXPECT_TRUE(b.calls[i].startsWith(c.calls[i])) << b.calls[i].toStdString();
    EXPECT_EQ(*b.session.volumeSet().volumes, QStringList{"<workspace:scan>"});
    EXPECT_EQ(b.session.labelMaps().names(), (QStringList{"Default", "seg"}));
  }
  EXPECT_EQ(*b.session.volumeSet().octa, QStringList{"<workspace:second>"});
}

TEST(DropImportAction, DroppedFilesAreSortedByNameBeforeAnyFileIsRead) {
  Bench b;
  QTemporaryDir dir;
  const QString scan = dir.filePath("scan.octa"), more = dir.filePath("more.octa");
  zolvix::FileIO::write_raw_volume(scan, nd::Array::zeros(nd::DType::u8, {2, 4, 3}));
  // An unsupported file is reported; an OCTA file by its name is read as OCTA with the whole
  // OCTA group as its file list, without a volume loaded.
  b.drop->loadDroppedFiles({dir.filePath("notes.txt"), scan, more});
  EXPECT_EQ(b.titles, QStringList{"Unsupported Files"});
  ASSERT_TRUE(b.session.images().octa.valid());
  EXPECT_EQ(b.session.images().octa.shape(), (nd::Shape{2, 4, 3}));
  EXPECT_EQ(*b.session.volumeSet().octa, (QStringList{scan, more}));
  ASSERT_FALSE(b.calls.isEmpty());
  EXPECT_EQ(b.calls.first(), "octa " + scan);
}

}  // namespace test_drop_import

namespace test_drop_import {

// The actions reach the host through the link when they run: a context given after they were
// made is the one asked, by the import and by the save into the workspace alike.
TEST(DropImportAction, TheHostLinkIsReadWhenTheWorkspaceIsReached) {
  Bench b;
  b.drop->loadWorkspaceVariable("scan");  // no context and no host window yet
  EXPECT_EQ(b.titles, QStringList{"Workspace Not Available"});
  EXPECT_FALSE(b.session.images().volume.valid());

  zolvix::AppContext ctx;
  zolvix::WorkspaceManager manager;
  ctx.register_component("workspace_manager", &manager);
  manager.get_workspace_data().set("scan", nd::Array::full<float>({2, 4, 3}, 1.5f));
  b.host.appContext = &ctx;
  b.titles.clear();
  b.drop->loadWorkspaceVariable("scan");
  EXPECT_TRUE(b.titles.isEmpty());
  EXPECT_EQ(*b.session.volumeSet().volumes, QStringList{"<workspace:scan>"});

  b.dialogs.getTextInput = [](QWidget*, const QString&, const QString&, const QString&) -> std::optional<QString> {
    return QStringLiteral("scan_labels");
  };
  b.maps.saveToWorkspace();
  EXPECT_TRUE(b.titles.isEmpty());
  EXPECT_TRUE(manager.get_workspace_data().contains("Default"));  // each map under its own name

  b.host.appContext = nullptr;  // the context is gone again
  b.maps.saveToWorkspace();
  EXPECT_EQ(b.titles, QStringList{"Workspace Not Available"});
}

}  // namespace test_drop_import
