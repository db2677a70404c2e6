#pragma once
// The modal dialog in which the user changes the name, colour and description of one label.
// It never changes the entry it is given; after an accepted run the caller reads label_name,
// label_color (red, green, blue) and label_description.

#include <QColor>
#include <QDialog>
#include <QString>
#include <memory>
#include <vector>

#include "zolvix_ext_voxmark/core/label_catalogue.h"

class Ui_LabelEditPanel;

namespace voxmark {

/// A label colour (three or four integers 0..255) as a QColor; components are clamped to
/// 0..255, and a colour of fewer than three components shows as black.
QColor labelColorToQColor(const std::vector<int>& colorbutton);
/// Red, green and blue of `color` as three integers; the alpha component is dropped.
std::vector<int> qcolorToRgb(const QColor& color);
/// Sets the toolkit's view background option ("#151515" with alpha 60) that the label dialogs
/// and the image-list dialog set when they are first used.
void applyDialogViewBackground();

class LabelEditDialog : public QDialog {
  Q_OBJECT
 public:
  /// `parentWindow` is the Qt parent (it must be passed, it may be null); `label` the entry
  /// to edit, read once while the dialog is built.
  LabelEditDialog(QWidget* parentWindow, const core::LabelEntry* label = nullptr,
                  const QString& theme = QStringLiteral("dark"));
  ~LabelEditDialog() override;

  void setupUI();

  QWidget* parentWindow = nullptr;
  QString theme;
  const core::LabelEntry* label = nullptr;
  std::unique_ptr<Ui_LabelEditPanel> ui;

  /// Results, empty until accept().
  QString label_name;
  std::vector<int> label_color;
  QString label_description;

 public Q_SLOTS:
  /// Takes the three results from the fields and closes the dialog as accepted.
  void accept() override;
};

}  // namespace voxmark
