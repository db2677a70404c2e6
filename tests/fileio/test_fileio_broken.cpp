// Broken, truncated, mislabelled and hostile files: every reader gives a clear FileIOError that
// names the file, and never allocates what a header merely claims.

#include <hdf5.h>
#include <matio.h>

#include <QtEndian>
#include <functional>

#include "fileio_test_util.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_broken {

namespace {

QByteArray raw_header(const char* magic, std::uint16_t version, std::uint16_t dtype,
                      std::vector<std::uint64_t> shape) {
  QByteArray h(magic, 4);
  auto put = [&](auto v) { h.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(version);
  put(dtype);
  put(static_cast<std::uint32_t>(shape.size()));
  put(std::uint32_t(0));
  for (auto d : shape) put(d);
  return h;
}

/// Sets the value of a SHORT/LONG tag in the first IFD of a little-endian classic TIFF.
void patch_tiff_tag(QByteArray& tif, std::uint16_t tag, std::uint32_t value) {
  const auto ifd = qFromLittleEndian<std::uint32_t>(tif.constData() + 4);
  const auto n = qFromLittleEndian<std::uint16_t>(tif.constData() + ifd);
  for (int i = 0; i < n; ++i) {
    char* e = tif.data() + ifd + 2 + 12 * i;
    if (qFromLittleEndian<std::uint16_t>(e) != tag) continue;
    if (qFromLittleEndian<std::uint16_t>(e + 2) == 3) qToLittleEndian<std::uint16_t>(static_cast<std::uint16_t>(value), e + 8);
    else qToLittleEndian<std::uint32_t>(value, e + 8);
    return;
  }
  FAIL() << "tag " << tag << " not found";
}

}  // namespace

struct BrokenCase {
  const char* name;
  std::function<void(FileIOTest&, const QString&)> make;  // writes the fixture
  std::function<void(const QString&)> read;
  std::vector<const char*> expect;  // texts the message must hold
};

class BrokenFiles : public FileIOTest {
 public:
  void run(const BrokenCase& c) {
    SCOPED_TRACE(c.name);
    const QString p = path(c.name);
    c.make(*this, p);
    try {
      c.read(p);
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const zolvix::FileIOError& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      for (const char* t : c.expect) EXPECT_NE(std::string(e.what()).find(t), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a FileIOError: " << e.what();
    }
  }
  using FileIOTest::bytes;
  using FileIOTest::put;
};

TEST_F(BrokenFiles, RawContainersAndCurves) {
  auto volume = [](const QString& p) { FileIO::load_volume_data(p); };
  auto adat = [](const QString& p) { FileIO::read_curve_adat_file(p); };
  const BrokenCase cases[] = {
      {"wrong_magic.oct", [](FileIOTest& t, const QString& p) { t.put(p, raw_header("ABCD", 1, 1, {2, 2}) + QByteArray(4, 0)); },
       volume, {"wrong magic"}},
      {"truncated.foct",
       [](FileIOTest& t, const QString& p) { t.put(p, raw_header("ZVXR", 1, 2, {4, 4, 4}) + QByteArray(100, 0)); },
       volume, {"declares", "100 data bytes"}},
      {"claims_32GB.ioct",
       [](FileIOTest& t, const QString& p) { t.put(p, raw_header("ZVXR", 1, 1, {32768, 1024, 1024}) + QByteArray(64, 0)); },
       volume, {"(32768, 1024, 1024)"}},
      {"overflow.octa",
       [](FileIOTest& t, const QString& p) { t.put(p, raw_header("ZVXR", 1, 10, {1ull << 40, 1ull << 40}) + QByteArray(8, 0)); },
       [](const QString& p) { FileIO::read_octa_file(p); }, {"impossibly large"}},
      {"bad_dtype.ssada", [](FileIOTest& t, const QString& p) { t.put(p, raw_header("ZVXR", 1, 99, {2}) + QByteArray(2, 0)); },
       [](const QString& p) { FileIO::read_ssada_file(p); }, {"element type code 99"}},
      {"version9.oct", [](FileIOTest& t, const QString& p) { t.put(p, raw_header("ZVXR", 9, 1, {2}) + QByteArray(2, 0)); },
       volume, {"version 9"}},
      {"empty.oct", [](FileIOTest& t, const QString& p) { t.put(p, QByteArray()); }, volume, {"truncated"}},
      {"short.adat",
       [](FileIOTest& t, const QString& p) {
         FileIO::write_curve_adat_file(p, nd::Dict{{"curves", nd::Dict{{"ILM", ramp<std::int16_t>({3, 4})}}}});
         t.put(p, t.bytes(p).left(t.bytes(p).size() - 5));
       },
       adat, {"truncated"}},
      {"many_layers.adat",
       [](FileIOTest& t, const QString& p) {
         QByteArray h("ZVXC", 4);
         h.append("\x01\x00\x00\x00\xff\xff\xff\x7f\x00\x00\x00\x00", 12);
         t.put(p, h);
       },
       adat, {"layers declared"}},
      {"curves.json", [](FileIOTest& t, const QString& p) { t.put(p, "{\"curves\": {\"ILM\": [[1, 2], [3]]}}"); },
       [](const QString& p) { FileIO::read_curve_json_file(p); }, {"ILM", "rectangular"}},
      // First elements that are long lists at every level: a shape probed from them alone
      // claims ~10^13 numbers although the file holds a few thousand.
      {"long_first.json",
       [](FileIOTest& t, const QString& p) {
         QByteArray rows = "0";
         for (int level = 0; level < 4; ++level) rows = "[" + rows + QByteArray(", 0").repeated(1999) + "]";
         t.put(p, "{\"curves\": {\"ILM\": " + rows + "}}");
       },
       [](const QString& p) { FileIO::read_curve_json_file(p); }, {"ILM", "rectangular"}},
      {"nojson.json", [](FileIOTest& t, const QString& p) { t.put(p, "{\"curves\": "); },
       [](const QString& p) { FileIO::read_curve_json_file(p); }, {"not valid JSON"}},
      {"missing.oct", [](FileIOTest&, const QString&) {}, volume, {"does not exist"}},
      {"unknown.xyz", [](FileIOTest& t, const QString& p) { t.put(p, "x"); }, volume, {"unsupported volume file type"}},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(BrokenFiles, TaggedRecords) {
  auto kvd = [](const QString& p) { FileIO::read_kvd_file(p); };
  auto mat = [](const QString& p) { FileIO::read_mat_file(p); };
  const BrokenCase cases[] = {
      {"text.kvd", [](FileIOTest& t, const QString& p) { t.put(p, QByteArray(4096, 'k')); }, kvd, {"no HDF5 signature"}},
      {"half.kvd",
       [](FileIOTest& t, const QString& p) {
         FileIO::write_kvd_file(p, nd::Dict{{"label", ramp<std::uint8_t>({20, 30, 40})}});
         t.put(p, t.bytes(p).left(t.bytes(p).size() / 2));
       },
       kvd, {"truncated or corrupt"}},
      {"foreign.kvd",  // an HDF5 file of another kind (a v7.3 MAT file)
       [](FileIOTest&, const QString& p) {
         mat_t* m = Mat_CreateVer(p.toLocal8Bit().constData(), nullptr, MAT_FT_MAT73);
         size_t d[2] = {1, 1};
         double x = 1;
         matvar_t* v = Mat_VarCreate("x", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d, &x, 0);
         Mat_VarWrite(m, v, MAT_COMPRESSION_NONE);
         Mat_VarFree(v);
         Mat_Close(m);
       },
       kvd, {"no format attribute"}},
      {"text.mat", [](FileIOTest& t, const QString& p) { t.put(p, QByteArray(400, 'm')); }, mat, {"not a MAT file"}},
      {"tiny.mat", [](FileIOTest& t, const QString& p) { t.put(p, "MATLAB"); }, mat, {"too short"}},
      {"claims_80GB.mat",
       [](FileIOTest& t, const QString& p) {
         // Uncompressed v5: dims of the first variable sit at byte 160; claim 100000 x 100000.
         mat_t* m = Mat_CreateVer(p.toLocal8Bit().constData(), nullptr, MAT_FT_MAT5);
         size_t d[2] = {10, 10};
         std::vector<double> x(100, 1.0);
         matvar_t* v = Mat_VarCreate("big", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d, x.data(), 0);
         Mat_VarWrite(m, v, MAT_COMPRESSION_NONE);
         Mat_VarFree(v);
         Mat_Close(m);
         QByteArray b = t.bytes(p);
         ASSERT_EQ(qFromLittleEndian<std::int32_t>(b.constData() + 160), 10);
         qToLittleEndian<std::int32_t>(100000, b.data() + 160);
         qToLittleEndian<std::int32_t>(100000, b.data() + 164);
         t.put(p, b);
       },
       mat, {"big", "more than the file can hold"}},
      {"truncated.mat",
       [](FileIOTest& t, const QString& p) {
         FileIO::write_mat_file(p, nd::Dict{{"a", ramp<std::uint8_t>({30, 40, 50}, 7)}, {"b", 2}});
         t.put(p, t.bytes(p).left(t.bytes(p).size() * 2 / 3));
       },
       mat, {"truncated: variable 1"}},
      {"complex.mat",
       [](FileIOTest&, const QString& p) {
         mat_t* m = Mat_CreateVer(p.toLocal8Bit().constData(), nullptr, MAT_FT_MAT5);
         size_t d[2] = {1, 2};
         double re[2] = {1, 2}, im[2] = {3, 4};
         mat_complex_split_t z{re, im};
         matvar_t* v = Mat_VarCreate("z", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d, &z, MAT_F_COMPLEX);
         Mat_VarWrite(m, v, MAT_COMPRESSION_NONE);
         Mat_VarFree(v);
         Mat_Close(m);
       },
       mat, {"\"z\"", "complex"}},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(BrokenFiles, ImagesAndDicom) {
  auto stack = [](const QString& p) { FileIO::read_stack_image_file(p); };
  auto labels = [](const QString& p) { FileIO::read_label_map(p); };
  const BrokenCase cases[] = {
      {"text.tif", [](FileIOTest& t, const QString& p) { t.put(p, QByteArray(100, 't')); }, stack, {"not a readable TIFF"}},
      {"cut.tif",
       [](FileIOTest& t, const QString& p) {
         FileIO::write_volume_data(p, ramp<std::uint16_t>({3, 40, 50}));
         QByteArray b = t.bytes(p);
         t.put(p, b.left(b.size() / 2));
       },
       stack, {}},
      {"huge_page.tif",
       [](FileIOTest& t, const QString& p) {
         FileIO::write_volume_data(p, ramp<std::uint8_t>({4, 4}));
         QByteArray b = t.bytes(p);
         patch_tiff_tag(b, 256, 65535);  // width
         patch_tiff_tag(b, 257, 65535);  // height
         patch_tiff_tag(b, 278, 65535);  // rows per strip
         t.put(p, b);
       },
       stack, {"page 0"}},
      {"bad_description.tiff",
       [](FileIOTest&, const QString& p) {
         FileIO::write_stack_image_file(p, ramp<std::uint8_t>({4, 2, 2}), {},
                                        nd::Dict{{"map_names", nd::List{"a", "b"}}, {"total_maps", 3}});
       },
       labels, {"2 map names but 3 maps"}},
      {"bad_depth.tiff",
       [](FileIOTest&, const QString& p) {
         FileIO::write_stack_image_file(p, ramp<std::uint8_t>({5, 2, 2}), {},
                                        nd::Dict{{"map_names", nd::List{"a", "b"}}, {"total_maps", 2}, {"original_depth", 2}});
       },
       labels, {"5 pages"}},
      {"fraction_total.tiff",
       [](FileIOTest&, const QString& p) {
         FileIO::write_stack_image_file(p, ramp<std::uint8_t>({4, 2, 2}), {},
                                        nd::Dict{{"map_names", nd::List{"a", "b"}}, {"total_maps", 2.5}});
       },
       labels, {"total_maps"}},
      // 4 x (2^62 + 1) wraps to 4 in 64 bits, the page count of the stack.
      {"wrapping_depth.tiff",
       [](FileIOTest&, const QString& p) {
         FileIO::write_stack_image_file(p, ramp<std::uint8_t>({4, 2, 2}), {},
                                        nd::Dict{{"map_names", nd::List{"a", "b", "c", "d"}}, {"total_maps", 4},
                                                 {"original_depth", (std::int64_t(1) << 62) + 1}});
       },
       labels, {"4 pages"}},
      {"cut.png",
       [](FileIOTest& t, const QString& p) {
         FileIO::write_image_file(p, ramp<std::uint8_t>({40, 40}, 3));
         QByteArray b = t.bytes(p);
         t.put(p, b.left(b.size() / 2));
       },
       [](const QString& p) { FileIO::read_image_file(p); }, {}},
      {"text.png", [](FileIOTest& t, const QString& p) { t.put(p, "not an image"); },
       [](const QString& p) { FileIO::read_image_file(p); }, {"not a readable image"}},
      {"text.dcm", [](FileIOTest& t, const QString& p) { t.put(p, QByteArray(300, 'd')); },
       [](const QString& p) { FileIO::read_dicom_file(p); }, {"not a readable DICOM"}},
      {"cut.dcm",
       [](FileIOTest& t, const QString& p) {
         FileIO::write_dicom_file(p, ramp<std::uint16_t>({4, 30, 30}));
         QByteArray b = t.bytes(p);
         t.put(p, b.left(b.size() - 2000));
       },
       [](const QString& p) { FileIO::read_dicom_file(p); }, {}},
      {"number_format.dcm",
       [](FileIOTest& t, const QString& p) {
         FileIO::write_curve_dicom_file(p, nd::Dict{{"curves", nd::Dict{{"ILM", ramp<std::int16_t>({2, 3})}}}});
         QByteArray b = t.bytes(p);
         ASSERT_TRUE(b.contains("\"zolvix-curves\""));
         t.put(p, b.replace("\"zolvix-curves\"", "123456789012345"));  // same length: a number
       },
       [](const QString& p) { FileIO::read_curve_dicom_file(p); }, {"not a curve DICOM"}},
      {"volume.dcm", [](FileIOTest&, const QString& p) { FileIO::write_dicom_file(p, ramp<std::uint8_t>({2, 3, 3})); },
       [](const QString& p) { FileIO::read_curve_dicom_file(p); }, {"not a curve DICOM"}},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(BrokenFiles, HostileKvdLinksAreNotFollowed) {
  // Written by our writer, then edited with HDF5 as a hostile tool would: the group "g" loses its
  // key list and gets a hard link to itself, "h" an external link to another file.
  auto edit = [&](const QString& p, const std::function<void(hid_t)>& change) {
    FileIO::write_kvd_file(p, nd::Dict{{"g", nd::Dict{{"a", 1}}}});
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    hid_t f = H5Fopen(p.toLocal8Bit().constData(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    hid_t g = H5Gopen2(f, "g", H5P_DEFAULT);
    ASSERT_GE(H5Adelete(g, "@order"), 0);
    change(g);
    H5Gclose(g);
    H5Fclose(f);
  };
  edit(path("cycle.kvd"), [](hid_t g) { ASSERT_GE(H5Lcreate_hard(g, "/g", g, "self", H5P_DEFAULT, H5P_DEFAULT), 0); });
  expect_file_error([&] { FileIO::read_kvd_file(path("cycle.kvd")); }, {"cycle.kvd", "g/self", "more than once"});
  edit(path("external.kvd"), [](hid_t g) {
    ASSERT_GE(H5Lcreate_external("/etc/hostname", "/", g, "ext", H5P_DEFAULT, H5P_DEFAULT), 0);
  });
  expect_file_error([&] { FileIO::read_kvd_file(path("external.kvd")); }, {"g/ext", "links are not followed"});
  // A dataset that claims 32 GB but stores nothing (HDF5 allocates contiguous storage late).
  edit(path("claims.kvd"), [](hid_t g) {
    const hsize_t dims[3] = {32768, 1024, 1024};
    hid_t space = H5Screate_simple(3, dims, nullptr);
    hid_t d = H5Dcreate2(g, "huge", H5T_NATIVE_UINT8, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(d, 0);
    H5Dclose(d);
    H5Sclose(space);
  });
  expect_file_error([&] { FileIO::read_kvd_file(path("claims.kvd")); }, {"g/huge", "(32768, 1024, 1024)"});
}

TEST_F(BrokenFiles, KvdKeyListsStayOutOfTheGlobalHeap) {
  // Variable-length texts are kept in the file's global heap, and the HDF5 library reads a
  // damaged heap object past its buffer (one flipped byte crashed the reader): the key lists
  // are fixed-length texts. Key lists of variable-length texts (from other writers) still read.
  const QString p = path("order.kvd");
  FileIO::write_kvd_file(p, nd::Dict{{"g", nd::Dict{{"a", 1}, {"b", 2}, {"", 3}}}, {"longer key", 4}});
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  hid_t f = H5Fopen(p.toLocal8Bit().constData(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  for (const char* group : {"/", "/g"}) {
    hid_t a = H5Aopen_by_name(f, group, "@order", H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(a, 0) << group;
    hid_t t = H5Aget_type(a);
    EXPECT_EQ(H5Tis_variable_str(t), 0) << group;
    H5Tclose(t);
    H5Aclose(a);
  }
  hid_t g = H5Gopen2(f, "g", H5P_DEFAULT);
  ASSERT_GE(H5Adelete(g, "@order"), 0);
  hid_t vt = H5Tcopy(H5T_C_S1);
  H5Tset_size(vt, H5T_VARIABLE);
  const hsize_t n = 3;
  hid_t space = H5Screate_simple(1, &n, nullptr);
  hid_t a = H5Acreate2(g, "@order", vt, space, H5P_DEFAULT, H5P_DEFAULT);
  const char* keys[3] = {"b", "", "a"};
  ASSERT_GE(H5Awrite(a, vt, keys), 0);
  H5Aclose(a);
  // A variable-length UTF-8 text (as h5py writes str attributes) in place of the fixed one.
  ASSERT_GE(H5Adelete(g, "a"), 0);
  H5Tset_cset(vt, H5T_CSET_UTF8);
  hid_t scalar = H5Screate(H5S_SCALAR);
  a = H5Acreate2(g, "a", vt, scalar, H5P_DEFAULT, H5P_DEFAULT);
  const char* text = "gr\xc3\xbcn";
  ASSERT_GE(H5Awrite(a, vt, &text), 0);
  H5Aclose(a);
  H5Sclose(scalar);
  H5Sclose(space);
  H5Tclose(vt);
  H5Gclose(g);
  H5Fclose(f);
  const auto rec = FileIO::read_kvd_file(p);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->keys(), (std::vector<std::string>{"g", "longer key"}));
  EXPECT_EQ(rec->at("g").as_dict().keys(), (std::vector<std::string>{"b", "", "a"}));
  EXPECT_EQ(rec->at("g").as_dict().at("").as_int(), 3);
  EXPECT_EQ(rec->at("g").as_dict().at("a").as_text(), "gr\xc3\xbcn");
}

TEST_F(BrokenFiles, EveryCutOffDicomIsAFileError) {
  // GDCM stops the process with a failed assertion on a file that ends inside an element
  // header or its file meta group; every shorter copy of a written file must come back as a
  // FileIOError instead (or as no image, when it ends before the pixel data element).
  FileIO::write_dicom_file(path("full.dcm"), ramp<std::uint16_t>({2, 3, 3}, 100));
  FileIO::write_curve_dicom_file(path("curves.dcm"),
                                 nd::Dict{{"curves", nd::Dict{{"ILM", ramp<std::int16_t>({2, 3})}}}});
  for (const char* name : {"full.dcm", "curves.dcm"}) {
    const QByteArray whole = bytes(path(name));
    for (qsizetype n = 0; n < whole.size(); ++n) {
      const QString p = path("cut.dcm");
      put(p, whole.left(n));
      try {
        if (std::string(name) == "full.dcm") {
          EXPECT_FALSE(FileIO::read_dicom_file(p).has_value()) << "cut to " << n << " bytes";
        } else {
          FileIO::read_curve_dicom_file(p);
          ADD_FAILURE() << name << " cut to " << n << " bytes was read";
        }
      } catch (const zolvix::FileIOError& e) {
        EXPECT_NE(std::string(e.what()).find("cut.dcm"), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(BrokenFiles, DamagedCompressedMatDataIsAnError) {
  // matio does not check the checksum of compressed variables: a flipped byte in the data read
  // back as other values without any error. Every flipped byte of the compressed stream gives a
  // FileIOError or the very values written.
  nd::Array a(nd::DType::u8, {8, 64, 64});
  for (std::int64_t i = 0; i < a.size(); ++i) a.data<std::uint8_t>()[i] = static_cast<std::uint8_t>((i * 7 / 3) % 251);
  const QString p = path("flip.mat");
  FileIO::write_mat_file(p, nd::Dict{{"a", a}});
  const QByteArray whole = bytes(p);
  for (qsizetype k = 136; k < whole.size(); ++k) {  // after the MAT header and the element tag
    QByteArray b = whole;
    b[k] = static_cast<char>(b[k] ^ 0x10);
    put(p, b);
    try {
      const auto rec = FileIO::read_mat_file(p);
      ASSERT_TRUE(rec && rec->contains("a")) << "byte " << k;
      const nd::Array& r = rec->at("a").as_array();
      ASSERT_EQ(r.shape(), a.shape()) << "byte " << k;
      EXPECT_EQ(std::memcmp(r.raw(), a.raw(), a.nbytes()), 0) << "byte " << k << " read back as other values";
    } catch (const zolvix::FileIOError& e) {
      EXPECT_NE(std::string(e.what()).find("flip.mat"), std::string::npos) << e.what();
    }
  }
}

}  // namespace test_fileio_broken
