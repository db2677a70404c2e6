/*
 * Lets the user pick one value out of a nested mapping through a modal dialog with a text outline.
 * The constructor checks the mapping, builds the widgets and then walks the mapping, producing the
 * outline lines and a parallel list of field paths. A click turns the row number into a path, the
 * path into a value in dataset, and stores both for the caller. pick_loader_dict_field wraps this
 * in one blocking call and returns the stored value once the dialog is accepted.
 */
#include "zolvix_ext_voxmark/utils/field_picker_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStringListModel>
#include <QVBoxLayout>
#include <mutex>
#include <stdexcept>

#include "plotkit/options.h"
#include "zolvix_ext_voxmark/ui/modal_run.h"

namespace voxmark {

namespace {

// Outline elements: ancestor units, connectors and the two icons.
const QString kBarUnit = QString::fromUtf8("\xE2\x94\x82   ");      // "│   "
// The two ancestor units and the two connectors are all four UTF-16 units long.
// _calculate_tree_depth steps through a line in chunks of four, so a change of width here must be
// matched there.
const QString kBlankUnit = QStringLiteral("    ");
const QString kTee = QString::fromUtf8("\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ");    // "├── "
const QString kElbow = QString::fromUtf8("\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ");  // "└── "
const QString kStackedIcon = QString::fromUtf8("\xF0\x9F\x97\x84\xEF\xB8\x8F ");    // "🗄️ "
const QString kDataIcon = QString::fromUtf8("\xF0\x9F\x94\xA2 ");                   // "🔢 "

// Builds the bracketed suffix of an outline line. Containers show their item count and arrays
// their type and shape, so no contents are written out for them; text is shown in full, and kinds
// without a case of their own fall back to kind name and repr.
QString descriptor(const nd::Value& v) {
  switch (v.kind()) {
    case nd::Value::Kind::Array: {
      const nd::Array& a = v.as_array();
      return QStringLiteral(" [array %1, %2]")
          .arg(QString::fromUtf8(nd::dtype_name(a.dtype()).data(),
                                 static_cast<int>(nd::dtype_name(a.dtype()).size())),
               QString::fromStdString(nd::shape_str(a.shape())));
    }
    case nd::Value::Kind::Dict:
      return QStringLiteral(" [dict, %1 items]").arg(v.as_dict().size());
    case nd::Value::Kind::List:
      return QStringLiteral(" [list, %1 items]").arg(v.as_list().size());
    case nd::Value::Kind::None:
      return QStringLiteral(" [NoneType, None]");
    case nd::Value::Kind::Text:
      return QStringLiteral(" [str, %1]").arg(QString::fromUtf8(v.as_text()));
    default: {
      const std::string_view kind = v.kind_name();
      return QStringLiteral(" [%1, %2]")
          .arg(QString::fromUtf8(kind.data(), static_cast<int>(kind.size())),
               QString::fromStdString(v.repr()));
    }
  }
}

int g_module_setup_count = 0;
// If the set-up throws, the flag stays unset, so the next call tries again and the count does not
// rise.
std::once_flag g_module_setup_once;

}  // namespace

void field_picker_module_setup() {
  std::call_once(g_module_setup_once, [] {
    // The same dark, slightly translucent view background as the workbench window
    // ("#151515" with alpha 60 as two hexadecimal digits), though the picker shows no view.
    plotkit::setConfigOption(
        QStringLiteral("background"),
        QStringLiteral("#151515") + QStringLiteral("%1").arg(60, 2, 16, QLatin1Char('0')));
    ++g_module_setup_count;
  });
}

int field_picker_module_setup_count() { return g_module_setup_count; }

namespace {
// The dialog's parent, once the module is set up and `data` has passed its check.
QWidget* checked_parent(QWidget* parent, const std::optional<nd::Value>& data) {
  // Called from the base-class initializer, so both the set-up and the type check happen before
  // QDialog is constructed; bad input throws without a dialog having been made.
  field_picker_module_setup();
  if (data && !data->is_dict())
    throw std::invalid_argument("SelectLoaderFieldDialog: data must be a dict or nothing, got " +
                                std::string(data->kind_name()));
  return parent;
}
}  // namespace

// Meant for display, as the text can be ambiguous: the single key "a.b" and the key "a" followed
// by "b" both give "a.b". An empty path gives an empty string.
QString field_path_text(const FieldPath& path) {
  QStringList parts;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string>(&step))
      parts << QString::fromStdString(*key);
    else
      parts << QStringLiteral("[%1]").arg(std::get<std::size_t>(step));
  }
  return parts.join('.');
}

// Walks down from `data` one step at a time. An empty path returns the address of `data` itself,
// so the result must not outlive the value passed in.
const nd::Value* value_at(const nd::Value& data, const FieldPath& path) {
  const nd::Value* cur = &data;
  for (const auto& step : path) {
    // The type of the step decides the lookup: the string "1" is looked up in a dict and fails on
    // a list, while the index 1 does the reverse.
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (!cur->is_dict()) return nullptr;
      cur = cur->as_dict().find(*key);
      if (!cur) return nullptr;
    } else {
      const std::size_t i = std::get<std::size_t>(step);
      if (!cur->is_list() || i >= cur->as_list().size()) return nullptr;
      cur = &cur->as_list()[i];
    }
  }
  return cur;
}

SelectLoaderFieldDialog::SelectLoaderFieldDialog(QWidget* parent, std::optional<nd::Value> mapping,
                                                 const QString& title)
    : QDialog(checked_parent(parent, mapping)) {
  // The move comes after the base initializer has checked `mapping`. dataset has to be filled
  // before any click, because clicks are resolved against it and not against the outline.
  dataset = std::move(mapping);
  setWindowTitle(title);
  setModal(true);
  resize(360, 320);
  // Has to run before _populate_fields, which installs its model on the list_view created here.
  _setup_ui();
  if (dataset) _populate_fields(*dataset);
}

void SelectLoaderFieldDialog::_setup_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel(tr("Selected data field:"), this));
  line_edit_selected_field = new QLineEdit(this);
  line_edit_selected_field->setReadOnly(true);
  row->addWidget(line_edit_selected_field);
  layout->addLayout(row);
  list_view = new QListView(this);
  layout->addWidget(list_view);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  // Only a click picks a line: moving the current row with the keyboard picks nothing.
  connect(list_view, &QListView::clicked, this, &SelectLoaderFieldDialog::_on_list_clicked);
  connect(buttons, &QDialogButtonBox::accepted, this, &SelectLoaderFieldDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SelectLoaderFieldDialog::reject);
}

// Rebuilds the outline and the row paths together, so that row i of the model belongs to
// row_paths_[i]. `root` should be the mapping held in dataset, since a later click follows the
// path there.
void SelectLoaderFieldDialog::_populate_fields(const nd::Value& root) {
  QStringList keys;
  std::vector<FieldPath> paths;
  _extract_keys_recursive(root, keys, 0, {}, &paths, {});
  auto* model = new QStringListModel(this);
  model->setStringList(keys);
  // The view is switched to the new model before the old one is scheduled for deletion. setModel
  // takes no ownership, so without deleteLater old models would pile up as children of the dialog
  // until it closes.
  list_view->setModel(model);
  if (model_) model_->deleteLater();
  model_ = model;
  row_paths_ = std::move(paths);
}

void SelectLoaderFieldDialog::_extract_keys_recursive(const nd::Value& data, QStringList& keys,
                                                      int depth,
                                                      const QStringList& parent_prefixes,
                                                      std::vector<FieldPath>* paths,
                                                      const FieldPath& parent_path) {
  // The value pointer refers into `data`, which must stay unchanged during the walk; nothing is
  // copied for the outline.
  struct Item {
    QString key;
    PathStep step;
    const nd::Value* value;
  };
  std::vector<Item> items;
  if (data.is_dict()) {
    for (const auto& [k, v] : data.as_dict()) items.push_back({QString::fromStdString(k), k, &v});
  } else if (data.is_list()) {
    const auto& l = data.as_list();
    for (std::size_t i = 0; i < l.size(); ++i)
      items.push_back({QStringLiteral("[%1]").arg(i), i, &l[i]});
  } else {
    // Reached only when the starting value is no container, because the recursion below enters
    // dicts and lists alone. value_at cannot follow the "data" step, as there is no dict to look
    // it up in.
    items.push_back({QStringLiteral("data"), std::string("data"), &data});
  }
  const QString tree_prefix = parent_prefixes.join(QString());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool is_last_item = i + 1 == items.size();
    const nd::Value& value = *items[i].value;
    const bool container = value.is_dict() || value.is_list();
    // Top-level lines carry no connector. Below them the last sibling gets the elbow and the
    // others the tee, which is why the items are collected first: the loop must know which one is
    // last.
    const QString tree_symbol = depth == 0 ? QString() : (is_last_item ? kElbow : kTee);
    // Icons mark containers at the top level and plain values below it; plain values at the top
    // and nested containers get none.
    const QString icon = container ? (depth == 0 ? kStackedIcon : QString())
                                   : (depth > 0 ? kDataIcon : QString());
    keys << tree_prefix + tree_symbol + icon + items[i].key + descriptor(value);
    FieldPath path = parent_path;
    path.push_back(items[i].step);
    // One path is added per line, before the children are visited, so lines and paths keep the
    // same pre-order and the same index.
    if (paths) paths->push_back(path);
    if (container) {
      QStringList child_prefixes = parent_prefixes;
      // Children of a top-level entry get no ancestor unit, as that entry has no connector to
      // continue. Deeper down, the children of a tee line get the bar and those of an elbow line
      // the blank unit, so the vertical line ends at the last sibling.
      if (depth > 0) child_prefixes << (is_last_item ? kBlankUnit : kBarUnit);
      _extract_keys_recursive(value, keys, depth + 1, child_prefixes, paths, path);
    }
  }
}

// For "│   └── 🔢 ILM" the bar unit counts one and the elbow one more, giving 2. The scan stops at
// the first chunk that is no ancestor unit, so a top-level line gives 0.
int SelectLoaderFieldDialog::_calculate_tree_depth(const QString& line) {
  int depth = 0;
  qsizetype p = 0;
  while (p < line.size()) {
    const QString chunk = line.mid(p, 4);
    if (chunk == kBarUnit || chunk == kBlankUnit) {
      ++depth;
      p += 4;
    } else {
      if (chunk == kTee || chunk == kElbow) ++depth;
      break;
    }
  }
  return depth;
}

// Outline elements are removed wherever they occur, even inside a key. "│   └── 🔢 ILM [array ...]"
// becomes "ILM", and a line for the key "left eye" gives "left".
QString SelectLoaderFieldDialog::_extract_key_from_tree_line(const QString& line) {
  QString cleaned = line;
  for (const QString& element : {kBarUnit, kBlankUnit, kTee, kElbow, kStackedIcon, kDataIcon})
    cleaned.remove(element);
  cleaned = cleaned.trimmed();
  if (cleaned.isEmpty()) return {};
  return cleaned.split(' ').first();
}

// A recorded path has at least one step, so an empty result can only mean that the row does not
// exist; _on_list_clicked relies on this.
FieldPath SelectLoaderFieldDialog::_row_path(int row) const {
  if (row < 0 || static_cast<std::size_t>(row) >= row_paths_.size()) return {};
  return row_paths_[static_cast<std::size_t>(row)];
}

QString SelectLoaderFieldDialog::_build_key_path(int current_index) const {
  return field_path_text(_row_path(current_index));
}

std::optional<nd::Value> SelectLoaderFieldDialog::_get_nested_value(const nd::Value& data,
                                                                    const QString& key_path) {
  static const QRegularExpression index_re(QStringLiteral("\\[(\\d+)\\]"));
  const nd::Value* cur = &data;
  // For "info.scans[1]" the segment "info" is a key lookup, then "scans" is looked up and index 1
  // applied to the list found. Empty segments change nothing, so an empty path returns `data`
  // itself.
  for (const QString& segment : key_path.split('.')) {
    const qsizetype bracket = segment.indexOf('[');
    const QString base = bracket < 0 ? segment : segment.left(bracket);
    if (!base.isEmpty()) {
      if (!cur->is_dict()) return std::nullopt;
      cur = cur->as_dict().find(base.toStdString());
      if (!cur) return std::nullopt;
    }
    if (bracket >= 0) {
      auto it = index_re.globalMatch(segment.mid(bracket));
      while (it.hasNext()) {
        bool ok = false;
        const qulonglong n = it.next().captured(1).toULongLong(&ok);
        // `ok` is false when the digits overflow the integer type; this ends the lookup like an
        // index past the end.
        if (!ok || !cur->is_list() || n >= cur->as_list().size()) return std::nullopt;
        cur = &cur->as_list()[n];
      }
    }
  }
  return *cur;
}

void SelectLoaderFieldDialog::_on_list_clicked(const QModelIndex& index) {
  if (!list_view->model() || !dataset || !index.isValid()) return;
  const FieldPath path = _row_path(index.row());
  if (path.empty()) return;
  const nd::Value* v = value_at(*dataset, path);
  // A path that leads nowhere still counts as a pick and stores None, so no value from an earlier
  // click remains.
  selected_data = v ? *v : nd::Value();
  selected_field_path = field_path_text(path);
  picked_ = true;
  line_edit_selected_field->setText(selected_field_path);
}

void SelectLoaderFieldDialog::accept() {
  // Returning without QDialog::accept keeps the dialog open after the warning. The test uses
  // picked_ because neither an empty path text nor a None value proves that nothing was clicked.
  if (!picked_) {
    const ActivationBack back(this);
    QMessageBox::warning(this, QStringLiteral("Warning"),
                         QStringLiteral("Please select a data field."));
    return;
  }
  QDialog::accept();
}

std::optional<nd::Value> pick_loader_dict_field(const nd::Value& data, QWidget* parent,
                                                const QString& title) {
  field_picker_module_setup();
  // Stricter than the constructor, which also takes an absent mapping. Checking here first makes
  // the error name this function.
  if (!data.is_dict())
    throw std::invalid_argument("pick_loader_dict_field: data must be a dict, got " +
                                std::string(data.kind_name()));
  SelectLoaderFieldDialog dialog(parent, data, title);
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.raise();
  dialog.activateWindow();
  // Only a cancel is nothing: a picked field that holds None comes back as None, so that the
  // caller can tell the loader's answer from the user's cancel.
  if (run_modal(dialog) != QDialog::Accepted) return std::nullopt;
  // accept lets the dialog close only after a click, so selected_data has been set by now. It is
  // returned by value because the dialog is destroyed on return.
  return dialog.selected_data;
}

}  // namespace voxmark
