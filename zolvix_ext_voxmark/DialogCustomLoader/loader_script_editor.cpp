#include "zolvix_ext_voxmark/DialogCustomLoader/loader_script_editor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTextDocument>
#include <QStringList>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "common/logging.h"
#include "pyloader/errors.h"
#include "zolvix/utils/highlighter.h"
#include "zolvix_ext_voxmark/utils/loader_script_home.h"
#include "zolvix_ext_voxmark/utils/utils.h"

VOXMARK_LOGGER(lcLoaderScriptEditor, "zolvix_ext_voxmark.DialogCustomLoader.loader_script_editor")

namespace voxmark {

namespace {

/// The most characters of a failed test's reason that the box shows; the whole text goes to
/// the log.
constexpr qsizetype kShownReasonChars = 2000;

/// The end of `reason`, where a Python traceback names the error, at most kShownReasonChars
/// long; a cut text begins with "..." and, when a line break is near, at a whole line.
QString shown_reason(const QString& reason) {
  const QString text = reason.trimmed();
  if (text.size() <= kShownReasonChars) return text;
  QString tail = text.right(kShownReasonChars);
  const qsizetype line_break = tail.indexOf(u'\n');
  if (line_break >= 0 && line_break < 200 && line_break + 1 < tail.size())
    tail.remove(0, line_break + 1);
  else if (tail.front().isLowSurrogate())
    tail.remove(0, 1);  // never half a character
  return QStringLiteral("...\n") + tail;
}

}  // namespace

CustomLoaderCodeEditorDialog::CustomLoaderCodeEditorDialog(QWidget* parent,
                                                           const QString& initial_code,
                                                           const QString& file_path_arg)
    : QDialog(parent) {
  if (!file_path_arg.isNull()) file_path = file_path_arg;
  setWindowTitle(QStringLiteral("Custom Data Loader Editor"));
  setModal(true);
  resize(720, 520);
  const QString code =
      initial_code.isEmpty()
          ? QString::fromUtf8(loader_script_home::DEFAULT_LOADER_TEMPLATE.data(),
                              static_cast<qsizetype>(loader_script_home::DEFAULT_LOADER_TEMPLATE.size()))
          : initial_code;
  _setup_ui(code, file_path);
}

void CustomLoaderCodeEditorDialog::_setup_ui(const QString& initial_code,
                                             const std::optional<QString>& path) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);

  auto* buttons = new QHBoxLayout();
  btn_test = new QPushButton(QStringLiteral("Test"), this);
  btn_ok = new QPushButton(QStringLiteral("OK"), this);
  btn_cancel = new QPushButton(QStringLiteral("Cancel"), this);
  // A QPushButton in a dialog becomes an auto-default button; no button is the default here.
  for (QPushButton* b : {btn_test, btn_ok, btn_cancel}) b->setAutoDefault(false);
  buttons->addWidget(btn_test);
  buttons->addStretch(1);
  buttons->addWidget(btn_ok);
  buttons->addWidget(btn_cancel);
  layout->addLayout(buttons);

  auto* name_row = new QHBoxLayout();
  name_row->addWidget(new QLabel(QStringLiteral("Save name:"), this));
  name_edit = new QLineEdit(this);
  name_edit->setPlaceholderText(QStringLiteral("custom_loader"));
  name_edit->setText(path && !path->isEmpty() ? path_stem(*path) : QStringLiteral("custom_loader"));
  name_row->addWidget(name_edit);
  layout->addLayout(name_row);

  auto* hint = new QLabel(QStringLiteral("Change Save name if you want a different file name."), this);
  hint->setWordWrap(true);
  layout->addWidget(hint);

  editor = new QPlainTextEdit(this);
  editor->setPlainText(initial_code);
  editor->setFont(code_view_font());
  editor->setLineWrapMode(QPlainTextEdit::NoWrap);
  new zolvix::Highlighter(editor->document(), QStringLiteral("dark"));  // owned by the document
  layout->addWidget(editor, 1);

  connect(btn_test, &QPushButton::clicked, this, [this] { on_test(); });
  connect(btn_ok, &QPushButton::clicked, this, [this] { on_ok(); });
  connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString CustomLoaderCodeEditorDialog::_current_code() const {
  // The document's raw text with its line breaks made plain; toPlainText() would also turn
  // no-break spaces into blanks and so change what the script says.
  QString text = editor->document()->toRawText();
  text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
  return text;
}

QString CustomLoaderCodeEditorDialog::_normalized_base_name() const {
  const QString name = name_edit->text().trimmed();
  if (name.isEmpty()) return QString();
  // The stem drops folders and an extension typed into the field; the sanitised result holds
  // only ASCII letters, digits and "_", so it can never name a path outside the folder.
  return Utils::sanitize_variable_name(path_stem(name));
}

std::optional<QString> CustomLoaderCodeEditorDialog::_resolve_save_path(const QString& code) {
  const QString base = _normalized_base_name();
  if (base.isEmpty()) {
    show_message_box(runMessageBox, this, QMessageBox::Warning, QStringLiteral("Save Name Required"),
                     QStringLiteral("Enter a loader base name."));
    return std::nullopt;
  }
  const QString folder = QString::fromStdString(loader_script_home::get_custom_data_loader_dir().string());
  const QString file_name = base + QStringLiteral(".py");
  const QString target = QDir(folder).filePath(file_name);

  const QFileInfo target_info(target);
  if (target_info.isFile()) {
    const bool same_file =
        file_path && !QFileInfo(*file_path).canonicalFilePath().isEmpty() &&
        QFileInfo(*file_path).canonicalFilePath() == target_info.canonicalFilePath();
    if (!same_file) {
      const int answer = show_message_box(
          runMessageBox, this, QMessageBox::Question, QStringLiteral("Overwrite Loader"),
          QStringLiteral("A loader named '") + file_name +
              QStringLiteral("' already exists.\n\nOverwrite it?"),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      if (answer != QMessageBox::Yes) return std::nullopt;
    }
  }

  // Written to a temporary file beside the target and renamed over it, so a failed write keeps
  // the previous script; where the folder itself cannot take a new file (read-only folder, a
  // writable script) the script is rewritten in place, as the user may.
  QSaveFile out(target);
  out.setDirectWriteFallback(true);
  const QByteArray bytes = code.toUtf8();
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
    const QString error = out.errorString();
    out.cancelWriting();
    show_message_box(runMessageBox, this, QMessageBox::Critical, QStringLiteral("Save Failed"),
                     QStringLiteral("Could not save loader file:\n") + error);
    return std::nullopt;
  }
  return target;
}

QString CustomLoaderCodeEditorDialog::_test_module_name() const {
  const QString base = _normalized_base_name();
  return base.isEmpty() ? QStringLiteral("custom_loader") : base;
}

std::pair<bool, QString> CustomLoaderCodeEditorDialog::_test_code(const QString& code) {
  if (code.trimmed().isEmpty()) return {false, QStringLiteral("Loader code is empty.")};
  // Outside the caught part: an error here ends the calling slot.
  const QString module_name = _test_module_name();
  const QString failed = QStringLiteral("Loader test failed! Please check your code.");
  // The failed answer with its reason below it; the whole reason goes to the log.
  const auto failed_because = [&](const QString& reason) -> std::pair<bool, QString> {
    qCWarning(lcLoaderScriptEditor, "Loader test of '%s' failed: %s", qUtf8Printable(module_name),
              qUtf8Printable(reason));
    const QString shown = shown_reason(reason);
    return {false, shown.isEmpty() ? failed : failed + QStringLiteral("\n\n") + shown};
  };
  try {
    // A new folder for every run (mode 0700), removed with its content when this scope ends,
    // whatever the outcome; a removal error is ignored.
    QTemporaryDir scratch(QDir(QDir::tempPath()).filePath(QStringLiteral("zolvix_loader_test_XXXXXX")));
    if (!scratch.isValid())
      return failed_because(QStringLiteral("Could not create a scratch folder for the test: ") +
                            scratch.errorString());
    const QString script = scratch.filePath(module_name + QStringLiteral(".py"));
    {
      QFile f(script);
      const QByteArray bytes = code.toUtf8();
      if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return failed_because(QStringLiteral("Could not write the script for the test: ") + f.errorString());
    }
    const std::shared_ptr<const LoadedFunctions> loaded = loadFunctions(script);
    if (!loaded || loaded->empty())
      return {false, QStringLiteral("No loader functions were found. Define at least one function.")};

    QString shown_module = module_name;
    const pyloader::FunctionMap* functions = loaded->find(module_name.toStdString());
    if ((!functions || functions->empty()) && loaded->size() == 1) {
      shown_module = QString::fromStdString(loaded->front().first);
      functions = &loaded->front().second;
    }
    QStringList names;
    if (functions)
      for (const auto& [name, fn] : *functions) names << QString::fromStdString(name);
    std::sort(names.begin(), names.end(), code_point_less);

    QStringList lines{QStringLiteral("Loader test succeeded."), QString(),
                      QStringLiteral("Module: ") + shown_module,
                      QStringLiteral("Available functions:")};
    lines << (names.isEmpty() ? QStringLiteral("  - (none)")
                              : QStringLiteral("  - ") + names.join(QStringLiteral(", ")));
    return {true, lines.join(u'\n')};
  } catch (const pyloader::PyError& e) {
    // The formatted traceback: where in the script, and the error with its message.
    return failed_because(QString::fromStdString(e.traceback().empty() ? std::string(e.what()) : e.traceback()));
  } catch (const std::exception& e) {
    return failed_because(QString::fromStdString(e.what()));
  } catch (...) {
    return failed_because(QString());
  }
}

template <class F> void CustomLoaderCodeEditorDialog::run_slot(const char* what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    qCWarning(lcLoaderScriptEditor, "%s failed: %s", what, e.what());
    show_message_box(runMessageBox, this, QMessageBox::Critical, QStringLiteral("Error"),
                     QString::fromUtf8(e.what()));
  } catch (...) {
    qCWarning(lcLoaderScriptEditor, "%s failed", what);
  }
}

void CustomLoaderCodeEditorDialog::on_ok() {
  run_slot("Saving the loader script", [this] {
    const QString code = _current_code();
    const auto [ok, message] = _test_code(code);
    if (!ok) {
      const int answer = show_message_box(
          runMessageBox, this, QMessageBox::Question, QStringLiteral("Save Loader"),
          message + QStringLiteral("\n\nSave this loader anyway?"),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      if (answer != QMessageBox::Yes) return;
    }
    const std::optional<QString> path = _resolve_save_path(code);
    if (!path || path->isEmpty()) return;
    saved_path = *path;
    accept();
  });
}

void CustomLoaderCodeEditorDialog::on_test() {
  run_slot("Testing the loader script", [this] {
    const auto [ok, message] = _test_code(_current_code());
    show_message_box(runMessageBox, this, ok ? QMessageBox::Information : QMessageBox::Warning,
                     QStringLiteral("Test Loader"), message);
  });
}

}  // namespace voxmark
