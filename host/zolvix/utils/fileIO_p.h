#pragma once
// Internal helpers shared by the FileIO format sources.

#include <QFile>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "nd/array.h"
#include "nd/value.h"
#include "zolvix/utils/fileIO.h"

VOXMARK_LOGGER_DECLARE(lcFileIO)

namespace zolvix::fileio {

/// Deflate (zlib) data never expands more than this (it tops out near 1032:1); a size declared
/// for deflated data above compressed-bytes x this factor cannot be genuine. Only for zlib
/// deflate: other codecs (ZSTD, LZMA, bzip2, AEC, JPEG-LS, JPEG 2000, scale-offset...) reach
/// any ratio on blank data and are bounded by memory_available() instead.
inline constexpr std::int64_t kMaxExpansion = 4096;
/// The bytes of memory this process can be given now: the smallest of the physical memory, the
/// memory the system reports available, the control group's limit less its use, and what the
/// address-space and data-segment limits leave of the process's current use. Read at each call.
std::int64_t memory_available();
/// The least of limit less use over the control groups of this process and every group above
/// them, as the file system mounted at `root` ("/sys/fs/cgroup") shows them; `self_cgroup` is
/// the text of /proc/self/cgroup. Both the unified hierarchy (memory.max, "max" for none) and a
/// separate memory controller (root/memory, memory.limit_in_bytes) are read. INT64_MAX: none.
std::int64_t cgroup_memory_headroom(const std::string& root, const std::string& self_cgroup);
/// An upper bound on memory_available() for a process that lets a read take less than the
/// machine gives (the fuzz targets, whose allocation limit lies below it); none by default.
extern std::atomic<std::int64_t> memory_available_cap;
/// A FileIOError unless `bytes` fit in `available` (memory_available(), read once per file):
/// "reading it needs N bytes for <what>, more than the M bytes of memory available". The bound
/// for decoded data whose size no stored size can bound (compressed pages, filtered chunks).
void check_memory_for(const QString& path, const std::string& what, std::int64_t bytes, std::int64_t available);
/// Nesting depth limit for records read from files.
inline constexpr int kMaxDepth = 100;

[[noreturn]] void fail(const QString& path, const std::string& problem);
/// Path as the C libraries take it (the file system's encoding).
std::string local_path(const QString& path);
/// Size of an existing regular file; a FileIOError when it is missing or no file.
std::int64_t existing_file_size(const QString& path);
/// A file opened for reading, its size taken from the open descriptor: whatever is renamed
/// over the path meanwhile, the size and every read through it (QFiles it opens, libraries
/// given same_file()) are of the one file opened. A FileIOError as existing_file_size gives for
/// a missing file or no file, "cannot open: ..." when it cannot be opened.
class OpenedFile {
 public:
  explicit OpenedFile(const QString& path);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  /// The path it was opened by, for messages.
  const QString& path() const { return path_; }
  std::int64_t size() const { return size_; }
  int fd() const { return fd_; }
  /// A name that opens this same file, for libraries that open files by name: its /proc/self/fd
  /// link, or without /proc the path while that still names it (else a ReadFailure: saved over).
  std::string same_file() const;
  /// Opens `f` for reading on a descriptor of its own for this file (f closes it).
  void open(QFile& f) const;

 private:
  QString path_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};
/// The system's text for an errno value as the tail of one of our messages ("no space left on
/// device").
std::string errno_text(int err);
/// A read that did not get its bytes for a reason outside the file's content: the system
/// reported an error, or the file was shortened while it was read. Readers that try a fast path
/// first and leave doubtful files to a general one pass it on instead of trying again.
class ReadFailure : public FileIOError {
 public:
  using FileIOError::FileIOError;
};
/// When the file is now shorter than the `size_then` bytes it held when the read began (its
/// size taken with fstat of `fd`, or stat of `path`): "the file was shortened while it was read
/// (it now holds N bytes; the data reaches byte M)", M being `end`, the end of the bytes wanted.
/// Nothing when it is not shorter (or its size cannot be taken).
std::optional<std::string> shortened_since(int fd, std::int64_t size_then, std::int64_t end);
std::optional<std::string> shortened_since(const QString& path, std::int64_t size_then, std::int64_t end);
/// Why a read of the `n` bytes at `at` of the open file `fd` did not get them, for a file that
/// held `size_then` bytes when the read began: "read error: <the system's reason>" when the read
/// failed with `err` (nonzero), else the file was shortened while it was read (see above), else
/// "truncated or corrupt: n bytes at offset `at` reach past the end of the file (of S bytes)".
std::string read_failure(int fd, std::int64_t size_then, std::int64_t at, std::int64_t n, int err);
/// read_failure as a FileIOError: a ReadFailure for the first two causes. `context` goes before
/// the reason ("variable 2: ").
[[noreturn]] void fail_read(const QString& path, int fd, std::int64_t size_then, std::int64_t at, std::int64_t n,
                            int err, const std::string& context = {});
/// fail_read for a read through `f` (its descriptor and the error it reports) of the `n` bytes at
/// `at` that did not get them.
[[noreturn]] void fail_read(const QString& path, QFile& f, std::int64_t size_then, std::int64_t at, std::int64_t n,
                            const std::string& context = {});
/// An opened file watched while it is read, for readers whose library opens the file by name
/// and may fill bytes past its end with zeros: whether it was shortened since it was opened is
/// asked of that file itself, not of whatever lies at the path by then (another program's save
/// that renames a new, shorter version over the path leaves the file being read whole).
class ReadWatch {
 public:
  explicit ReadWatch(const OpenedFile& file);
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  /// A ReadFailure when the file now holds fewer bytes than it did.
  void check(const std::string& context = {}) const;

 private:
  QString path_;
  int fd_ = -1;
  std::int64_t size_then_;
};
/// Last suffix in lower case with its full stop (".kvd"); empty when there is none.
QString lower_suffix(const QString& path);
/// Elements x itemsize of `shape`, or a FileIOError when a length is negative or the lengths
/// cannot be an array's: the product of the non-zero lengths times itemsize must fit an int64
/// byte count, also when a length of 0 makes the array empty. Every reader that takes an
/// array's lengths from a file checks them here.
std::int64_t checked_bytes(const QString& path, const nd::Shape& shape, std::size_t itemsize);

/// The HDF5 library of the system is built without thread safety: every use (.kvd, MAT v7.3)
/// holds this lock.
std::mutex& hdf5_mutex();

/// A temporary file in the target's folder that is renamed over the target on commit() and
/// removed when the writer ends without commit. Writers either append their bytes with write()
/// (every system error is checked) or let a library write to temp(); commit() makes the data
/// durable (fsync) before the rename and fails when the system reports that it could not.
///
/// Every file writer of FileIO makes its temporary file here, named ".<target name>.<8 hex
/// digits>.tmp". The writer holds a lock on it up to the rename (or its removal), which the
/// system drops when the process ends, also when it is killed; so temporaries left by saves that
/// never finished are the ones nobody holds, and each new writer for the target removes them.
class AtomicWriter {
 public:
  explicit AtomicWriter(const QString& target);
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;
  const QString& temp() const { return temp_; }
  const std::string& temp_local() const { return temp_local_; }
  /// The temporary file, open for reading and writing, for libraries that write through it.
  int fd() const { return fd_; }
  /// Appends `n` bytes to the temporary file; a failed write is a FileIOError that names the
  /// target and the system's reason.
  void write(const void* data, std::int64_t n);
  /// Appends up to `n` bytes and returns 0, or the errno of the write that failed.
  int try_write(const void* data, std::int64_t n);
  void commit();

 private:
  QString path_;    // as the caller named it, for messages
  QString target_;  // the file that is replaced (the end of a chain of symbolic links)
  std::string target_local_;
  QString temp_;
  std::string temp_local_;
  int fd_ = -1;  // the temporary file, open for writing until commit or destruction
  int lock_fd_ = -1;  // the same open file, holding the in-use lock up to the rename or removal
  bool done_ = false;
};

/// Colour (channels last, 3 or 4) to grey: 0.299 r + 0.587 g + 0.114 b in float32, back to
/// the input's element type (integers truncate toward zero).
nd::Array colour_to_grey(const nd::Array& image);
/// Grey and alpha (2 channels last) as `channels` channels of the same element type: 1 the grey
/// value, 3 the grey value three times, 4 those and the alpha value (what the PNG reader makes of
/// a grey and alpha PNG).
nd::Array grey_alpha_as(const nd::Array& image, int channels);
/// The volume array of a record: "volume", "oct", "imgMat", "imageMat", "data", "octa" in
/// this order, else the first array of two or more axes; nothing when there is none.
std::optional<nd::Array> pick_volume(const nd::Dict& record, bool prefer_octa = false);
/// An array whose elements are not initialised, for readers that fill every element: the
/// buffer is not zeroed first (half the memory traffic on large volumes) and comes from the
/// array library's allocator (huge pages for volumes), which every reader's output goes through.
nd::Array uninitialised(nd::DType dtype, const nd::Shape& shape);
/// Adds a leading axis of length 1 to a 2-D array (no copy).
nd::Array as_volume(const nd::Array& a);

/// The curves of the largest volume a curve file is made for: 16 boundaries (a retina has about a
/// dozen) on 1024 frames of 1024 A-scans, one number each, 2^24 numbers. Our writer puts each
/// number on a line of its own: at most 24 characters (a double's shortest exact form, as in
/// -1.2345678901234567e-100), a comma, the line break and up to 5 spaces of indentation, so 32
/// bytes a number are more than such a file takes: 512 MiB.
inline constexpr std::int64_t kCurveBoundaries = 16;
inline constexpr std::int64_t kCurveFrames = 1024;
inline constexpr std::int64_t kCurveAScans = 1024;
inline constexpr std::int64_t kCurveNumberBytes = 32;

/// What one JSON text read from a file (a TIFF description, a curve file, the curve description
/// in DICOM image comments) may hold: bytes of text (the curve file of the largest volume, see
/// above; descriptions and image comments share the bound), keys of all its objects together,
/// values read into our values one by one (numbers, texts, lists and mappings), and values of
/// the curves read into arrays (the numbers and each frame's list: 8 bytes a number). A TIFF
/// description or curve file holds a few dozen keys and values besides its curves; the limits
/// are far above any genuine file and keep a hostile one from taking the memory of the machine
/// (a value of its own costs about 80 bytes, a million of them 80 MB).
struct JsonLimits {
  std::int64_t bytes = kCurveBoundaries * kCurveFrames * kCurveAScans * kCurveNumberBytes;
  std::int64_t keys = 250000;
  std::int64_t values = 1000000;
  std::int64_t array_values = kCurveBoundaries * (kCurveFrames * (kCurveAScans + 1) + 1);
};
inline constexpr JsonLimits kJsonLimits{};
/// Outside the curves, a list of at least this many numbers, all integers in the int64 range or
/// all floats, is read into a 1-D int64 or float64 array (8 bytes a number, where a value of
/// our own takes 80); shorter lists, and lists of anything else, stay lists.
inline constexpr std::int64_t kPackedList = 64;
/// Key paths from the root of a JSON text to objects whose members are read as arrays:
/// {{"curves"}, {"curve", "curves"}} for the curves of a curve file.
using JsonArrays = std::vector<std::vector<std::string>>;
/// Parses a JSON text read from `path` in time linear in its length, into our values: objects
/// are dicts (a key that occurs twice in one object keeps its first place and takes its last
/// value), lists are lists, null is None, integers beyond the int64 range are the nearest float.
/// A member of an object named by `arrays` that is a non-empty rectangular list of numbers
/// (up to 8 levels deep, nulls among them) is read into an nd array instead: int64, or float64
/// (null as NaN) when a float, null or integer beyond int64 occurs. Any other list or object
/// there is read as None (its values are checked, not kept); a number or text stays itself.
/// Elsewhere, a list of kPackedList or more numbers of one kind is an array (see there).
/// Text that is no JSON throws the JSON library's parse error (callers decide what such text
/// is); a text past the limits or nested deeper than kMaxDepth levels is a FileIOError that
/// names `what` ("the image description"), thrown when the parse reaches the value that
/// crosses the bound.
nd::Value parse_json(const QString& path, std::string_view text, const std::string& what,
                     const JsonLimits& limits = kJsonLimits, const JsonArrays& arrays = {});
nlohmann::ordered_json value_to_json(const nd::Value& v);

// Element-type codes of the raw containers.
std::uint16_t dtype_code(nd::DType t);
bool dtype_from_code(std::uint16_t code, nd::DType& out);

// TIFF internals used by several members.
struct TiffRead {
  nd::Array data;        // pages x rows x cols [x samples], or rows x cols [x samples]
  int samples = 1;
  bool palette = false;
  nd::Value colormap;    // None or uint8 (n, 3)
  /// The description of page 0 as the file holds it (nothing when absent): a TIFF read for its
  /// pixels never parses it; description() below reads it for those who use it.
  std::optional<std::string> description_text;
};
/// How a reader of a TIFF uses its description.
enum class DescriptionUse {
  kept,  // handed on as it is (read_stack_image_file): past a JSON bound it stays its text
  keys,  // its keys decide what the file holds (label maps): past a JSON bound it is refused
};
/// The description of page 0 as a value: None when absent, a mapping when it is a JSON object,
/// else its text. JSON past a bound of parse_json (or nested too deep) is a FileIOError naming
/// the bound for DescriptionUse::keys; for DescriptionUse::kept it stays its text, with a line
/// in the log that says which bound it met.
nd::Value description(const QString& path, const TiffRead& t, DescriptionUse use);
TiffRead read_tiff(const QString& path);
/// Called by read_tiff with the path once it has walked every page directory and before it
/// reads a pixel; null (nothing is called) unless a test sets it to change the file there.
extern std::atomic<void (*)(const QString& path)> tiff_pages_walked;
/// A TIFF's pixels as grey: colour through colour_to_grey, grey and alpha without the alpha.
nd::Array tiff_grey(const TiffRead& t);
void write_tiff_volume(const QString& path, const nd::Array& volume);

// MAT internals. Records above 2 GB of array data go to v7.3 (HDF5), smaller ones to v5;
// tests choose the version to reach both paths with small records.
enum class MatVersion { automatic, v5, v73 };
void write_mat_file_as(const QString& path, const nd::Dict& data, MatVersion version);
/// The hidden 2xN cell beside fields whose keys are no valid MATLAB names: column k holds
/// {field name; original key}.
inline constexpr const char* kMatKeysField = "ZOLVIX_KEYS";
/// A struct's fields (or a file's variables) as a mapping: the fields named by the key table
/// `keys` ({field name, original key} pairs) first, in its order and under their original
/// keys, then the other fields in file order. `read(j, where)` gives the value of field j.
nd::Dict mat_members(const std::vector<std::string>& fields,
                     const std::vector<std::pair<std::string, std::string>>& keys, const std::string& where,
                     const std::function<nd::Value(std::size_t, const std::string&)>& read);
/// The array with its axes reversed (row-major <-> MATLAB's column-major order).
nd::Array reverse_axes(const nd::Array& a);
/// An array of some shape seen as three axes (A, B, C) once the axes of length 1 are dropped:
/// the same elements with the axes reversed are C planes of B x A elements, which are
/// reordered a run of planes at a time. `same`: both orders are one (at most one axis longer
/// than 1; C counts the elements); `general`: more than three axes longer than 1.
struct ReversedLayout {
  enum class Kind { blocks, same, general } kind = Kind::blocks;
  std::int64_t A = 1, B = 1, C = 1;
  std::size_t item = 1;
};
ReversedLayout reversed_layout(const nd::Shape& shape, std::size_t itemsize);
/// block[j][b][a] = src[a][b][c0 + j] for the planes c0 <= c < c1 (a contiguous run of the
/// reversed order), on several threads when `parallel`.
void gather_reversed(const ReversedLayout& l, const void* src, void* block, std::int64_t c0, std::int64_t c1,
                     bool parallel);
/// The first rows of plane c alone: block[b][a] = src[a][b][c] for b < rows (the first rows * A
/// elements of that plane in the reversed order), on the calling thread.
void gather_reversed_rows(const ReversedLayout& l, const void* src, void* block, std::int64_t c, std::int64_t rows);
/// The inverse: dst[a][b][c0 + j] = block[j][b][a]. `dst_zeroed`: dst is zero-filled already
/// (as a fresh nd::Array is without a pass of its own), so zeros are not written again; the
/// readers of compressed data use it, whose arrays are mostly zeros.
void scatter_reversed(const ReversedLayout& l, const void* block, void* dst, std::int64_t c0, std::int64_t c1,
                      bool parallel, bool dst_zeroed = false);
/// The bytes [offset, offset + len) of the column-major order (`data` holds them) into their
/// places in the row-major dst, on the calling thread: whole planes as scatter_reversed does,
/// the parts of planes at either end byte by byte. Calls for disjoint ranges may run at once.
void scatter_reversed_bytes(const ReversedLayout& l, const void* data, void* dst, std::int64_t offset, std::int64_t len,
                            bool dst_zeroed);
/// Reads the column-major order of an array stored as it is, the l.A * l.B * l.C elements from
/// `offset` in the open file `fd`, into their places in the row-major dst: runs of planes are
/// read with positional reads and reordered while in cache, on several threads, in pieces of
/// about `piece` bytes (a buffer of that size per thread; tests make it small to cut small
/// arrays into many pieces), while a thread of its own brings the file into the page cache in
/// file order ahead of them.
constexpr std::int64_t kMatReadPiece = std::int64_t(2) << 20;
/// 0 when every byte was read; else the errno of the read that failed, or kReadEnded when the
/// file ended first (errno is not looked at then, whatever it holds).
constexpr int kReadEnded = -1;
int read_reversed(int fd, std::int64_t offset, const ReversedLayout& l, void* dst, std::int64_t piece = kMatReadPiece);
/// Adler-32 (as zlib computes it, the checksum that ends a zlib stream) of n bytes, continuing
/// from `adler` (1 to start): several times faster than zlib's own where the processor has AVX2.
std::uint32_t mat_adler32(std::uint32_t adler, const void* data, std::size_t n);
/// Inflates the whole zlib stream in[0, n) into out[0, size): true when it is sound (header,
/// stream end right at the end of the input, checksum) and inflates to exactly `size` bytes.
bool mat_inflate_exact(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t size);
/// MATLAB field names for the keys in order (invalid names sanitised and made unique), and
/// whether any key had to be renamed.
std::vector<std::string> mat_field_names(const std::vector<std::string>& keys, bool& renamed);
/// Whether an array is worth compressing: samples spread over it must shrink to a quarter at
/// the fastest zlib level.
bool mat_compresses_well(const QString& path, const nd::Array& a);
/// Stores the large arrays of a v7.3 file that matio wrote with placeholders in their places:
/// each HDF5 path's object is replaced by a dataset of the array (a run of planes at a time;
/// chunked and compressed at level 1 by several threads when it compresses well). The file is
/// the temporary file of `aw`.
void write_mat73_arrays(const QString& path, AtomicWriter& aw,
                        const std::vector<std::pair<std::string, nd::Array>>& arrays);
/// Makes the temporary file of `aw` an empty v7.3 MAT file (the 128-byte MAT header, HDF5 from
/// byte 512) for matio to open and add variables to. Call with the HDF5 lock held.
void create_mat73_file(const QString& path, AtomicWriter& aw);

/// An HDF5 file that the library writes through its own POSIX driver onto the temporary file
/// of `aw` (v7.3 MAT files). A close that fails leaves the file registered in the library with
/// its memory released, and the library then loops or crashes when it shuts down at exit; so no
/// close may meet the disk. finish() flushes everything to the file (a failure is a FileIOError
/// with the system's reason), then lets the close write into memory and writes what it wrote
/// to the file with checked calls. Without finish() (a failure on the way) the file is closed
/// into memory and what it held is dropped. `close` closes the file as its owner does
/// (H5Fclose, matio's Mat_Close) and tells whether that succeeded; every HDF5 object left open
/// on the file is closed after it.
/// Used with the HDF5 lock held.
class H5DiskFile {
 public:
  H5DiskFile(const QString& path, AtomicWriter& aw, std::function<bool()> close);
  ~H5DiskFile();
  H5DiskFile(const H5DiskFile&) = delete;
  H5DiskFile& operator=(const H5DiskFile&) = delete;
  void finish();
  /// A failed write into the file as a one-line FileIOError: "cannot write: " and the system's
  /// reason, from HDF5's error stack or from a write of our own at the end of the file, else
  /// `what`. HDF5's error stack is cleared.
  [[noreturn]] void failed(const std::string& what);

 private:
  QString path_;
  AtomicWriter& aw_;
  std::function<bool()> close_;
  bool closed_ = false;
};
/// The 128-byte header and every variable of a v5 file, written through `aw`.
void write_mat5_variables(const QString& path, AtomicWriter& aw, const nd::Dict& data);
/// A MATLAB 1x1 array as a number: bool for logical, float for single and double and for
/// uint64 values beyond int64, else int.
nd::Value mat_scalar(const nd::Array& one);
/// The MATLAB class of an element type: "double", "single", "int8" .. "uint64", "logical".
const char* matlab_class(nd::DType dt);
/// The first value of `stored` that an array of the class of `cls` cannot hold, as text: for the
/// integer classes a value that is no whole number or lies outside the class's range (logical is
/// stored in bytes: 0 to 255, any nonzero one true), for single a finite value beyond its range.
/// Nothing when every value fits (always for double). MATLAB stores each class in its own type;
/// a file of another program may store one in another, whose values must then fit.
std::optional<std::string> value_outside_class(const nd::Array& stored, nd::DType cls);
/// The variables of a v7.3 file (HDF5 after the 512-byte MAT header), read by our own walk.
nd::Dict read_mat73_file(const OpenedFile& file);

// DICOM internals.
nd::Array read_dicom_pixels(const QString& path, bool as_uint8, std::string* comments,
                            bool* has_pixels);
void write_dicom_pixels(const QString& path, const nd::Array& volume, const std::string& comments);
/// How many images the DICOM reader has handed to GDCM to decode since the program started
/// (the others it decoded itself), from any thread.
std::int64_t dicom_library_decodes();

}  // namespace zolvix::fileio
