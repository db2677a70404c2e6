// The user-action classes work on a plain session and a dialog service whose hooks answer: no
// window is built. An action that needs another calls it directly, and what the views are to
// follow comes as the actions' signals. What the window tests cannot show is checked here: the
// session state an action leaves when its signal goes out, and how a step treats what the number
// box's own handler does back into it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>

#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/actions/host_link.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"
#include "zolvix_ext_voxmark/ui/actions/open_volume.h"
#include "zolvix_ext_voxmark/ui/actions/volume_list_actions.h"
#include "zolvix_ext_voxmark/ui/actions/volume_loading.h"

using namespace voxmark;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_actions {

namespace {

constexpr std::int64_t F = 3, D = 4, W = 5;

/// A session holding a volume of three entries (the second on show) and the map "Default".
void load(session::Session& s) {
  s.images().volume = nd::Array::zeros(nd::DType::u8, {F, D, W});
  nd::Dict maps;
  maps.set("Default", nd::Value(nd::Array::zeros(nd::DType::u8, {F, D, W})));
  s.labelMaps().replaceAll(maps, {F, D, W}, QString());
  s.volumeSet().volumes = QStringList{QStringLiteral("/data/a.oct"), QStringLiteral("/data/b.oct"),
                                      QStringLiteral("/data/c.oct")};
  s.volumeSet().current = 1;
}

/// A volume file `name` in `dir` with `frames` frames of D x W; its path.
QString writeVolume(const QTemporaryDir& dir, const QString& name, std::int64_t frames) {
  const QString path = dir.filePath(name);
  zolvix::FileIO::write_volume_data(path, nd::Array::zeros(nd::DType::u8, {frames, D, W}));
  return path;
}

/// Answers the boxes in turn, each by clicking its button with the next text of `answers`
/// (an empty text, or none left: the box is left unanswered), and records the boxes' titles.
struct Answers {
  QStringList answers;
  QStringList titles;
  void install(DialogService& d) {
    d.runDialog = [this](QDialog& dialog) {
      titles << dialog.windowTitle();
      const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
      if (auto* box = qobject_cast<QMessageBox*>(&dialog))
        for (QAbstractButton* b : box->buttons())
          if (!answer.isEmpty() && b->text() == answer) b->click();
      return int(QDialog::Rejected);
    };
  }
};

}  // namespace

// The steps read the list position and the auto-save choice from the session: no widget is
// there to ask.
TEST(ActionsWithoutWindow, StepSavesOnceLoadsTheNeighbourOrStaysWhenTheAutoSaveFails) {
  enum Step { Previous, Next, BoxToThree };
  using Format = session::MapFileFormat;
  struct Case {
    const char* what;
    Step step;
    bool autosave;
    Format format;
    bool saveFails;
    QStringList saved;  // the files the auto-save wrote
    QList<int> loaded;  // entries loaded
    int box;            // the number box afterwards
    QStringList titles;
  };
  const Case cases[] = {
      {"previous, auto-save on", Previous, true, Format::Stack, false, {"b_lmp.tiff"}, {0}, 1, {}},
      {"next, auto-save on", Next, true, Format::Stack, false, {"b_lmp.tiff"}, {2}, 3, {}},
      {"next, auto-save on in .kvd", Next, true, Format::Kvd, false, {"b_lmp.kvd"}, {2}, 3, {}},
      {"next, auto-save off", Next, false, Format::Kvd, false, {}, {2}, 3, {}},
      {"number box to 3, auto-save on", BoxToThree, true, Format::Stack, false, {"b_lmp.tiff"}, {2}, 3, {}},
      {"previous, the auto-save fails", Previous, true, Format::Stack, true, {}, {}, 2, {"Auto-save Failed"}},
      {"number box to 3, the auto-save fails", BoxToThree, true, Format::Kvd, true, {}, {}, 2, {"Auto-save Failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three volume files of 2, 3 and 4 frames, the second on show.
    QTemporaryDir dir;
    session::Session s;
    DialogService dialogs({});
    VolumeLoading loading(s, dialogs, QStringLiteral("Voxmark"));
    const QStringList files = {writeVolume(dir, "a.tif", 2), writeVolume(dir, "b.tif", 3), writeVolume(dir, "c.tif", 4)};
    ASSERT_EQ(loading.openFiles(files), session::LoadOutcome::Loaded);
    ASSERT_EQ(loading.loadEntry(1), session::LoadOutcome::Loaded);
    ASSERT_EQ(s.navigation().listPosition, 1);
    s.setAutoSave(c.autosave, c.format);
    // The quick save goes to a folder of its own, or to one that does not exist.
    QTemporaryDir saves;
    s.volumeSet().saveFolder = c.saveFails ? saves.filePath("no/such/folder") : saves.path();
    Answers answers;
    answers.install(dialogs);
    HostLink host;
    MapActions maps(s, dialogs, host, QStringLiteral("Voxmark"));
    int box = 2;
    QList<int> loaded;
    QObject::connect(&loading, &VolumeLoading::loadEnded,
                     [&](int idx, const session::LoadReport&) { loaded << idx; });
    VolumeListActions actions(s, dialogs, loading, maps);
    // The number box's signal runs the number-box handler while the step is still going on.
    QObject::connect(&actions, &VolumeListActions::stepBoxMoved, [&](int value) {
      box = value;
      actions.stepBoxChanged(value);
    });
    // The number box goes back to the entry on show when the step is not taken.
    QObject::connect(&actions, &VolumeListActions::stayedOn, [&](int idx) { box = idx + 1; });
    switch (c.step) {
      case Previous: actions.previous(); break;
      case Next: actions.next(); break;
      case BoxToThree:
        box = 3;
        actions.stepBoxChanged(3);
        break;
    }
    EXPECT_EQ(QDir(saves.path()).entryList(QDir::Files), c.saved);
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(box, c.box);
    EXPECT_EQ(s.volumeSet().current, c.box - 1);
    EXPECT_EQ(s.navigation().listPosition, c.box - 1);
    EXPECT_EQ(s.images().volume.dim(0), c.box + 1);
    EXPECT_EQ(answers.titles, c.titles);
  }
}

TEST(ActionsWithoutWindow, AddedMapIsCurrentInOneStepAndADuplicateOnlyWarns) {
  session::Session s;
  load(s);
  DialogService dialogs({});
  Answers answers;
  answers.install(dialogs);
  QString name = QStringLiteral("Vessels");
  dialogs.getTextInput = [&](QWidget*, const QString&, const QString&, const QString&) -> std::optional<QString> {
    return name;
  };
  // What the views hear: the new map among the maps, then the new map current, never none; the
  // action tells its views last.
  QStringList heard;
  QObject::connect(&s.labelMaps(), &session::LabelMapSet::mapsChanged, [&] { heard << "maps " + s.labelMaps().names().join(','); });
  QObject::connect(&s.labelMaps(), &session::LabelMapSet::currentMapChanged,
                   [&](const QString& current) { heard << "current " + current; });
  HostLink host;
  MapActions actions(s, dialogs, host, QStringLiteral("Voxmark"));
  QObject::connect(&actions, &MapActions::mapAdded, [&](const QString& added) { heard << "added " + added; });

  actions.addLabelMap();
  EXPECT_EQ(heard, (QStringList{"maps Default,Vessels", "current Vessels", "added Vessels"}));
  EXPECT_EQ(s.labelMaps().current(), "Vessels");
  // Shown, the map is counted and its en-face is the one recorded as written back.
  EXPECT_TRUE(s.measurements().contains("Vessels"));
  EXPECT_TRUE(s.labelMaps().at(QStringLiteral("Vessels")).syncedEnface.valid());
  EXPECT_TRUE(answers.titles.isEmpty());

  heard.clear();
  actions.addLabelMap();  // "Vessels" again
  EXPECT_TRUE(heard.isEmpty());
  EXPECT_EQ(answers.titles, QStringList{"Warning"});
  EXPECT_EQ(s.labelMaps().names(), (QStringList{"Default", "Vessels"}));
  EXPECT_EQ(s.labelMaps().current(), "Vessels");
}

TEST(ActionsWithoutWindow, OpeningOverALoadedVolumeReadsOnlyAfterReplaceIsChosenAndConfirmed) {
  struct Case {
    const char* what;
    QStringList answers;  // the buttons clicked in the boxes, in turn (empty: the box is closed)
    QStringList titles;
    bool opened;
  };
  const QStringList both = {"Volume Already Loaded", "Unsaved Label Changes"};
  const Case cases[] = {
      {"box closed", {QString()}, {"Volume Already Loaded"}, false},
      {"replace, the unsaved edits question cancelled", {"Replace", "Cancel"}, both, false},
      {"replace, the unsaved edits discarded", {"Replace", "Discard"}, both, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    const QString file = writeVolume(dir, "next.tif", 2);
    session::Session s;
    load(s);
    s.setDirty(true);
    DialogService dialogs({});
    Answers answers;
    answers.answers = c.answers;
    answers.install(dialogs);
    dialogs.getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return file; };
    VolumeLoading loading(s, dialogs, QStringLiteral("Voxmark"));
    HostLink host;
    MapActions maps(s, dialogs, host, QStringLiteral("Voxmark"));
    OpenVolume action(s, dialogs, loading, maps, QStringLiteral("Voxmark"));
    int loads = 0;
    QObject::connect(&loading, &VolumeLoading::loadEnded, [&](int, const session::LoadReport&) { ++loads; });
    QStringList shown;
    QObject::connect(&action, &OpenVolume::opened,
                     [&](const QString& path, const QString& folder) { shown << path << folder; });
    action.loadVolume();
    EXPECT_EQ(answers.titles, c.titles);
    EXPECT_EQ(loads, c.opened ? 1 : 0);
    EXPECT_EQ(s.images().volume.dim(0), c.opened ? 2 : F);
    EXPECT_EQ(s.isDirty(), !c.opened);
    // The side panel is told the file and the save folder the load left in the session.
    const QString folder = s.volumeSet().saveFolder.value_or(QString());
    EXPECT_EQ(shown, c.opened ? (QStringList{file, folder}) : QStringList{});
    if (c.opened) {
      EXPECT_EQ(QFileInfo(folder).canonicalFilePath(), QFileInfo(dir.path()).canonicalFilePath());
    }
  }
}

}  // namespace test_actions
