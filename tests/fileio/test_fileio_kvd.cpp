// .kvd files: arrays that compress well (label maps) are stored chunked by frames with HDF5's
// deflate filter; they read back bit for bit, through our reader and through the library's own,
// files of the uncompressed layout still read, and damaged compressed chunks give clear errors.
// Datatypes whose names or fields run past their message are refused before the library
// decodes them.

#include <hdf5.h>

#include <QByteArray>
#include <QtEndian>
#include <cstring>
#include <functional>
#include <random>

#include "fileio_test_util.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_kvd {

namespace {

QString reproducer(const char* name) { return QStringLiteral(VOXMARK_REPRODUCERS_DIR "/") + name; }

/// A label map of `shape`: zero but for an ellipsoid of label `label` around the middle (a few
/// percent of the voxels), so it compresses as label maps do.
template <class T> nd::Array blob_map(const nd::Shape& shape, T label) {
  nd::Array a(nd::dtype_v<T>, shape);
  T* p = a.data<T>();
  const std::int64_t f = shape[0], h = shape[1], w = shape[2];
  for (std::int64_t i = 0; i < f; ++i)
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        const double u = (i - f / 2.0) / (f / 4.0), v = (y - h / 2.0) / (h / 5.0), s = (x - w / 2.0) / (w / 6.0);
        if (u * u + v * v + s * s < 1) p[(i * h + y) * w + x] = label;
      }
  return a;
}

/// Bytes that do not compress.
nd::Array noise(const nd::Shape& shape, unsigned seed) {
  nd::Array a(nd::DType::u8, shape);
  std::mt19937 rng(seed);
  auto* p = a.data<std::uint8_t>();
  for (std::int64_t i = 0; i < a.size(); ++i) p[i] = static_cast<std::uint8_t>(rng());
  return a;
}

struct Layout {
  H5D_layout_t layout = H5D_COMPACT;
  std::vector<hsize_t> chunk;
  std::vector<H5Z_filter_t> filters;
};

/// The storage of dataset `name` of the file `p`, as the HDF5 library reports it.
Layout layout_of(const QString& p, const char* name) {
  Layout out;
  const hid_t f = H5Fopen(p.toStdString().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  const hid_t dcpl = H5Dget_create_plist(d);
  out.layout = H5Pget_layout(dcpl);
  if (out.layout == H5D_CHUNKED) {
    out.chunk.resize(32);
    out.chunk.resize(static_cast<std::size_t>(H5Pget_chunk(dcpl, 32, out.chunk.data())));
  }
  for (int i = 0; i < H5Pget_nfilters(dcpl); ++i) {
    unsigned flags = 0, config = 0;
    std::size_t n = 0;
    out.filters.push_back(H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &n, nullptr, 0, nullptr, &config));
  }
  H5Pclose(dcpl), H5Dclose(d), H5Fclose(f);
  return out;
}

/// The array `name` of the file `p` read by the HDF5 library alone (H5Dread), as `like`.
nd::Array library_read(const QString& p, const char* name, const nd::Array& like) {
  nd::Array out(like.dtype(), like.shape());
  const hid_t f = H5Fopen(p.toStdString().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  const hid_t type = H5Dget_type(d);
  EXPECT_GE(H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.raw()), 0);
  H5Tclose(type), H5Dclose(d), H5Fclose(f);
  return out;
}

/// A .kvd with the root attributes and one array "map" written by the HDF5 library with the
/// dataset creation properties `dcpl` (H5P_DEFAULT: contiguous, as the uncompressed layout),
/// or through `write` when it is given.
void write_kvd_by_library(const QString& p, const nd::Array& a, hid_t dcpl,
                          const std::function<void(hid_t dataset)>& write = nullptr) {
  const hid_t f = H5Fcreate(p.toStdString().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t text = H5Tcopy(H5T_C_S1);
  H5Tset_size(text, 10);
  hid_t at = H5Acreate2(f, "@format", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(at, text, "zolvix-kvd");
  H5Aclose(at);
  const std::int64_t version = 1;
  at = H5Acreate2(f, "@version", H5T_NATIVE_INT64, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(at, H5T_NATIVE_INT64, &version);
  H5Aclose(at);
  const std::vector<hsize_t> dims(a.shape().begin(), a.shape().end());
  const hid_t space = H5Screate_simple(a.ndim(), dims.data(), nullptr);
  const hid_t d = H5Dcreate2(f, "map", H5T_NATIVE_UINT8, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  ASSERT_GE(d, 0);
  if (write) write(d);
  else EXPECT_GE(H5Dwrite(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, a.raw()), 0);
  H5Dclose(d), H5Sclose(space), H5Tclose(text), H5Sclose(scalar), H5Fclose(f);
}

hid_t chunked_deflate(std::vector<hsize_t> chunk) {
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
  H5Pset_deflate(dcpl, 6);
  return dcpl;
}

}  // namespace

TEST_F(FileIOTest, KvdLabelMapsAreStoredChunkedWithDeflateAndRoundTripBitForBit) {
  // Frames of 4 KiB make chunks of 64 frames with a shorter last one; frames of 256 KiB a chunk
  // each, one of them noise that deflate would enlarge (stored with the filter skipped).
  nd::Array mixed = blob_map<std::uint8_t>({5, 512, 512}, 3);
  std::memcpy(static_cast<std::uint8_t*>(mixed.raw()) + 512 * 512, noise({512, 512}, 1).raw(), 512 * 512);
  nd::Array sparse_u16 = blob_map<std::uint16_t>({20, 64, 64}, 300);
  nd::Array mask(nd::DType::boolean, {300, 200});
  for (std::int64_t i = 0; i < mask.size(); i += 97) mask.data<bool>()[i] = true;
  const struct {
    const char* key;
    nd::Array array;
    std::vector<hsize_t> chunk;  // empty: stored contiguous
  } cases[] = {
      {"map", blob_map<std::uint8_t>({100, 64, 64}, 7), {64, 64, 64}},
      {"mixed", mixed, {1, 512, 512}},
      {"u16", sparse_u16, {20, 64, 64}},
      {"mask", mask, {300, 200}},
      {"line", nd::Array(nd::DType::i32, {100000}), {65536}},
      {"volume", noise({5, 1024, 1024}, 2), {}},  // noise: stays contiguous (read in several ranges)
      {"small", blob_map<std::uint8_t>({4, 16, 16}, 1), {}},  // too small to be worth chunks
  };
  nd::Dict maps;
  for (const auto& c : cases) maps.set(c.key, c.array);
  const nd::Dict record{{"label", nd::Dict{{"maps", maps}, {"labels", nd::List{nd::Dict{{"name", "fluid"}, {"value", 7}}}}}},
                        {"notes", "two maps"}};
  const QString p = path("labels.kvd");
  FileIO::write_kvd_file(p, record);

  const auto back = FileIO::read_kvd_file(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(nd::Value(*back), nd::Value(record));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string name = std::string("/label/maps/") + c.key;
    const Layout l = layout_of(p, name.c_str());
    if (c.chunk.empty()) {
      EXPECT_EQ(l.layout, H5D_CONTIGUOUS);
      EXPECT_TRUE(l.filters.empty());
      continue;
    }
    EXPECT_EQ(l.layout, H5D_CHUNKED);
    EXPECT_EQ(l.chunk, c.chunk);
    EXPECT_EQ(l.filters, std::vector<H5Z_filter_t>{H5Z_FILTER_DEFLATE});
    // Any HDF5 reader reads the data as it is.
    EXPECT_TRUE(library_read(p, name.c_str(), c.array).equals(c.array));
  }
  // The noise (5 x 1024 x 1024 and one 512 x 512 frame) is most of what is stored.
  EXPECT_LT(bytes(p).size(), 5 * 1024 * 1024 + 512 * 512 + 64 * 1024);
}

TEST_F(FileIOTest, KvdArraysStoredUncompressedOrByOtherWritersStillRead) {
  const nd::Array map = blob_map<std::uint8_t>({10, 40, 30}, 5);
  const struct {
    const char* name;
    std::function<hid_t()> dcpl;
  } cases[] = {
      {"contiguous", [] { return H5Pcreate(H5P_DATASET_CREATE); }},
      {"frames", [] { return chunked_deflate({3, 40, 30}); }},      // whole frames, shorter last chunk
      {"tiles", [] { return chunked_deflate({4, 16, 16}); }},       // tiles cut at every edge
      {"shuffled", [] {
         const hid_t p = chunked_deflate({2, 40, 30});
         H5Pset_shuffle(p);
         H5Pset_fletcher32(p);
         return p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = path(QString(c.name) + ".kvd");
    const hid_t dcpl = c.dcpl();
    write_kvd_by_library(p, map, dcpl);
    H5Pclose(dcpl);
    const auto back = FileIO::read_kvd_file(p);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->at("map").as_array().equals(map));
  }
}

TEST_F(FileIOTest, DamagedCompressedChunksOfKvdFilesGiveClearErrors) {
  // One chunk of 2 x 64 x 64 bytes and a frame more: two chunks, written chunk by chunk.
  const nd::Array map = blob_map<std::uint8_t>({4, 64, 64}, 9);
  const std::size_t chunk_bytes = 2 * 64 * 64;
  const QByteArray good = qCompress(QByteArray(static_cast<const char*>(map.raw()), chunk_bytes)).mid(4);
  const struct {
    const char* name;
    QByteArray first;  // the first chunk as stored; the second is stored as it should be
    std::vector<const char*> parts;
  } cases[] = {
      {"garbage", [&] {
         QByteArray z = good;
         for (int i = 10; i < z.size() - 4; i += 3) z[i] = static_cast<char>(z[i] ^ 0x5a);
         return z;
       }(), {"\"map\"", "compressed chunk is damaged, cut short or larger than its 8192 bytes"}},
      {"cut", good.left(good.size() / 2), {"\"map\"", "compressed chunk is damaged, cut short"}},
      {"short", qCompress(QByteArray(100, '\x01')).mid(4), {"\"map\"", "a chunk holds 100 bytes instead of 8192"}},
      {"long", qCompress(QByteArray(9000, '\x01')).mid(4), {"\"map\"", "larger than its 8192 bytes"}},
      {"oversized", QByteArray(20000, '\x01'), {"\"map\"", "stores 20000 bytes, more than its filters make of 8192 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = path(QString(c.name) + ".kvd");
    const hid_t dcpl = chunked_deflate({2, 64, 64});
    write_kvd_by_library(p, map, dcpl, [&](hid_t d) {
      const hsize_t first[3] = {0, 0, 0}, second[3] = {2, 0, 0};
      EXPECT_GE(H5Dwrite_chunk(d, H5P_DEFAULT, 0, first, static_cast<std::size_t>(c.first.size()), c.first.constData()), 0);
      const QByteArray z = qCompress(QByteArray(static_cast<const char*>(map.raw()) + chunk_bytes, chunk_bytes)).mid(4);
      EXPECT_GE(H5Dwrite_chunk(d, H5P_DEFAULT, 0, second, static_cast<std::size_t>(z.size()), z.constData()), 0);
    });
    H5Pclose(dcpl);
    try {
      FileIO::read_kvd_file(p);
      ADD_FAILURE() << "no error was raised";
    } catch (const zolvix::FileIOError& e) {
      EXPECT_NE(std::string(e.what()).find((c.name + std::string(".kvd"))), std::string::npos) << e.what();
      for (const char* part : c.parts) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

TEST_F(FileIOTest, KvdDatatypesWhoseNamesRunPastTheirMessageAreRefused) {
  // An enumeration with one value named by a 15-letter marker (its NUL makes 16 bytes, no
  // padding in any datatype version) and the value 0x01010101, so that without the NUL the
  // name runs through the end of the message.
  constexpr const char* kMarker = "zzzzzzzzzzzzzzz";
  const auto marked_enum = [&] {
    const hid_t t = H5Tenum_create(H5T_STD_I32LE);
    const std::int32_t v = 0x01010101;
    H5Tenum_insert(t, kMarker, &v);
    return t;
  };
  const auto nested = [](hid_t inner, int levels) {
    for (int i = 0; i < levels; ++i) {
      const hid_t outer = H5Tvlen_create(inner);
      H5Tclose(inner);
      inner = outer;
    }
    return inner;
  };
  enum class Store { dataset, committed };
  // How the file is damaged: the marker loses its NUL, or the enumeration's size (after its
  // class and version, one member) becomes 64.
  enum class Patch { none, cut_name, enum_size };
  const struct {
    const char* name;
    bool latest;  // the newest format: object header and datatype version 3 (names not padded)
    Store store;
    std::function<hid_t()> type;
    Patch patch;
    std::vector<const char*> parts;
  } cases[] = {
      {"enum", false, Store::dataset, marked_enum, Patch::cut_name, {"entry \"map\"", "a datatype", "member name without end"}},
      {"enum_v3", true, Store::dataset, marked_enum, Patch::cut_name, {"entry \"map\"", "member name without end"}},
      {"nested", false, Store::dataset, [&] { return nested(marked_enum(), 1); }, Patch::cut_name, {"member name without end"}},
      {"committed", false, Store::committed, marked_enum, Patch::cut_name, {"its committed datatype", "member name without end"}},
      {"deep", false, Store::dataset, [&] { return nested(H5Tcopy(H5T_STD_U8LE), 40); }, Patch::none, {"deeper than 32 levels"}},
      // An enumeration of 64-byte values over a 4-byte base type (the library copies values by
      // the enumeration's size out of a table of base-type values).
      {"enum_size", false, Store::dataset, marked_enum, Patch::enum_size,
       {"entry \"map\"", "an enumeration whose size differs from its base type's"}},
      // Intact types pass the check and reach the reader, which has no use for them.
      {"intact", false, Store::committed, [&] { return nested(marked_enum(), 3); }, Patch::none, {"entry \"map\"", "unsupported element type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = path(QString(c.name) + ".kvd");
    {
      const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
      if (c.latest) H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
      const hid_t f = H5Fcreate(p.toStdString().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
      ASSERT_GE(f, 0);
      const hid_t scalar = H5Screate(H5S_SCALAR);
      const hid_t text = H5Tcopy(H5T_C_S1);
      H5Tset_size(text, 10);
      hid_t at = H5Acreate2(f, "@format", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(at, text, "zolvix-kvd");
      H5Aclose(at);
      const std::int64_t version = 1;
      at = H5Acreate2(f, "@version", H5T_NATIVE_INT64, scalar, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(at, H5T_NATIVE_INT64, &version);
      H5Aclose(at);
      const hid_t type = c.type();
      if (c.store == Store::committed) {
        EXPECT_GE(H5Tcommit_anon(f, type, H5P_DEFAULT, H5P_DEFAULT), 0);
      }
      const hid_t d = H5Dcreate2(f, "map", type, scalar, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      EXPECT_GE(d, 0);
      H5Dclose(d), H5Tclose(type), H5Tclose(text), H5Sclose(scalar), H5Fclose(f), H5Pclose(fapl);
    }
    if (c.patch != Patch::none) {
      QByteArray b = bytes(p);
      const QByteArray marker = c.patch == Patch::cut_name ? QByteArray(kMarker) + '\0'
                                                             : QByteArray::fromHex("18010000040000001008000004000000");
      int found = 0;
      for (qsizetype at = b.indexOf(marker); at >= 0; at = b.indexOf(marker, at + 1), ++found) {
        if (c.patch == Patch::cut_name) b[at + 15] = 'z';
        else b[at + 4] = 64;
      }
      ASSERT_EQ(found, 1);
      put(p, b);
    }
    try {
      FileIO::read_kvd_file(p);
      ADD_FAILURE() << "no error was raised";
    } catch (const zolvix::FileIOError& e) {
      EXPECT_NE(std::string(e.what()).find(c.name + std::string(".kvd")), std::string::npos) << e.what();
      for (const char* part : c.parts) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
  // A file found by fuzzing: an attribute of the root group whose enumeration declares 247
  // names, which run past the message (the HDF5 library read past its buffer decoding them).
  expect_file_error([] { FileIO::read_kvd_file(reproducer("kvd-datatype-member-name-overread.kvd")); },
                    {"kvd-datatype-member-name-overread.kvd", "the root group", "a datatype of its object header",
                     "cut short"});
  // Another: a dataset whose variable-length type has an enumeration of 3.5 MB values over a
  // one-byte base type (the library copied values past their table when it opened the dataset).
  expect_file_error([] { FileIO::read_kvd_file(reproducer("kvd-enum-size-past-values.kvd")); },
                    {"kvd-enum-size-past-values.kvd", "entry \"levels\"", "an enumeration whose size differs"});
}

TEST_F(FileIOTest, KvdOldLayoutGroupsWithDamagedNameHeapsOrTreesAreRefused) {
  // The root group of the old layout keeps its names in a local heap ("HEAP", version, 3
  // reserved bytes, data size, offset of the first free block, data address) whose free blocks
  // (offset of the next, size) form a list ending in 1. The HDF5 library follows a list that
  // loops without end, allocating as it goes.
  const struct {
    const char* name;
    bool loop;  // the first free block names itself as the next; else the list points past the data
  } cases[] = {{"loop", true}, {"past", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = path(QString(c.name) + ".kvd");
    write_kvd_by_library(p, blob_map<std::uint8_t>({2, 4, 4}, 1), H5P_DEFAULT);
    QByteArray b = bytes(p);
    const qsizetype heap = b.indexOf("HEAP");
    ASSERT_GE(heap, 0);
    const auto size = qFromLittleEndian<quint64>(b.constData() + heap + 8);
    const auto first = qFromLittleEndian<quint64>(b.constData() + heap + 16);
    const auto data = qFromLittleEndian<quint64>(b.constData() + heap + 24);
    ASSERT_NE(first, 1u);  // the heap has free space
    if (c.loop) qToLittleEndian<quint64>(first, b.data() + data + first);
    else qToLittleEndian<quint64>(size + 8, b.data() + heap + 16);
    put(p, b);
    expect_file_error([&] { FileIO::read_kvd_file(p); }, {"the root group", "name heap has a damaged list of free space"});
  }
  // Found by fuzzing: a free block whose next is itself.
  expect_file_error([] { FileIO::read_kvd_file(reproducer("kvd-name-heap-free-list-cycle.kvd")); },
                    {"kvd-name-heap-free-list-cycle.kvd", "name heap has a damaged list of free space"});
  // Found by fuzzing: a symbol table message whose B-tree has the undefined address (the library
  // copied from address 0 when it counted the links).
  expect_file_error([] { FileIO::read_kvd_file(reproducer("kvd-group-btree-undefined-address.kvd")); },
                    {"kvd-group-btree-undefined-address.kvd", "the root group", "group B-tree lies past the end of the file"});
}

}  // namespace test_fileio_kvd
