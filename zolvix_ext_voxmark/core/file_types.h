#pragma once
// What kind of data a dropped file holds: a volume, label maps, boundary curves or OCTA data.
//
// Which extensions are dropped, and how each is classified, is in the file-type table
// (zolvix_ext_voxmark/io/file_table.h): seven extensions are classified by the name alone
// (.ssada and .octa as OCTA data; .foct, .oct, .ioct, .dcm and .img as volumes). Files of the
// formats that can hold several kinds (.kvd, .tif/.tiff, .png, .mat, .adat) are read with the
// host readers and searched for the marker keys that the workbench's own writers and the host
// readers use. The readers are
// passed in (FileTypeReaders), so the classification itself needs no window and no host; the
// host wiring is in zolvix_ext_voxmark/file_types_host.h, beside the window that uses it.
//
// The question asked about files of undetermined kind is built by the window; its texts and
// the mapping of the chosen button to the two path lists are here.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include "nd/array.h"
#include "nd/value.h"

namespace voxmark::core {

/// The kinds detection tells apart; "nothing" (no file, unknown extension, no marker where one
/// is required, an error while reading) is an empty optional.
enum class DroppedFileType { Volume, Label, Segmentation, Octa, Unknown };

/// "volume", "label", "segmentation", "octa", "unknown".
QString toText(DroppedFileType type);

/// What the TIFF stack reader gives besides the pixels: the colour table (None without a
/// palette) and the description (a mapping when it is JSON, another value otherwise).
struct StackImageMarkers {
  nd::Value colormap;
  nd::Value description;
};

/// The host readers detection uses, one call per file at most. A reader may throw; an empty
/// function counts as a reader that fails.
struct FileTypeReaders {
  /// ".kvd": the top-level mapping; any other value counts as a volume.
  std::function<nd::Value(const QString&)> read_kvd_file;
  /// ".tif", ".tiff": colour table and description of the stack.
  std::function<StackImageMarkers(const QString&)> read_stack_image_file;
  /// ".png" read as palette indices: the image, or nothing.
  std::function<std::optional<nd::Array>(const QString&)> read_image_file_idx;
  /// ".mat": the mapping of the top-level variables; None or an empty mapping when there are
  /// none.
  std::function<nd::Value(const QString&)> read_mat_file;
  /// ".adat": a mapping.
  std::function<nd::Value(const QString&)> read_curve_adat_file;
};

/// The thirteen extensions detection knows, in lower case with their dot, as
/// paths::fileExtension gives them (the drop types of the file-type table).
const QStringList& detectedExtensions();

/// Classifies one dropped file (`_detect_file_type`). `app_name` is the tool's name as it
/// writes it into its files ("Voxmark"); it is lower-cased before any comparison. Shows no
/// message, writes no log line and changes nothing.
std::optional<DroppedFileType> _detect_file_type(const QString& file_path,
                                                 const FileTypeReaders& readers,
                                                 const QString& app_name = QStringLiteral("voxmark"));

// ---- the question about files of undetermined kind ---------------------------------------------

/// Title, button texts and layout of the question box.
inline const QString kDroppedFileTypeTitle = QStringLiteral("Select Data Type");
inline const QString kDroppedFileVolumeButton = QStringLiteral("Volume Data");
inline const QString kDroppedFileLabelButton = QStringLiteral("Label Data");

/// The box's text: the first five paths, each shortened with `format_path`, one per line, and
/// "\n... and N more" when there are more, between the fixed lead-in and "\n\nLoad as:".
QString droppedFilePromptText(const QStringList& file_paths,
                              const std::function<QString(const QString&)>& format_path);

enum class DroppedFileChoice { Volume, Label, Cancel };

/// (paths to load as volumes, paths to load as label maps): the whole list goes one way, or
/// neither for Cancel (also Escape and closing the box).
std::pair<QStringList, QStringList> splitDroppedFiles(DroppedFileChoice choice,
                                                      const QStringList& file_paths);

}  // namespace voxmark::core
