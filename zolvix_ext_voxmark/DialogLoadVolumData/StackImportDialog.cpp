/*
 * Lets the user pick a set of images in one of three ways: a text file with one entry per line, a
 * folder searched with a glob pattern, or files selected directly. Each way fills its own slot of
 * vol_list and its own count label, so switching the source loses nothing already loaded. A folder
 * search runs from the text fields through patternParts, which splits and checks the pattern, into
 * Globber, which walks the folders part by part. Only accept() reads the radio buttons to decide
 * which slot becomes selected_vol, and it does so before the dialog closes.
 */
#include "zolvix_ext_voxmark/DialogLoadVolumData/StackImportDialog.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStringDecoder>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/guard.h"
#include "common/logging.h"
#include "zolvix_ext_voxmark/DialogLoadVolumData/ImportStackPanel.h"
#include "zolvix_ext_voxmark/LabelEditDialog.h"
#include "zolvix_ext_voxmark/ui/modal_run.h"

VOXMARK_LOGGER(lcStackImportDialog, "zolvix_ext_voxmark.DialogLoadVolumData.StackImportDialog")

namespace fs = std::filesystem;

namespace voxmark {

namespace {

QString countText(qsizetype n) { return QString::number(n) + QStringLiteral(" images found"); }

// ---- glob matching -------------------------------------------------------------------------

bool isWildcard(const QString& part) {
  return part.contains(QLatin1Char('*')) || part.contains(QLatin1Char('?')) ||
         part.contains(QLatin1Char('['));
}

// A whole-name, case-sensitive matcher: "*" any run of characters, "?" one character,
// "[...]" a character class ("[!...]" negated); an unclosed "[" is a literal "[".
QRegularExpression nameMatcher(const QString& pat) {
  // Translates the glob one character at a time into a regular expression; for example "im?_[!0]*"
  // becomes "im._[^0].*" before anchoring.
  QString re;
  const qsizetype n = pat.size();
  qsizetype i = 0;
  while (i < n) {
    const QChar c = pat[i++];
    if (c == QLatin1Char('*')) {
      if (!re.endsWith(QLatin1String(".*"))) re += QLatin1String(".*");
    } else if (c == QLatin1Char('?')) {
      re += QLatin1Char('.');
    } else if (c == QLatin1Char('[')) {
      // Finds the closing bracket. A "]" directly after "[" or "[!" is a member of the class and
      // not its end, so "[]a]" matches "]" or "a".
      qsizetype j = i;
      if (j < n && pat[j] == QLatin1Char('!')) ++j;
      if (j < n && pat[j] == QLatin1Char(']')) ++j;
      while (j < n && pat[j] != QLatin1Char(']')) ++j;
      // With no closing bracket, i still points just past the "[", so the characters after it are
      // translated as ordinary pattern text.
      if (j >= n) {
        re += QLatin1String("\\[");
      } else {
        QString stuff = pat.mid(i, j - i);
        // Backslashes are literal in the glob but would escape inside a regex class: "[\d]" must
        // match a backslash or "d", not a digit.
        stuff.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        i = j + 1;
        // Only a leading "!" negates. A leading "^" is escaped because the regex would take it as
        // negation, and a leading "[" because it could open a named class such as "[:alpha:]".
        if (stuff.startsWith(QLatin1Char('!')))
          stuff = QLatin1Char('^') + stuff.mid(1);
        else if (stuff.startsWith(QLatin1Char('^')) || stuff.startsWith(QLatin1Char('[')))
          stuff = QLatin1Char('\\') + stuff;
        re += QLatin1Char('[') + stuff + QLatin1Char(']');
      }
    } else {
      re += QRegularExpression::escape(QString(c));
    }
  }
  // Anchoring makes the whole name match, so "a.tif" does not accept "a.tiff". The dot option lets
  // "*" and "?" also cover a line break inside a file name.
  return QRegularExpression(QRegularExpression::anchoredPattern(re),
                            QRegularExpression::DotMatchesEverythingOption);
}

fs::path toFs(const QString& p) { return fs::path(QFile::encodeName(p).toStdString()); }
QString fromFs(const fs::path& p) { return QFile::decodeName(QByteArray::fromStdString(p.native())); }

// Lexical form of a folder text: repeated separators and "." components dropped, ".." kept.
// An empty result stands for the current folder.
QString normalizeFolder(const QString& folder) {
  // "/data//scans/./a/" becomes "/data/scans/a", while "./" becomes the empty text. Removing ".."
  // textually could change the target when the component before it is a symbolic link.
  const bool absolute = folder.startsWith(QLatin1Char('/'));
  QStringList kept;
  for (const QString& part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts))
    if (part != QLatin1String(".")) kept.append(part);
  const QString joined = kept.join(QLatin1Char('/'));
  return absolute ? QLatin1Char('/') + joined : joined;
}

// An empty parent yields the bare name, so hits below the current folder carry no "./" prefix; the
// root keeps its single slash, giving "/a" and not "//a".
QString childText(const QString& parent, const QString& name) {
  if (parent.isEmpty()) return name;
  if (parent.endsWith(QLatin1Char('/'))) return parent + name;
  return parent + QLatin1Char('/') + name;
}

QString shownText(const QString& path) { return path.isEmpty() ? QStringLiteral(".") : path; }

// The error_code form makes a path that cannot be examined count as no folder instead of throwing
// out of the search.
bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Entries of a folder in the file system's order; an unreadable folder gives none.
std::vector<fs::directory_entry> entriesOf(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // Collects the entries before returning, so no folder handle stays open while the caller
  // recurses. A read error midway ends the loop and keeps what was collected.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

// Walks the folder tree along the pattern parts, one recursion level of select() per part. An
// object serves a single run, because out_ is appended to and never cleared.
class Globber {
 public:
  explicit Globber(QStringList parts) : parts_(std::move(parts)) {
    // A literal part gets an empty placeholder, which keeps matchers_ at the same indices as
    // parts_; select() relies on that.
    for (const QString& p : parts_) matchers_.push_back(isWildcard(p) ? nameMatcher(p) : QRegularExpression());
  }

  QStringList run(const QString& folder) {
    const QString base = normalizeFolder(folder);
    if (!isDir(toFs(shownText(base)))) return {};
    select(base, 0, out_);
    return out_;
  }

 private:
  // Directories below `dir` (itself first, then depth first), not entering symbolic links.
  void iterateDirectories(const QString& dir, QStringList& dirs) {
    dirs.append(dir);
    for (const fs::directory_entry& e : entriesOf(toFs(shownText(dir)))) {
      std::error_code ec;
      const bool entryIsDir = e.is_directory(ec);
      // is_directory follows links, so the separate link test is what keeps a link to a parent
      // folder from causing endless recursion.
      if (entryIsDir && !e.is_symlink(ec))
        iterateDirectories(childText(dir, fromFs(e.path().filename())), dirs);
    }
  }

  // Matches part k below `parent` and recurses with k + 1 for each hit, appending the finished
  // paths to `out`. Results keep the file system's order; nothing sorts them.
  void select(const QString& parent, qsizetype k, QStringList& out) {
    if (k >= parts_.size() || parts_[k].isEmpty()) {
      out.append(shownText(parent));
      return;
    }
    const QString& pat = parts_[k];
    const bool dironly = k + 1 < parts_.size();
    if (pat == QLatin1String("**")) {
      QStringList dirs;
      iterateDirectories(parent, dirs);
      // With two "**" parts, which the recursive option creates when the pattern already starts
      // with one, the same path is reached by several routes. Only its first occurrence is kept.
      std::set<QString> yielded;
      for (const QString& d : dirs) {
        QStringList found;
        select(d, k + 1, found);
        for (const QString& p : found)
          if (yielded.insert(p).second) out.append(p);
      }
      return;
    }
    if (isWildcard(pat)) {
      const QRegularExpression& matcher = matchers_[static_cast<std::size_t>(k)];
      for (const fs::directory_entry& e : entriesOf(toFs(shownText(parent)))) {
        std::error_code ec;
        // A part with others after it must name a folder to descend into, and a link to a folder
        // qualifies. The last part takes files and folders alike.
        if (dironly && !e.is_directory(ec)) continue;
        const QString name = fromFs(e.path().filename());
        if (matcher.match(name).hasMatch()) select(childText(parent, name), k + 1, out);
      }
      return;
    }
    // A part without wildcards is looked up directly, without listing the folder. This is also how
    // ".." works, since a directory listing does not contain it.
    const QString child = childText(parent, pat);
    const fs::path childFs = toFs(child);
    if (dironly ? isDir(childFs) : pathExists(childFs)) select(child, k + 1, out);
  }

  QStringList parts_;
  std::vector<QRegularExpression> matchers_;
  QStringList out_;
};

// Splits the pattern for Globber, or throws GlobPatternError. With recursive set, "sub//./x/"
// gives "**", "sub", "x" and an empty part.
QStringList patternParts(const QString& pattern, bool recursive) {
  if (pattern.isEmpty() && !recursive) throw GlobPatternError("Unacceptable pattern: ''");
  if (pattern.startsWith(QLatin1Char('/')))
    throw GlobPatternError("Non-relative patterns are unsupported");
  QStringList parts;
  for (const QString& part : pattern.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (part == QLatin1String(".")) continue;
    // "**" is special only as a whole component, so "a**" is refused rather than read as a single
    // "*".
    if (part != QLatin1String("**") && part.contains(QLatin1String("**")))
      throw GlobPatternError("Invalid pattern: '**' can only be an entire path component");
    parts.append(part);
  }
  if (pattern.endsWith(QLatin1Char('/'))) parts.append(QString());  // folders only
  if (recursive) parts.prepend(QStringLiteral("**"));
  return parts;
}

}  // namespace

// ---- VolList -------------------------------------------------------------------------------

QStringList LoadImageDlg::VolList::keys() {
  return {QStringLiteral("file_list"), QStringLiteral("folder"), QStringLiteral("explorer")};
}

// Returns the slot itself, so a caller can fill or reset it. Unlike a map, an unknown key throws
// and adds nothing.
std::optional<QStringList>& LoadImageDlg::VolList::operator[](const QString& key) {
  if (key == QLatin1String("file_list")) return file_list;
  if (key == QLatin1String("folder")) return folder;
  if (key == QLatin1String("explorer")) return explorer;
  throw std::out_of_range("no image source named " + key.toStdString());
}

// Casting const away is sound here because the shared lookup modifies nothing and the result is
// const again.
const std::optional<QStringList>& LoadImageDlg::VolList::operator[](const QString& key) const {
  return const_cast<VolList&>(*this)[key];
}

// ---- dialog --------------------------------------------------------------------------------

LoadImageDlg::LoadImageDlg(QWidget* parentWindow_, const QString& theme_)
    : QDialog(parentWindow_),
      parentWindow(parentWindow_),
      theme(theme_),
      _action_reporter([this](const QString& title,
                              const QString& text) { show_action_box(this, title, text, prompts.runMessageBox); },
                       {}, &lcStackImportDialog()) {
  applyDialogViewBackground();
  // The pickers and the warning are called through these replaceable functions, so a handler uses
  // whatever is assigned at the time of the click.
  prompts.getOpenFileName = [](QWidget* parent, const QString& title, const QString& dir,
                               const QString& filter) {
    // Must be a named local: it then lives until the picker has returned, whereas a temporary
    // would be destroyed before the picker opens.
    const ActivationBack back(parent);
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
  };
  prompts.getOpenFileNames = [](QWidget* parent, const QString& title, const QString& dir,
                                const QString& filter) {
    const ActivationBack back(parent);
    return QFileDialog::getOpenFileNames(parent, title, dir, filter);
  };
  prompts.getExistingDirectory = [](QWidget* parent, const QString& title, const QString& dir) {
    const ActivationBack back(parent);
    return QFileDialog::getExistingDirectory(parent, title, dir);
  };
  prompts.warning = [](QWidget* parent, const QString& title, const QString& text) {
    const ActivationBack back(parent);
    QMessageBox::warning(parent, title, text, QMessageBox::Ok);
  };
  setupUI();
}

LoadImageDlg::~LoadImageDlg() = default;

void LoadImageDlg::setupUI() {
  ui = std::make_unique<Ui_DialogLoadVolumData>();
  // Creates the widgets, so it has to come before the connect calls that use their pointers.
  ui->setupUi(this);
  const ActionText sourceFailed{"Error", "Failed to change the image source:"};
  const ActionText listFailed{"Error", "Failed to load the image list:"};
  const ActionText folderFailed{"Error", "Failed to list the image folder:"};
  const ActionText filesFailed{"Error", "Failed to select the image files:"};
  auto sourceChanged =
      guard_action(_action_reporter, "image source change", sourceFailed, [this](bool) { imageSourceChanged(); });
  // clicked is not emitted by setChecked, so code that checks a button itself must also call
  // imageSourceChanged() to switch the page.
  connect(ui->radioButton_im_list, &QRadioButton::clicked, this, sourceChanged);
  connect(ui->radioButton_im_folder, &QRadioButton::clicked, this, sourceChanged);
  connect(ui->radioButton_im_explorer, &QRadioButton::clicked, this, sourceChanged);
  connect(ui->pushButton_im_list, &QPushButton::clicked, this,
          guard_action(_action_reporter, "image list file", listFailed, [this](bool) { loadImageList(); }));
  connect(ui->pushButton_folder, &QPushButton::clicked, this,
          guard_action(_action_reporter, "image folder", folderFailed, [this](bool) { loadImageFolder(); }));
  // textChanged also fires for setText, which loadImageFolder() depends on. The search therefore
  // runs again on each edit of the folder or the filter.
  connect(ui->lineEdit_folder, &QLineEdit::textChanged, this,
          guard_action(_action_reporter, "image folder listing", folderFailed,
                       [this](const QString&) { updateImageListFolder(); }));
  connect(ui->lineEdit_filter, &QLineEdit::textChanged, this,
          guard_action(_action_reporter, "image folder listing", folderFailed,
                       [this](const QString&) { updateImageListFolder(); }));
  connect(ui->checkBox_rec, &QCheckBox::stateChanged, this,
          guard_action(_action_reporter, "image folder listing", folderFailed, [this](int) { updateImageListFolder(); }));
  connect(ui->pushButton_explorer, &QPushButton::clicked, this,
          guard_action(_action_reporter, "image file selection", filesFailed, [this](bool) { loadImageExplorer(); }));
}

void LoadImageDlg::imageSourceChanged() {
  if (ui->radioButton_im_list->isChecked())
    ui->stackedWidget->setCurrentIndex(0);
  else if (ui->radioButton_im_folder->isChecked())
    ui->stackedWidget->setCurrentIndex(1);
  else if (ui->radioButton_im_explorer->isChecked())
    ui->stackedWidget->setCurrentIndex(2);
}

void LoadImageDlg::loadImageList() {
  const QString path = prompts.getOpenFileName(this, QStringLiteral("Select Image List"), QString(),
                                               QStringLiteral("Text files (*.txt)"));
  if (path.isEmpty()) return;

  // Failures return before vol_list or the fields are touched, so the previously loaded list stays
  // in place.
  auto fail = [this] {
    prompts.warning(this, QStringLiteral("Error"), QStringLiteral("Error reading file"));
  };
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return fail();
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return fail();
  QStringDecoder decoder(QStringConverter::System);
  // The decoder works lazily: converting to QString here performs the decoding, and hasError() is
  // meaningful only afterwards.
  const QString text = decoder(bytes);
  if (decoder.hasError()) return fail();

  // One entry per line, each with its line end; "\r\n" and a lone "\r" read as "\n".
  QStringList lines;
  QString current;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
      // Skips the second half of "\r\n", which would otherwise add an extra blank entry. "a\r\nb"
      // gives "a\n" and "b", counted as 2.
      if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n')) ++i;
      current += QLatin1Char('\n');
      lines.append(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Keeps a last line that has no line end; it is the one entry stored without "\n".
  if (!current.isEmpty()) lines.append(current);

  vol_list.file_list = lines;
  ui->lineEdit_im_list->setText(path);
  ui->label_5->setText(countText(lines.size()));
}

void LoadImageDlg::loadImageFolder() {
  const QString folder =
      prompts.getExistingDirectory(this, QStringLiteral("Select Image Folder"), QString());
  if (folder.isEmpty()) return;
  // The listing follows from the field's change notification.
  ui->lineEdit_folder->setText(folder);
}

void LoadImageDlg::updateImageListFolder() {
  const QString folder = ui->lineEdit_folder->text();
  if (folder.isEmpty()) return;
  QString pattern = ui->lineEdit_filter->text();
  // An empty filter lists everything; passed on as it is, patternParts would refuse it unless the
  // search is recursive.
  if (pattern.isEmpty()) pattern = QStringLiteral("*");
  QStringList found;
  try {
    found = _matchFiles(folder, pattern, ui->checkBox_rec->isChecked());
  } catch (const GlobPatternError& e) {
    // The filter is searched while it is being typed, so an unfinished pattern is only logged, and
    // the earlier list and count remain.
    qCDebug(lcStackImportDialog, "folder pattern refused: %s", e.what());
    return;
  }
  vol_list.folder = found;
  ui->label_4->setText(countText(found.size()));
}

void LoadImageDlg::loadImageExplorer() {
  const QStringList files = prompts.getOpenFileNames(
      this, QStringLiteral("Select Files"), QString(),
      QStringLiteral("volume data (*.kvd *.mat *tif* *.oct *.foct *.dcm);;All files (*)"));
  // Cancelling gives an empty list, which leaves an earlier selection untouched.
  if (files.isEmpty()) return;
  vol_list.explorer = files;
  ui->label_6->setText(countText(files.size()));
}

QStringList LoadImageDlg::_matchFiles(const QString& folder, const QString& pattern, bool recursive) {
  Globber globber(patternParts(pattern, recursive));
  return globber.run(folder);
}

void LoadImageDlg::accept() {
  // The result is set before QDialog::accept(), which closes the dialog and notifies listeners. It
  // holds nothing when the chosen source was never loaded, even if another source has a list.
  if (ui->radioButton_im_list->isChecked())
    selected_vol = vol_list.file_list;
  else if (ui->radioButton_im_folder->isChecked())
    selected_vol = vol_list.folder;
  else if (ui->radioButton_im_explorer->isChecked())
    selected_vol = vol_list.explorer;
  QDialog::accept();
}

}  // namespace voxmark
