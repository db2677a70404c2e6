#pragma once
// The modal dialog in which the user enters the name, colour and description of a new label.
// The name field offers the existing labels' names; a name equal to an existing one fills in
// that label's colour and description, any other name resets them to cyan and an empty text.
// The dialog never changes the list it is given and validates nothing: the caller refuses a
// name that is already taken.

#include <QDialog>
#include <QString>
#include <memory>
#include <vector>

#include "zolvix_ext_voxmark/core/label_catalogue.h"

class Ui_LabelCreatePanel;

namespace voxmark {

class LabelCreateDialog : public QDialog {
  Q_OBJECT
 public:
  /// Colour shown while the name field holds no existing name.
  static inline const QString kDefaultColor = QStringLiteral("#00FFFF");

  /// `parentWindow` is the Qt parent (it must be passed, it may be null); `label_list` the
  /// caller's list of existing labels, read while the dialog runs (it must outlive the dialog).
  LabelCreateDialog(QWidget* parentWindow, const core::LabelList* label_list = nullptr,
                    const QString& theme = QStringLiteral("dark"));
  ~LabelCreateDialog() override;

  void setupUI();

  QWidget* parentWindow = nullptr;
  QString theme;
  const core::LabelList* label_list = nullptr;
  std::unique_ptr<Ui_LabelCreatePanel> ui;

  /// Results, empty until accept(); label_color then holds red, green and blue.
  QString label_name;
  std::vector<int> label_color;
  QString label_description;

 public Q_SLOTS:
  /// Refreshes colour and description for the name now in the name field.
  void onNameChanged(const QString& name);
  /// Takes the three results from the fields and closes the dialog as accepted.
  void accept() override;
};

}  // namespace voxmark
