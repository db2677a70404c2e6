/*
 * Shows one label entry in a form and, on acceptance, copies the fields into the result members
 * for the caller to apply. The colour helpers convert between a label's integer list and QColor
 * for this dialog and for other label widgets.
 */
#include "zolvix_ext_voxmark/LabelEditDialog.h"

#include <algorithm>

#include "plotkit/ColorButton.h"
#include "plotkit/options.h"
#include "zolvix_ext_voxmark/LabelEditPanel/LabelEditPanel.h"

namespace voxmark {

QColor labelColorToQColor(const std::vector<int>& colorbutton) {
  if (colorbutton.size() < 3) return QColor(0, 0, 0);
  // For example {300, -5, 10} becomes (255, 0, 10) with alpha 255; a fourth component is clamped
  // in the same way and used as alpha.
  auto c = [&](std::size_t i) { return std::clamp(colorbutton[i], 0, 255); };
  return QColor(c(0), c(1), c(2), colorbutton.size() >= 4 ? c(3) : 255);
}

std::vector<int> qcolorToRgb(const QColor& color) {
  return {color.red(), color.green(), color.blue()};
}

void applyDialogViewBackground() {
  // The static initialiser runs once per process, on the first call, so later calls do not set the
  // option again.
  static const bool applied = [] {
    // 60 is written as two hex digits, 3c, which makes the value "#1515153c".
    plotkit::setConfigOption(QStringLiteral("background"),
                             QStringLiteral("#151515") + QStringLiteral("%1").arg(60, 2, 16, QLatin1Char('0')));
    return true;
  }();
  (void)applied;
}

LabelEditDialog::LabelEditDialog(QWidget* parentWindow_, const core::LabelEntry* label_,
                                 const QString& theme_)
    : QDialog(parentWindow_), parentWindow(parentWindow_), theme(theme_), label(label_) {
  applyDialogViewBackground();
  setupUI();
}

LabelEditDialog::~LabelEditDialog() = default;

void LabelEditDialog::setupUI() {
  ui = std::make_unique<Ui_LabelEditPanel>();
  ui->setupUi(this);
  if (!label) return;  // nothing to show: the fields stay as the form made them
  ui->lineEdit_name->setText(QString::fromStdString(label->label));
  ui->pushButton_color->setColor(labelColorToQColor(label->colorbutton), false);
  ui->textEdit_discrip->setPlainText(QString::fromStdString(label->description));
}

void LabelEditDialog::accept() {
  label_name = ui->lineEdit_name->text();
  label_color = qcolorToRgb(ui->pushButton_color->color());
  label_description = ui->textEdit_discrip->toPlainText();
  QDialog::accept();
}

}  // namespace voxmark
