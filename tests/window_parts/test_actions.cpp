// The user-action classes work on a plain session and a dialog service whose hooks answer, with
// views that are plain callables: no window is built. What the window tests cannot show is
// checked here: the order in which an action drives its views, and how it treats what a view
// does back into it (the number box's own handler running inside a step).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <stdexcept>

#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/actions/DialogService.h"
#include "zolvix_ext_voxmark/ui/actions/map_actions.h"
#include "zolvix_ext_voxmark/ui/actions/open_volume.h"
#include "zolvix_ext_voxmark/ui/actions/volume_list_actions.h"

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

/// Answers every box by clicking its button with the text `answer` (none: left unanswered) and
/// records the boxes' titles.
struct Answers {
  QString answer;
  QStringList titles;
  void install(DialogService& d) {
    d.runDialog = [this](QDialog& dialog) {
      titles << dialog.windowTitle();
      if (auto* box = qobject_cast<QMessageBox*>(&dialog))
        for (QAbstractButton* b : box->buttons())
          if (b->text() == answer) b->click();
      return int(QDialog::Rejected);
    };
  }
};

}  // namespace

TEST(ActionsWithoutWindow, StepSavesOnceLoadsTheNeighbourOrStaysWhenTheAutoSaveFails) {
  struct Case {
    const char* what;
    bool forward, autosave, saveFails;
    int saves;
    QList<int> loaded;  // entries loaded
    int box;            // the number box afterwards
    QStringList titles;
  };
  const Case cases[] = {
      {"previous, auto-save on", false, true, false, 1, {0}, 1, {}},
      {"next, auto-save on", true, true, false, 1, {2}, 3, {}},
      {"next, auto-save off", true, false, false, 0, {2}, 3, {}},
      {"previous, the auto-save fails", false, true, true, 1, {}, 2, {"Auto-save Failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session::Session s;
    load(s);
    DialogService dialogs({});
    Answers answers;
    answers.install(dialogs);
    int box = 2, saves = 0;
    QList<int> loaded;
    std::unique_ptr<VolumeListActions> actions;
    VolumeListActions::Views v;
    v.stepBoxValue = [&]() -> std::optional<int> { return box; };
    // The number box's signal runs the number-box handler while the step is still going on.
    v.setStepBoxValue = [&](int value) {
      box = value;
      actions->stepBoxChanged(value);
    };
    v.autosaveOn = [&] { return c.autosave; };
    v.quickSave = [&](bool) {
      ++saves;
      if (c.saveFails) throw std::runtime_error("disk full");
    };
    v.loadEntry = [&](int idx) {
      loaded << idx;
      s.volumeSet().current = idx;
      return session::LoadOutcome::Loaded;
    };
    actions = std::make_unique<VolumeListActions>(s, dialogs, std::move(v));
    c.forward ? actions->next() : actions->previous();
    EXPECT_EQ(saves, c.saves);
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(box, c.box);
    EXPECT_EQ(answers.titles, c.titles);
  }
}

TEST(ActionsWithoutWindow, AddedMapIsListedSelectedAndShownInThatOrderAndADuplicateOnlyWarns) {
  session::Session s;
  load(s);
  DialogService dialogs({});
  Answers answers;
  answers.install(dialogs);
  QString name = QStringLiteral("Vessels");
  dialogs.getTextInput = [&](QWidget*, const QString&, const QString&, const QString&) -> std::optional<QString> {
    return name;
  };
  QStringList calls;
  nd::Array shown;
  MapActions::Views v;
  v.refillMapList = [&](const QStringList& names) { calls << "list " + names.join(','); };
  v.selectMapRow = [&](int row) { calls << QStringLiteral("select %1").arg(row); };
  v.showMap = [&](const nd::Array& labels, const nd::Array&) {
    calls << QStringLiteral("show");
    shown = labels;
  };
  MapActions actions(s, dialogs, std::move(v), QStringLiteral("Voxmark"));

  actions.addLabelMap();
  EXPECT_EQ(calls, (QStringList{"list Default,Vessels", "select 1", "show"}));
  // The volume panels are given the session's own buffer to edit, not a copy of it.
  EXPECT_TRUE(shown.shares_buffer(s.labelMaps().at(QStringLiteral("Vessels")).labels));
  EXPECT_TRUE(answers.titles.isEmpty());

  calls.clear();
  actions.addLabelMap();  // "Vessels" again
  EXPECT_TRUE(calls.isEmpty());
  EXPECT_EQ(answers.titles, QStringList{"Warning"});
  EXPECT_EQ(s.labelMaps().names(), (QStringList{"Default", "Vessels"}));
}

TEST(ActionsWithoutWindow, OpeningOverALoadedVolumeReadsOnlyAfterReplaceIsChosenAndConfirmed) {
  struct Case {
    const char* what;
    QString answer;  // the button clicked in "Volume Already Loaded" (none: the box is closed)
    bool confirmed;  // the answer to the unsaved-edits question
    int confirmations;
    QStringList opened;
  };
  const QString file = QStringLiteral("/data/next.oct");
  const Case cases[] = {
      {"box closed", QString(), true, 0, {}},
      {"replace, the unsaved edits question cancelled", QStringLiteral("Replace"), false, 1, {}},
      {"replace, confirmed", QStringLiteral("Replace"), true, 1, {file}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session::Session s;
    load(s);
    DialogService dialogs({});
    Answers answers;
    answers.answer = c.answer;
    answers.install(dialogs);
    dialogs.getOpenFileName = [&](QWidget*, const QString&, const QString&, const QString&) { return file; };
    int confirmations = 0;
    QStringList opened, shown;
    OpenVolume::Views v;
    v.confirmReplace = [&] {
      ++confirmations;
      return c.confirmed;
    };
    v.openVolumeFiles = [&](const QStringList& files) {
      opened << files;
      s.volumeSet().saveFolder = QStringLiteral("/data");
      return session::LoadOutcome::Loaded;
    };
    v.showOpened = [&](const QString& path, const QString& folder) { shown << path << folder; };
    OpenVolume action(s, dialogs, std::move(v), QStringLiteral("Voxmark"));
    action.loadVolume();
    EXPECT_EQ(answers.titles, QStringList{"Volume Already Loaded"});
    EXPECT_EQ(confirmations, c.confirmations);
    EXPECT_EQ(opened, c.opened);
    // The side panel is told the file and the save folder the load left in the session.
    EXPECT_EQ(shown, c.opened.isEmpty() ? QStringList{} : (QStringList{file, "/data"}));
  }
}

}  // namespace test_actions
