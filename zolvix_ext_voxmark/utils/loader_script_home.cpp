/*
 * Supplies the starting text of a new loader script and finds the per-user folder that holds such
 * scripts. The two are independent: the text is a constant, while the folder function goes to the
 * disk on every call and keeps no state. A folder removed between two calls is therefore made
 * again by the second, and a failure leaves as an exception, not as an empty path.
 */
#include "zolvix_ext_voxmark/utils/loader_script_home.h"

#include <QDir>
#include <system_error>

namespace voxmark::loader_script_home {

const std::string_view DEFAULT_LOADER_TEMPLATE =
    "\"\"\"Custom data loader for Voxmark.\n"
    "\n"
    "Instructions:\n"
    "1. Change the Save name field above if you want a different file name.\n"
    "2. Implement the loader functions below.\n"
    "3. Click Test to verify the script, then OK to save and apply it.\n"
    "\n"
    "Volume loader: return a numpy array or a dict of array fields.\n"
    "Label loader: return (maps_dict, notes), a maps dict, or a dict of fields.\n"
    "\n"
    "The script runs inside the application: Cancel in the busy dialog interrupts it, and a\n"
    "script that does not stop can be abandoned (left running in the background). os._exit(),\n"
    "os.abort() or a crash in native code end the whole application, with its unsaved labels.\n"
    "\"\"\"\n"
    "\n"
    "def load_volume_data(file_path):\n"
    "    \"\"\"Load OCT/volume data from ``file_path``.\"\"\"\n"
    "    raise NotImplementedError(\"Implement load_volume_data or remove it\")\n"
    "\n"
    "\n"
    "def load_label_map(file_path, app_name=\"voxmark\"):\n"
    "    \"\"\"Load label map data from ``file_path``.\"\"\"\n"
    "    raise NotImplementedError(\"Implement load_label_map or remove it\")\n";

std::filesystem::path get_custom_data_loader_dir() {
  namespace fs = std::filesystem;
  const QString home = QDir::homePath();
  // An empty home would leave the relative path ".zolvix/customDataLoader", and the folder would
  // then be created below whatever the current working folder is.
  if (home.isEmpty())
    throw fs::filesystem_error("cannot determine the home folder",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  const fs::path dir = fs::path(home.toStdString()) / ".zolvix" / "customDataLoader";
  // This overload throws by itself when a level cannot be made.
  fs::create_directories(dir);
  // create_directories accepts an existing path; make sure it is a folder (symlinks followed).
  if (!fs::is_directory(dir))
    throw fs::filesystem_error("not a folder", dir, std::make_error_code(std::errc::not_a_directory));
  return dir;
}

}  // namespace voxmark::loader_script_home
