#pragma once
// IntakeSettings: the host's data-source settings dialog. The host's own dialog shows a source
// line with buttons to browse for a folder or a file; the three hooks on_browse_folder,
// on_browse_file and on_text_changed are virtual so that a derived settings dialog can give them
// its own meaning.
//
// A derived dialog that builds its own window uses the protected constructor, which makes a bare
// QDialog and builds nothing.

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace zolvix {

class IntakeSettings : public QDialog {
  Q_OBJECT

 public:
  /// The host's own dialog: title "Intake Settings", a "Source:" line, "Browse Folder...",
  /// "Browse File..." and OK/Cancel.
  explicit IntakeSettings(QWidget* parent = nullptr);

  /// The source chosen in the host's own dialog (empty in a derived dialog).
  QString source() const;

 public Q_SLOTS:
  /// Host: asks for a folder and writes it into the source line.
  virtual void on_browse_folder();
  /// Host: asks for a file and writes it into the source line.
  virtual void on_browse_file();
  /// Host: called with the source line's text whenever it changes; does nothing here.
  virtual void on_text_changed(const QString& text);

 protected:
  struct NoWindow {};
  /// A bare dialog with `parent` as its Qt parent: no widget, no layout, no connection.
  IntakeSettings(QWidget* parent, NoWindow);

 private:
  QLineEdit* line_edit_source_ = nullptr;
};

}  // namespace zolvix
