#include "zolvix_ext_voxmark/LabelListTree.h"

#include <QByteArray>
#include <QHeaderView>
#include <QImage>
#include <QPixmap>
#include <QPushButton>

#include "common/guard.h"
#include "common/logging.h"
#include "zolvix_ext_voxmark/list_row_icons.h"
#include "plotkit/ColorButton.h"
#include "zolvix_ext_voxmark/LabelEditDialog.h"

VOXMARK_LOGGER(lcLabelListTree, "zolvix_ext_voxmark.LabelListTree")

namespace voxmark {

namespace {

// The row markers are shared with the other list (list_row_icons.h); the edit button's pencil
// (36 x 36) is a PNG image as base64 text.
using list_icons::kSelectedOff;
using list_icons::kSelectedOn;
const char kEdit[] =
    "iVBORw0KGgoAAAANSUhEUgAAACQAAAAkCAYAAADhAJiYAAAACXBIWXMAAA7EAAAOxAGVKw4bAAAC0UlEQVRYw+3W0UtTURwH"
    "8O/v3I2Ymai0OcE1zejFJEEL694NK5C0lx5a+BAi0Wv4FkEREZUvBdEfEFEPpRTVgxpZabu7AzMsSU2SlGYQpCUtc8x5z+mh"
    "NiRr3rndCtr36XL4cfhwfuece4Bs/pEoilIty/JBACxZnfQnMB6PZw+AABH53G53USgU6gYg/grI4/G0QIibJTm5VF1op8m5"
    "cE0ylGQypkkIcT3XapXaqmpJtjsR4wJj4dnfoiRT2yT4LYAkK5NQX+yCTbKgMr8wKUoyC0MQnRscZGndD6aOcvTPTKN2fdGK"
    "qIyDvF7vboLoctlhaTsMaWMxsKUU6HoeW4b6GI1ici5c43K5Rqempkaw0hFcDQaCJzB5Od/HK9zAmWbg0+I8Tr8cwOxCFOFY"
    "DONfPusAQERv4nOQ2ZilGXkLnLoGWIQVRMDXWGwBRI2qqj7K6B4yggEARz5Q5gQeDnEscA4iOqKq6p2lNZZ0MbIs7zKCAYDw"
    "PHC1BzpB6MSkZr/f3/5zDaWLkRh1G8UcvwL93TQWQazR7/c//lUd/UuYVYNWi9G5aNA0rTfZ3CmDFEWpY4T7ZmBSBpmNSemU"
    "KYpSR4QHLjuYWZhUQAxArxDAAQ9gFMMF9mqa1pdKF5jBi682/n3pLsPAa2OYQCDQl+oeNQQSQvgkiYkLJ1uQl2vD2RvLUZnA"
    "GAUxxqipurKcyt1OnDt2aBkqgZlBLB2MoX+Z1+vdwTlv9e2TUVriwLq1Nmyv2gxt4BV6BnU4CwQu3/uB4WhIB2NoheLt2rZ1"
    "U2Ks2FGAE0d90HWOi7eB0AehZwJj5JQl2pVjW4P5SBRPh8YRfDaGweEJEb/HiFi9qqpPMvFyoBXatZNzrlVVlMFqkTA4PCF0"
    "nRNj9F4ItOu63hEMBvsB8Ey9q5KuEOe8EQBejEwijuCcdwQCmUUYBkUikfM2mw2c804zEdlkk81/nW9G/62ZxtSXYgAAAABJ"
    "RU5ErkJggg==";

}  // namespace

std::optional<QIcon> LabelListTree::getIcon(const QString& iconName) {
  auto iconFromBase64 = [](const char* base64) {
    const QByteArray bytes = QByteArray::fromBase64(QByteArray(base64));
    const QImage image = QImage::fromData(bytes);
    return QIcon(QPixmap::fromImage(image));
  };
  if (iconName == QLatin1String("selected_off")) return iconFromBase64(kSelectedOff);
  if (iconName == QLatin1String("selected_on")) return iconFromBase64(kSelectedOn);
  if (iconName == QLatin1String("edit")) return iconFromBase64(kEdit);
  return std::nullopt;
}

LabelListTree::LabelListTree(QWidget* parent, const core::LabelList& data)
    : plotkit::TreeWidget(parent) {
  runDialog = [](QDialog& dialog) { return dialog.exec(); };
  setRootIsDecorated(false);
  setColumnCount(3);
  setHeaderLabels({QStringLiteral("Label"), QStringLiteral("Color"), QStringLiteral("Edit")});
  clear();
  data_map.clear();
  setIconSize(QSize(12, 24));
  default_icon = getIcon(QStringLiteral("selected_off")).value_or(QIcon());
  selected_icon = getIcon(QStringLiteral("selected_on")).value_or(QIcon());
  connect(this, &QTreeWidget::itemSelectionChanged, this,
          common::guard_slot(lcLabelListTree(), "label selection", [this] { onSelectionChanged(); }));
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
  header()->setSectionResizeMode(1, QHeaderView::Stretch);
  header()->setSectionResizeMode(2, QHeaderView::Fixed);
  header()->resizeSection(2, 20);
  setAlternatingRowColors(false);
  _edit_icon = getIcon(QStringLiteral("edit")).value_or(QIcon());
  for (std::size_t i = 0; i < data.size(); ++i) addTopLevelItemWithButtons(static_cast<int>(i), data[i]);
}

LabelListTree::~LabelListTree() = default;

void LabelListTree::setListData(const core::LabelList& data) {
  clear();
  data_map.clear();
  for (std::size_t i = 0; i < data.size(); ++i) addTopLevelItemWithButtons(static_cast<int>(i), data[i]);
}

void LabelListTree::addTopLevelItemWithButtons(int idx, const core::LabelEntry& item_data) {
  auto* item = new QTreeWidgetItem(
      this, QStringList{QString::fromStdString(item_data.label), QString(), QString()});
  item->setToolTip(0, QString::fromStdString(item_data.description));
  item->setIcon(0, default_icon);
  data_map[idx] = RowRecord{item, item_data};

  auto* colorButton = new plotkit::ColorButton(nullptr, labelColorToQColor(item_data.colorbutton));
  setItemWidget(item, 1, colorButton);
  // Only a colour the user picked is reported; colours set from code are not.
  connect(colorButton, &plotkit::ColorButton::sigColorChanged, this,
          common::guard_slot(lcLabelListTree(), "label colour change",
                             [this, idx](plotkit::ColorButton*) { onColorChange(idx); }));

  auto* editButton = new QPushButton();
  editButton->setIconSize(QSize(20, 20));
  editButton->setMaximumWidth(30);
  editButton->setIcon(_edit_icon);
  editButton->setStyleSheet(QStringLiteral("border: none;"));
  setItemWidget(item, 2, editButton);
  connect(editButton, &QPushButton::clicked, this,
          common::guard_slot(lcLabelListTree(), "label edit", [this, idx](bool) {
            // The entry is read when the button is clicked, so the dialog shows the entry as it
            // is now (a colour picked since the row was built included).
            auto it = data_map.find(idx);
            if (it != data_map.end()) onLabelEdit(idx, it->second.data);
          }));
}

core::LabelList LabelListTree::listData() const {
  core::LabelList out;
  out.reserve(data_map.size());
  for (const auto& [i, record] : data_map) out.push_back(record.data);
  return out;
}

void LabelListTree::setSelectedItem(int idx) {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (item) item->setSelected(i == idx);
  }
}

void LabelListTree::onSelectionChanged() {
  int selected = 0;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = topLevelItem(i);
    if (!item) continue;
    if (item->isSelected()) {
      item->setIcon(0, selected_icon);
      selected = i;
    } else {
      item->setIcon(0, default_icon);
    }
  }
  Q_EMIT SigSelectionChanged(selected);
}

void LabelListTree::onColorChange(int idx) {
  auto it = data_map.find(idx);
  if (it == data_map.end()) return;
  auto* button = qobject_cast<plotkit::ColorButton*>(itemWidget(it->second.item, 1));
  if (!button) return;
  it->second.data.colorbutton = qcolorToRgb(button->color());
  Q_EMIT SigDataChanged(idx, listData());
}

void LabelListTree::onLabelEdit(int idx, const core::LabelEntry& item_data) {
  const core::LabelEntry entry = item_data;  // the row may be rebuilt while the dialog runs
  LabelEditDialog dialog(this, &entry);
  if (runDialog(dialog) != QDialog::Accepted) return;

  auto it = data_map.find(idx);
  if (it == data_map.end()) return;  // the rows were replaced while the dialog was open
  QTreeWidgetItem* item = it->second.item;
  const QString name = dialog.label_name;
  const QString description = dialog.label_description;
  item->setText(0, name);
  item->setToolTip(0, description);
  if (auto* button = qobject_cast<plotkit::ColorButton*>(itemWidget(item, 1)))
    button->setColor(labelColorToQColor(dialog.label_color), false);
  core::LabelEntry& data = it->second.data;
  data.label = name.toStdString();
  data.colorbutton = dialog.label_color;
  data.description = description.toStdString();
  Q_EMIT SigDataChanged(idx, listData());
}

}  // namespace voxmark
