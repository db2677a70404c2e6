#pragma once
// Internal: the checked walk through HDF5 files that the .kvd reader and the MAT v7.3 reader
// share. Every declared size is checked against the file before anything is allocated, and
// variable-length data (kept in the file's global heap) is decoded here from the file's bytes:
// the HDF5 library would trust the object indices and sizes it finds there.

#include <hdf5.h>

#include <QFile>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nd/array.h"
#include "nd/value.h"
#include "zolvix/utils/fileIO_p.h"

namespace zolvix::fileio {

/// Closes an HDF5 identifier with the matching function.
class H5Id {
 public:
  H5Id() = default;
  H5Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  H5Id(H5Id&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
  H5Id& operator=(H5Id&& o) noexcept {
    std::swap(id_, o.id_);
    std::swap(close_, o.close_);
    return *this;
  }
  ~H5Id() {
    if (id_ >= 0 && close_) close_(id_);
  }
  operator hid_t() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

/// Silences HDF5's automatic error printing for this thread.
struct H5Quiet {
  H5Quiet();
};
/// While it lives (within an H5Quiet, the HDF5 lock held), every API call that fails notes the
/// errno of a read of the file that failed in the library, before anything clears the error
/// stack; H5Quiet's silence is restored after. Only around reads: the library calls the
/// handler also when it closes files at exit, where a call into it would start it again.
struct H5NoteReadErrors {
  H5NoteReadErrors();
  ~H5NoteReadErrors();
  H5NoteReadErrors(const H5NoteReadErrors&) = delete;
  H5NoteReadErrors& operator=(const H5NoteReadErrors&) = delete;
};
/// The errno H5NoteReadErrors noted last on this thread; 0 for none.
int& h5_noted_read_errno();

/// The innermost message of HDF5's error stack (which is cleared), for our own error texts; when
/// a read of the file failed in the library, "read error: " and the system's reason instead.
std::string h5_error();
/// The errno that a system call failed with, as HDF5's error stack reports it ("errno = 5" in
/// the messages of its POSIX driver); 0 when it names none. With `minor` (H5E_READERROR: a read
/// of the file that failed in the library), only the errors of that minor number count. The stack
/// is left as it is.
int h5_system_errno(hid_t minor = H5I_INVALID_HID);
/// `read()`, a read of the HDF5 file `file` (with the size it had when it was opened), and its
/// result; a read that could not be finished because a read of the file failed or the file was
/// shortened meanwhile is a ReadFailure that says so. The library fills the bytes past the end of
/// a shortened file with zeros, so a read that seems to succeed is checked as well.
template <class F> auto h5_read_checked(const OpenedFile& file, F&& read) -> decltype(read()) {
  const ReadWatch watch(file);
  try {
    H5NoteReadErrors noting;
    auto out = read();
    watch.check();
    return out;
  } catch (const ReadFailure&) {
    throw;
  } catch (const FileIOError&) {
    watch.check();
    if (const int err = h5_noted_read_errno()) throw ReadFailure(file.path(), "read error: " + errno_text(err));
    throw;
  }
}

/// The parts of an HDF5 file that this reader reads from the file's bytes itself, where the
/// HDF5 library trusts what it reads: the superblock, the global heap collections that
/// variable-length values refer to (walked as the library walks them; every object must end
/// inside its collection), the chunks, attribute messages and datatypes of object headers (and
/// of the committed datatypes they refer to), the name heaps of old-layout groups, and the
/// chunk B-trees of uncompressed datasets.
class H5FileBytes {
 public:
  explicit H5FileBytes(const OpenedFile& file);
  /// Whether a superblock was found (its addresses count from where it is).
  bool found() const { return found_; }
  /// Bytes of an address in the file.
  int offset_size() const { return offsets_; }
  /// The library reads every chunk of an object header whole and allocates the size that the
  /// header declares for it before it finds that the chunk lies past the end of the file, and
  /// copies attribute names and data without checking them against their message: a
  /// FileIOError naming `where` when a chunk of the header at `address` (relative to the
  /// superblock) lies past the end of the file or an attribute message does not hold what it
  /// declares. Headers it cannot make sense of are left to the library.
  void check_object_header(std::uint64_t address, const std::string& where);
  /// The object headers that opening the file loads: the root group and the superblock
  /// extension.
  void check_superblock_objects();
  /// The chunks of an unfiltered chunked dataset (object header at `address`) whose index is a
  /// version 1 B-tree must each hold `chunk_bytes`: the library reads what the B-tree declares
  /// and copies a whole chunk out of it.
  void check_chunk_sizes(std::uint64_t address, std::uint64_t chunk_bytes, const std::string& where);
  /// The `bytes` bytes of object `index` of the collection at `address` (relative to the
  /// superblock); a FileIOError naming `where` when the collection or object is damaged or
  /// missing or the object's size is not `bytes`.
  std::string object(std::uint64_t address, std::uint32_t index, std::uint64_t bytes, const std::string& where);

 private:
  struct Collection {
    std::int64_t start = 0;  // absolute file offset
    std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> objects;  // index -> (offset in it, size)
    std::string bytes;
  };
  const Collection& collection(std::uint64_t address, const std::string& where);
  /// The local heap and the group B-tree of an old-layout group (its symbol table message).
  void check_symbol_table(std::uint64_t tree, std::uint64_t heap, const std::string& where);
  /// An attribute message `m` of `size` bytes in the object header at `address`: its name ends
  /// inside it, and it holds the data its datatype and dataspace declare.
  void check_attribute_message(const unsigned char* m, std::size_t size, const std::string& where,
                               std::uint64_t address);
  /// A datatype message `m` of `size` bytes (or, when `shared`, a reference to a committed
  /// datatype, whose object header is checked in turn): every name in it (of compound members
  /// and enumeration values, in nested types too) ends inside the message, and so does every
  /// field the library reads; types nest at most kMaxDatatypeDepth levels.
  void check_datatype_message(const unsigned char* m, std::size_t size, bool shared, const std::string& where,
                              std::uint64_t address);
  /// The bytes the datatype at p[0, size) takes; `bad` is called (and throws) when it does not
  /// fit or nests deeper than kMaxDatatypeDepth.
  std::size_t check_datatype(const unsigned char* p, std::size_t size, int depth,
                             const std::function<void(const char*)>& bad);
  /// Walks the messages of the object header at `address` (checking its chunks as
  /// check_object_header does) and gives each one but continuations to `visit`.
  void messages(std::uint64_t address, const std::string& where,
                const std::function<void(unsigned type, const unsigned char* data, std::size_t size)>& visit);
  /// Walks the version 1 B-tree of `node_type` (0 for groups, 1 for chunks) rooted at `tree`,
  /// whose keys take `key_bytes` each, and gives every entry of every node to `visit` before
  /// descending into it. Nodes past the end of the file, nodes seen before, nodes nested deeper
  /// than 64 levels and nodes of another kind are passed over: the library reports those itself.
  void walk_v1_btree(std::uint64_t tree, unsigned node_type, std::uint64_t key_bytes,
                     const std::function<void(unsigned level, const unsigned char* key, std::uint64_t child)>& visit);
  std::string read(std::int64_t at, std::int64_t n);

  QString path_;
  std::int64_t file_size_;
  QFile file_;
  bool found_ = false;
  std::int64_t base_ = 0;
  int offsets_ = 8, lengths_ = 8;
  std::uint64_t root_ = ~std::uint64_t(0), extension_ = ~std::uint64_t(0);
  int leaf_k_ = 4;  // symbol table node rank (entries per node: twice this)
  std::map<std::uint64_t, Collection> collections_;
  static constexpr int kMaxDatatypeDepth = 32;
  std::set<std::uint64_t> committed_;  // committed datatypes already checked
  int committed_depth_ = 0;
};

/// An HDF5 file open for reading (the HDF5 lock must be held): the signature is checked and
/// the file opened so that closing it closes every object in it.
class H5ReadFile {
 public:
  /// `kind` names the file in messages (".kvd file", "MAT v7.3 file").
  H5ReadFile(const OpenedFile& file, const std::string& kind);
  hid_t id() const { return file_; }
  std::int64_t size() const { return size_; }
  H5FileBytes& bytes() { return bytes_; }
  /// The descriptor the library reads the file through (-1 when it tells none), for reads of
  /// data past the library: the file it opened, even when another was renamed over its path
  /// since.
  int fd() const;

 private:
  std::int64_t size_;
  H5FileBytes bytes_;
  H5Id file_;
};

/// An object reached through a hard link or an object reference, open.
struct H5Member {
  H5Id id;
  H5O_type_t type = H5O_TYPE_UNKNOWN;
};

/// The checks and reads both HDF5 readers build on. Errors are FileIOErrors
/// "<file>: <noun> "<where>": <problem>" ("entry" in .kvd files, "variable" in MAT files).
class H5Walk {
 public:
  H5Walk(const QString& path, H5ReadFile& file, const char* noun)
      : path_(path), file_size_(file.size()), fd_(file.fd()), bytes_(file.bytes()), noun_(noun) {}

  [[noreturn]] void bad(const std::string& where, const std::string& what);

  bool has_attr(hid_t obj, const char* name);
  /// A scalar attribute or an array-valued one: None (null dataspace), text, bool, int,
  /// float, array.
  nd::Value attr_value(hid_t a, const std::string& where);
  /// The text of the attribute `name` (fixed or variable length; trailing NULs dropped).
  std::string text_attr(hid_t obj, const char* name, const std::string& where);
  /// A one-dimensional attribute of texts.
  std::vector<std::string> text_list_attr(hid_t obj, const char* name, const std::string& where);
  /// The elements of a variable-length attribute (texts, or sequences of one-byte elements)
  /// as bytes, decoded from the file's global heap.
  std::vector<std::string> vlen_attr(hid_t a, const std::string& where);

  /// The element type of a dataset or attribute: integers, floats, the two-member int8
  /// enumeration of booleans; anything else is refused.
  nd::DType element_type(hid_t ftype, const std::string& where);
  /// The shape of a dataset or attribute (rank at most 32).
  nd::Shape shape_of(hid_t space, const std::string& where);
  /// The data of dataset `d` in its own element type, or converted to `as`. The size it
  /// declares is checked against what the file stores before anything is allocated.
  nd::Array dataset(hid_t d, const std::string& where, std::optional<nd::DType> as = std::nullopt);
  /// The checks of dataset() without reading: the element type, and that the file stores
  /// the bytes that the shape declares. The shape.
  nd::Shape checked_shape(hid_t d, const std::string& where);
  /// Whether `d` holds object references (cells of MAT files).
  bool holds_object_refs(hid_t d);
  /// The object references of dataset `d` in storage order, checked as data is.
  std::vector<hobj_ref_t> object_refs(hid_t d, const std::string& where, nd::Shape* shape = nullptr);

  /// Names of the links of group `g`: in creation order when the group indexes it, else by
  /// name.
  std::vector<std::string> link_names(hid_t g, const std::string& where);
  /// Names of the attributes of `obj`, sorted.
  std::vector<std::string> attribute_names(hid_t obj, const std::string& where);
  /// The object that the hard link `name` of `g` leads to; soft and external links are
  /// refused, and so is an object reached a second time (a cycle, or data linked many times
  /// that would cost far more than the file holds) unless `may_repeat` allows it.
  H5Member open_link(hid_t g, const std::string& name, const std::string& where,
                     bool (*may_repeat)(hid_t obj, H5O_type_t type) = nullptr);
  /// The object that a reference stored in dataset `d` leads to, checked as links are.
  H5Member open_ref(hid_t d, hobj_ref_t ref, const std::string& where,
                    bool (*may_repeat)(hid_t obj, H5O_type_t type) = nullptr);

  const QString& path() const { return path_; }
  std::int64_t file_size() const { return file_size_; }
  /// H5ReadFile::fd() of the file walked.
  int fd() const { return fd_; }

 private:
  H5Member visit(H5Id obj, const std::string& where, bool (*may_repeat)(hid_t, H5O_type_t));
  /// `declared` bytes of elements of `element_size` bytes, described as `what` in messages,
  /// must be held by the storage of dataset `d`.
  void check_storage(hid_t d, std::int64_t declared, std::int64_t element_size, const std::string& what,
                     const std::string& where);
  /// Reads and decodes every stored chunk of a chunked dataset `d` of `shape` (elements of
  /// `element_size` bytes), which must decode to the chunk's size; assembles them into `place`
  /// when it is given and the chunks hold the array's elements as they are. Whether the array
  /// was assembled (false also for datasets that are not chunked).
  bool chunks(hid_t d, const nd::Shape& shape, std::size_t element_size, nd::Array* place, const std::string& where);
  /// Reads the data of `d` into `out` (its size and element type as stored) straight from the
  /// file when it is stored contiguous and unfiltered inside the file; whether it did.
  bool contiguous(hid_t d, nd::Array& out, const std::string& where);

  QString path_;
  std::int64_t file_size_;
  int fd_;
  H5FileBytes& bytes_;
  const char* noun_;
  std::set<haddr_t> objects_;
};

/// HDF5's native type for an element type (booleans: int8; see bool_type()).
hid_t h5_native_type(nd::DType t);
/// The int8 enum {FALSE = 0, TRUE = 1} used for booleans (as other HDF5 tools write them).
H5Id h5_bool_type();

}  // namespace zolvix::fileio
