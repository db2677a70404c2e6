#pragma once
// FileIO: the host's file reader and writer. Every member is static and is called on the class.
// Values cross as nd::Value / nd::Array; "nothing" is std::nullopt (or None inside a Value).
//
// Readers check the sizes a file declares against the file's real size before they allocate,
// and turn a truncated, mislabelled or hostile file into a FileIOError that names the file and
// the problem. Writers are atomic: they write a temporary file in the target's folder and
// rename it over the target, so a failed write leaves an existing file as it was.
// The formats are described in docs/file-formats.md.

#include <QString>
#include <optional>
#include <stdexcept>
#include <string>

#include "nd/array.h"
#include "nd/value.h"
#include "pyloader/runtime.h"

namespace zolvix {

/// A file could not be read or written: the message is "<file>: <problem>".
class FileIOError : public std::runtime_error {
 public:
  FileIOError(const QString& path, const std::string& problem);
  const QString& path() const { return path_; }
  const std::string& problem() const { return problem_; }

 private:
  QString path_;
  std::string problem_;
};

/// What read_label_map gives: the label maps by name in file order (nothing when the file
/// holds none) and the notes text stored with them.
struct LabelMapFile {
  std::optional<nd::Dict> maps;
  std::string notes;
  /// Whether the file says that it holds label maps: the label record of a .mat/.kvd file, or
  /// a TIFF whose description names its maps (as this host writes them). A plain image read
  /// as one map is not.
  bool labelled = false;
};

/// What read_stack_image_file gives, exactly three values: the stack (2-D page, 3-D
/// pages x rows x cols, 3-D/4-D with colour channels last), the colour table (uint8 rows
/// r, g, b; None without a palette) and the description (a mapping when it is a JSON object,
/// a text otherwise or when the JSON is past a bound of what such a text may hold, None when
/// absent).
struct StackImage {
  nd::Array stack;
  nd::Value colormap;
  nd::Value description;
};

class FileIO {
 public:
  FileIO() = delete;

  // ---- volumes ---------------------------------------------------------------------------
  /// Volume (frames, depth, width) in the element type of the file; nothing when the file
  /// holds no array. By extension: .kvd .mat .tif .tiff .oct .foct .ioct .ssada .octa .dcm
  /// .img .png. A single image gets a leading frame axis; colour images become grey.
  static std::optional<nd::Array> load_volume_data(const QString& path);
  /// Writes a volume by extension (.tif/.tiff uncompressed stack, .kvd and .mat as
  /// {"volume": array}, raw containers, .img cube, .dcm multi-frame).
  static void write_volume_data(const QString& path, const nd::Array& volume);

  // ---- label maps ------------------------------------------------------------------------
  /// Label maps of a .kvd/.mat record, a .tif/.tiff label stack or image, or a palette .png.
  /// In .kvd/.mat files only "label" (the record, or a bare array as map "Default") and the
  /// record under the lower-cased `app_name` hold maps; arrays at the top level do not.
  /// An empty path or a readable file without label maps gives nothing as maps.
  static LabelMapFile read_label_map(const QString& path, const QString& app_name = "Voxmark");

  // ---- tagged records --------------------------------------------------------------------
  /// Top-level variables of a MAT file (v5 or v7.3) in file order.
  static std::optional<nd::Dict> read_mat_file(const QString& path);
  /// Top-level entries of a .kvd file in their written order.
  static std::optional<nd::Dict> read_kvd_file(const QString& path);
  /// MAT v5 with compression. Keys that are no valid MATLAB names keep their text and order.
  static void write_mat_file(const QString& path, const nd::Dict& data);
  /// .kvd (HDF5); any Value round-trips.
  static void write_kvd_file(const QString& path, const nd::Dict& data);

  // ---- images ----------------------------------------------------------------------------
  static StackImage read_stack_image_file(const QString& path);
  /// One 8-bit palette page per frame of `stack` (uint8, 2-D or 3-D); `colormap` (None, or
  /// rows of r, g, b[, a] in 0..255) becomes the palette, `description` JSON in the
  /// description tag of page 0 (None: no description).
  static void write_stack_image_file(const QString& path, const nd::Array& stack,
                                     const nd::Value& colormap = {},
                                     const nd::Value& description = {});
  /// color_mode "idx": palette indices (nothing for an image without palette); "gray":
  /// grey values; "rgb" / "rgba": channels last.
  static std::optional<nd::Array> read_image_file(const QString& path,
                                                  const QString& color_mode = "idx");
  /// A palette-indexed PNG from a 2-D uint8 array (colormap None: grey ramp).
  static void write_image_file(const QString& path, const nd::Array& image,
                               const nd::Value& colormap = {});

  // ---- OCTA ------------------------------------------------------------------------------
  static std::optional<nd::Array> read_ssada_file(const QString& path);
  static std::optional<nd::Array> read_octa_file(const QString& path);
  /// The "octa" variable of a MAT file, else its volume variable; nothing without arrays.
  static std::optional<nd::Array> read_mat_octa_file(const QString& path);
  /// DICOM pixel data, (frames, rows, cols) or (rows, cols); nothing without pixel data.
  /// as_uint8: 8-bit data stays, other data is rescaled by its range to 0..255.
  static std::optional<nd::Array> read_dicom_file(const QString& path, bool as_uint8 = true);
  static void write_dicom_file(const QString& path, const nd::Array& volume);

  // ---- boundary curves -------------------------------------------------------------------
  // Each gives a CurveSet {"volume_size", "curves"} or a mapping holding one under "curve".
  static nd::Value read_curve_json_file(const QString& path);
  static nd::Value read_curve_dicom_file(const QString& path);
  static nd::Value read_curve_mat_file(const QString& path);
  static nd::Value read_curve_kvd_file(const QString& path);
  static nd::Value read_curve_adat_file(const QString& path);
  /// Writers for a CurveSet or a SegmentationRecord.
  static void write_curve_json_file(const QString& path, const nd::Value& curves);
  static void write_curve_adat_file(const QString& path, const nd::Value& curves);
  static void write_curve_dicom_file(const QString& path, const nd::Value& curves);

  // ---- raw containers (.oct .foct .ioct .ssada .octa) ------------------------------------
  static nd::Array read_raw_volume(const QString& path);
  static void write_raw_volume(const QString& path, const nd::Array& volume);

  // ---- loader scripts -----------------------------------------------------------------------
  /// Imports the loader scripts of a folder (or one script file): script name -> function name
  /// -> callable, every function a script defines (marked "#deleted" or not: callers that list
  /// functions for the user leave the marked ones out). In a folder a script that fails to
  /// import is skipped and listed in `failures`; a single file's import error is thrown.
  static pyloader::LoadedFunctions load_functions(
      const QString& folder, std::vector<pyloader::ImportFailure>* failures = nullptr);
};

}  // namespace zolvix
