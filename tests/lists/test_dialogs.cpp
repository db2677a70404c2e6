// The add-label dialog and the image-list import dialog.
#include <gtest/gtest.h>

#include "qt_printers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <algorithm>

#include "plotkit/ColorButton.h"
#include "plotkit/options.h"
#include "zolvix_ext_voxmark/DialogLoadVolumData/ImportStackPanel.h"
#include "zolvix_ext_voxmark/DialogLoadVolumData/StackImportDialog.h"
#include "zolvix_ext_voxmark/LabelCreatePanel/LabelCreateDialog.h"
#include "zolvix_ext_voxmark/LabelCreatePanel/LabelCreatePanel.h"

using voxmark::LabelCreateDialog;
using voxmark::LoadImageDlg;
using voxmark::core::LabelList;

// ---- add-label dialog ------------------------------------------------------------------------

TEST(LabelCreateDialog, EmptyListGivesCyanAndEmptyTexts) {
  const LabelList none;
  LabelCreateDialog dialog(nullptr, &none);
  EXPECT_EQ(dialog.windowTitle(), "Add Label");
  EXPECT_EQ(dialog.theme, "dark");
  EXPECT_EQ(dialog.ui->comboBox_name->count(), 0);
  EXPECT_EQ(plotkit::getConfigOption("background").value<QColor>(), QColor(0x15, 0x15, 0x15, 0x3c));
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.label_name, "");
  EXPECT_EQ(dialog.label_color, (std::vector<int>{0, 255, 255}));
  EXPECT_EQ(dialog.label_description, "");
}

TEST(LabelCreateDialog, NameFieldFillsInExistingLabels) {
  const LabelList labels{{"Vessel", {255, 0, 0, 77}, "blood vessel"},
                         {"Fluid", {0, 0, 255}, "fluid pocket"},
                         {"Vessel", {1, 1, 1}, "second vessel"}};
  LabelCreateDialog dialog(nullptr, &labels);
  QComboBox* name = dialog.ui->comboBox_name;
  auto colour = [&] { return dialog.ui->pushButton_color->color(); };
  auto description = [&] { return dialog.ui->textEdit_discrip->toPlainText(); };
  ASSERT_EQ(name->count(), 3);
  // Opens on the first entry, its four-component colour included.
  EXPECT_EQ(name->currentText(), "Vessel");
  EXPECT_EQ(colour(), QColor(255, 0, 0, 77));
  EXPECT_EQ(description(), "blood vessel");

  name->setFocus();
  name->clearEditText();
  struct Step {
    QString text;
    QColor colour;
    QString description;
  };
  const QColor cyan(0, 255, 255);
  for (const Step& s : {Step{"F", cyan, ""}, Step{"Fl", cyan, ""}, Step{"Fluid", {0, 0, 255}, "fluid pocket"},
                        Step{"Fluids", cyan, ""}, Step{"fluid", cyan, ""},
                        Step{"Vessel", {255, 0, 0, 77}, "blood vessel"}}) {
    SCOPED_TRACE(s.text.toStdString());
    name->setEditText(s.text);
    EXPECT_EQ(colour(), s.colour);
    EXPECT_EQ(description(), s.description);
  }
  // Typing key by key behaves the same.
  name->clearEditText();
  QTest::keyClicks(name->lineEdit(), "Flui");
  EXPECT_EQ(colour(), cyan);
  QTest::keyClicks(name->lineEdit(), "d");
  EXPECT_EQ(description(), "fluid pocket");

  // Choosing from the list replaces what the user had set.
  dialog.ui->pushButton_color->setColor(QColor(5, 5, 5), true);
  dialog.ui->textEdit_discrip->setPlainText("mine");
  name->setCurrentIndex(0);
  EXPECT_EQ(description(), "blood vessel");
  dialog.ui->textEdit_discrip->setHtml("<b>rich</b> text");
  dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.label_name, "Vessel");
  EXPECT_EQ(dialog.label_color, (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(dialog.label_description, "rich text");
  EXPECT_EQ(labels[0].description, "blood vessel");  // the caller's list is untouched
}

TEST(LabelCreateDialog, CancelLeavesTheResultsEmpty) {
  const LabelList labels{{"Vessel", {255, 0, 0}, "blood vessel"}};
  LabelCreateDialog dialog(nullptr, &labels);
  dialog.ui->comboBox_name->setEditText("New");
  dialog.ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(dialog.label_name.isEmpty());
  EXPECT_TRUE(dialog.label_color.empty());
  EXPECT_TRUE(dialog.label_description.isEmpty());

  LabelCreateDialog without(nullptr);  // no list at all: behaves as an empty one
  without.accept();
  EXPECT_EQ(without.label_color, (std::vector<int>{0, 255, 255}));
}

// ---- image-list import dialog ----------------------------------------------------------------

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_dialogs {

namespace {

void touch(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QStringList sorted(QStringList l) {
  l.sort();
  return l;
}

// root/a.png root/b.txt root/.hidden.png root/sub/c.png root/sub/deep/d.png root/link -> sub
struct Tree {
  QTemporaryDir dir;
  QString root;
  Tree() {
    root = dir.path();
    QDir(root).mkpath("sub/deep");
    touch(root + "/a.png");
    touch(root + "/b.txt");
    touch(root + "/.hidden.png");
    touch(root + "/sub/c.png");
    touch(root + "/sub/deep/d.png");
    QFile::link(root + "/sub", root + "/link");
  }
  QStringList paths(std::initializer_list<const char*> rel) const {
    QStringList out;
    for (const char* r : rel) out.append(root + "/" + r);
    return out;
  }
};

}  // namespace

TEST(LoadImageDlg, MatchFilesFollowsTheGlobRules) {
  Tree t;
  struct Case {
    const char* pattern;
    bool recursive;
    QStringList expected;
  };
  const Case cases[] = {
      {"*.png", false, t.paths({"a.png", ".hidden.png"})},
      {"*", false, t.paths({"a.png", "b.txt", ".hidden.png", "sub", "link"})},
      {"*.png", true,
       t.paths({"a.png", ".hidden.png", "sub/c.png", "sub/deep/d.png"})},  // link/ not entered
      {"?.png", false, t.paths({"a.png"})},
      {"[ab].*", false, t.paths({"a.png", "b.txt"})},
      {"[!a]*", false, t.paths({"b.txt", ".hidden.png", "sub", "link"})},
      {"*/c.png", false, t.paths({"sub/c.png", "link/c.png"})},
      {"**/d.png", false, t.paths({"sub/deep/d.png"})},
      {"sub/*", false, t.paths({"sub/c.png", "sub/deep"})},
      {"sub", false, t.paths({"sub"})},
      {"*.PNG", false, {}},
      {"missing", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << (c.recursive ? " recursive" : ""));
    // The order is the file system's: compare as sets.
    EXPECT_EQ(sorted(LoadImageDlg::_matchFiles(t.root, c.pattern, c.recursive)), sorted(c.expected));
  }
  // Recursive, a folder's own matches come before those of its subfolders.
  const QStringList rec = LoadImageDlg::_matchFiles(t.root, "*.png", true);
  EXPECT_LT(rec.indexOf(t.root + "/sub/c.png"), rec.indexOf(t.root + "/sub/deep/d.png"));
  EXPECT_LT(rec.indexOf(t.root + "/a.png"), rec.indexOf(t.root + "/sub/c.png"));
  // The folder text is normalised; a missing folder or a file gives nothing.
  EXPECT_EQ(LoadImageDlg::_matchFiles(t.root + "//./", "a.png", false), t.paths({"a.png"}));
  EXPECT_TRUE(LoadImageDlg::_matchFiles(t.root + "/nope", "*", true).isEmpty());
  EXPECT_TRUE(LoadImageDlg::_matchFiles(t.root + "/a.png", "*", true).isEmpty());
  for (const char* refused : {"/abs/*.png", "a**b", "x/**y"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(LoadImageDlg::_matchFiles(t.root, refused, false), voxmark::GlobPatternError);
  }
}

namespace {

// A dialog whose file and message dialogs answer from fields instead of opening.
struct ScriptedDlg {
  LoadImageDlg dlg{nullptr};
  QString openFile, folder;
  QStringList files;
  QStringList warnings;
  QStringList titles;
  ScriptedDlg() {
    dlg.prompts.getOpenFileName = [this](QWidget* p, const QString& title, const QString& dir,
                                         const QString& filter) {
      EXPECT_EQ(p, &dlg);
      EXPECT_TRUE(dir.isEmpty());
      titles.append(title + "|" + filter);
      return openFile;
    };
    dlg.prompts.getOpenFileNames = [this](QWidget*, const QString& title, const QString&,
                                          const QString& filter) {
      titles.append(title + "|" + filter);
      return files;
    };
    dlg.prompts.getExistingDirectory = [this](QWidget*, const QString& title, const QString&) {
      titles.append(title);
      return folder;
    };
    dlg.prompts.warning = [this](QWidget* p, const QString& title, const QString& text) {
      EXPECT_EQ(p, &dlg);
      warnings.append(title + "|" + text);
    };
  }
};

}  // namespace

TEST(LoadImageDlg, AcceptBeforeAnyFillGivesNothingAndOkAcceptsOnce) {
  ScriptedDlg s;
  LoadImageDlg& d = s.dlg;
  EXPECT_EQ(d.windowTitle(), "Load Volume Data");
  EXPECT_EQ(d.theme, "dark");
  EXPECT_EQ(d.ui->stackedWidget->currentIndex(), 0);
  EXPECT_TRUE(d.ui->radioButton_im_list->isChecked());
  EXPECT_EQ(LoadImageDlg::VolList::keys(), (QStringList{"file_list", "folder", "explorer"}));
  for (const QString& key : LoadImageDlg::VolList::keys()) EXPECT_FALSE(d.vol_list[key].has_value());
  QSignalSpy accepted(&d, &QDialog::accepted);
  d.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_FALSE(d.selected_vol.has_value());  // nothing, not an empty list
}

TEST(LoadImageDlg, ListFileEntriesKeepTheirLineEnds) {
  QTemporaryDir tmp;
  struct Case {
    const char* name;
    QByteArray bytes;
    QStringList expected;
  };
  const Case cases[] = {
      {"lf, no final end", "a.png\nb.png\nc.png", {"a.png\n", "b.png\n", "c.png"}},
      {"crlf and lone cr", "a\r\nb\rc\r\n", {"a\n", "b\n", "c\n"}},
      {"blank line", "a\n\nb\n", {"a\n", "\n", "b\n"}},
      {"empty file", "", {}},
      {"utf-8 names", "\xc3\xa9t\xc3\xa9.png\n", {QString::fromUtf8("\xc3\xa9t\xc3\xa9.png\n")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDlg s;
    s.openFile = tmp.filePath("list.txt");
    writeBytes(s.openFile, c.bytes);
    s.dlg.loadImageList();
    EXPECT_TRUE(s.warnings.isEmpty());
    ASSERT_TRUE(s.dlg.vol_list.file_list.has_value());
    EXPECT_EQ(*s.dlg.vol_list.file_list, c.expected);
    EXPECT_EQ(s.dlg.ui->lineEdit_im_list->text(), s.openFile);
    EXPECT_EQ(s.dlg.ui->label_5->text(), QString::number(c.expected.size()) + " images found");
    EXPECT_EQ(s.titles, QStringList{"Select Image List|Text files (*.txt)"});
  }
}

TEST(LoadImageDlg, UnreadableListFileWarnsAndKeepsThePreviousList) {
  QTemporaryDir tmp;
  ScriptedDlg s;
  s.openFile = tmp.filePath("good.txt");
  writeBytes(s.openFile, "x.png\n");
  s.dlg.loadImageList();
  for (const QString& bad : {tmp.filePath("bad.txt"), tmp.filePath("missing.txt")}) {
    SCOPED_TRACE(bad.toStdString());
    if (bad.endsWith("bad.txt")) writeBytes(bad, QByteArray("ok\n\xff\xfe broken\n"));
    s.openFile = bad;
    s.dlg.loadImageList();
    EXPECT_EQ(s.warnings.last(), "Error|Error reading file");
    EXPECT_EQ(*s.dlg.vol_list.file_list, QStringList{"x.png\n"});
    EXPECT_EQ(s.dlg.ui->lineEdit_im_list->text(), tmp.filePath("good.txt"));
    EXPECT_EQ(s.dlg.ui->label_5->text(), "1 images found");
  }
  EXPECT_EQ(s.warnings.size(), 2);
  s.openFile.clear();  // cancelled: nothing changes, no warning
  s.dlg.loadImageList();
  EXPECT_EQ(s.warnings.size(), 2);
  EXPECT_EQ(*s.dlg.vol_list.file_list, QStringList{"x.png\n"});
}

TEST(LoadImageDlg, FolderSourceFollowsFieldFilterAndRecursion) {
  Tree t;
  ScriptedDlg s;
  LoadImageDlg& d = s.dlg;
  EXPECT_EQ(d.ui->label_4->text(), "0 files selected");
  s.folder = t.root;
  d.loadImageFolder();
  EXPECT_EQ(s.titles.last(), "Select Image Folder");
  EXPECT_EQ(d.ui->lineEdit_folder->text(), t.root);
  EXPECT_EQ(sorted(*d.vol_list.folder), sorted(t.paths({"a.png", ".hidden.png"})));
  EXPECT_EQ(d.ui->label_4->text(), "2 images found");

  d.ui->checkBox_rec->setChecked(true);  // relisted at once
  EXPECT_EQ(d.vol_list.folder->size(), 4);
  d.ui->checkBox_rec->setChecked(false);

  touch(t.root + "/e.png");
  d.loadImageFolder();  // the same folder again: not relisted
  EXPECT_EQ(d.vol_list.folder->size(), 2);
  d.ui->lineEdit_filter->setText("");  // an empty filter lists as "*"
  EXPECT_EQ(d.vol_list.folder->size(), 6);
  d.ui->lineEdit_filter->setText("*.none");
  EXPECT_TRUE(d.vol_list.folder->isEmpty());
  EXPECT_EQ(d.ui->label_4->text(), "0 images found");
  d.ui->lineEdit_filter->setText("*.png");
  d.ui->lineEdit_filter->setText("/abs/*.png");  // refused silently: the list stays
  EXPECT_EQ(d.vol_list.folder->size(), 3);
  d.ui->lineEdit_folder->clear();  // an empty folder text updates nothing
  EXPECT_EQ(d.vol_list.folder->size(), 3);
  EXPECT_EQ(d.ui->label_4->text(), "3 images found");
  s.folder.clear();  // cancelled folder dialog
  d.loadImageFolder();
  EXPECT_TRUE(d.ui->lineEdit_folder->text().isEmpty());

  d.ui->radioButton_im_folder->click();
  EXPECT_EQ(d.ui->stackedWidget->currentIndex(), 1);
  d.accept();
  ASSERT_TRUE(d.selected_vol.has_value());
  EXPECT_EQ(d.selected_vol->size(), 3);
}

TEST(LoadImageDlg, SourcesLiveSideBySideAndAcceptTakesTheCheckedOne) {
  QTemporaryDir tmp;
  ScriptedDlg s;
  LoadImageDlg& d = s.dlg;
  s.openFile = tmp.filePath("list.txt");
  writeBytes(s.openFile, "l1\nl2\n");
  d.ui->pushButton_im_list->click();
  d.ui->radioButton_im_explorer->click();
  EXPECT_EQ(d.ui->stackedWidget->currentIndex(), 2);
  s.files = QStringList{"/x/1.kvd", "/x/2.tif"};
  d.ui->pushButton_explorer->click();
  EXPECT_EQ(s.titles.last(),
            "Select Files|volume data (*.kvd *.mat *tif* *.oct *.foct *.dcm);;All files (*)");
  EXPECT_EQ(d.ui->label_6->text(), "2 images found");
  s.files.clear();  // a cancelled selection keeps the list
  d.ui->pushButton_explorer->click();
  EXPECT_EQ(*d.vol_list.explorer, (QStringList{"/x/1.kvd", "/x/2.tif"}));

  d.ui->radioButton_im_list->click();
  EXPECT_EQ(d.ui->stackedWidget->currentIndex(), 0);
  d.ui->radioButton_im_explorer->click();
  d.accept();
  EXPECT_EQ(d.selected_vol, (QStringList{"/x/1.kvd", "/x/2.tif"}));
  d.ui->radioButton_im_list->click();
  d.accept();
  EXPECT_EQ(d.selected_vol, (QStringList{"l1\n", "l2\n"}));
  d.ui->radioButton_im_folder->click();
  d.accept();
  EXPECT_FALSE(d.selected_vol.has_value());
  // Cancel leaves selected_vol as it was.
  d.ui->radioButton_im_list->click();
  d.accept();
  d.ui->radioButton_im_explorer->click();
  d.reject();
  EXPECT_EQ(d.selected_vol, (QStringList{"l1\n", "l2\n"}));
}

}  // namespace test_dialogs
