/*
 * Fills the new-label form from the existing labels and keeps colour and description in step with
 * the typed name. The constructor stores the list pointer before setupUI() reads it; later name
 * edits reach onNameChanged(), which searches the same list, and accept() copies the fields into
 * the result members.
 */
#include "zolvix_ext_voxmark/LabelCreatePanel/LabelCreateDialog.h"

#include <QColor>

#include "plotkit/ColorButton.h"
#include "zolvix_ext_voxmark/LabelCreatePanel/LabelCreatePanel.h"
#include "zolvix_ext_voxmark/LabelEditDialog.h"

namespace voxmark {

LabelCreateDialog::LabelCreateDialog(QWidget* parentWindow_, const core::LabelList* label_list_,
                                     const QString& theme_)
    : QDialog(parentWindow_), parentWindow(parentWindow_), theme(theme_), label_list(label_list_) {
  applyDialogViewBackground();
  setupUI();
}

// Defined here because the header only forward-declares the form class, and unique_ptr needs the
// complete type to delete it.
LabelCreateDialog::~LabelCreateDialog() = default;

void LabelCreateDialog::setupUI() {
  ui = std::make_unique<Ui_LabelCreatePanel>();
  ui->setupUi(this);
  if (label_list)
    for (const core::LabelEntry& entry : *label_list)
      ui->comboBox_name->addItem(QString::fromStdString(entry.label));
  // Connected after the items were added: filling the box does not run onNameChanged.
  connect(ui->comboBox_name, &QComboBox::editTextChanged, this, &LabelCreateDialog::onNameChanged);
  // The first item added to an empty combo box becomes its current one, so colour and description
  // are set to match that name.
  if (label_list && !label_list->empty()) {
    const core::LabelEntry& first = label_list->front();
    ui->pushButton_color->setColor(labelColorToQColor(first.colorbutton), false);
    ui->textEdit_discrip->setPlainText(QString::fromStdString(first.description));
  } else {
    ui->pushButton_color->setColor(QColor(kDefaultColor), false);
  }
}

void LabelCreateDialog::onNameChanged(const QString& name) {
  if (label_list) {
    const std::string wanted = name.toStdString();
    for (const core::LabelEntry& entry : *label_list) {
      if (entry.label == wanted) {  // exact, case-sensitive; the first match wins
        ui->pushButton_color->setColor(labelColorToQColor(entry.colorbutton), false);
        ui->textEdit_discrip->setPlainText(QString::fromStdString(entry.description));
        return;
      }
    }
  }
  ui->pushButton_color->setColor(QColor(kDefaultColor), false);
  ui->textEdit_discrip->setPlainText(QString());
}

void LabelCreateDialog::accept() {
  label_name = ui->comboBox_name->currentText();
  label_color = qcolorToRgb(ui->pushButton_color->color());
  label_description = ui->textEdit_discrip->toPlainText();
  // The results are stored before the base call ends the run, so they are ready when exec()
  // returns.
  QDialog::accept();
}

}  // namespace voxmark
