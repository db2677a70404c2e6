#pragma once
// The field picker: when a loader (or a host reader) hands back a nested mapping instead of an
// array, the user picks the one field that holds the wanted data.
//
// The dialog shows the mapping as a text outline, one line per node in pre-order, e.g.
//   volume [array float32, (64, 496, 512)]
//   🗄️ info [dict, 2 items]
//   ├── layers [dict, 1 items]
//   │   └── 🔢 ILM [array uint16, (64, 512)]
//   └── scans [list, 2 items]
//       ├── 🔢 [0] [array uint8, (496, 512)]
//       ...
// Each line remembers the path of its node in the data (keys and list indices), and a click
// resolves that path: the display text is never parsed back, so keys holding blanks, dots,
// brackets or outline characters pick exactly their own field.

#include <QDialog>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nd/value.h"

class QLineEdit;
class QListView;
class QModelIndex;
class QStringListModel;

namespace voxmark {

/// The one-time set-up of the picker's module: the toolkit's view background ("#1515153c"), as
/// the window sets it. Runs once per process, when the picker is first used (the dialog's
/// constructor and pick_loader_dict_field call it).
void field_picker_module_setup();
/// How often the set-up has run in this process (0 or 1).
int field_picker_module_setup_count();

/// One step of a field path: a mapping key or a list index.
using PathStep = std::variant<std::string, std::size_t>;
using FieldPath = std::vector<PathStep>;

/// The path as text: keys and "[i]" list steps joined by "." ("info.scans.[1].gain").
QString field_path_text(const FieldPath& path);
/// The value at `path`, or nullptr when a key is missing, an index is out of range, or a step
/// meets a value of the wrong kind.
const nd::Value* value_at(const nd::Value& data, const FieldPath& path);

class SelectLoaderFieldDialog : public QDialog {
  Q_OBJECT

 public:
  /// `mapping` must be a dict or nothing (std::invalid_argument otherwise). The window title is
  /// `title`; the outline is built at once when a mapping is given (an empty dict included).
  explicit SelectLoaderFieldDialog(QWidget* parent = nullptr,
                                   std::optional<nd::Value> mapping = std::nullopt,
                                   const QString& title = QStringLiteral("Select Data Field"));

  /// The mapping given, or nothing.
  std::optional<nd::Value> dataset;
  /// The value at the last clicked line's path; None before any click or when the path leads
  /// to no value.
  nd::Value selected_data;
  /// The text of the last clicked line's path; empty before any click.
  QString selected_field_path;
  QLineEdit* line_edit_selected_field = nullptr;
  QListView* list_view = nullptr;

  /// Refuses (with the warning "Please select a data field.") while no line has been clicked
  /// (a clicked line whose path text is empty, an empty key, counts as clicked).
  void accept() override;

  /// Builds the outline of `root` into a new string-list model installed on list_view.
  void _populate_fields(const nd::Value& root);
  /// Appends the outline lines of `data` to `keys` (see the header comment for the layout);
  /// when `paths` is given, appends each line's field path to it in step. A value that is no
  /// dict or list is listed as one line keyed "data".
  static void _extract_keys_recursive(const nd::Value& data, QStringList& keys, int depth = 0,
                                      const QStringList& parent_prefixes = {},
                                      std::vector<FieldPath>* paths = nullptr,
                                      const FieldPath& parent_path = {});
  /// Depth of an outline line: its ancestor units plus its connector.
  static int _calculate_tree_depth(const QString& line);
  /// The key shown on an outline line, cut at its first blank (display only: the picker itself
  /// resolves clicks by path).
  static QString _extract_key_from_tree_line(const QString& line);
  /// The field path text of row `current_index` ("" for a row that does not exist).
  QString _build_key_path(int current_index) const;
  /// The field path of row `row` (empty for a row that does not exist).
  FieldPath _row_path(int row) const;
  /// Lookup by path text: segments split at ".", each a key optionally followed by indices
  /// ("scans[1]", "grid[0][2]") or an index alone ("[1]"). Nothing when the path leads nowhere.
  static std::optional<nd::Value> _get_nested_value(const nd::Value& data, const QString& key_path);

 public Q_SLOTS:
  void _on_list_clicked(const QModelIndex& index);

 private:
  void _setup_ui();
  QStringListModel* model_ = nullptr;
  std::vector<FieldPath> row_paths_;
  bool picked_ = false;
};

/// Shows the picker application-modal for the dict `data` and returns the value of the picked
/// field (None when the picked field holds None); nothing when the dialog was cancelled. Throws
/// std::invalid_argument, before any window is made, when `data` is not a dict.
std::optional<nd::Value> pick_loader_dict_field(
    const nd::Value& data, QWidget* parent = nullptr,
    const QString& title = QStringLiteral("Select Data Field"));

}  // namespace voxmark
