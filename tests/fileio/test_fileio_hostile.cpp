// Hostile and foreign files that once crashed, froze or misled the readers: each gives a clear
// FileIOError (checked on the error text) or the right values. The reproducer files kept in
// reproducers/ are read as they are; the other fixtures are made here.

#include <hdf5.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <QElapsedTimer>
#include <QtEndian>
#include <cmath>
#include <limits>

#include "fileio_test_util.h"
#include "zolvix/utils/fileIO_p.h"
#include "zolvix_ext_voxmark/core/curves.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_hostile {

namespace {

QString reproducer(const char* name) { return QStringLiteral(VOXMARK_REPRODUCERS_DIR "/") + name; }

// ---- MAT v5 elements written by hand (little-endian) ------------------------------------------

void put_u32(QByteArray& b, std::uint32_t v) {
  char c[4];
  qToLittleEndian(v, c);
  b.append(c, 4);
}

QByteArray mat_header(std::uint16_t version = 0x0100, const char* endian = "IM") {
  QByteArray h(116, ' ');
  h.replace(0, 10, "MATLAB 5.0");
  h.append(QByteArray(8, '\0'));
  char v[2];
  qToLittleEndian(version, v);
  h.append(v, 2);
  h.append(endian, 2);
  return h;
}

/// Flags, dimensions and a name of up to four characters (a small element): 40 bytes.
void matrix_head(QByteArray& b, std::uint32_t cls, std::int32_t rows, std::int32_t cols, const char* name) {
  put_u32(b, 6), put_u32(b, 8), put_u32(b, cls), put_u32(b, 0);
  put_u32(b, 5), put_u32(b, 8), put_u32(b, static_cast<std::uint32_t>(rows)), put_u32(b, static_cast<std::uint32_t>(cols));
  const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(name));
  put_u32(b, (n << 16) | 1);
  QByteArray text(name, static_cast<qsizetype>(n));
  b.append(text.leftJustified(4, '\0'));
}

/// A rows x cols double array named `name` whose data element holds `values` doubles.
QByteArray double_matrix(const char* name, std::int32_t rows, std::int32_t cols, int values) {
  QByteArray body;
  matrix_head(body, 6, rows, cols, name);
  put_u32(body, 9), put_u32(body, static_cast<std::uint32_t>(values * 8));
  for (int i = 0; i < values; ++i) {
    const double d = i + 1;
    body.append(reinterpret_cast<const char*>(&d), 8);
  }
  QByteArray out;
  put_u32(out, 14), put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

/// An array of class `cls` named `name` with any number of dimensions, whose data element of
/// type `type` holds `data`.
QByteArray nd_matrix(const char* name, std::uint32_t cls, const std::vector<std::int32_t>& dims, std::uint32_t type,
                     const QByteArray& data) {
  QByteArray body;
  put_u32(body, 6), put_u32(body, 8), put_u32(body, cls), put_u32(body, 0);
  put_u32(body, 5), put_u32(body, static_cast<std::uint32_t>(4 * dims.size()));
  for (const std::int32_t d : dims) put_u32(body, static_cast<std::uint32_t>(d));
  if (dims.size() % 2) put_u32(body, 0);
  const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(name));
  put_u32(body, (n << 16) | 1);
  body.append(QByteArray(name, static_cast<qsizetype>(n)).leftJustified(4, '\0'));
  put_u32(body, type), put_u32(body, static_cast<std::uint32_t>(data.size()));
  body.append(data);
  body.append(QByteArray((8 - data.size() % 8) % 8, '\0'));
  QByteArray out;
  put_u32(out, 14), put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

/// A 1x1 cell holding a 1x1 cell ... `levels` deep around an empty double array.
QByteArray nested_cells(int levels) {
  QByteArray b;
  b.reserve(48 * levels + 56);
  for (int i = 0; i < levels; ++i) {
    put_u32(b, 14), put_u32(b, static_cast<std::uint32_t>(48 + 48 * (levels - i)));
    matrix_head(b, 1, 1, 1, i == 0 ? "deep" : "");
  }
  put_u32(b, 14), put_u32(b, 48);
  matrix_head(b, 6, 0, 0, "");
  put_u32(b, 9), put_u32(b, 0);  // no values
  return b;
}

/// The element as a compressed (type 15) element.
QByteArray compressed(const QByteArray& element) {
  const QByteArray z = qCompress(element).mid(4);  // a zlib stream after Qt's length prefix
  QByteArray out;
  put_u32(out, 15), put_u32(out, static_cast<std::uint32_t>(z.size()));
  return out + z;
}

// ---- HDF5 ------------------------------------------------------------------------------------

/// A .kvd whose "volume" is a chunked uint8 dataset of `n` values with the given chunk length,
/// deflated; with `direct` the single chunk is stored as a ready zlib stream of the values.
void write_chunked_kvd(const QString& path, hsize_t n, hsize_t chunk, bool direct, const std::vector<std::uint8_t>& values) {
  const std::string local = path.toStdString();
  hid_t f = H5Fcreate(local.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  hid_t root = H5Gopen2(f, "/", H5P_DEFAULT);
  auto text = [&](const char* name, const char* v) {
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, std::strlen(v));
    hid_t s = H5Screate(H5S_SCALAR);
    hid_t a = H5Acreate2(root, name, t, s, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, t, v);
    H5Aclose(a), H5Sclose(s), H5Tclose(t);
  };
  text("@format", "zolvix-kvd");
  const std::int64_t version = 1;
  hid_t s1 = H5Screate(H5S_SCALAR);
  hid_t va = H5Acreate2(root, "@version", H5T_NATIVE_INT64, s1, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(va, H5T_NATIVE_INT64, &version);
  H5Aclose(va), H5Sclose(s1);
  const hsize_t dims[1] = {n}, maxdims[1] = {H5S_UNLIMITED}, cdims[1] = {chunk};
  hid_t space = H5Screate_simple(1, dims, maxdims);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 1, cdims);
  H5Pset_deflate(dcpl, 6);
  hid_t d = H5Dcreate2(root, "volume", H5T_NATIVE_UINT8, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  ASSERT_GE(d, 0);
  if (direct) {
    const QByteArray z = qCompress(QByteArray(reinterpret_cast<const char*>(values.data()), static_cast<qsizetype>(values.size()))).mid(4);
    const hsize_t offset[1] = {0};
    EXPECT_GE(H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, static_cast<size_t>(z.size()), z.constData()), 0);
  } else {
    EXPECT_GE(H5Dwrite(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
  }
  H5Dclose(d), H5Pclose(dcpl), H5Sclose(space), H5Gclose(root), H5Fclose(f);
}

// ---- TIFF ------------------------------------------------------------------------------------

void write_one_page_tiff(const QString& path, const nd::Array& page, std::uint16_t format, std::uint16_t photometric) {
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.dim(1)));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.dim(0)));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(nd::itemsize(page.dtype()) * 8));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.dim(0)));
  ASSERT_GE(TIFFWriteEncodedStrip(t, 0, const_cast<void*>(page.raw()), static_cast<tmsize_t>(page.nbytes())), 0);
  TIFFClose(t);
}

}  // namespace

TEST_F(FileIOTest, MatHeadersOtherThanV5OrV73AreRefused) {
  // The shifted header once cost seconds and gigabytes inside the MAT library before its error.
  expect_file_error([] { FileIO::read_mat_file(reproducer("mat-shifted-header-oom.mat")); },
                    {"mat-shifted-header-oom.mat", "not a MAT file"});
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"v4ish.mat", QByteArray(4096, '\0')},
      {"version3.mat", mat_header(0x0300) + double_matrix("a", 1, 1, 1)},
      {"v73_without_hdf5.mat", mat_header(0x0200) + QByteArray(1024, '\0')},
      {"endian_mark.mat", mat_header(0x0100, "XY") + double_matrix("a", 1, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(path(c.name), c.bytes);
    expect_file_error([&] { FileIO::read_mat_file(path(c.name)); }, {c.name, "not a MAT file"});
  }
}

TEST_F(FileIOTest, MatArraysMustHoldEveryValueTheirDimensionsDeclare) {
  // The hand-made layout reads as written when the data is complete.
  put(path("whole.mat"), mat_header() + double_matrix("a", 2, 3, 6));
  const auto whole = FileIO::read_mat_file(path("whole.mat"));
  ASSERT_TRUE(whole && whole->contains("a"));
  EXPECT_EQ(whole->at("a").as_array().shape(), (nd::Shape{2, 3}));
  EXPECT_EQ(whole->at("a").as_array().get_f64(1), 3.0);  // column-major: (0, 1) is the third value
  // Four values for a 2 x 3 array were padded with zeros instead of refused.
  put(path("short.mat"), mat_header() + double_matrix("a", 2, 3, 4));
  put(path("short_z.mat"), mat_header() + compressed(double_matrix("a", 2, 3, 4)));
  for (const char* name : {"short.mat", "short_z.mat"}) {
    SCOPED_TRACE(name);
    expect_file_error([&] { FileIO::read_mat_file(path(name)); }, {name, "\"a\"", "declares 6 values", "holds 4"});
  }
}

TEST_F(FileIOTest, MatDimensionsNoArrayCanHaveAreRefused) {
  // Lengths whose product times the element size is no byte count: the direct reader
  // multiplied 2^30 x 2^30 by the 8 bytes of a double without a check. Beside a length of 0 the
  // array is empty, but planes and rows of its other lengths still cannot be counted: such
  // arrays were read as empty ones. Plain and compressed.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const struct {
    const char* name;
    std::uint32_t cls, type;
    std::vector<std::int32_t> dims;
    QByteArray data;
  } cases[] = {
      {"doubles", 6, 9, {1 << 30, 1 << 30}, QByteArray(8, '\0')},
      {"empty_doubles", 6, 9, {0, kMax, kMax, kMax}, {}},
      {"empty_bytes", 9, 2, {kMax, kMax, 0, kMax, kMax, kMax}, {}},
      {"cells", 1, 2, {kMax, kMax, kMax, 0}, {}},
  };
  for (const auto& c : cases) {
    for (const bool z : {false, true}) {
      const QString name = QString(c.name) + (z ? "_z.mat" : ".mat");
      SCOPED_TRACE(name.toStdString());
      const QByteArray element = nd_matrix("a", c.cls, c.dims, c.type, c.data);
      put(path(name), mat_header() + (z ? compressed(element) : element));
      const std::string file = name.toStdString();
      expect_file_error([&] { FileIO::read_mat_file(path(name)); }, {file.c_str(), "impossibly large"});
    }
  }
  // As the fuzz target's sanitizers caught it: a signed overflow.
  expect_file_error([] { FileIO::read_mat_file(reproducer("mat-v5-dims-2p30-by-2p30.mat")); },
                    {"mat-v5-dims-2p30-by-2p30.mat", "(1073741824, 1073741824) is impossibly large"});
  // Empty arrays whose other lengths fit read as they are.
  put(path("wide.mat"), mat_header() + nd_matrix("a", 6, {kMax, 0, 3}, 9, {}));
  const auto wide = FileIO::read_mat_file(path("wide.mat"));
  ASSERT_TRUE(wide && wide->contains("a"));
  EXPECT_EQ(wide->at("a").as_array().shape(), (nd::Shape{kMax, 0, 3}));
}

TEST_F(FileIOTest, DeeplyNestedMatCellsAreRefused) {
  // 200000 nested cells overflowed the stack inside the MAT library; plain and compressed.
  const QByteArray deep = nested_cells(200000);
  put(path("deep.mat"), mat_header() + deep);
  put(path("deep_z.mat"), mat_header() + compressed(deep));
  for (const char* name : {"deep.mat", "deep_z.mat"}) {
    SCOPED_TRACE(name);
    expect_file_error([&] { FileIO::read_mat_file(path(name)); }, {name, "\"deep\"", "nested deeper than 100"});
  }
  // A few levels read as nested lists.
  put(path("three.mat"), mat_header() + compressed(nested_cells(3)));
  const auto three = FileIO::read_mat_file(path("three.mat"));
  ASSERT_TRUE(three && three->contains("deep"));
  nd::Value v = three->at("deep");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(v.is_list() && v.as_list().size() == 1) << v.repr();
    v = nd::Value(v.as_list()[0]);
  }
  EXPECT_TRUE(v.is_none()) << v.repr();
}

TEST_F(FileIOTest, KvdChunksFarLargerThanTheirDataAreRefused) {
  // Ten values in one chunk declared 4 GB long: reading decodes the whole chunk.
  std::vector<std::uint8_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  write_chunked_kvd(path("huge_chunk.kvd"), 10, (hsize_t(1) << 32) - 1, true, ten);
  expect_file_error([&] { FileIO::read_kvd_file(path("huge_chunk.kvd")); },
                    {"huge_chunk.kvd", "\"volume\"", "chunks of 4294967295 bytes"});
  // Compressed chunks of ordinary sizes read, also a chunk longer than its (extendable) data.
  std::vector<std::uint8_t> ramp_values(5000);
  for (std::size_t i = 0; i < ramp_values.size(); ++i) ramp_values[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const struct {
    const char* name;
    hsize_t n, chunk;
  } fine[] = {{"chunks.kvd", 5000, 512}, {"long_chunk.kvd", 10, 4096}};
  for (const auto& c : fine) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> values(ramp_values.begin(), ramp_values.begin() + static_cast<std::ptrdiff_t>(c.n));
    write_chunked_kvd(path(c.name), c.n, c.chunk, false, values);
    const auto rec = FileIO::read_kvd_file(path(c.name));
    ASSERT_TRUE(rec && rec->contains("volume"));
    const nd::Array& a = rec->at("volume").as_array();
    ASSERT_EQ(a.shape(), (nd::Shape{static_cast<std::int64_t>(c.n)}));
    EXPECT_EQ(std::memcmp(a.raw(), values.data(), values.size()), 0);
  }
}

TEST_F(FileIOTest, CurveValuesThatCannotBeRowsAreRefusedWithTheirOffset) {
  // Curves near the int64 limits read as they are; adding a boundary offset to them overflowed.
  const nd::Value adat = FileIO::read_curve_adat_file(reproducer("adat-int64-overflow.adat"));
  const nd::Value json = FileIO::read_curve_json_file(reproducer("curve-int64-min.json"));
  const struct {
    const char* file;
    const nd::Value* set;
    const char* layer;
  } cases[] = {{"adat", &adat, "IL"}, {"json", &json, "ILM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto set = voxmark::core::_resolveCurveData(*c.set);
    ASSERT_TRUE(set);
    const nd::Dict* curves = voxmark::core::_curves_dict(set);
    ASSERT_NE(curves, nullptr);
    const auto numbered = voxmark::core::_numberic_curve_names(curves->keys());
    const voxmark::core::BoundaryControls controls{c.layer, -3, c.layer, 0};
    try {
      voxmark::core::_getBoundaryFromControls(curves, numbered, "upper", controls);
      ADD_FAILURE() << "no error";
    } catch (const nd::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot be a boundary row"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("-9223372036854775808"), std::string::npos) << e.what();
    }
  }
}

TEST_F(FileIOTest, JsonCurvesKeepLargeIntegersAndNaN) {
  // 2^63 does not fit int64: it was wrapped to a negative value.
  put(path("big.json"), R"({"curves": {"ILM": [[9223372036854775808, 1], [2, 3]]}})");
  const nd::Array big = FileIO::read_curve_json_file(path("big.json")).as_dict().at("curves").as_dict().at("ILM").as_array();
  EXPECT_EQ(big.dtype(), nd::DType::f64);
  EXPECT_EQ(big.get_f64(0), 9223372036854775808.0);
  EXPECT_EQ(big.get_f64(3), 3.0);

  // NaN is written as null (JSON has no NaN); our reader refused our own file. Files written
  // that way before read as well.
  nd::Array rows(nd::DType::f64, {2, 3});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {1.5, nan, 3, 4, 5, nan};
  std::memcpy(rows.raw(), values, sizeof values);
  nd::Array ints = ramp<std::int16_t>({2, 3});
  const nd::Dict set{{"volume_size", nd::List{2, 10, 3}}, {"curves", nd::Dict{{"ILM", rows}, {"RPE", ints}}}};
  FileIO::write_curve_json_file(path("nan.json"), set);
  const nd::Dict back = FileIO::read_curve_json_file(path("nan.json")).as_dict();
  const nd::Array& r = back.at("curves").as_dict().at("ILM").as_array();
  ASSERT_EQ(r.shape(), (nd::Shape{2, 3}));
  for (int i = 0; i < 6; ++i) {
    if (std::isnan(values[i])) {
      EXPECT_TRUE(std::isnan(r.get_f64(i))) << i;
    }
    else EXPECT_EQ(r.get_f64(i), values[i]) << i;
  }
  EXPECT_TRUE(back.at("curves").as_dict().at("RPE").as_array().equals(ints.astype(nd::DType::i64)));
  put(path("old.json"), R"({"curves": {"ILM": [[null, 2], [3, 4]]}})");
  const nd::Array old = FileIO::read_curve_json_file(path("old.json")).as_dict().at("curves").as_dict().at("ILM").as_array();
  EXPECT_TRUE(std::isnan(old.get_f64(0)));
  EXPECT_EQ(old.get_f64(3), 4.0);
  // Other texts in a curve are still refused.
  put(path("text.json"), R"({"curves": {"ILM": [["a", 2]]}})");
  expect_file_error([&] { FileIO::read_curve_json_file(path("text.json")); }, {"ILM", "rectangular"});
}

TEST_F(FileIOTest, MinIsWhiteTiffsAreInvertedForEveryIntegerType) {
  nd::Array u8(nd::DType::u8, {1, 3});
  const std::uint8_t u8v[] = {0, 200, 255};
  std::memcpy(u8.raw(), u8v, 3);
  nd::Array i16(nd::DType::i16, {1, 4});
  const std::int16_t i16v[] = {-32768, -1, 0, 32767};
  std::memcpy(i16.raw(), i16v, sizeof i16v);
  write_one_page_tiff(path("u8.tif"), u8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE);
  write_one_page_tiff(path("i16.tif"), i16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISWHITE);
  const nd::Array a = FileIO::read_stack_image_file(path("u8.tif")).stack;
  EXPECT_EQ((std::vector<std::int64_t>{a.get_i64(0), a.get_i64(1), a.get_i64(2)}), (std::vector<std::int64_t>{255, 55, 0}));
  // Signed pages: white (the minimum) becomes the maximum and the other way round.
  const nd::Array b = FileIO::read_stack_image_file(path("i16.tif")).stack;
  ASSERT_EQ(b.dtype(), nd::DType::i16);
  EXPECT_EQ((std::vector<std::int64_t>{b.get_i64(0), b.get_i64(1), b.get_i64(2), b.get_i64(3)}),
            (std::vector<std::int64_t>{32767, 0, -1, -32768}));
}

namespace {
QStringList g_logged;
void remember_log_line(QtMsgType, const QMessageLogContext&, const QString& msg) { g_logged.append(msg); }
}  // namespace

TEST_F(FileIOTest, PngLibraryMessagesGoIntoTheError) {
  nd::Array img = ramp<std::uint8_t>({40, 50}, 3);
  FileIO::write_image_file(path("ok.png"), img);
  QByteArray png = bytes(path("ok.png"));
  const qsizetype idat = png.indexOf("IDAT");
  ASSERT_GT(idat, 0);
  png[idat + 10] = static_cast<char>(png[idat + 10] ^ 0x55);  // the chunk's CRC no longer matches
  put(path("crc.png"), png);
  g_logged.clear();
  const QtMessageHandler previous = qInstallMessageHandler(remember_log_line);
  expect_file_error([&] { FileIO::read_image_file(path("crc.png")); }, {"crc.png", "libpng"});
  // A good image still reads, and the handler of the program is back in place.
  const auto back = FileIO::read_image_file(path("ok.png"), "gray");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(img));
  qWarning("after the reads");
  qInstallMessageHandler(previous);
  EXPECT_EQ(g_logged, QStringList{"after the reads"});
}

TEST_F(FileIOTest, DamagedVariableLengthStoresOfHdf5FilesAreRefused) {
  // A v7.3 MAT file whose store of variable-length data (struct field names) claims an object
  // larger than the store: the HDF5 library read past it while the MAT library read the names.
  expect_file_error([] { FileIO::read_mat_file(reproducer("mat-v73-global-heap-object-overrun.mat")); },
                    {"mat-v73-global-heap-object-overrun.mat", "variable-length data store", "larger than itself"});
  // The same in a .kvd from another writer whose text attribute is variable-length.
  const QString p = path("vltext.kvd");
  {
    hid_t f = H5Fcreate(p.toLocal8Bit().constData(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t root = H5Gopen2(f, "/", H5P_DEFAULT);
    hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    hid_t s = H5Screate(H5S_SCALAR);
    const char* texts[3] = {"zolvix-kvd", "a note that lives in the global heap", nullptr};
    const char* names[2] = {"@format", "note"};
    for (int i = 0; i < 2; ++i) {
      hid_t a = H5Acreate2(root, names[i], t, s, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(a, t, &texts[i]);
      H5Aclose(a);
    }
    const std::int64_t version = 1;
    hid_t va = H5Acreate2(root, "@version", H5T_NATIVE_INT64, s, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(va, H5T_NATIVE_INT64, &version);
    H5Aclose(va), H5Sclose(s), H5Tclose(t), H5Gclose(root), H5Fclose(f);
  }
  const auto good = FileIO::read_kvd_file(p);
  ASSERT_TRUE(good && good->contains("note"));
  EXPECT_EQ(good->at("note").as_text(), "a note that lives in the global heap");
  QByteArray b = bytes(p);
  const qsizetype heap = b.indexOf("GCOL");
  ASSERT_GT(heap, 0);
  qToLittleEndian<std::uint64_t>(1u << 20, b.data() + heap + 16 + 8);  // the first object's size
  put(p, b);
  expect_file_error([&] { FileIO::read_kvd_file(p); }, {"vltext.kvd", "variable-length data store", "larger than itself"});
}

TEST_F(FileIOTest, LargeTiffStacksAreReadPageByPageOnSeveralThreads) {
  // Stacks of several MiB are read by more than one thread, each with a handle of its own: the
  // pages land in order, compressed or not, and a damaged page is reported as a reader going
  // page by page reports it, the first one of two.
  // Page sizes that make every page's values differ from its neighbours'.
  const nd::Array volume = ramp<std::uint16_t>({24, 250, 510}, 7);
  FileIO::write_volume_data(path("volume.tif"), volume);
  const auto back = FileIO::load_volume_data(path("volume.tif"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(volume));

  const nd::Array labels = ramp<std::uint8_t>({24, 500, 509}, 1.0 / 64);
  FileIO::write_stack_image_file(path("labels.tif"), labels);
  const auto maps = FileIO::read_label_map(path("labels.tif"));
  ASSERT_TRUE(maps.maps);
  EXPECT_TRUE(maps.maps->at("Default").as_array().equals(labels));

  // Pages 9 and 17 lose their first compressed strip to bytes that are no deflate stream.
  {
    TIFF* t = TIFFOpen(path("labels.tif").toLocal8Bit().constData(), "r");
    ASSERT_NE(t, nullptr);
    QFile f(path("labels.tif"));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    for (const int page : {9, 17}) {
      ASSERT_TRUE(TIFFSetDirectory(t, static_cast<tdir_t>(page)));
      std::uint64_t* offsets = nullptr;
      std::uint64_t* counts = nullptr;
      ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets));
      ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts));
      ASSERT_TRUE(f.seek(static_cast<qint64>(offsets[0])));
      ASSERT_EQ(f.write(QByteArray(static_cast<int>(counts[0]), '\xff')), static_cast<qint64>(counts[0]));
    }
    TIFFClose(t);
  }
  try {
    FileIO::read_label_map(path("labels.tif"));
    ADD_FAILURE() << "no error was raised";
  } catch (const zolvix::FileIOError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("labels.tif"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot read page 9 ("), std::string::npos) << text;
    EXPECT_EQ(text.find("page 17"), std::string::npos) << text;
  }
}

TEST_F(FileIOTest, MatStructFieldNamesLongerThanTheirVariableAreNotAllocatedFirst) {
  // A 1 KB compressed variable whose struct declared 4 GB of field names: the names were
  // allocated before their size was checked against the variable.
  try {
    FileIO::read_mat_file(reproducer("mat-v5-field-names-past-their-variable.mat"));
  } catch (const zolvix::FileIOError& e) {
    EXPECT_NE(std::string(e.what()).find("mat-v5-field-names-past-their-variable.mat"), std::string::npos) << e.what();
  }
}

namespace {

/// A MAT v5 file holding one uint8 logical array `name` of MATLAB dimensions `dims` whose data
/// bytes (column-major) are `values`, in either byte order, optionally as a compressed element.
QByteArray logical_mat(const char* name, std::vector<std::int32_t> dims, const QByteArray& values, bool big_endian,
                       bool compress) {
  const auto u32 = [&](QByteArray& b, std::uint32_t v) {
    char c[4];
    if (big_endian) qToBigEndian(v, c);
    else qToLittleEndian(v, c);
    b.append(c, 4);
  };
  const auto pad = [](QByteArray& b) { b.append(QByteArray((8 - b.size() % 8) % 8, '\0')); };
  QByteArray body;
  u32(body, 6), u32(body, 8), u32(body, 9 | 0x200), u32(body, 0);  // uint8 class, logical
  u32(body, 5), u32(body, static_cast<std::uint32_t>(4 * dims.size()));
  for (std::int32_t d : dims) u32(body, static_cast<std::uint32_t>(d));
  pad(body);
  u32(body, 1), u32(body, static_cast<std::uint32_t>(std::strlen(name)));
  body.append(name);
  pad(body);
  u32(body, 2), u32(body, static_cast<std::uint32_t>(values.size()));
  body.append(values);
  pad(body);
  QByteArray element;
  u32(element, 14), u32(element, static_cast<std::uint32_t>(body.size()));
  element += body;
  if (compress) {
    const QByteArray z = qCompress(element).mid(4);
    element.clear();
    u32(element, 15), u32(element, static_cast<std::uint32_t>(z.size()));
    element += z;
  }
  QByteArray header = mat_header();
  if (big_endian) header.replace(124, 4, QByteArray("\x01\x00MI", 4));
  return header + element;
}

/// Every byte of a bool array is 0 or 1, and the true ones are where the stored bytes are
/// nonzero (the array read back in MATLAB's column-major order).
void expect_normal_bools(const nd::Array& a, const QByteArray& stored) {
  ASSERT_EQ(a.dtype(), nd::DType::boolean);
  // A byte-for-byte copy in the stored order (no conversion, which could hide a byte of 2).
  const nd::Array cm = zolvix::fileio::reverse_axes(a);
  ASSERT_EQ(cm.nbytes(), static_cast<std::size_t>(stored.size()));
  const auto* b = static_cast<const unsigned char*>(cm.raw());
  for (qsizetype i = 0; i < stored.size(); ++i) {
    ASSERT_LE(b[i], 1) << "element " << i << " holds the byte " << int(b[i]);
    EXPECT_EQ(b[i], stored[i] != 0 ? 1 : 0) << "element " << i;
  }
}

}  // namespace

TEST_F(FileIOTest, MatLogicalBytesOtherThanZeroAndOneComeBackAsTrue) {
  // Other programs store logical arrays as bytes where any nonzero byte is true; a bool array
  // holding 2 was returned (undefined behaviour on every read).
  {
    SCOPED_TRACE("the kept reproducer: 1x3 holding 0, 1, 2");
    const auto d = FileIO::read_mat_file(reproducer("mat-v5-logical-holding-2.mat"));
    ASSERT_TRUE(d && d->find("b"));
    expect_normal_bools(d->find("b")->as_array(), QByteArray("\x00\x01\x02", 3));
  }
  QByteArray many(2 * 3 * 4, '\0');
  for (qsizetype i = 0; i < many.size(); ++i) many[i] = static_cast<char>(i % 3 == 0 ? 0 : i * 37);
  const QByteArray six = many.left(6);
  struct Case {
    const char* name;
    std::vector<std::int32_t> dims;
    QByteArray values;
    bool big_endian, compress;
  };
  const Case cases[] = {
      {"2x3 stored as it is", {2, 3}, six, false, false},
      {"2x3 compressed", {2, 3}, six, false, true},
      {"2x3x4 compressed", {2, 3, 4}, many, false, true},
      {"2x3x4 stored as it is", {2, 3, 4}, many, false, false},
      {"2x3 big-endian (read through matio)", {2, 3}, six, true, false},
      {"2x3x4 big-endian compressed (read through matio)", {2, 3, 4}, many, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path("l.mat"), logical_mat("l", c.dims, c.values, c.big_endian, c.compress));
    const auto d = FileIO::read_mat_file(path("l.mat"));
    ASSERT_TRUE(d && d->find("l"));
    expect_normal_bools(d->find("l")->as_array(), c.values);
  }
  // A 1x1 logical is a bool: true for any nonzero byte.
  for (const bool big_endian : {false, true}) {
    put(path("one.mat"), logical_mat("one", {1, 1}, QByteArray("\x07", 1), big_endian, false));
    const auto d = FileIO::read_mat_file(path("one.mat"));
    ASSERT_TRUE(d && d->find("one") && d->find("one")->is_bool());
    EXPECT_TRUE(d->find("one")->as_bool());
  }
}

namespace {

/// A PNG chunk: length, type, data and the checksum over type and data.
QByteArray png_chunk(const char* type, const QByteArray& data, std::uint32_t declared) {
  QByteArray out(4, '\0');
  qToBigEndian(declared, out.data());
  const QByteArray body = QByteArray(type, 4) + data;
  out += body;
  char crc[4];
  qToBigEndian(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.constData()),
                                                static_cast<uInt>(body.size()))),
               crc);
  return out + QByteArray(crc, 4);
}

QByteArray png_chunk(const char* type, const QByteArray& data) {
  return png_chunk(type, data, static_cast<std::uint32_t>(data.size()));
}

/// A grey and alpha image of `rows` x `cols`: grey i, alpha 255 - i (wrapping).
std::vector<std::uint8_t> grey_alpha_pixels(int rows, int cols) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(rows * cols * 2));
  for (int i = 0; i < rows * cols; ++i) {
    px[2 * i] = static_cast<std::uint8_t>(i * 7);
    px[2 * i + 1] = static_cast<std::uint8_t>(255 - i);
  }
  return px;
}

void write_grey_alpha_tiff(const QString& path, int rows, int cols, int pages, int bits) {
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), "w");
  ASSERT_NE(t, nullptr);
  const std::vector<std::uint8_t> px8 = grey_alpha_pixels(rows, cols);
  for (int page = 0; page < pages; ++page) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(cols));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rows));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 2);
    const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rows));
    if (bits == 8) {
      std::vector<std::uint8_t> px = px8;
      for (auto& v : px) v = static_cast<std::uint8_t>(v + page);
      ASSERT_GE(TIFFWriteEncodedStrip(t, 0, px.data(), static_cast<tmsize_t>(px.size())), 0);
    } else {
      std::vector<std::uint16_t> px(px8.size());
      for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint16_t>(px8[i] * 257 + page);
      ASSERT_GE(TIFFWriteEncodedStrip(t, 0, px.data(), static_cast<tmsize_t>(px.size() * 2)), 0);
    }
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

}  // namespace

TEST_F(FileIOTest, PngChunksMustLieInsideTheFile) {
  // 149 bytes whose text chunk declares 1.5 GB: the PNG library allocated it (seconds and
  // gigabytes) before it found the file too short.
  QElapsedTimer clock;
  clock.start();
  expect_file_error([] { FileIO::read_image_file(reproducer("png-text-chunk-1600mb.png"), "gray"); },
                    {"png-text-chunk-1600mb.png", "chunk \"tEXt\" at byte 93 declares 1566444123 bytes"});
  EXPECT_LT(clock.elapsed(), 5000);

  const nd::Array img = ramp<std::uint8_t>({30, 40}, 3);
  FileIO::write_image_file(path("ok.png"), img);
  const QByteArray ok = bytes(path("ok.png"));
  const qsizetype after_header = 8 + 25;  // signature and IHDR
  ASSERT_EQ(ok.mid(12, 4), "IHDR");
  const qsizetype idat = ok.indexOf("IDAT") - 4;
  ASSERT_GT(idat, after_header);
  auto with_chunk = [&](const QByteArray& chunk) { return ok.left(after_header) + chunk + ok.mid(after_header); };
  // Text and unknown ancillary chunks the reader does not use are still read past.
  const QByteArray note = png_chunk("tEXt", QByteArray("Comment\0a note", 14));
  const QByteArray zipped = png_chunk("zTXt", QByteArray("Comment\0\0", 9) + qCompress(QByteArray(200000, 'x')).mid(4));
  put(path("text.png"), with_chunk(note + zipped + png_chunk("abCd", QByteArray(64, '\1'))));
  const auto text = FileIO::read_image_file(path("text.png"), "gray");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->equals(img));

  QByteArray long_idat = ok;
  qToBigEndian<std::uint32_t>(0x10000000, long_idat.data() + idat);
  const struct {
    const char* name;
    QByteArray bytes;
    const char* problem;
  } cases[] = {
      {"long_text.png", with_chunk(png_chunk("tEXt", QByteArray("Comment\0a", 9), 0x7FFFFFF0)),
       "chunk \"tEXt\" at byte 33 declares 2147483632 bytes"},
      {"long_unknown.png", with_chunk(png_chunk("ab\x01\x7f", QByteArray(8, 'x'), 100000)),
       "chunk \"ab\\x01\\x7F\" at byte 33 declares 100000 bytes"},
      {"long_idat.png", long_idat, "chunk \"IDAT\" at byte"},
      {"cut.png", ok.left(idat + 9), "chunk \"IDAT\" at byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(path(c.name), c.bytes);
    for (const char* mode : {"gray", "idx", "rgba"})
      expect_file_error([&] { FileIO::read_image_file(path(c.name), mode); }, {c.name, "truncated or corrupt", c.problem});
    expect_file_error([&] { FileIO::read_label_map(path(c.name)); }, {c.name, c.problem});
  }
}

TEST_F(FileIOTest, GreyAndAlphaTiffsReadAsGreyAndAlphaPngsDo) {
  // The grey+alpha stack ended in the array library's error without the file name.
  const QString repro = reproducer("tiff-grey-plus-alpha.tif");
  const nd::Array stored = FileIO::read_stack_image_file(repro).stack;
  ASSERT_EQ(stored.shape(), (nd::Shape{3, 20, 30, 2}));
  const auto volume = FileIO::load_volume_data(repro);
  ASSERT_TRUE(volume);
  ASSERT_EQ(volume->shape(), (nd::Shape{3, 20, 30}));
  for (std::int64_t i = 0; i < volume->size(); ++i) ASSERT_EQ(volume->get_i64(i), stored.get_i64(2 * i)) << i;
  const auto grey = FileIO::read_image_file(repro, "gray");
  ASSERT_TRUE(grey);
  EXPECT_TRUE(grey->equals(*volume));
  EXPECT_FALSE(FileIO::read_image_file(repro, "idx"));
  EXPECT_FALSE(FileIO::read_label_map(repro).maps);

  // The same image as a grey+alpha PNG and as an 8-bit TIFF give the same arrays in every mode.
  const int rows = 5, cols = 9;
  const std::vector<std::uint8_t> px = grey_alpha_pixels(rows, cols);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = cols;
  image.height = rows;
  image.format = PNG_FORMAT_GA;
  ASSERT_TRUE(png_image_write_to_file(&image, path("ga.png").toLocal8Bit().constData(), 0, px.data(), 0, nullptr));
  write_grey_alpha_tiff(path("ga.tif"), rows, cols, 1, 8);
  for (const char* mode : {"gray", "rgb", "rgba"}) {
    SCOPED_TRACE(mode);
    const auto from_png = FileIO::read_image_file(path("ga.png"), mode);
    const auto from_tiff = FileIO::read_image_file(path("ga.tif"), mode);
    ASSERT_TRUE(from_png && from_tiff);
    EXPECT_EQ(from_tiff->shape(), from_png->shape());
    EXPECT_TRUE(from_tiff->equals(*from_png));
  }
  const auto rgba = FileIO::read_image_file(path("ga.tif"), "rgba");
  EXPECT_EQ(rgba->get_i64(4 * 3 + 1), px[6]);
  EXPECT_EQ(rgba->get_i64(4 * 3 + 3), px[7]);

  // 16-bit stacks keep their element type; the volume is the grey channel.
  write_grey_alpha_tiff(path("ga16.tif"), rows, cols, 2, 16);
  const auto v16 = FileIO::load_volume_data(path("ga16.tif"));
  ASSERT_TRUE(v16);
  ASSERT_EQ(v16->dtype(), nd::DType::u16);
  ASSERT_EQ(v16->shape(), (nd::Shape{2, rows, cols}));
  EXPECT_EQ(v16->get_i64(rows * cols + 4), px[8] * 257 + 1);

  // Other sample counts are refused with the file's name.
  TIFF* t = TIFFOpen(path("five.tif").toLocal8Bit().constData(), "w");
  ASSERT_NE(t, nullptr);
  const std::uint16_t extra[4] = {0, 0, 0, 0};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 5);
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 4, extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  std::uint8_t five[20] = {};
  ASSERT_GE(TIFFWriteEncodedStrip(t, 0, five, sizeof five), 0);
  TIFFClose(t);
  expect_file_error([&] { FileIO::load_volume_data(path("five.tif")); }, {"five.tif", "5 samples per pixel"});
}

TEST_F(FileIOTest, AxisLengthsBehindAZeroAxisMustStillMakeAnArray) {
  // (2^63 - 1, 0, 5) and (2^62, 0, 2^62) hold no element, but any caller that multiplies two of
  // their lengths overflows.
  expect_file_error([] { FileIO::read_octa_file(reproducer("octa-dims-2p63-0-5.octa")); },
                    {"octa-dims-2p63-0-5.octa", "(9223372036854775807, 0, 5)", "impossibly large"});
  expect_file_error([] { FileIO::load_volume_data(reproducer("octa-dims-2p63-0-5.octa")); },
                    {"octa-dims-2p63-0-5.octa", "impossibly large"});
  expect_file_error([] { FileIO::read_kvd_file(reproducer("kvd-dims-2p62-0-2p62.kvd")); },
                    {"kvd-dims-2p62-0-2p62.kvd", "(4611686018427387904, 0, 4611686018427387904)", "impossibly large"});
  expect_file_error([] { FileIO::load_volume_data(reproducer("kvd-dims-2p62-0-2p62.kvd")); },
                    {"kvd-dims-2p62-0-2p62.kvd", "impossibly large"});

  // Raw containers and curve layers, by the lengths and element types they declare.
  auto raw = [](std::uint16_t code, std::initializer_list<std::uint64_t> dims) {
    QByteArray b("ZVXR", 4);
    char v[8];
    qToLittleEndian<std::uint16_t>(1, v), b.append(v, 2);
    qToLittleEndian<std::uint16_t>(code, v), b.append(v, 2);
    qToLittleEndian<std::uint32_t>(static_cast<std::uint32_t>(dims.size()), v), b.append(v, 4);
    b.append(QByteArray(4, '\0'));
    for (auto d : dims) qToLittleEndian<std::uint64_t>(d, v), b.append(v, 8);
    return b;
  };
  const std::uint64_t p61 = std::uint64_t(1) << 61, p62 = std::uint64_t(1) << 62;
  const struct {
    const char* name;
    QByteArray bytes;
    bool fine;
  } cases[] = {
      {"u8_2p62_0_2.oct", raw(1, {p62, 0, 2}), false},       // 2^63 bytes
      {"u16_2p61_0_2.octa", raw(2, {p61, 0, 2}), false},     // 2^62 elements, 2^63 bytes
      {"u8_0_2p40_2p30.ssada", raw(1, {0, std::uint64_t(1) << 40, std::uint64_t(1) << 30}), false},
      {"u8_2p61_0_2.oct", raw(1, {p61, 0, 2}), true},        // 2^62 bytes: empty, but an array
      {"f32_0_5_7.foct", raw(9, {0, 5, 7}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(path(c.name), c.bytes);
    if (c.fine) {
      const nd::Array a = FileIO::read_raw_volume(path(c.name));
      EXPECT_EQ(a.size(), 0);
    } else {
      expect_file_error([&] { FileIO::read_raw_volume(path(c.name)); }, {c.name, "impossibly large"});
    }
  }
  // A curve layer of the same kind in a curve container.
  QByteArray adat("ZVXC", 4);
  char v[8];
  qToLittleEndian<std::uint16_t>(1, v), adat.append(v, 2);
  adat.append(QByteArray(2, '\0'));
  qToLittleEndian<std::uint32_t>(1, v), adat.append(v, 4);  // one layer
  adat.append(QByteArray(4, '\0'));                          // no volume size
  qToLittleEndian<std::uint32_t>(3, v), adat.append(v, 4);
  adat.append("ILM", 3);
  qToLittleEndian<std::uint16_t>(10, v), adat.append(v, 2);  // float64
  qToLittleEndian<std::uint16_t>(2, v), adat.append(v, 2);
  qToLittleEndian<std::uint64_t>(0, v), adat.append(v, 8);
  qToLittleEndian<std::uint64_t>(p61, v), adat.append(v, 8);
  put(path("curves.adat"), adat);
  expect_file_error([&] { FileIO::read_curve_adat_file(path("curves.adat")); }, {"curves.adat", "impossibly large"});
}

}  // namespace test_fileio_hostile
