#include "zolvix_ext_voxmark/DialogCustomLoader/loader_settings.h"

#include "zolvix/utils/fileIO.h"

#include <QFontDatabase>
#include <QLoggingCategory>
#include <filesystem>

#include "common/logging.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_runner.h"
#include "zolvix_ext_voxmark/ui/modal_run.h"
#include "zolvix_ext_voxmark/utils/utils.h"

VOXMARK_LOGGER(lcLoaderSettings, "zolvix_ext_voxmark.DialogCustomLoader.loader_settings")

namespace voxmark {

std::shared_ptr<const LoadedFunctions> load_loader_functions(const QString& folder_or_file) {
  // The single place where the dialogs reach the host's script loader. Importing runs the
  // scripts' top-level code, so it runs off the GUI thread: a script the user cancels is skipped
  // like one that failed (a single file's cancelled import is its caller's error).
  // The work keeps what it writes (it may be abandoned and outlive this call).
  auto failures = std::make_shared<std::vector<pyloader::ImportFailure>>();
  auto loaded = std::make_shared<LoadedFunctions>();
  run_loader_work(
      [loaded, failures, folder_or_file] {
        *loaded = zolvix::FileIO::load_functions(folder_or_file, failures.get());
      },
      nullptr, QStringLiteral("Loading loader scripts..."));
  for (const auto& f : *failures)
    qCWarning(lcLoaderSettings, "Skipped loader script %s: %s", f.path.string().c_str(),
              f.error.what());
  return loaded;
}

QString path_stem(const QString& path) {
  QString name = path;
  while (name.size() > 1 && name.endsWith(u'/')) name.chop(1);
  const qsizetype slash = name.lastIndexOf(u'/');
  if (slash >= 0) name = name.mid(slash + 1);
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot > 0 && dot < name.size() - 1) return name.left(dot);
  return name;
}

bool code_point_less(const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); }

QFont code_view_font() {
  const QString family = QFontDatabase::families().contains(QStringLiteral("Consolas"))
                             ? QStringLiteral("Consolas")
                             : QStringLiteral("Courier New");
  return QFont(family, 10);
}

int show_message_box(const MessageBoxRunner& run, QWidget* parent, QMessageBox::Icon icon,
                     const QString& title, const QString& text,
                     QMessageBox::StandardButtons buttons,
                     QMessageBox::StandardButton default_button) {
  // A bounded excerpt of a long text (a script's error can be megabytes); the whole text is
  // logged.
  const QString shown = message_excerpt(text);
  if (shown.size() != text.size()) qCWarning(lcLoaderSettings, "%s: %s", qPrintable(title), qPrintable(text));
  QMessageBox box(icon, title, shown, buttons, parent);
  box.setTextFormat(Qt::PlainText);  // paths and script errors ("<module>") are no markup
  box.setWindowModality(Qt::ApplicationModal);
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  return run ? run(box) : run_modal(box);
}

}  // namespace voxmark
