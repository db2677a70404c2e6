// FileIO: the checked walk through HDF5 files shared by the .kvd and MAT v7.3 readers.

#include "zolvix/utils/fileIO_hdf5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "nd/parallel.h"
#include "zolvix/utils/fileIO_p.h"

namespace zolvix::fileio {

namespace {

/// A name that no link or attribute has: looking it up makes the library decode them all.
constexpr const char* kAbsentName = "\x7f zolvix: no such name \x7f";

/// Chunks up to this size are accepted whatever the size of their dataset.
constexpr std::int64_t kMaxChunkBytes = std::int64_t(64) << 20;

constexpr const char* kRawVlenTag = "zolvix raw variable-length descriptor";
/// A variable-length descriptor as this reader takes it from the library: the sequence
/// length, the collection address and the object index (the file stores them with its own
/// size of addresses).
struct RawVlen {
  std::uint32_t length;
  std::uint32_t index;
  std::uint64_t address;
};
static_assert(sizeof(RawVlen) == 16);

/// A conversion from variable-length data as stored in a file to RawVlen: the library hands
/// over the stored descriptors (4-byte length, address, 4-byte index) without following them.
herr_t raw_vlen_conversion(hid_t src, hid_t dst, H5T_cdata_t* cdata, size_t n, size_t buf_stride, size_t,
                           void* buf, void*, hid_t) {
  switch (cdata->command) {
    case H5T_CONV_INIT: {
      cdata->need_bkg = H5T_BKG_NO;
      if (H5Tget_class(dst) != H5T_OPAQUE || H5Tget_size(dst) != sizeof(RawVlen)) return -1;
      char* tag = H5Tget_tag(dst);
      const bool ours = tag && std::strcmp(tag, kRawVlenTag) == 0;
      H5free_memory(tag);
      return ours ? 0 : -1;
    }
    case H5T_CONV_FREE: return 0;
    case H5T_CONV_CONV: {
      const std::size_t stored = H5Tget_size(src);
      if (stored < 10 || stored > 16 || buf_stride != 0) return -1;
      const std::size_t address_size = stored - 8;
      auto* b = static_cast<unsigned char*>(buf);
      // In place, from the last element: RawVlen is at least as large as a stored descriptor.
      for (std::size_t i = n; i-- > 0;) {
        const unsigned char* s = b + i * stored;
        RawVlen r{};
        r.length = static_cast<std::uint32_t>(s[0] | (s[1] << 8) | (s[2] << 16)) | (static_cast<std::uint32_t>(s[3]) << 24);
        for (std::size_t k = 0; k < address_size; ++k) r.address |= static_cast<std::uint64_t>(s[4 + k]) << (8 * k);
        const unsigned char* x = s + 4 + address_size;
        r.index = static_cast<std::uint32_t>(x[0] | (x[1] << 8) | (x[2] << 16)) | (static_cast<std::uint32_t>(x[3]) << 24);
        std::memcpy(b + i * sizeof(RawVlen), &r, sizeof r);
      }
      return 0;
    }
  }
  return -1;
}

/// The memory type that reads stored variable-length descriptors as RawVlen.
hid_t raw_vlen_type() {
  static hid_t type = -1;
  static std::once_flag once;
  std::call_once(once, [] {
    type = H5Tcreate(H5T_OPAQUE, sizeof(RawVlen));
    H5Tset_tag(type, kRawVlenTag);
    const hid_t any_vlen = H5Tvlen_create(H5T_NATIVE_UCHAR);
    H5Tregister(H5T_PERS_SOFT, "zolvix raw vlen", any_vlen, type, raw_vlen_conversion);
    H5Tclose(any_vlen);
  });
  return type;
}

std::uint64_t little_endian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

int h5_system_errno(hid_t minor) {
  struct Found {
    hid_t minor;
    int err;
  } found{minor, 0};
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
        auto* f = static_cast<Found*>(data);
        const char* at = e->desc ? std::strstr(e->desc, "errno = ") : nullptr;
        if (f->err == 0 && at && (f->minor == H5I_INVALID_HID || e->min_num == f->minor)) f->err = std::atoi(at + 8);
        return 0;
      },
      &found);
  return found.err > 0 ? found.err : 0;
}

int& h5_noted_read_errno() {
  thread_local int err = 0;
  return err;
}

namespace {

/// Called by the library whenever an API call fails, with the error stack as it left it.
herr_t note_read_error(hid_t, void*) {
  if (const int err = h5_system_errno(H5E_READERROR)) h5_noted_read_errno() = err;
  return 0;
}

}  // namespace

H5Quiet::H5Quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

H5NoteReadErrors::H5NoteReadErrors() {
  h5_noted_read_errno() = 0;
  H5Eset_auto2(H5E_DEFAULT, note_read_error, nullptr);
}

H5NoteReadErrors::~H5NoteReadErrors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

std::string h5_error() {
  if (const int err = h5_system_errno(H5E_READERROR)) {
    H5Eclear2(H5E_DEFAULT);
    return "read error: " + errno_text(err);
  }
  std::string msg;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
        auto* m = static_cast<std::string*>(data);
        if (m->empty() && e->desc) *m = e->desc;
        return 0;
      },
      &msg);
  H5Eclear2(H5E_DEFAULT);
  return msg.empty() ? std::string("HDF5 error") : msg;
}

hid_t h5_native_type(nd::DType t) {
  switch (t) {
    case nd::DType::u8: return H5T_NATIVE_UINT8;
    case nd::DType::u16: return H5T_NATIVE_UINT16;
    case nd::DType::u32: return H5T_NATIVE_UINT32;
    case nd::DType::u64: return H5T_NATIVE_UINT64;
    case nd::DType::i8: return H5T_NATIVE_INT8;
    case nd::DType::i16: return H5T_NATIVE_INT16;
    case nd::DType::i32: return H5T_NATIVE_INT32;
    case nd::DType::i64: return H5T_NATIVE_INT64;
    case nd::DType::f32: return H5T_NATIVE_FLOAT;
    case nd::DType::f64: return H5T_NATIVE_DOUBLE;
    case nd::DType::boolean: return H5T_NATIVE_INT8;
  }
  return H5T_NATIVE_UINT8;
}

H5Id h5_bool_type() {
  H5Id t(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose);
  std::int8_t v = 0;
  H5Tenum_insert(t, "FALSE", &v);
  v = 1;
  H5Tenum_insert(t, "TRUE", &v);
  return t;
}

// ---- global heap -----------------------------------------------------------------------------

H5FileBytes::H5FileBytes(const OpenedFile& file) : path_(file.path()), file_size_(file.size()) {
  file.open(file_);
  // The superblock is at 0, 512, 1024, ...; addresses in the file count from it.
  static const unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  for (std::int64_t at = 0; at + 16 <= file_size_; at = at ? at * 2 : 512) {
    const std::string head = read(at, std::min<std::int64_t>(file_size_ - at, 96));
    const auto* h = reinterpret_cast<const unsigned char*>(head.data());
    if (std::memcmp(h, kSignature, 8) != 0) continue;
    const bool old = h[8] < 2;
    offsets_ = old ? h[13] : h[9];
    lengths_ = old ? h[14] : h[10];
    base_ = at;
    found_ = true;
    if (offsets_ != 2 && offsets_ != 4 && offsets_ != 8) break;
    // The root group's object header: in the root symbol table entry after the base, free
    // space, end of file and driver addresses (version 0; version 1 adds 4 bytes before them),
    // or after the base, extension and end of file addresses (versions 2 and 3).
    const std::size_t root_at = h[8] == 0 ? 24 + 5 * offsets_ : h[8] == 1 ? 28 + 5 * offsets_ : 12 + 3 * offsets_;
    if (old && head.size() >= 18) leaf_k_ = static_cast<int>(little_endian(h + 16, 2));
    // The end of file the superblock stores (after the base and free space or extension
    // addresses) cannot lie past the file: the library refuses such a truncated file, but
    // only after it has loaded blocks of any size up to that end. Before version 2 the
    // driver information block follows it and is loaded with the size it declares.
    const std::size_t first = h[8] == 0 ? 24 : h[8] == 1 ? 28 : 12;
    const std::uint64_t room = static_cast<std::uint64_t>(file_size_ - base_);
    const std::uint64_t undefined = offsets_ == 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * offsets_)) - 1;
    if (first + 4 * static_cast<std::size_t>(offsets_) <= head.size()) {
      const std::uint64_t eof = little_endian(h + first + 2 * offsets_, offsets_);
      // (The library compares it with the file's size: it counts from the file's start.)
      if (eof != undefined && eof > static_cast<std::uint64_t>(file_size_))
        fail(path_, "the file ends before the end its superblock declares (truncated or corrupt)");
      const std::uint64_t driver = old ? little_endian(h + first + 3 * offsets_, offsets_) : undefined;
      if (driver != undefined && (driver >= room || room - driver < 16 ||
                                  little_endian(reinterpret_cast<const unsigned char*>(read(base_ + static_cast<std::int64_t>(driver), 16).data()) + 4, 4) > room - driver - 16))
        fail(path_, "corrupt: the driver information of the superblock lies past the end of the file");
    }
    if (root_at + offsets_ <= head.size()) root_ = little_endian(h + root_at, offsets_);
    if (!old && 12 + 2 * static_cast<std::size_t>(offsets_) <= head.size()) extension_ = little_endian(h + 12 + offsets_, offsets_);
    break;
  }
}

void H5FileBytes::check_superblock_objects() {
  if (!found_ || (offsets_ != 2 && offsets_ != 4 && offsets_ != 8)) return;  // refused by the library
  const std::uint64_t undefined = offsets_ == 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * offsets_)) - 1;
  if (root_ != undefined) check_object_header(root_, "the root group");
  if (extension_ != undefined) check_object_header(extension_, "the superblock extension");
}

void H5FileBytes::check_object_header(std::uint64_t address, const std::string& where) {
  messages(address, where, [&](unsigned type, const unsigned char* m, std::size_t size) {
    if (type == 0x11 && size >= 2 * static_cast<std::size_t>(offsets_))
      check_symbol_table(little_endian(m, offsets_), little_endian(m + offsets_, offsets_), where);
  });
}

void H5FileBytes::check_symbol_table(std::uint64_t tree, std::uint64_t heap, const std::string& where) {
  // A group of the old layout keeps its names in a local heap and its entries in symbol table
  // nodes under a B-tree. The library allocates what the heap declares (a size near 2^64 wraps
  // around) and reads nodes at any address the B-tree gives (one near 2^64 crashes it).
  const std::uint64_t room = static_cast<std::uint64_t>(file_size_ - base_);
  const auto bad = [&](const std::string& what) { fail(path_, "corrupt: " + where + ": " + what); };
  const std::uint64_t heap_head = 8 + 2 * static_cast<std::uint64_t>(lengths_) + offsets_;
  // The library reads the heap and the root node wherever the message puts them; the
  // undefined address (all bits set) makes it copy from nowhere.
  if (heap >= room || heap_head > room - heap) bad("its name heap lies past the end of the file");
  if (tree >= room) bad("its group B-tree lies past the end of the file");
  const std::string h = read(base_ + static_cast<std::int64_t>(heap), static_cast<std::int64_t>(heap_head));
  const auto* p = reinterpret_cast<const unsigned char*>(h.data());
  if (std::memcmp(p, "HEAP", 4) == 0) {
    const std::uint64_t size = little_endian(p + 8, lengths_);
    const std::uint64_t data = little_endian(p + 8 + 2 * lengths_, offsets_);
    if (size > room || (data < room && size > room - data)) bad("its name heap declares more than the file holds");
    // The free blocks of the heap's data form a list (offset of the next, size) ending in
    // 1; the library follows it without end when it loops, allocating a record per step.
    std::uint64_t block = little_endian(p + 8 + lengths_, lengths_);
    std::set<std::uint64_t> free_blocks;
    const std::uint64_t link = 2 * static_cast<std::uint64_t>(lengths_);
    while (block != 1 && data < room && size <= room - data) {
      if (block >= size || link > size - block || !free_blocks.insert(block).second)
        bad("its name heap has a damaged list of free space");
      const std::string f = read(base_ + static_cast<std::int64_t>(data + block), static_cast<std::int64_t>(link));
      block = little_endian(reinterpret_cast<const unsigned char*>(f.data()), lengths_);
    }
  }
  // Keys of the group tree (node type 0) are heap offsets; the children of level 0 are symbol
  // table nodes.
  const std::uint64_t node_size = 8 + 2 * static_cast<std::uint64_t>(leaf_k_) * (2 * static_cast<std::uint64_t>(offsets_) + 24);
  walk_v1_btree(tree, 0, lengths_, [&](unsigned level, const unsigned char*, std::uint64_t child) {
    if (child >= room || (level == 0 && node_size > room - child))
      bad("its group B-tree refers to a node past the end of the file");
  });
}

void H5FileBytes::messages(std::uint64_t address, const std::string& where,
                           const std::function<void(unsigned, const unsigned char*, std::size_t)>& visit) {
  if (!found_ || (offsets_ != 2 && offsets_ != 4 && offsets_ != 8) || (lengths_ != 2 && lengths_ != 4 && lengths_ != 8))
    return;
  const std::uint64_t room = static_cast<std::uint64_t>(file_size_ - base_);
  if (address >= room) return;  // the library refuses it itself
  const std::string prefix = read(base_ + static_cast<std::int64_t>(address), static_cast<std::int64_t>(std::min<std::uint64_t>(room - address, 64)));
  const auto* p = reinterpret_cast<const unsigned char*>(prefix.data());
  struct Chunk {
    std::uint64_t address, size;
    bool first;
  };
  std::vector<Chunk> todo;
  bool v1 = false, creation_order = false;
  if (prefix.size() >= 6 && std::memcmp(p, "OHDR", 4) == 0) {
    if (p[4] != 2) return;
    const unsigned flags = p[5];
    const std::size_t at = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
    const int width = 1 << (flags & 3);
    if (at + width > prefix.size()) return;
    creation_order = (flags & 0x04) != 0;
    todo.push_back({address + at + width, little_endian(p + at, width), true});
  } else if (prefix.size() >= 16 && p[0] == 1) {
    v1 = true;
    todo.push_back({address + 16, little_endian(p + 8, 4), true});
  } else {
    return;
  }
  // Chunks in order; continuation messages (type 0x10: address and length) add chunks.
  const std::size_t message_header = v1 ? 8 : 4 + (creation_order ? 2 : 0);
  std::set<std::uint64_t> seen;
  while (!todo.empty()) {
    const Chunk c = todo.back();
    todo.pop_back();
    // Every chunk is checked, also one at an address already seen (the library loads it
    // again with the size this message declares).
    if (c.address > room || c.size > room - c.address)
      fail(path_, "corrupt: " + where + ": its object header at byte " + std::to_string(base_ + static_cast<std::int64_t>(address)) +
                      " declares " + std::to_string(c.size) + " bytes that lie past the end of the file");
    if (!seen.insert(c.address).second || seen.size() > 65536) continue;
    const std::string bytes = read(base_ + static_cast<std::int64_t>(c.address), static_cast<std::int64_t>(c.size));
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Later chunks of version 2 start with "OCHK" and end with a checksum.
    std::size_t pos = (!v1 && !c.first) ? 4 : 0;
    const std::size_t end = (!v1 && !c.first) ? (bytes.size() >= 4 ? bytes.size() - 4 : 0) : bytes.size();
    while (pos + message_header <= end) {
      const unsigned type = v1 ? static_cast<unsigned>(little_endian(b + pos, 2)) : b[pos];
      const std::size_t size = static_cast<std::size_t>(little_endian(b + pos + (v1 ? 2 : 1), 2));
      const std::size_t data = pos + message_header;
      if (size > end - data) break;
      if (type == 12) check_attribute_message(b + data, size, where, address);
      // A datatype message (of a dataset or a committed datatype), or a reference to a
      // committed datatype when the message is shared (flag 2).
      if (type == 3) check_datatype_message(b + data, size, (b[pos + (v1 ? 4 : 3)] & 2) != 0, where, address);
      if (type == 0x10) {
        // The library decodes an address and a length whatever size the message declares.
        if (data + offsets_ + lengths_ > bytes.size())
          fail(path_, "corrupt: " + where + ": a continuation of its object header at byte " +
                          std::to_string(base_ + static_cast<std::int64_t>(address)) + " runs past its chunk");
        todo.push_back({little_endian(b + data, offsets_), little_endian(b + data + offsets_, lengths_), false});
      } else if (visit) {
        visit(type, b + data, size);
      }
      pos = data + size;
    }
  }
}

void H5FileBytes::check_attribute_message(const unsigned char* m, std::size_t size, const std::string& where,
                                          std::uint64_t address) {
  // The library copies an attribute's name up to its NUL, and then as many bytes of data as
  // its datatype and dataspace declare, without checking that the message holds them.
  const auto bad = [&](const char* what) {
    fail(path_, "corrupt: " + where + ": an attribute of its object header at byte " +
                    std::to_string(base_ + static_cast<std::int64_t>(address)) + " " + what);
  };
  if (size < 8) bad("is cut short");
  const unsigned version = m[0], flags = m[1];
  const std::size_t name_size = little_endian(m + 2, 2), type_size = little_endian(m + 4, 2), space_size = little_endian(m + 6, 2);
  const std::size_t name = version >= 3 ? 9 : 8;
  if (size <= name || !std::memchr(m + name, 0, std::min(size - name, std::max<std::size_t>(name_size, 1))))
    bad("has a name without end");
  const auto padded = [&](std::size_t n) { return version == 1 ? (n + 7) / 8 * 8 : n; };
  const std::size_t type = name + padded(name_size), space = type + padded(type_size), values = space + padded(space_size);
  if (values > size) bad("is cut short");
  check_datatype_message(m + type, size - type, (flags & 1) != 0, where, address);
  if ((flags & 3) != 0 || type_size < 8 || space_size < 4) return;  // shared parts: left to the library
  // The element size of the datatype, the element count of the dataspace.
  const std::uint64_t element = little_endian(m + type + 4, 4);
  const unsigned space_version = m[space], rank = m[space + 1];
  const std::size_t dims = space + (space_version == 1 ? 8 : 4);
  if (space_version == 2 && m[space + 3] == 2) return;  // a null dataspace holds nothing
  if (dims + rank * static_cast<std::size_t>(lengths_) > space + space_size) bad("is cut short");
  std::uint64_t count = 1;
  for (unsigned k = 0; k < rank; ++k)
    if (__builtin_mul_overflow(count, little_endian(m + dims + k * lengths_, lengths_), &count)) bad("declares too much data");
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, element, &bytes) || bytes > size - values) bad("holds less data than it declares");
}

std::size_t H5FileBytes::check_datatype(const unsigned char* p, std::size_t size, int depth,
                                        const std::function<void(const char*)>& bad) {
  // The library decodes a datatype without a bound: names (of compound members and enumeration
  // values) are copied up to their NUL, and fixed fields, enumeration values and nested types
  // are read wherever they lie. Each is walked here as the library walks it and must end inside
  // the message. Returns the bytes the datatype takes.
  if (depth > kMaxDatatypeDepth) bad("nests datatypes deeper than 32 levels");
  if (size < 8) bad("holds a datatype cut short");
  const unsigned cls = p[0] & 0x0f, version = p[0] >> 4;
  const std::uint64_t bits = little_endian(p + 1, 3), element = little_endian(p + 4, 4);
  std::size_t at = 8;
  const auto need = [&](std::uint64_t n) {
    if (n > size - at) bad("holds a datatype cut short");
    at += static_cast<std::size_t>(n);
  };
  const auto name = [&]() {
    const void* end = at < size ? std::memchr(p + at, 0, size - at) : nullptr;
    if (!end) bad("holds a datatype with a member name without end");
    const std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - (p + at));
    // Before version 3 names are padded to a multiple of 8 bytes with their NUL.
    need(version >= 3 ? length + 1 : (length + 8) / 8 * 8);
  };
  switch (cls) {
    case 0: need(4); break;   // fixed-point: offset, precision
    case 1: need(12); break;  // floating point: offset, precision, exponent and mantissa fields, bias
    case 2: need(2); break;   // time: precision
    case 4: need(4); break;   // bit field: offset, precision
    case 5: need(bits & 0xff); break;  // opaque: a tag of the length in its bit field
    case 6: {                          // compound: members, each a name, an offset and a type
      const std::uint64_t members = bits & 0xffff;
      // Version 3 stores member offsets in as few bytes as the datatype's size needs.
      std::size_t offset_bytes = 1;
      for (std::uint64_t v = element >> 8; v; v >>= 8) ++offset_bytes;
      for (std::uint64_t i = 0; i < members; ++i) {
        name();
        need(version >= 3 ? offset_bytes : 4);
        if (version == 1) need(28);  // rank, reserved, permutation, reserved, four dimensions
        at += check_datatype(p + at, size - at, depth + 1, bad);
      }
      break;
    }
    case 8: {  // enumeration: the base type, the names, then the values
      const std::uint64_t members = bits & 0xffff;
      const std::size_t base = at;
      at += check_datatype(p + at, size - at, depth + 1, bad);
      const std::uint64_t value = little_endian(p + base + 4, 4);
      for (std::uint64_t i = 0; i < members; ++i) name();
      std::uint64_t values = 0;
      if (__builtin_mul_overflow(members, value, &values)) bad("holds a datatype cut short");
      need(values);
      // The library keeps values of the base type's size, but copies (and converts) them by
      // the enumeration's own size.
      if (element != value) bad("holds an enumeration whose size differs from its base type's");
      break;
    }
    case 9: at += check_datatype(p + at, size - at, depth + 1, bad); break;  // variable length: base type
    case 10: {  // array: rank, dimensions (and before version 3 a permutation), base type
      need(1);
      const unsigned rank = p[at - 1];
      if (rank > 32) bad("holds an array datatype of more than 32 dimensions");
      need(version < 3 ? 3 + 8 * static_cast<std::uint64_t>(rank) : 4 * static_cast<std::uint64_t>(rank));
      at += check_datatype(p + at, size - at, depth + 1, bad);
      break;
    }
    default: break;  // string, reference: nothing more; unknown classes are refused by the library
  }
  return at;
}

void H5FileBytes::check_datatype_message(const unsigned char* m, std::size_t size, bool shared, const std::string& where,
                                         std::uint64_t address) {
  const auto bad = [&](const char* what) {
    fail(path_, "corrupt: " + where + ": a datatype of its object header at byte " +
                    std::to_string(base_ + static_cast<std::int64_t>(address)) + " " + what);
  };
  if (!shared) {
    check_datatype(m, size, 0, bad);
    return;
  }
  // A committed datatype, kept in an object header of its own (version 1: version, type, 6
  // reserved bytes, a heap address it skips, the address; versions 2 and 3: version, type, the
  // address, where type 2 is committed). The library loads that header and decodes its datatype.
  if (size < 2) return;
  const std::size_t at = m[0] == 1 ? 8 + static_cast<std::size_t>(lengths_) : 2;
  // Messages kept in the shared message heap (type 1) are left to the library.
  if (m[0] < 1 || m[0] > 3 || (m[0] >= 2 && m[1] == 1) || at + offsets_ > size) return;
  const std::uint64_t target = little_endian(m + at, offsets_);
  if (committed_depth_ >= kMaxDatatypeDepth || !committed_.insert(target).second) return;
  ++committed_depth_;
  try {
    check_object_header(target, where + " (its committed datatype)");
  } catch (...) {
    --committed_depth_;
    throw;
  }
  --committed_depth_;
}

void H5FileBytes::check_chunk_sizes(std::uint64_t address, std::uint64_t chunk_bytes, const std::string& where) {
  // The B-tree of a version 1 to 3 layout message (type 8) of class chunked (2).
  std::uint64_t tree = ~std::uint64_t(0);
  int dimensions = 0;
  messages(address, where, [&](unsigned type, const unsigned char* m, std::size_t size) {
    if (type != 8 || size < 3) return;
    if ((m[0] == 1 || m[0] == 2) && m[2] == 2 && size >= 8 + static_cast<std::size_t>(offsets_)) {
      dimensions = m[1];
      tree = little_endian(m + 8, offsets_);
    } else if (m[0] == 3 && m[1] == 2 && size >= 3 + static_cast<std::size_t>(offsets_)) {
      dimensions = m[2];
      tree = little_endian(m + 3, offsets_);
    }
  });
  const std::uint64_t undefined = offsets_ == 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * offsets_)) - 1;
  if (tree == ~std::uint64_t(0) || tree == undefined || dimensions < 1) return;
  // Keys of the chunk tree (node type 1): chunk size, filter mask, one 8-byte offset per
  // dimension.
  const std::uint64_t key = 8 + 8 * static_cast<std::uint64_t>(dimensions);
  walk_v1_btree(tree, 1, key, [&](unsigned level, const unsigned char* k, std::uint64_t) {
    if (level == 0 && little_endian(k, 4) != chunk_bytes)
      fail(path_, "corrupt: " + where + ": a chunk holds " + std::to_string(little_endian(k, 4)) + " bytes instead of " +
                      std::to_string(chunk_bytes) + " (truncated or corrupt)");
  });
}

void H5FileBytes::walk_v1_btree(
    std::uint64_t tree, unsigned node_type, std::uint64_t key_bytes,
    const std::function<void(unsigned level, const unsigned char* key, std::uint64_t child)>& visit) {
  // Nodes: "TREE", type, level, entries, two sibling addresses, then keys and child addresses
  // in turn, one key more than children.
  const std::uint64_t room = static_cast<std::uint64_t>(file_size_ - base_);
  std::vector<std::pair<std::uint64_t, int>> todo{{tree, 0}};
  std::set<std::uint64_t> seen;
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    if (node >= room || depth > 64 || !seen.insert(node).second) continue;
    const std::uint64_t head = 8 + 2 * static_cast<std::uint64_t>(offsets_);
    if (head > room - node) continue;
    const std::string h = read(base_ + static_cast<std::int64_t>(node), static_cast<std::int64_t>(head));
    const auto* p = reinterpret_cast<const unsigned char*>(h.data());
    if (std::memcmp(p, "TREE", 4) != 0 || p[4] != node_type) continue;
    const unsigned level = p[5];
    const std::uint64_t entries = little_endian(p + 6, 2);
    const std::uint64_t body = (entries + 1) * key_bytes + entries * static_cast<std::uint64_t>(offsets_);
    if (body > room - node - head) continue;
    const std::string e = read(base_ + static_cast<std::int64_t>(node + head), static_cast<std::int64_t>(body));
    const auto* b = reinterpret_cast<const unsigned char*>(e.data());
    for (std::uint64_t i = 0; i < entries; ++i) {
      const unsigned char* k = b + i * (key_bytes + offsets_);
      const std::uint64_t child = little_endian(k + key_bytes, offsets_);
      visit(level, k, child);
      if (level > 0) todo.push_back({child, depth + 1});
    }
  }
}

std::string H5FileBytes::read(std::int64_t at, std::int64_t n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  if (at < 0 || n < 0 || at > file_size_ || n > file_size_ - at)
    fail(path_, "truncated or corrupt: " + std::to_string(n) + " bytes at offset " + std::to_string(at) +
                    " reach past the end of the file (of " + std::to_string(file_size_) + " bytes)");
  if (!file_.seek(at) || file_.read(out.data(), n) != n) fail_read(path_, file_, file_size_, at, n);
  return out;
}

const H5FileBytes::Collection& H5FileBytes::collection(std::uint64_t address, const std::string& where) {
  if (auto it = collections_.find(address); it != collections_.end()) return it->second;
  const auto store = [&](std::int64_t at) {
    return where + " refers to the variable-length data store at byte " + std::to_string(at) + ", which";
  };
  if (!found_ || (lengths_ != 2 && lengths_ != 4 && lengths_ != 8))
    fail(path_, "corrupt: " + where + " lies in a file without a valid superblock");
  const std::uint64_t header = 8 + static_cast<std::uint64_t>(lengths_);  // "GCOL", version, 3 reserved, size
  const std::uint64_t object_header = 8 + static_cast<std::uint64_t>(lengths_);  // index, refs, 4 reserved, size
  if (address > static_cast<std::uint64_t>(file_size_ - base_) ||
      header > static_cast<std::uint64_t>(file_size_ - base_) - address)
    fail(path_, "corrupt: " + where + " refers to a variable-length data store past the end of the file");
  const std::int64_t start = base_ + static_cast<std::int64_t>(address);
  const std::string head = read(start, static_cast<std::int64_t>(header));
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  if (std::memcmp(h, "GCOL", 4) != 0 || h[4] != 1) fail(path_, "corrupt: " + store(start) + " is missing");
  const std::uint64_t size = little_endian(h + 8, lengths_);
  const std::string at_store = "the variable-length data store at byte " + std::to_string(start);
  if (size < header || size > static_cast<std::uint64_t>(file_size_ - start))
    fail(path_, "corrupt: " + at_store + " does not fit the file");
  Collection c;
  c.start = start;
  c.bytes = read(start, static_cast<std::int64_t>(size));
  const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
  // The objects in order; a tail too short for an object header is free space. Index 0 is the
  // free space, whose size includes its header; others are padded to 8 bytes. A later object
  // with the index of an earlier one replaces it, as in the HDF5 library.
  std::uint64_t at = header;
  while (at < size && size - at >= object_header) {
    const auto index = static_cast<std::uint16_t>(little_endian(p + at, 2));
    const std::uint64_t object = little_endian(p + at + 8, lengths_);
    if (object > size - at) fail(path_, "corrupt: " + at_store + " holds an object larger than itself");
    const std::uint64_t need = index == 0 ? object : object_header + (object + 7) / 8 * 8;
    if (need < object_header || need > size - at)
      fail(path_, "corrupt: " + at_store + " holds an object larger than itself");
    if (index != 0) c.objects[index] = {at + object_header, object};
    at += need;
  }
  return collections_.emplace(address, std::move(c)).first->second;
}

std::string H5FileBytes::object(std::uint64_t address, std::uint32_t index, std::uint64_t bytes,
                                const std::string& where) {
  const Collection& c = collection(address, where);
  const auto it = index <= 0xFFFF ? c.objects.find(static_cast<std::uint16_t>(index)) : c.objects.end();
  if (index == 0 || it == c.objects.end())
    fail(path_, "corrupt: " + where + " refers to object " + std::to_string(index) +
                    " of the variable-length data store at byte " + std::to_string(c.start) + ", which it does not hold");
  if (it->second.second != bytes)
    fail(path_, "corrupt: " + where + " declares " + std::to_string(bytes) + " bytes, but its object in the variable-length data store at byte " +
                    std::to_string(c.start) + " holds " + std::to_string(it->second.second));
  return c.bytes.substr(static_cast<std::size_t>(it->second.first), static_cast<std::size_t>(bytes));
}

// ---- the file --------------------------------------------------------------------------------

H5ReadFile::H5ReadFile(const OpenedFile& opened, const std::string& kind) : size_(opened.size()), bytes_(opened) {
  const QString& path = opened.path();
  // The library opens the file by name: the name of the one opened, not of what is at the path now.
  const std::string local = opened.same_file();
  if (!bytes_.found() || H5Fis_hdf5(local.c_str()) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    fail(path, "not a " + kind + " (no HDF5 signature)");
  }
  bytes_.check_superblock_objects();
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG);
  file_ = H5Id(H5Fopen(local.c_str(), H5F_ACC_RDONLY, fapl), H5Fclose);
  if (!file_.ok()) {
    // The library looks the name up again (its real path): the name the file was opened by is
    // gone when another was renamed over it before the library opened it (a second name it may
    // still have, a backup link, does not help). That other file is not read.
    struct stat mine {}, now {};
    if (::fstat(opened.fd(), &mine) == 0) {
      const bool named = ::stat(local_path(path).c_str(), &now) == 0;
      if (!named || now.st_dev != mine.st_dev || now.st_ino != mine.st_ino) {
        H5Eclear2(H5E_DEFAULT);
        throw ReadFailure(path, "cannot open the " + kind + (named ? ": another file was saved over it while it was read"
                                                                   : ": it was moved or removed while it was read"));
      }
    }
    // A file shortened meanwhile is told by h5_read_checked, which every read of the file runs in.
    if (const int err = h5_system_errno(H5E_READERROR)) {
      H5Eclear2(H5E_DEFAULT);
      throw ReadFailure(path, "cannot open the " + kind + ": read error: " + errno_text(err));
    }
    fail(path, "cannot open the " + kind + " (truncated or corrupt): " + h5_error());
  }
}

int H5ReadFile::fd() const {
  void* handle = nullptr;
  // The POSIX driver's handle is its descriptor.
  if (H5Fget_vfd_handle(static_cast<hid_t>(file_), H5P_DEFAULT, &handle) < 0 || !handle) {
    H5Eclear2(H5E_DEFAULT);
    return -1;
  }
  return *static_cast<int*>(handle);
}

// ---- the walk --------------------------------------------------------------------------------

void H5Walk::bad(const std::string& where, const std::string& what) {
  // What the library found wrong may be the zeros it reads past the end of a file that was
  // shortened meanwhile: h5_read_checked, which every walk runs in, tells that case.
  fail(path_, (where.empty() ? std::string() : std::string(noun_) + " \"" + where + "\": ") + what);
}

bool H5Walk::has_attr(hid_t obj, const char* name) { return H5Aexists(obj, name) > 0; }

std::string H5Walk::text_attr(hid_t obj, const char* name, const std::string& where) {
  H5Id a(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
  if (!a.ok()) bad(where, std::string("missing attribute ") + name);
  const nd::Value v = attr_value(a, where);
  if (!v.is_text()) bad(where, std::string("attribute ") + name + " is not a text");
  return std::string(v.as_text());
}

std::vector<std::string> H5Walk::vlen_attr(hid_t a, const std::string& where) {
  H5Id ftype(H5Aget_type(a), H5Tclose);
  std::uint64_t element = 1;  // bytes of one element of a sequence
  if (H5Tget_class(ftype) == H5T_VLEN) {
    H5Id base(H5Tget_super(ftype), H5Tclose);
    const H5T_class_t c = base.ok() ? H5Tget_class(base) : H5T_NO_CLASS;
    if ((c != H5T_STRING && c != H5T_INTEGER) || H5Tis_variable_str(base) > 0 || H5Tget_size(base) != 1)
      bad(where, "unsupported variable-length data");
  } else if (H5Tis_variable_str(ftype) <= 0) {
    bad(where, "no variable-length data");
  }
  H5Id space(H5Aget_space(a), H5Sclose);
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  // Each stored descriptor takes at least 10 bytes of the file.
  if (n < 0 || n > file_size_ / 10) bad(where, "corrupt variable-length attribute");
  // The library copies the stored descriptors (as many bytes as the file's addresses need)
  // out of the data it decoded from the header, whose size a damaged type makes smaller.
  if (n > 0 && H5Aget_storage_size(a) / static_cast<hsize_t>(n) < static_cast<hsize_t>(8 + bytes_.offset_size()))
    bad(where, "corrupt variable-length attribute");
  std::vector<RawVlen> raw(static_cast<std::size_t>(n));
  if (n > 0 && H5Aread(a, raw_vlen_type(), raw.data()) < 0) bad(where, "cannot read: " + h5_error());
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const RawVlen& r : raw) {
    // A length of zero is an empty or null value: nothing is stored for it.
    out.push_back(r.length == 0 ? std::string()
                                : bytes_.object(r.address, r.index, r.length * element,
                                                where.empty() ? std::string("an attribute") : std::string(noun_) + " \"" + where + "\""));
  }
  return out;
}

std::vector<std::string> H5Walk::text_list_attr(hid_t obj, const char* name, const std::string& where) {
  H5Id a(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
  if (!a.ok()) bad(where, std::string("missing attribute ") + name);
  H5Id space(H5Aget_space(a), H5Sclose);
  if (H5Sget_simple_extent_type(space) == H5S_NULL) return {};
  H5Id ftype(H5Aget_type(a), H5Tclose);
  if (H5Tget_class(ftype) != H5T_STRING || H5Sget_simple_extent_ndims(space) != 1)
    bad(where, std::string("attribute ") + name + " is not a list of texts");
  hsize_t n = 0;
  H5Sget_simple_extent_dims(space, &n, nullptr);
  if (n > static_cast<hsize_t>(file_size_)) bad(where, "corrupt key list");
  if (H5Tis_variable_str(ftype) > 0) {
    std::vector<std::string> out = vlen_attr(a, where);
    for (auto& t : out) t.resize(std::strlen(t.c_str()));  // a text ends at its first NUL
    return out;
  }
  // Fixed-length texts, as this host writes them.
  const std::size_t width = H5Tget_size(ftype);
  if (width == 0 || width > static_cast<std::size_t>(file_size_) || n * width > static_cast<hsize_t>(file_size_))
    bad(where, "corrupt key list");
  std::string buf(static_cast<std::size_t>(n) * width, '\0');
  if (H5Aread(a, ftype, buf.data()) < 0) bad(where, "cannot read the key list: " + h5_error());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t = buf.substr(i * width, width);
    t.resize(std::strlen(t.c_str()));
    out.push_back(std::move(t));
  }
  return out;
}

nd::Value H5Walk::attr_value(hid_t a, const std::string& where) {
  H5Id space(H5Aget_space(a), H5Sclose);
  const H5S_class_t sclass = H5Sget_simple_extent_type(space);
  if (sclass == H5S_NULL) return {};
  H5Id ftype(H5Aget_type(a), H5Tclose);
  const H5T_class_t tclass = H5Tget_class(ftype);
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  if (tclass == H5T_STRING) {
    if (n != 1) bad(where, "text attributes must be scalars");
    std::string s;
    if (H5Tis_variable_str(ftype) > 0) {
      s = vlen_attr(a, where).at(0);
      s.resize(std::strlen(s.c_str()));  // a text ends at its first NUL
      return s;
    }
    const std::size_t size = H5Tget_size(ftype);
    if (size > static_cast<std::size_t>(file_size_)) bad(where, "corrupt text length");
    s.assign(size, '\0');
    if (H5Aread(a, ftype, s.data()) < 0) bad(where, "cannot read text: " + h5_error());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  if (sclass != H5S_SCALAR) {
    // Array-valued attributes (from other writers) become arrays.
    const nd::Shape shape = shape_of(space, where);
    const nd::DType dt = element_type(ftype, where);
    if (checked_bytes(path_, shape, nd::itemsize(dt)) > file_size_) bad(where, "attribute larger than the file");
    nd::Array arr(dt, shape);
    hid_t mt = h5_native_type(dt);
    H5Id bt;
    if (dt == nd::DType::boolean) bt = h5_bool_type(), mt = bt;
    if (arr.size() && H5Aread(a, mt, arr.raw()) < 0) bad(where, "cannot read attribute: " + h5_error());
    if (dt == nd::DType::boolean) {
      auto* p = static_cast<unsigned char*>(arr.raw());
      for (std::int64_t i = 0; i < arr.size(); ++i) p[i] = p[i] != 0;
    }
    return arr;
  }
  const nd::DType dt = element_type(ftype, where);
  if (dt == nd::DType::boolean) {
    H5Id bt = h5_bool_type();
    std::int8_t b = 0;
    if (H5Aread(a, bt, &b) < 0) bad(where, "cannot read bool: " + h5_error());
    return b != 0;
  }
  if (nd::is_floating(dt)) {
    double f = 0;
    if (H5Aread(a, H5T_NATIVE_DOUBLE, &f) < 0) bad(where, "cannot read number: " + h5_error());
    return f;
  }
  if (dt == nd::DType::u64) {
    std::uint64_t u = 0;
    if (H5Aread(a, H5T_NATIVE_UINT64, &u) < 0) bad(where, "cannot read number: " + h5_error());
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<double>(u);
    return static_cast<std::int64_t>(u);
  }
  std::int64_t i = 0;
  if (H5Aread(a, H5T_NATIVE_INT64, &i) < 0) bad(where, "cannot read number: " + h5_error());
  return i;
}

nd::DType H5Walk::element_type(hid_t ftype, const std::string& where) {
  const H5T_class_t c = H5Tget_class(ftype);
  const std::size_t size = H5Tget_size(ftype);
  // Integers and floats in their standard layouts (either byte order) only: the library's
  // conversions of other bit layouts are not needed by any writer and are left alone.
  auto standard = [](hid_t t) {
    const hid_t kinds[] = {H5T_STD_I8LE,  H5T_STD_I8BE,  H5T_STD_U8LE,   H5T_STD_U8BE,   H5T_STD_I16LE,  H5T_STD_I16BE,
                           H5T_STD_U16LE, H5T_STD_U16BE, H5T_STD_I32LE,  H5T_STD_I32BE,  H5T_STD_U32LE,  H5T_STD_U32BE,
                           H5T_STD_I64LE, H5T_STD_I64BE, H5T_STD_U64LE,  H5T_STD_U64BE,  H5T_IEEE_F32LE, H5T_IEEE_F32BE,
                           H5T_IEEE_F64LE, H5T_IEEE_F64BE};
    for (hid_t k : kinds)
      if (H5Tequal(t, k) > 0) return true;
    return false;
  };
  if (c == H5T_ENUM) {
    H5Id base(H5Tget_super(ftype), H5Tclose);
    if (H5Tget_nmembers(ftype) == 2 && size == 1 && base.ok() && standard(base)) return nd::DType::boolean;
    bad(where, "unsupported enumeration type");
  }
  if ((c == H5T_FLOAT || c == H5T_INTEGER) && !standard(ftype))
    bad(where, "unsupported element type (a non-standard " + std::string(c == H5T_FLOAT ? "float" : "integer") + " layout)");
  if (c == H5T_FLOAT) {
    if (size == 4) return nd::DType::f32;
    if (size == 8) return nd::DType::f64;
    bad(where, "unsupported float size " + std::to_string(size));
  }
  if (c == H5T_INTEGER) {
    const bool is_signed = H5Tget_sign(ftype) == H5T_SGN_2;
    switch (size) {
      case 1: return is_signed ? nd::DType::i8 : nd::DType::u8;
      case 2: return is_signed ? nd::DType::i16 : nd::DType::u16;
      case 4: return is_signed ? nd::DType::i32 : nd::DType::u32;
      case 8: return is_signed ? nd::DType::i64 : nd::DType::u64;
      default: bad(where, "unsupported integer size " + std::to_string(size));
    }
  }
  bad(where, "unsupported element type (HDF5 class " + std::to_string(static_cast<int>(c)) + ")");
}

nd::Shape H5Walk::shape_of(hid_t space, const std::string& where) {
  const int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0 || rank > 32) bad(where, "corrupt shape");
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  nd::Shape shape;
  for (auto x : dims) {
    if (x > static_cast<hsize_t>(std::numeric_limits<std::int64_t>::max())) bad(where, "corrupt shape");
    shape.push_back(static_cast<std::int64_t>(x));
  }
  return shape;
}

void H5Walk::check_storage(hid_t d, std::int64_t declared, std::int64_t element_size, const std::string& what,
                           const std::string& where) {
  // The data must be in the file: uncompressed storage holds every byte, compressed
  // storage cannot expand beyond kMaxExpansion.
  const std::int64_t stored = static_cast<std::int64_t>(H5Dget_storage_size(d));
  H5Id dcpl(H5Dget_create_plist(d), H5Pclose);
  if (!dcpl.ok()) bad(where, "cannot inspect the storage: " + h5_error());
  // Data kept in other files (external storage, virtual datasets) is never read.
  const H5D_layout_t layout = H5Pget_layout(dcpl);
  if (H5Pget_external_count(dcpl) > 0 || layout == H5D_VIRTUAL) bad(where, "the data lies in other files; this is not read");
  const bool filtered = H5Pget_nfilters(dcpl) > 0;
  if (stored > file_size_) bad(where, "truncated: the data lies past the end of the file");
  // A chunk is read whole (and a filtered one decoded whole) even when the dataset uses a
  // small part of it: chunks far larger than the data would make a small file cost
  // gigabytes. A chunk no larger than the data, or than kMaxChunkBytes, is accepted.
  if (layout == H5D_CHUNKED) {
    hsize_t cdims[32];
    const int crank = H5Pget_chunk(dcpl, 32, cdims);
    if (crank < 0 || crank > 32) bad(where, "corrupt chunk shape");
    std::int64_t chunk_bytes = element_size;
    for (int i = 0; i < crank; ++i)
      if (cdims[i] > static_cast<hsize_t>(std::numeric_limits<std::int64_t>::max()) ||
          __builtin_mul_overflow(chunk_bytes, static_cast<std::int64_t>(cdims[i]), &chunk_bytes))
        bad(where, "corrupt chunk shape");
    if (chunk_bytes > std::max(declared, kMaxChunkBytes))
      bad(where, "corrupt: its chunks of " + std::to_string(chunk_bytes) + " bytes are far larger than its " +
                     std::to_string(declared) + " bytes of data");
  }
  if (declared > 0) {
    const std::int64_t limit = filtered ? stored * kMaxExpansion : stored;
    if (declared > limit)
      bad(where, "declares " + what + " (" + std::to_string(declared) + " bytes) but the file stores " + std::to_string(stored));
  }
}

nd::Shape H5Walk::checked_shape(hid_t d, const std::string& where) {
  H5Id ftype(H5Dget_type(d), H5Tclose);
  if (!ftype.ok()) bad(where, "cannot read the element type: " + h5_error());
  const nd::DType file_dt = element_type(ftype, where);
  H5Id space(H5Dget_space(d), H5Sclose);
  const nd::Shape shape = shape_of(space, where);
  const std::int64_t declared = checked_bytes(path_, shape, nd::itemsize(file_dt));
  check_storage(d, declared, static_cast<std::int64_t>(nd::itemsize(file_dt)),
                nd::shape_str(shape) + " " + std::string(nd::dtype_name(file_dt)), where);
  return shape;
}

nd::Array H5Walk::dataset(hid_t d, const std::string& where, std::optional<nd::DType> as) {
  H5Id ftype(H5Dget_type(d), H5Tclose);
  if (!ftype.ok()) bad(where, "cannot read the element type: " + h5_error());
  const nd::DType file_dt = element_type(ftype, where);
  const nd::DType dt = as.value_or(file_dt);
  const nd::Shape shape = checked_shape(d, where);
  nd::Array a = nd::Array::uninitialized(dt, shape);
  if (!a.size()) return a;
  // Chunks are decoded here first; the array is assembled from them when no conversion is
  // needed.
  const bool same_type = dt == file_dt && dt != nd::DType::boolean && H5Tequal(ftype, h5_native_type(dt)) > 0;
  if (chunks(d, shape, nd::itemsize(file_dt), same_type ? &a : nullptr, where)) return a;
  if (same_type && contiguous(d, a, where)) return a;
  hid_t mt = h5_native_type(dt);
  H5Id bt;
  if (dt == nd::DType::boolean && file_dt == nd::DType::boolean) bt = h5_bool_type(), mt = bt;
  else if (dt == nd::DType::boolean) mt = H5T_NATIVE_UINT8;
  if (H5Dread(d, mt, H5S_ALL, H5S_ALL, H5P_DEFAULT, a.raw()) < 0) bad(where, "cannot read data: " + h5_error());
  if (dt == nd::DType::boolean) {  // any other byte than 0 or 1 is no bool
    auto* p = static_cast<unsigned char*>(a.raw());
    for (std::int64_t i = 0; i < a.size(); ++i) p[i] = p[i] != 0;
  }
  return a;
}

bool H5Walk::contiguous(hid_t d, nd::Array& out, const std::string& where) {
  // Unfiltered contiguous data is one run of the file that holds the array as it is (the
  // storage was checked to hold every byte): it is read straight into the array, in parallel
  // ranges that share the copying from the page cache and the first touch of the new memory.
  H5Id dcpl(H5Dget_create_plist(d), H5Pclose);
  if (!dcpl.ok() || H5Pget_layout(dcpl) != H5D_CONTIGUOUS || H5Pget_nfilters(dcpl) != 0 || H5Pget_external_count(dcpl) != 0)
    return false;
  const haddr_t at = H5Dget_offset(d);  // from the start of the file, user block included
  const std::uint64_t n = out.nbytes();
  if (at == HADDR_UNDEF || H5Dget_storage_size(d) != n || at > static_cast<std::uint64_t>(file_size_) ||
      n > static_cast<std::uint64_t>(file_size_) - at) {
    H5Eclear2(H5E_DEFAULT);
    return false;  // the library reads it (and reports what is wrong)
  }
  // Through the library's own descriptor: the file it opened, not whatever lies at the path now.
  const int fd = fd_;
  if (fd < 0) return false;
  constexpr std::int64_t kRange = std::int64_t(4) << 20;
  const auto ranges = static_cast<std::int64_t>((n + kRange - 1) / kRange);
  auto* base = static_cast<char*>(out.raw());
  std::atomic<bool> failed{false};
  std::atomic<int> first_errno{0};  // of the first read that failed (none: the file ended)
  nd::parallel_for(ranges, 1, nd::threads_for_bytes(static_cast<std::int64_t>(n)), [&](std::int64_t begin, std::int64_t end, int) {
    for (std::int64_t r = begin; r < end && !failed; ++r) {
      std::uint64_t pos = static_cast<std::uint64_t>(r * kRange);
      const std::uint64_t stop = std::min<std::uint64_t>(pos + kRange, n);
      while (pos < stop) {
        const ssize_t got = ::pread(fd, base + pos, stop - pos, static_cast<off_t>(at + pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          if (got < 0) {
            int none = 0;
            first_errno.compare_exchange_strong(none, errno > 0 ? errno : EIO);
          }
          failed = true;
          break;
        }
        pos += static_cast<std::uint64_t>(got);
      }
    }
  });
  const std::string why = failed ? read_failure(fd, file_size_, static_cast<std::int64_t>(at), static_cast<std::int64_t>(n),
                                                first_errno.load())
                                 : std::string();
  if (failed) bad(where, "cannot read data: " + why);
  return true;
}

namespace {

/// Inflates the zlib stream in[0, n) completely into out[0, capacity); the number of bytes it
/// gives, or -1 when the stream is damaged, ends early or gives more than fits.
std::int64_t inflate_into(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t capacity) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return -1;
  z.next_in = const_cast<unsigned char*>(in);
  z.next_out = out;
  int rc = Z_OK;
  std::size_t fed = 0;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && fed < n) {
      z.next_in = const_cast<unsigned char*>(in) + fed;
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(n - fed, 1u << 30));
      fed += z.avail_in;
    }
    const std::size_t left = capacity - z.total_out;
    z.next_out = out + z.total_out;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR) break;  // no progress: input used up or no room left
  }
  const std::int64_t got = static_cast<std::int64_t>(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? got : -1;
}

/// The most bytes that a filter pipeline can store for a chunk of `chunk_bytes`: deflate adds
/// at most zlib's bound (the HDF5 filter compresses into a buffer of that size), a checksum 4
/// bytes; a chunk stored with its filters skipped holds the chunk itself.
std::uint64_t stored_chunk_bound(std::uint64_t chunk_bytes, const std::vector<H5Z_filter_t>& filters) {
  std::uint64_t bound = chunk_bytes;
  for (H5Z_filter_t f : filters) {
    if (f == H5Z_FILTER_DEFLATE) bound += (bound >> 12) + (bound >> 14) + (bound >> 25) + 13;
    else if (f == H5Z_FILTER_FLETCHER32) bound += 4;
  }
  return std::max(bound, chunk_bytes);
}

/// Copies the part of a decoded chunk (origin `offset`, dimensions `cdims`) that lies inside
/// the array into it; runs along the last axis, strided along the one before.
void place_chunk(const unsigned char* chunk, const std::vector<hsize_t>& offset, const std::vector<hsize_t>& cdims,
                 const nd::Shape& shape, const std::vector<std::uint64_t>& astride,
                 const std::vector<std::uint64_t>& cstride, std::size_t es, nd::Array& out) {
  const int rank = static_cast<int>(shape.size());
  auto* base = static_cast<unsigned char*>(out.raw());
  std::vector<std::uint64_t> extent(static_cast<std::size_t>(rank));
  for (int k = 0; k < rank; ++k) extent[k] = std::min<std::uint64_t>(cdims[k], static_cast<std::uint64_t>(shape[k]) - offset[k]);
  const std::size_t run = static_cast<std::size_t>(extent[rank - 1]) * es;
  auto copy = [run](unsigned char* to, const unsigned char* from) {
    switch (run) {
      case 1: *to = *from; break;
      case 2: std::memcpy(to, from, 2); break;
      case 4: std::memcpy(to, from, 4); break;
      case 8: std::memcpy(to, from, 8); break;
      default: std::memcpy(to, from, run);
    }
  };
  // An odometer over the axes before the last two; the one before the last is walked with
  // strides.
  const int outer = std::max(rank - 2, 0);
  const std::uint64_t inner = rank >= 2 ? extent[rank - 2] : 1;
  const std::uint64_t inner_from = rank >= 2 ? cstride[rank - 2] * es : 0, inner_to = rank >= 2 ? astride[rank - 2] * es : 0;
  std::vector<std::uint64_t> local(static_cast<std::size_t>(outer), 0);
  while (true) {
    std::uint64_t from = 0, to = 0;
    for (int k = 0; k < outer; ++k) {
      from += local[k] * cstride[k];
      to += (offset[k] + local[k]) * astride[k];
    }
    for (int k = outer; k < rank; ++k) to += offset[k] * astride[k];
    const unsigned char* f = chunk + from * es;
    unsigned char* t = base + to * es;
    for (std::uint64_t j = 0; j < inner; ++j, f += inner_from, t += inner_to) copy(t, f);
    int k = outer - 1;
    for (; k >= 0; --k) {
      if (++local[k] < extent[k]) break;
      local[k] = 0;
    }
    if (k < 0) break;
  }
}

}  // namespace

bool H5Walk::chunks(hid_t d, const nd::Shape& shape, std::size_t element_size, nd::Array* place,
                    const std::string& where) {
  // The library copies a whole chunk out of what it read or decompressed without checking
  // that it got that much: a stored chunk shorter than its size, or a compressed one that
  // ends early, is read past its end. Every stored chunk is therefore read and decoded here;
  // the library reads the data afterwards only when the array is not assembled here.
  H5Id dcpl(H5Dget_create_plist(d), H5Pclose);
  if (!dcpl.ok() || H5Pget_layout(dcpl) != H5D_CHUNKED) return false;
  const int rank = static_cast<int>(shape.size());
  std::vector<hsize_t> cdims(32);
  if (H5Pget_chunk(dcpl, 32, cdims.data()) != rank || rank == 0) bad(where, "corrupt chunk shape");
  cdims.resize(static_cast<std::size_t>(rank));
  std::int64_t chunk_bytes = static_cast<std::int64_t>(element_size);
  for (auto c : cdims)
    if (c == 0 || __builtin_mul_overflow(chunk_bytes, static_cast<std::int64_t>(c), &chunk_bytes))
      bad(where, "corrupt chunk shape");
  // The filters, in the order they were applied when the data was written.
  std::vector<H5Z_filter_t> filters;
  bool checksums = false;
  const int nfilters = H5Pget_nfilters(dcpl);
  for (int i = 0; i < nfilters; ++i) {
    unsigned flags = 0, config = 0;
    std::size_t ncd = 0;
    char name[64] = {};
    const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &ncd, nullptr, sizeof name, name, &config);
    if (id != H5Z_FILTER_DEFLATE && id != H5Z_FILTER_SHUFFLE && id != H5Z_FILTER_FLETCHER32)
      bad(where, "its data is stored with filter " + std::to_string(id) + (name[0] ? std::string(" (") + name + ")" : "") +
                     ", which is not read");
    checksums = checksums || id == H5Z_FILTER_FLETCHER32;
    filters.push_back(id);
  }
  if (filters.empty()) {
    // Unfiltered chunks are read by the library as they are stored; only the sizes that a
    // version 1 B-tree keeps for them can be wrong (other indexes compute them).
    H5O_info_t info{};
    if (H5Oget_info2(d, &info, H5O_INFO_BASIC) < 0) bad(where, "cannot inspect: " + h5_error());
    bytes_.check_chunk_sizes(info.addr, static_cast<std::uint64_t>(chunk_bytes),
                             where.empty() ? std::string("a dataset") : std::string(noun_) + " \"" + where + "\"");
    return false;
  }
  std::vector<hsize_t> grid(static_cast<std::size_t>(rank));
  std::int64_t total = 1;
  for (int k = 0; k < rank; ++k) {
    grid[k] = (static_cast<hsize_t>(shape[k]) + cdims[k] - 1) / cdims[k];
    if (__builtin_mul_overflow(total, static_cast<std::int64_t>(grid[k]), &total)) bad(where, "corrupt chunk shape");
  }
  if (total == 0) return place != nullptr;
  // Every chunk takes at least a byte of the file.
  if (total > file_size_) bad(where, "corrupt: it declares " + std::to_string(total) + " chunks, more than the file can hold");
  const std::uint64_t bound = stored_chunk_bound(static_cast<std::uint64_t>(chunk_bytes), filters);
  bool assembled = place != nullptr && !checksums;
  // A chunk that spans every axis but the first is a run of the array: when deflate is its
  // only filter it is inflated straight into place.
  bool runs = rank >= 1 && filters.size() == 1 && filters[0] == H5Z_FILTER_DEFLATE;
  for (int k = 1; k < rank; ++k) runs = runs && cdims[k] == static_cast<hsize_t>(shape[k]);
  // Strides in elements, for placing chunks in the array.
  std::vector<std::uint64_t> astride(static_cast<std::size_t>(rank), 1), cstride(static_cast<std::size_t>(rank), 1);
  for (int k = rank - 2; k >= 0; --k) {
    astride[k] = astride[k + 1] * static_cast<std::uint64_t>(shape[k + 1]);
    cstride[k] = cstride[k + 1] * cdims[k + 1];
  }
  // Chunks are read from the file one by one (the library is not used from several threads)
  // in batches of bounded size, and each batch is decoded and placed in parallel.
  struct Stored {
    std::vector<hsize_t> offset;
    std::uint32_t mask = 0;
    std::vector<unsigned char> bytes;
  };
  // Per thread: the inflated bytes (room for one byte more than a chunk and a checksum added
  // before compression, so that more is seen) and a second buffer for the other filters.
  struct Scratch {
    std::vector<unsigned char> inflated, other;
  };
  constexpr std::uint64_t kBatchBytes = std::uint64_t(32) << 20;
  constexpr std::size_t kBatchChunks = 1024;
  constexpr std::int64_t kScratchBytes = std::int64_t(256) << 20;
  std::vector<Stored> batch;
  std::vector<Scratch> scratch(static_cast<std::size_t>(nd::max_threads()));
  std::uint64_t batch_bytes = 0, stored_total = 0;
  auto decode = [&](Stored& c, Scratch& s) {
    unsigned char* direct = nullptr;
    if (assembled && runs && c.mask == 0 && c.offset[0] + cdims[0] <= static_cast<hsize_t>(shape[0]))
      direct = static_cast<unsigned char*>(place->raw()) + c.offset[0] * astride[0] * element_size;
    if (direct) {
      const std::int64_t got = inflate_into(c.bytes.data(), c.bytes.size(), direct, static_cast<std::size_t>(chunk_bytes));
      if (got < 0)
        bad(where, "corrupt: a compressed chunk is damaged, cut short or larger than its " + std::to_string(chunk_bytes) +
                       " bytes");
      if (got != chunk_bytes)
        bad(where, "corrupt: a chunk holds " + std::to_string(got) + " bytes instead of " + std::to_string(chunk_bytes) +
                       " (truncated or corrupt)");
      return;
    }
    // Undo the filters in reverse order, skipping those the chunk's mask leaves out.
    const unsigned char* bytes = c.bytes.data();
    std::size_t length = c.bytes.size();
    for (int i = static_cast<int>(filters.size()) - 1; i >= 0; --i) {
      if (c.mask & (1u << i)) continue;
      if (filters[i] == H5Z_FILTER_FLETCHER32) {
        if (length < 4) bad(where, "corrupt: a chunk is too short for its checksum");
        length -= 4;
      } else if (filters[i] == H5Z_FILTER_DEFLATE) {
        if (bytes == s.inflated.data()) {  // compressed twice: inflate from a copy
          s.other.assign(bytes, bytes + length);
          bytes = s.other.data();
        }
        s.inflated.resize(static_cast<std::size_t>(chunk_bytes) + 5);
        const std::int64_t got = inflate_into(bytes, length, s.inflated.data(), s.inflated.size());
        if (got < 0 || got > chunk_bytes + 4)
          bad(where, "corrupt: a compressed chunk is damaged, cut short or larger than its " +
                         std::to_string(chunk_bytes) + " bytes");
        bytes = s.inflated.data();
        length = static_cast<std::size_t>(got);
      } else if (filters[i] == H5Z_FILTER_SHUFFLE && element_size > 1) {
        // Byte b of every element was stored together; a tail shorter than an element stays.
        std::vector<unsigned char>& target = bytes == s.other.data() ? c.bytes : s.other;
        target.resize(length);
        const std::size_t count = length / element_size;
        for (std::size_t b = 0; b < element_size; ++b)
          for (std::size_t e = 0; e < count; ++e) target[e * element_size + b] = bytes[b * count + e];
        std::memcpy(target.data() + count * element_size, bytes + count * element_size, length - count * element_size);
        bytes = target.data();
      }
    }
    if (length != static_cast<std::size_t>(chunk_bytes))
      bad(where, "corrupt: a chunk holds " + std::to_string(length) + " bytes instead of " +
                     std::to_string(chunk_bytes) + " (truncated or corrupt)");
    if (assembled) place_chunk(bytes, c.offset, cdims, shape, astride, cstride, element_size, *place);
  };
  auto flush = [&] {
    if (batch.empty()) return;
    const std::int64_t work = static_cast<std::int64_t>(batch.size()) * chunk_bytes;
    // Each thread may keep a decoded chunk: large chunks take fewer threads.
    const int threads = static_cast<int>(std::min<std::int64_t>(nd::threads_for_bytes(work), std::max<std::int64_t>(1, kScratchBytes / chunk_bytes)));
    nd::parallel_for(static_cast<std::int64_t>(batch.size()), 1, threads,
                     [&](std::int64_t begin, std::int64_t end, int slot) {
                       for (std::int64_t i = begin; i < end; ++i) decode(batch[static_cast<std::size_t>(i)], scratch[static_cast<std::size_t>(slot)]);
                     });
    batch.clear();
    batch_bytes = 0;
  };
  std::vector<hsize_t> index(static_cast<std::size_t>(rank), 0), offset(static_cast<std::size_t>(rank));
  for (std::int64_t n = 0; n < total; ++n) {
    for (int k = 0; k < rank; ++k) offset[k] = index[k] * cdims[k];
    // The stored size of a filtered chunk (a look-up by coordinates; the library's chunk
    // information walks every chunk). A chunk that is not stored is filled by the library.
    hsize_t size = 0;
    if (H5Dget_chunk_storage_size(d, offset.data(), &size) < 0) {
      H5Eclear2(H5E_DEFAULT);
      size = 0;
    }
    if (size == 0) {
      assembled = false;  // not stored: the library fills it with the fill value
    } else {
      // The stored size is checked before it is allocated: against the file, against what
      // all chunks so far take, and against what the filters can make of a chunk.
      if (size > static_cast<hsize_t>(file_size_) || size > static_cast<hsize_t>(file_size_) - stored_total)
        bad(where, "truncated: a chunk lies past the end of the file");
      if (size > bound)
        bad(where, "corrupt: a chunk stores " + std::to_string(size) + " bytes, more than its filters make of " +
                       std::to_string(chunk_bytes) + " bytes");
      stored_total += size;
      Stored c;
      c.offset = offset;
      c.bytes.resize(static_cast<std::size_t>(size));
      if (H5Dread_chunk(d, H5P_DEFAULT, offset.data(), &c.mask, c.bytes.data()) < 0)
        bad(where, "cannot read a chunk: " + h5_error());
      batch_bytes += size;
      batch.push_back(std::move(c));
      if (batch_bytes >= kBatchBytes || batch.size() >= kBatchChunks) flush();
    }
    for (int k = rank - 1; k >= 0; --k) {
      if (++index[k] < grid[k]) break;
      index[k] = 0;
    }
  }
  flush();
  return assembled;
}

bool H5Walk::holds_object_refs(hid_t d) {
  H5Id ftype(H5Dget_type(d), H5Tclose);
  return ftype.ok() && H5Tget_class(ftype) == H5T_REFERENCE && H5Tequal(ftype, H5T_STD_REF_OBJ) > 0;
}

std::vector<hobj_ref_t> H5Walk::object_refs(hid_t d, const std::string& where, nd::Shape* shape_out) {
  // Region references keep their selections in the global heap; only object references
  // (addresses) are read.
  if (!holds_object_refs(d)) bad(where, "unsupported reference type");
  H5Id ftype(H5Dget_type(d), H5Tclose);
  H5Id space(H5Dget_space(d), H5Sclose);
  const nd::Shape shape = shape_of(space, where);
  const std::int64_t element = static_cast<std::int64_t>(H5Tget_size(ftype));
  const std::int64_t declared = checked_bytes(path_, shape, static_cast<std::size_t>(element));
  check_storage(d, declared, element, nd::shape_str(shape) + " object references", where);
  chunks(d, shape, static_cast<std::size_t>(element), nullptr, where);
  std::vector<hobj_ref_t> refs(static_cast<std::size_t>(declared / std::max<std::int64_t>(element, 1)));
  if (!refs.empty() && H5Dread(d, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, refs.data()) < 0)
    bad(where, "cannot read the references: " + h5_error());
  if (shape_out) *shape_out = shape;
  return refs;
}

std::vector<std::string> H5Walk::link_names(hid_t g, const std::string& where) {
  // To list links or attributes in an order, the library first copies them into a table; when
  // a damaged header makes that fail part way, it releases table entries it never filled and
  // crashes. A look-up of a name that no link has decodes every link kept in the header, so a
  // damaged one is an error here; links kept in a B-tree (dense storage) are listed in the
  // B-tree's own order, which builds no table, and sorted here.
  H5G_info_t info{};
  if (H5Gget_info(g, &info) < 0 || H5Lexists(g, kAbsentName, H5P_DEFAULT) < 0)
    bad(where, "cannot list the group: " + h5_error());
  std::vector<std::string> names;
  auto collect = [](hid_t, const char* name, const H5L_info_t*, void* data) -> herr_t {
    static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 0;
  };
  H5Id gcpl(H5Gget_create_plist(g), H5Pclose);
  unsigned order_flags = 0;
  H5Pget_link_creation_order(gcpl, &order_flags);
  const H5_index_t idx = (order_flags & H5P_CRT_ORDER_INDEXED) ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
  // The creation-order B-tree's own order is the creation order.
  const H5_iter_order_t order = info.storage_type == H5G_STORAGE_TYPE_DENSE ? H5_ITER_NATIVE : H5_ITER_INC;
  if (H5Literate(g, idx, order, nullptr, collect, &names) < 0) bad(where, "cannot list the group: " + h5_error());
  if (order == H5_ITER_NATIVE && idx == H5_INDEX_NAME) std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> H5Walk::attribute_names(hid_t obj, const std::string& where) {
  // As with links (see link_names): every attribute kept in the header is decoded by a look-up
  // first, and the attributes are listed in their native order, which builds no table for
  // attributes kept in a B-tree.
  if (H5Aexists(obj, kAbsentName) < 0) bad(where, "cannot list the attributes: " + h5_error());
  std::vector<std::string> names;
  auto collect = [](hid_t, const char* name, const H5A_info_t*, void* data) -> herr_t {
    static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 0;
  };
  if (H5Aiterate2(obj, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collect, &names) < 0)
    bad(where, "cannot list the attributes: " + h5_error());
  std::sort(names.begin(), names.end());
  return names;
}

H5Member H5Walk::visit(H5Id obj, const std::string& where, bool (*may_repeat)(hid_t, H5O_type_t)) {
  H5O_info_t info{};
  if (H5Oget_info2(obj, &info, H5O_INFO_BASIC) < 0) bad(where, "cannot inspect: " + h5_error());
  // An object reached twice (a cycle, or one dataset linked many times) could make the
  // reader walk without end or allocate far more than the file holds.
  if (!objects_.insert(info.addr).second && !(may_repeat && may_repeat(obj, info.type)))
    bad(where, "the object occurs more than once (cycle or shared link)");
  return H5Member{std::move(obj), info.type};
}

H5Member H5Walk::open_link(hid_t g, const std::string& name, const std::string& where,
                           bool (*may_repeat)(hid_t, H5O_type_t)) {
  H5L_info_t link{};
  if (H5Lget_info(g, name.c_str(), &link, H5P_DEFAULT) < 0) bad(where, "cannot inspect: " + h5_error());
  if (link.type != H5L_TYPE_HARD) bad(where, "soft and external links are not followed");
  bytes_.check_object_header(link.u.address, noun_ + std::string(" \"") + where + "\"");
  H5Id obj(H5Oopen(g, name.c_str(), H5P_DEFAULT), H5Oclose);
  if (!obj.ok()) bad(where, "cannot inspect: " + h5_error());
  return visit(std::move(obj), where, may_repeat);
}

H5Member H5Walk::open_ref(hid_t d, hobj_ref_t ref, const std::string& where, bool (*may_repeat)(hid_t, H5O_type_t)) {
  bytes_.check_object_header(ref, noun_ + std::string(" \"") + where + "\"");
  H5Id obj(H5Rdereference2(d, H5P_DEFAULT, H5R_OBJECT, &ref), H5Oclose);
  if (!obj.ok()) bad(where, "broken object reference: " + h5_error());
  return visit(std::move(obj), where, may_repeat);
}

}  // namespace zolvix::fileio
