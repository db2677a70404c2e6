/*
 * Exercises the field picker both through its static text helpers and as a live dialog. Example
 * data becomes outline rows, real mouse clicks on those rows set the selected path and value, and
 * accept() or reject() ends the dialog. Calls that block in a modal loop are answered by an action
 * queued beforehand with on_next_modal(). The background set-up is shared by the whole process, so
 * the test that watches it has to run before the others.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QStringListModel>
#include <QTest>
#include <QTimer>
#include <functional>

#include "plotkit/options.h"
#include "zolvix_ext_voxmark/utils/field_picker_dialog.h"

using nd::Dict;
using nd::List;
using nd::Value;
using voxmark::pick_loader_dict_field;
using voxmark::SelectLoaderFieldDialog;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_field_picker {

namespace {

// The outlines contain box-drawing characters and emoji, so literals are decoded explicitly as
// UTF-8.
QString u(const char* s) { return QString::fromUtf8(s); }

/// The nested result of the outline example: volume, info{layers{ILM}, scans[arr, {gain}]}, tag.
Value example() {
  Dict layers{{"ILM", nd::Array(nd::DType::u16, {64, 512})}};
  List scans{nd::Array(nd::DType::u8, {496, 512}), Dict{{"gain", 1.5}}};
  return Dict{{"volume", nd::Array(nd::DType::f32, {64, 496, 512})},
              {"info", Dict{{"layers", layers}, {"scans", scans}}},
              {"tag", "x"}};
}

// A dialog built without data has no model; the cast then yields null and the result is an empty
// list.
QStringList rows(const SelectLoaderFieldDialog& d) {
  auto* m = qobject_cast<QStringListModel*>(d.list_view->model());
  return m ? m->stringList() : QStringList{};
}

void show(SelectLoaderFieldDialog& d) {
  d.show();
  // Row positions and clicks need a window that is laid out on screen. A failed assertion leaves
  // just this helper, not the calling test.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
}

void click_row(SelectLoaderFieldDialog& d, int row) {
  const QModelIndex idx = d.list_view->model()->index(row, 0);
  // A row outside the visible part cannot be hit, so it is scrolled into view before its rectangle
  // is taken. The click goes to the viewport because visualRect() uses viewport coordinates.
  d.list_view->scrollTo(idx);
  QTest::mouseClick(d.list_view->viewport(), Qt::LeftButton, {},
                    d.list_view->visualRect(idx).center());
}

/// Runs `action` on the modal widget (a message box or the picker) once the event loop that
/// shows it is running.
void on_next_modal(std::function<void(QWidget*)> action) {
  // Must be queued before the blocking call: the zero timer fires when that call's own event loop
  // starts, with the modal widget already active. The action is copied into the timer's callback,
  // as this function returns earlier.
  QTimer::singleShot(0, [action] {
    QWidget* w = QApplication::activeModalWidget();
    ASSERT_NE(w, nullptr);
    action(w);
  });
}

}  // namespace

// Kept first in this file: it sees the process before any other picker use.
TEST(FieldPicker, FirstUseSetsTheViewBackgroundOnce) {
  const QColor dark(0x15, 0x15, 0x15, 0x3c);
  // Other tests in the same process may have used the picker already; the colour before and after
  // is compared only when this is the first use.
  const bool fresh = voxmark::field_picker_module_setup_count() == 0;
  if (fresh) { EXPECT_NE(plotkit::backgroundColor(), dark); }
  // Even a refused call is a use of the module: the set-up runs before the argument check.
  EXPECT_THROW(pick_loader_dict_field(Value(), nullptr), std::invalid_argument);
  EXPECT_EQ(voxmark::field_picker_module_setup_count(), 1);
  if (fresh) { EXPECT_EQ(plotkit::backgroundColor(), dark); }

  // Later dialogs do not set it again.
  const QVariant saved = plotkit::getConfigOption("background");
  // A colour unlike the module's own, so a second run of the set-up would overwrite it and be
  // noticed, also when the constructor throws.
  plotkit::setConfigOption("background", "#102030");
  { SelectLoaderFieldDialog d(nullptr, Value(Dict{})); }
  EXPECT_THROW(SelectLoaderFieldDialog(nullptr, Value(List{})), std::invalid_argument);
  EXPECT_EQ(voxmark::field_picker_module_setup_count(), 1);
  EXPECT_EQ(plotkit::backgroundColor(), QColor(0x10, 0x20, 0x30));
  // Puts the process-wide option back for the tests that follow.
  plotkit::setConfigOption("background", saved);
}

TEST(FieldPicker, OutlineOfANestedResultAndThePathOfEveryRow) {
  SelectLoaderFieldDialog d(nullptr, example());
  // A branch continues with a bar while its parent has later siblings and with blanks after the
  // last one: `layers` is followed by `scans`, so ILM gets the bar, while items of `scans` get
  // blanks. Top-level rows have no branch, and only the container among them carries an icon;
  // deeper down the icon marks plain values and arrays instead.
  const QStringList golden = {
      u("volume [array float32, (64, 496, 512)]"),
      u("🗄️ info [dict, 2 items]"),
      u("├── layers [dict, 1 items]"),
      u("│   └── 🔢 ILM [array uint16, (64, 512)]"),
      u("└── scans [list, 2 items]"),
      u("    ├── 🔢 [0] [array uint8, (496, 512)]"),
      u("    └── [1] [dict, 1 items]"),
      u("        └── 🔢 gain [float, 1.5]"),
      u("tag [str, x]"),
  };
  EXPECT_EQ(rows(d), golden);
  const QStringList paths = {"volume", "info", "info.layers", "info.layers.ILM", "info.scans",
                             "info.scans.[0]", "info.scans.[1]", "info.scans.[1].gain", "tag"};
  // Depth counts the groups of four characters before the key: `gain` has two groups of blanks and
  // one branch, which makes 3.
  const int depths[] = {0, 0, 1, 2, 1, 2, 2, 3, 0};
  const QStringList keys = {"volume", "info", "layers", "ILM", "scans", "[0]", "[1]", "gain", "tag"};
  show(d);
  for (int r = 0; r < golden.size(); ++r) {
    EXPECT_EQ(d._build_key_path(r), paths[r]);
    EXPECT_EQ(SelectLoaderFieldDialog::_calculate_tree_depth(golden[r]), depths[r]) << r;
    EXPECT_EQ(SelectLoaderFieldDialog::_extract_key_from_tree_line(golden[r]), keys[r]) << r;
    click_row(d, r);
    EXPECT_EQ(d.selected_field_path, paths[r]);
    EXPECT_EQ(d.line_edit_selected_field->text(), paths[r]);
    // Looking the path up as text must find the same value as the click, which ties the two ways
    // to a field together.
    const auto by_text = SelectLoaderFieldDialog::_get_nested_value(*d.dataset, paths[r]);
    ASSERT_TRUE(by_text.has_value()) << r;
    EXPECT_EQ(d.selected_data, *by_text) << r;
  }
  // The loop ended on the `tag` row, so its value is still the selected one.
  EXPECT_EQ(d.selected_data, Value("x"));
  click_row(d, 1);  // a mapping line picks the whole mapping
  EXPECT_EQ(d.selected_data, d.dataset->as_dict().at("info"));
}

TEST(FieldPicker, AwkwardKeysPickExactlyTheirOwnField) {
  // Each key imitates part of the outline or path notation: a blank before the descriptor, a dot,
  // tree characters, an index. Splitting the shown text would lead to another field or none, and
  // the distinct values 1 to 6 reveal which field was really taken.
  const Value data = Dict{{"my key", 1},
                          {"my", 2},
                          {"a.b", Dict{{"c d", 3}}},
                          {u("│   └── x").toStdString(), 4},
                          {"[0]", 5},
                          {"grid[1]", List{6}}};
  SelectLoaderFieldDialog d(nullptr, data);
  show(d);
  struct Case {
    int row;
    Value want;
  };
  // Rows 2 and 6 are the containers `a.b` and `grid[1]`; their children are rows 3 and 7.
  const Case cases[] = {{0, 1}, {1, 2}, {3, 3}, {4, 4}, {5, 5}, {7, 6}};
  for (const auto& c : cases) {
    click_row(d, c.row);
    EXPECT_EQ(d.selected_data, c.want) << "row " << c.row << ": " << rows(d)[c.row].toStdString();
  }
}

TEST(FieldPicker, DescriptorsAndPrefixRules) {
  QStringList lines;
  SelectLoaderFieldDialog::_extract_keys_recursive(
      Dict{{"empty", Dict{}}, {"one", Dict{{"n", Value()}}}, {"pair", List{true, List{}}},
           {"arr", nd::Array(nd::DType::i64, {7})}},
      lines);
  // Types and values are written as Python shows them: NoneType, True, and (7,) for one dimension.
  // Empty containers count 0 items and add no rows.
  EXPECT_EQ(lines, (QStringList{u("🗄️ empty [dict, 0 items]"), u("🗄️ one [dict, 1 items]"),
                                u("└── 🔢 n [NoneType, None]"), u("🗄️ pair [list, 2 items]"),
                                u("├── 🔢 [0] [bool, True]"), u("└── [1] [list, 0 items]"),
                                u("arr [array int64, (7,)]")}));
  QStringList single;
  SelectLoaderFieldDialog::_extract_keys_recursive(Value(42), single);
  // A value that is neither mapping nor list has no key, so its single row is called `data`.
  EXPECT_EQ(single, QStringList{u("data [int, 42]")});
  QStringList kept = {"before"};
  SelectLoaderFieldDialog::_extract_keys_recursive(Dict{{"k", "v"}}, kept);
  // Rows are appended; what the list held before stays in front.
  EXPECT_EQ(kept, (QStringList{"before", "k [str, v]"}));
}

TEST(FieldPicker, LookupByPathText) {
  const Value data = Dict{{"info", Dict{{"scans", List{10, 20}}}},
                          {"grid", List{List{1, 2, 3}, List{4, 5, 6}}}};
  struct Case {
    const char* path;
    std::optional<Value> want;
  };
  // An index may follow a dot or stand directly after the key, and may repeat: grid[1][2] is the
  // third item of [4, 5, 6], so 6. An index past the end, a missing key or a step into a number
  // gives nothing. An index that is not a number leaves the container itself, and an empty path
  // gives the whole data.
  const Case cases[] = {{"info.scans.[1]", Value(20)},  {"info.scans[1]", Value(20)},
                        {"grid[1][2]", Value(6)},       {"info.scans[2]", std::nullopt},
                        {"info.missing", std::nullopt}, {"info.scans.[0].x", std::nullopt},
                        {"grid[x]", data.as_dict().at("grid")}, {"", data}};
  for (const auto& c : cases)
    EXPECT_EQ(SelectLoaderFieldDialog::_get_nested_value(data, c.path), c.want) << c.path;
}

TEST(FieldPicker, OkIsRefusedUntilALineIsClickedAndKeysDoNotPick) {
  SelectLoaderFieldDialog d(nullptr, Dict{{"a", 1}, {"b", 2}});
  EXPECT_EQ(d.windowTitle(), "Select Data Field");
  show(d);
  d.list_view->setFocus();
  // The arrow keys move the current row without a click, and the selection must stay empty.
  QTest::keyClick(d.list_view, Qt::Key_Down);
  QTest::keyClick(d.list_view, Qt::Key_Down);
  EXPECT_TRUE(d.selected_field_path.isEmpty());

  QString warned_title, warned_text;
  // accept() blocks in the warning box, so the action that reads and closes it is queued first.
  on_next_modal([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    warned_title = box->windowTitle();
    warned_text = box->text();
    box->close();
  });
  d.accept();
  EXPECT_EQ(warned_title, "Warning");
  EXPECT_EQ(warned_text, "Please select a data field.");
  EXPECT_TRUE(d.isVisible());
  // The refused accept() left the dialog open with no result set, so the same dialog can go on to
  // a valid pick below.
  EXPECT_EQ(d.result(), 0);

  click_row(d, 1);
  d.accept();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.selected_data, Value(2));
}

TEST(FieldPicker, AFieldWithAnEmptyKeyCanBeAccepted) {
  // The path of an empty top-level key is the empty text; the click still picks it.
  SelectLoaderFieldDialog d(nullptr, Dict{{"", 7}, {"b", 2}});
  show(d);
  click_row(d, 0);
  EXPECT_EQ(d.selected_data, Value(7));
  bool warned = false;
  // No box is expected here, so on_next_modal(), which asserts that one is active, does not fit.
  // If a warning did appear, this timer would record and close it instead of letting the test
  // hang; otherwise it is destroyed with the test.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      warned = true;
      box->close();
    }
  });
  guard.start(0);
  d.accept();
  EXPECT_FALSE(warned);
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST(FieldPicker, WithoutDataTheListIsEmptyAndClicksChangeNothing) {
  SelectLoaderFieldDialog d(nullptr, std::nullopt, "Pick");
  EXPECT_EQ(d.windowTitle(), "Pick");
  // No data means no model at all, whereas the empty mapping further down gets a model with zero
  // rows.
  EXPECT_EQ(d.list_view->model(), nullptr);
  // An invalid index, called directly because there is no row to click, must leave the selection
  // alone.
  d._on_list_clicked(QModelIndex());
  EXPECT_TRUE(d.selected_field_path.isEmpty());
  EXPECT_THROW(SelectLoaderFieldDialog(nullptr, Value(List{})), std::invalid_argument);
  SelectLoaderFieldDialog empty(nullptr, Value(Dict{}));
  EXPECT_EQ(empty.list_view->model()->rowCount(), 0);
}

TEST(FieldPicker, PickReturnsTheChosenValueOrNothing) {
  const Value data = Dict{{"vol", nd::Array(nd::DType::u8, {2, 3})},
                          {"meta", Dict{{"n", Value()}, {"m", List{1}}}}};
  struct Case {
    int row;      // -1: cancel
    std::optional<Value> want;
  };
  // The rows are vol, meta, n, m and the item of m. The optional keeps a picked None apart from a
  // cancelled dialog.
  const Case cases[] = {{0, data.as_dict().at("vol")},
                        {1, data.as_dict().at("meta")},
                        {3, Value(List{1})},
                        {2, Value()},  // a None field is picked: None, not the cancel's nothing
                        {-1, std::nullopt}};
  for (const auto& c : cases) {
    // Captures by reference are fine here: the action runs inside the pick call below, while the
    // case is still in scope.
    on_next_modal([&](QWidget* w) {
      auto* d = qobject_cast<SelectLoaderFieldDialog*>(w);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->windowTitle(), "Select Volume Data Field");
      EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
      if (c.row < 0) {
        d->reject();
        return;
      }
      click_row(*d, c.row);
      d->accept();
    });
    const auto got = pick_loader_dict_field(data, nullptr, "Select Volume Data Field");
    EXPECT_EQ(got, c.want) << "row " << c.row;
  }
  // Refused data must be rejected without leaving a dialog behind, so the number of top-level
  // widgets has to stay the same.
  const auto before = QApplication::topLevelWidgets().size();
  EXPECT_THROW(pick_loader_dict_field(Value(), nullptr), std::invalid_argument);
  EXPECT_THROW(pick_loader_dict_field(Value(List{}), nullptr), std::invalid_argument);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
}

}  // namespace test_field_picker
