#pragma once
// Where the user's loader scripts live, and the text a new loader script starts from.

#include <filesystem>
#include <string_view>

namespace voxmark::loader_script_home {

/// The text of a new loader script: a documentation string with instructions, and stubs of the
/// two loader kinds, `load_volume_data(file_path)` and
/// `load_label_map(file_path, app_name="voxmark")`, each raising NotImplementedError.
extern const std::string_view DEFAULT_LOADER_TEMPLATE;

/// The loader-script folder, ~/.zolvix/customDataLoader (home as QDir::homePath() reports it).
/// Creates it and any missing parent on every call; an existing folder is left as it is. Throws
/// std::filesystem::filesystem_error when it cannot be created (no permission, or a file that
/// is not a folder stands in its place); parents made before the failure stay.
std::filesystem::path get_custom_data_loader_dir();

}  // namespace voxmark::loader_script_home
