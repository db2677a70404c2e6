#pragma once
// The image-list import dialog: the user assembles a list of image paths from one of three
// sources (a text file listing paths, a folder searched with a file-name pattern, or a
// selection of files); after an accepted run `selected_vol` holds the list of the source whose
// radio button is checked.

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "zolvix_ext_voxmark/ui/slot_guard.h"

class QMessageBox;
class Ui_DialogLoadVolumData;

namespace voxmark {

/// A pattern that the glob rules refuse: an absolute pattern, an empty one, or "**" inside a
/// longer name component.
class GlobPatternError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class LoadImageDlg : public QDialog {
  Q_OBJECT
 public:
  /// Per source its current list of paths; each is nothing until that source is filled.
  struct VolList {
    std::optional<QStringList> file_list;
    std::optional<QStringList> folder;
    std::optional<QStringList> explorer;
    /// The keys in their order: "file_list", "folder", "explorer".
    static QStringList keys();
    /// The list under `key`; throws std::out_of_range for another key.
    std::optional<QStringList>& operator[](const QString& key);
    const std::optional<QStringList>& operator[](const QString& key) const;
  };

  /// The file and message dialogs the handlers open. They default to the Qt dialogs; tests
  /// replace them to answer without a modal loop.
  struct Prompts {
    std::function<QString(QWidget* parent, const QString& title, const QString& dir,
                          const QString& filter)>
        getOpenFileName;
    std::function<QStringList(QWidget* parent, const QString& title, const QString& dir,
                              const QString& filter)>
        getOpenFileNames;
    std::function<QString(QWidget* parent, const QString& title, const QString& dir)>
        getExistingDirectory;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    /// Runs a modal message box (the critical box of a failed action); QMessageBox::exec when
    /// null.
    std::function<int(QMessageBox&)> runMessageBox;
  };

  /// `parentWindow` is the Qt parent (it must be passed, it may be null).
  explicit LoadImageDlg(QWidget* parentWindow, const QString& theme = QStringLiteral("dark"));
  ~LoadImageDlg() override;

  void setupUI();

  /// Paths below `folder` whose path relative to it matches `pattern` (components separated by
  /// "/", "*", "?" and "[...]" within a name, "**" alone for any depth of folders). Without
  /// recursion the pattern applies inside `folder`; with recursion inside `folder` and every
  /// folder below it, a folder's own matches first. Files and folders both match; folders
  /// reached through symbolic links are not entered; the order is the file system's. A
  /// missing folder gives an empty list; unreadable folders are skipped.
  /// Throws GlobPatternError for a pattern the rules refuse.
  static QStringList _matchFiles(const QString& folder, const QString& pattern,
                                 bool recursive = true);

  QWidget* parentWindow = nullptr;
  QString theme;
  std::optional<QStringList> selected_vol;
  VolList vol_list;
  std::unique_ptr<Ui_DialogLoadVolumData> ui;
  Prompts prompts;

  /// Tells the user of a failed action of the dialog (a source chosen, a file or folder
  /// picked, the folder's pattern edited): a critical box run through prompts.runMessageBox.
  /// Tests make one fail through its beforeAction.
  ActionReporter& actionReporter() { return _action_reporter; }

 public Q_SLOTS:
  void imageSourceChanged();
  void loadImageList();
  void loadImageFolder();
  void updateImageListFolder();
  void loadImageExplorer();
  /// Copies the checked source's list into selected_vol and closes the dialog as accepted.
  void accept() override;

 private:
  ActionReporter _action_reporter;
};

}  // namespace voxmark
