#pragma once
// The small helpers shared by the loader settings dialog and the loader-script editor, with the
// custom-loader choice that the workbench window keeps (session/loader_choice.h).

#include <QFont>
#include <QMessageBox>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "zolvix_ext_voxmark/session/loader_choice.h"

class QWidget;

namespace voxmark {

/// Imports the loader scripts of a folder, or the one script file given, through the host's
/// script loader, off the GUI thread with the busy dialog of run_loader_work. A script of a folder
/// that fails to import, or whose import the user cancels, is skipped and logged; a single file
/// that fails to import throws pyloader::PyError (pyloader::Cancelled when the user cancelled
/// it); a missing path throws std::runtime_error. Returns the functions (never null; empty when
/// none were found).
std::shared_ptr<const LoadedFunctions> load_loader_functions(const QString& folder_or_file);

/// The stem of a path: its last component less the part from the component's last full stop,
/// when that full stop is neither the component's first nor its last character
/// ("my_reader.py" -> "my_reader", "a.b.py" -> "a.b", ".x" -> ".x", "a." -> "a.").
QString path_stem(const QString& path);

/// Code-point order of two texts (QString's own operator< compares UTF-16 units).
bool code_point_less(const QString& a, const QString& b);

/// The font of code views: "Consolas" at 10 points when the font database offers it, else
/// "Courier New" at 10 points.
QFont code_view_font();

/// Runs a modal message box and returns the button pressed; dialogs default it to
/// QMessageBox::exec and tests replace it to answer without a nested event loop.
using MessageBoxRunner = std::function<int(QMessageBox&)>;

/// Builds a modal message box parented to `parent`, runs it through `run` (exec when empty) and
/// returns the button pressed.
int show_message_box(const MessageBoxRunner& run, QWidget* parent, QMessageBox::Icon icon,
                     const QString& title, const QString& text,
                     QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                     QMessageBox::StandardButton default_button = QMessageBox::NoButton);

}  // namespace voxmark
