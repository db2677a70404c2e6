/*
 * Lets the user type or browse for one source path in a modal dialog. The buttons and the line
 * edit reach the virtual hooks through connections, and the line edit's text is the only copy of
 * the choice, which source() reads back.
 */
#include "zolvix/utils/intakeSettingsDlg.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace zolvix {

IntakeSettings::IntakeSettings(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Intake Settings"));
  setModal(true);
  auto* grid = new QGridLayout(this);
  line_edit_source_ = new QLineEdit(this);
  auto* browse_folder = new QPushButton(QStringLiteral("Browse Folder..."), this);
  auto* browse_file = new QPushButton(QStringLiteral("Browse File..."), this);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  grid->addWidget(new QLabel(QStringLiteral("Source:"), this), 0, 0);
  grid->addWidget(line_edit_source_, 0, 1, 1, 2);
  grid->addWidget(browse_folder, 1, 1);
  grid->addWidget(browse_file, 1, 2);
  grid->addWidget(buttons, 2, 0, 1, 3);
  connect(browse_folder, &QPushButton::clicked, this, [this] { on_browse_folder(); });
  connect(browse_file, &QPushButton::clicked, this, [this] { on_browse_file(); });
  connect(line_edit_source_, &QLineEdit::textChanged, this,
          [this](const QString& t) { on_text_changed(t); });
  // OK closes the dialog without checking the path, so a caller may get an empty or nonexistent
  // source.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Leaves line_edit_source_ null, which is why source() and both browse hooks test it before use.
IntakeSettings::IntakeSettings(QWidget* parent, NoWindow) : QDialog(parent) {}

QString IntakeSettings::source() const {
  return line_edit_source_ ? line_edit_source_->text() : QString();
}

void IntakeSettings::on_browse_folder() {
  if (!line_edit_source_) return;
  const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Folder"),
                                                        line_edit_source_->text());
  // A cancelled file dialog returns an empty string, and the old source then stays. Writing a
  // different path emits textChanged, so on_text_changed runs for browsed paths as well as typed
  // ones.
  if (!dir.isEmpty()) line_edit_source_->setText(dir);
}

void IntakeSettings::on_browse_file() {
  if (!line_edit_source_) return;
  const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Select File"),
                                                    line_edit_source_->text());
  if (!file.isEmpty()) line_edit_source_->setText(file);
}

void IntakeSettings::on_text_changed(const QString&) {}

}  // namespace zolvix
