#pragma once
// Reads and edits the user's loader scripts as plain text, without running them: lists the
// functions a script defines, marks one as deleted with a "#deleted" line directly above its
// definition (soft delete: the text stays), and deletes a script whose functions are all marked.
// The line rules are those of pyloader/script_text.h.
//
// Every call reads the file anew (no state, no cache). A path that is not an existing regular
// file (symlinks followed), or a name that no definition bears, gives false / an empty list and
// touches nothing. A failure to read (including text that is not UTF-8), write or remove throws
// std::runtime_error and is never reported as success.
// Writing is atomic (a temporary file in the same folder renamed over the script) and keeps every
// byte of the script apart from the inserted line: no re-encoding, line ends as they were.

#include <filesystem>
#include <string>
#include <vector>

namespace voxmark::script_function_store {

/// Function names of all definition lines in line order, duplicates kept.
std::vector<std::string> iter_file_functions(const std::filesystem::path& file_path);
/// Whether the first definition of `function_name` carries the marker.
bool is_function_deleted(const std::filesystem::path& file_path, const std::string& function_name);
/// Marks the function (rewriting the file when it was not marked yet); true when it is marked
/// afterwards.
bool mark_function_deleted(const std::filesystem::path& file_path,
                           const std::string& function_name);
/// True when the script defines at least one function and all of them are marked. A script that
/// also holds an unmarked definition the listing does not count ("async def") is never "all
/// deleted", so deleting it cannot lose a live function.
bool all_functions_deleted(const std::filesystem::path& file_path);
/// Removes the file when all_functions_deleted; true when it was removed (or had vanished).
bool delete_file_if_all_functions_deleted(const std::filesystem::path& file_path);

}  // namespace voxmark::script_function_store
