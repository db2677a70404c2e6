// MAT v7.3 files (HDF5 after a 512-byte MAT header) in the layouts of other writers, hostile
// ones, and the variable-length data both HDF5 readers decode themselves. The files are built
// here with the HDF5 library, as other tools write them.

#include <hdf5.h>

#include <QtEndian>
#include <functional>
#include <string>
#include <vector>

#include "fileio_test_util.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_mat73 {

namespace {

QString reproducer(const char* name) { return QStringLiteral(VOXMARK_REPRODUCERS_DIR "/") + name; }

/// Builds a v7.3 file: an HDF5 file with a 512-byte user block that holds the MAT header.
class V73 {
 public:
  explicit V73(const QString& path) : path_(path) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    H5Pset_userblock(fcpl, 512);
    file_ = H5Fcreate(path.toLocal8Bit().constData(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
    H5Pclose(fcpl);
    EXPECT_GE(file_, 0);
    root_ = H5Gopen2(file_, "/", H5P_DEFAULT);
  }
  ~V73() { finish(); }

  hid_t root() const { return root_; }
  hid_t file() const { return file_; }

  /// Closes the file and writes the MAT header into the user block.
  void finish() {
    if (file_ < 0) return;
    for (hid_t id : open_) H5Oclose(id);
    H5Gclose(root_);
    H5Fclose(file_);
    file_ = -1;
    QFile f(path_);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray h = QByteArray("MATLAB 7.3 MAT-file, written by a test").leftJustified(116, ' ');
    h.append(QByteArray(8, '\0'));
    h.append("\x00\x02IM", 4);
    f.write(h);
  }

  /// "MATLAB_class" = cls as a scalar text attribute: fixed length `size` (default: the text's
  /// own length, as MATLAB writes it) with the given padding, or variable length.
  void cls(hid_t obj, const std::string& c, H5T_str_t pad = H5T_STR_NULLTERM, std::size_t size = 0,
           bool variable = false) {
    const hid_t t = H5Tcopy(H5T_C_S1);
    const hid_t s = H5Screate(H5S_SCALAR);
    if (variable) {
      H5Tset_size(t, H5T_VARIABLE);
      const char* p = c.c_str();
      const hid_t a = H5Acreate2(obj, "MATLAB_class", t, s, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(a, t, &p);
      H5Aclose(a);
    } else {
      std::string buf = c;
      buf.resize(size ? size : c.size(), pad == H5T_STR_SPACEPAD ? ' ' : '\0');
      H5Tset_size(t, buf.size());
      H5Tset_strpad(t, pad);
      const hid_t a = H5Acreate2(obj, "MATLAB_class", t, s, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(a, t, buf.data());
      H5Aclose(a);
    }
    H5Sclose(s);
    H5Tclose(t);
  }

  void int_attr(hid_t obj, const char* name, std::uint32_t v) {
    const hid_t s = H5Screate(H5S_SCALAR);
    const hid_t a = H5Acreate2(obj, name, H5T_NATIVE_UINT32, s, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, H5T_NATIVE_UINT32, &v);
    H5Aclose(a);
    H5Sclose(s);
  }

  /// "MATLAB_fields": variable-length sequences of one-byte characters, `width` bytes each.
  void fields(hid_t group, const std::vector<std::string>& names, std::size_t width = 1) {
    const hid_t base = H5Tcopy(H5T_C_S1);
    H5Tset_size(base, width);
    const hid_t vt = H5Tvlen_create(base);
    const hsize_t n = names.size();
    const hid_t s = H5Screate_simple(1, &n, nullptr);
    std::vector<hvl_t> v;
    for (const auto& name : names) v.push_back(hvl_t{name.size() / width, const_cast<char*>(name.data())});
    const hid_t a = H5Acreate2(group, "MATLAB_fields", vt, s, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, vt, v.data());
    H5Aclose(a), H5Sclose(s), H5Tclose(vt), H5Tclose(base);
  }

  hid_t group(hid_t parent, const char* name, const char* c = "struct") {
    const hid_t g = H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (c) cls(g, c);
    open_.push_back(g);
    return g;
  }

  /// A dataset of `dims` (HDF5 order: MATLAB's reversed) with the elements `data`, stored as
  /// `dcpl` says.
  template <class T>
  hid_t data(hid_t parent, const char* name, hid_t type, std::vector<hsize_t> dims, const std::vector<T>& values,
             const char* c = nullptr, hid_t dcpl = H5P_DEFAULT) {
    const hid_t s = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t d = H5Dcreate2(parent, name, type, s, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    if (!values.empty()) H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Sclose(s);
    if (c) cls(d, c);
    open_.push_back(d);
    return d;
  }

  hid_t number(hid_t parent, const char* name, double v, const char* c = "double") {
    return data(parent, name, H5T_NATIVE_DOUBLE, {1, 1}, std::vector<double>{v}, c);
  }

  hid_t text(hid_t parent, const char* name, const std::u16string& t, const char* c = "char") {
    const hid_t d = data(parent, name, H5T_NATIVE_UINT16, {t.size(), 1}, std::vector<char16_t>(t.begin(), t.end()));
    if (c) cls(d, c);
    return d;
  }

  /// An empty value of class c: its dataset holds the MATLAB dimensions.
  hid_t empty(hid_t parent, const char* name, const char* c, std::vector<std::uint64_t> dims = {0, 0}) {
    const hid_t d = data(parent, name, H5T_NATIVE_UINT64, {dims.size()}, dims, c);
    int_attr(d, "MATLAB_empty", 1);
    return d;
  }

  /// A dataset of object references to `targets` (paths; the dataset itself may be one),
  /// stored as (n, 1): a MATLAB 1xn row.
  hid_t refs(hid_t parent, const char* name, const std::vector<std::string>& targets, const char* c = "cell",
             std::vector<hsize_t> dims = {}) {
    if (dims.empty()) dims = {targets.size(), 1};
    const hid_t d = data(parent, name, H5T_STD_REF_OBJ, dims, std::vector<hobj_ref_t>{}, c);
    std::vector<hobj_ref_t> r(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
      EXPECT_GE(H5Rcreate(&r[i], file_, targets[i].c_str(), H5R_OBJECT, -1), 0) << targets[i];
    H5Dwrite(d, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, r.data());
    return d;
  }

 private:
  QString path_;
  hid_t file_ = -1, root_ = -1;
  std::vector<hid_t> open_;
};

/// Chunked storage of `chunk` with the filters that `filters` sets (a property list to close).
hid_t chunked(std::vector<hsize_t> chunk, const std::function<void(hid_t)>& filters = {}) {
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
  if (filters) filters(dcpl);
  return dcpl;
}

struct LayoutCase {
  const char* name;
  std::function<void(V73&)> build;  // builds the variable "v"
  nd::Value expected;
};

}  // namespace

TEST_F(FileIOTest, MatV73LayoutsOfOtherWritersKeepTheirValues) {
  const LayoutCase cases[] = {
      // A class name null-padded at its exact length (no terminating NUL): the nested struct
      // stays in its parent, the char array is a text.
      {"nullpad",
       [](V73& f) {
         const hid_t v = f.group(f.root(), "v", nullptr);
         f.cls(v, "struct", H5T_STR_NULLPAD);
         f.fields(v, {"inner", "name"});
         const hid_t inner = f.group(v, "inner", nullptr);
         f.cls(inner, "struct", H5T_STR_NULLPAD);
         f.fields(inner, {"x"});
         f.cls(f.number(inner, "x", 5, nullptr), "double", H5T_STR_NULLPAD);
         f.cls(f.text(v, "name", u"Ödem", nullptr), "char", H5T_STR_NULLPAD);
       },
       nd::Dict{{"inner", nd::Dict{{"x", 5.0}}}, {"name", "Ödem"}}},
      // Blank-padded and longer than the name, or variable-length.
      {"padding",
       [](V73& f) {
         const hid_t v = f.group(f.root(), "v");
         f.cls(f.number(v, "blank", 1, nullptr), "double", H5T_STR_SPACEPAD, 10);
         f.cls(f.number(v, "nuls", 2, nullptr), "single", H5T_STR_NULLPAD, 12);
         f.cls(f.number(v, "vlen", 3, nullptr), "int8", H5T_STR_NULLTERM, 0, true);
       },
       nd::Dict{{"blank", 1.0}, {"nuls", 2.0}, {"vlen", 3}}},
      // A struct without "MATLAB_fields" keeps every field (by name); one with it keeps its order.
      {"fields",
       [](V73& f) {
         const hid_t v = f.group(f.root(), "v");
         const hid_t plain = f.group(v, "plain");
         f.number(plain, "b", 1);
         f.number(plain, "a", 2);
         const hid_t ordered = f.group(v, "ordered");
         f.fields(ordered, {"zz", "aa"});
         f.number(ordered, "aa", 3);
         f.number(ordered, "zz", 4);
         f.fields(v, {"plain", "ordered"});
       },
       nd::Dict{{"plain", nd::Dict{{"a", 2.0}, {"b", 1.0}}}, {"ordered", nd::Dict{{"zz", 4.0}, {"aa", 3.0}}}}},
      // MATLAB's shared empty placeholder "#refs#/a" may be referenced from many cells; a cell
      // matrix is a list of rows; a char matrix a list of its rows.
      {"cells",
       [](V73& f) {
         const hid_t refs = f.group(f.root(), "#refs#", nullptr);
         f.empty(refs, "a", "canonical empty");
         f.text(refs, "b", u"ok");
         f.number(refs, "c", 7, "uint8");
         f.number(refs, "d", 8, "logical");
         const hid_t v = f.group(f.root(), "v");
         f.refs(v, "row", {"/#refs#/a", "/#refs#/b", "/#refs#/a"});
         // MATLAB 2x2 {c, a; d, a} stored as (2, 2) in column-major order: c, d, a, a.
         f.refs(v, "matrix", {"/#refs#/c", "/#refs#/d", "/#refs#/a", "/#refs#/a"}, "cell", {2, 2});
         f.data(v, "rows", H5T_NATIVE_UINT16, {2, 2}, std::vector<std::uint16_t>{'a', 'c', 'b', 'd'}, "char");
       },
       nd::Dict{{"matrix", nd::List{nd::List{7, nd::Value()}, nd::List{true, nd::Value()}}},
                {"row", nd::List{nd::Value(), "ok", nd::Value()}},
                {"rows", nd::List{"ab", "cd"}}}},
      // A struct array: fields of object references without a class, one per element.
      {"struct_array",
       [](V73& f) {
         const hid_t refs = f.group(f.root(), "#refs#", nullptr);
         f.number(refs, "q1", 1);
         f.number(refs, "q2", 2);
         f.text(refs, "n1", u"x");
         f.text(refs, "n2", u"y");
         const hid_t v = f.group(f.root(), "v");
         f.fields(v, {"q", "n"});
         f.refs(v, "q", {"/#refs#/q1", "/#refs#/q2"}, nullptr);
         f.refs(v, "n", {"/#refs#/n1", "/#refs#/n2"}, nullptr);
       },
       nd::List{nd::Dict{{"q", 1.0}, {"n", "x"}}, nd::Dict{{"q", 2.0}, {"n", "y"}}}},
      // Data of a plain HDF5 writer (no class): its type, the axes reversed.
      {"plain_data",
       [](V73& f) { f.data(f.root(), "v", H5T_NATIVE_INT16, {2, 3}, std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}); },
       [] {
         nd::Array a(nd::DType::i16, {3, 2});
         const std::int16_t v[] = {1, 4, 2, 5, 3, 6};
         std::memcpy(a.raw(), v, sizeof v);
         return nd::Value(a);
       }()},
      // Logical bytes other than 0 and 1 are true.
      {"logical",
       [](V73& f) { f.data(f.root(), "v", H5T_NATIVE_UINT8, {3, 1}, std::vector<std::uint8_t>{0, 1, 7}, "logical"); },
       [] {
         nd::Array a(nd::DType::boolean, {1, 3});
         const bool v[] = {false, true, true};
         std::memcpy(a.raw(), v, sizeof v);
         return nd::Value(a);
       }()},
      // Chunked data with shuffled bytes, checksums and compression (edge chunks cut by the
      // array), and big-endian data.
      {"filters",
       [](V73& f) {
         const hid_t v = f.group(f.root(), "v");
         f.fields(v, {"shuffled", "checked", "big_endian"});
         std::vector<std::uint16_t> u(12);
         for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint16_t>(1000 * i + 1);
         const hid_t shuffle = chunked({3, 2}, [](hid_t p) { H5Pset_shuffle(p), H5Pset_deflate(p, 6); });
         f.data(v, "shuffled", H5T_NATIVE_UINT16, {4, 3}, u, "uint16", shuffle);
         const hid_t checked = chunked({1, 2}, [](hid_t p) { H5Pset_fletcher32(p), H5Pset_deflate(p, 1); });
         f.data(v, "checked", H5T_NATIVE_DOUBLE, {1, 2}, std::vector<double>{0.5, -2}, "double", checked);
         const hid_t big = f.data(v, "big_endian", H5T_IEEE_F64BE, {2, 1}, std::vector<double>{}, "double");
         H5Dwrite(big, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, std::vector<double>{3, 4}.data());
         H5Pclose(shuffle), H5Pclose(checked);
       },
       [] {
         nd::Array u(nd::DType::u16, {3, 4});  // (4, 3) in the file, axes reversed
         for (std::int64_t r = 0; r < 3; ++r)
           for (std::int64_t c = 0; c < 4; ++c) u.data<std::uint16_t>()[r * 4 + c] = static_cast<std::uint16_t>(1000 * (c * 3 + r) + 1);
         nd::Array checked(nd::DType::f64, {2, 1}), big(nd::DType::f64, {1, 2});
         checked.data<double>()[0] = 0.5, checked.data<double>()[1] = -2;
         big.data<double>()[0] = 3, big.data<double>()[1] = 4;
         return nd::Value(nd::Dict{{"shuffled", u}, {"checked", checked}, {"big_endian", big}});
       }()},
      // Empty values keep their class and dimensions.
      {"empties",
       [](V73& f) {
         const hid_t v = f.group(f.root(), "v");
         f.empty(v, "none", "double");
         f.empty(v, "rows", "uint16", {0, 3});
         f.empty(v, "text", "char");
         f.empty(v, "cell", "cell", {1, 0});
         f.empty(v, "record", "struct", {1, 1});
         f.fields(v, {"none", "rows", "text", "cell", "record"});
       },
       nd::Dict{{"none", nd::Value()},
                {"rows", nd::Array(nd::DType::u16, {0, 3})},
                {"text", ""},
                {"cell", nd::List{}},
                {"record", nd::Dict{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = path(QString(c.name) + ".mat");
    {
      V73 f(p);
      c.build(f);
    }
    try {
      const auto back = FileIO::read_mat_file(p);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->keys(), std::vector<std::string>{"v"});  // names starting with '#' are MATLAB's own
      ASSERT_TRUE(back->contains("v"));
      EXPECT_EQ(back->at("v"), c.expected) << back->at("v").repr();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_F(FileIOTest, MatV73RoundTripsEveryValueLikeV5) {
  nd::Dict d;
  d.set("none", nd::Value());
  d.set("yes", true);
  d.set("int", std::int64_t(-42));
  d.set("float", 0.125);
  d.set("text", "Ödem ✓");
  d.set("empty_text", "");
  d.set("f32", ramp<float>({2, 3}, 0.5));
  d.set("mask", ramp<bool>({3, 2}));
  d.set("u64", ramp<std::uint64_t>({2, 2, 3}, 1000));
  d.set("i8", ramp<std::int8_t>({4}, 1, -2));
  d.set("empty", nd::Array(nd::DType::u8, {0, 3}));
  d.set("list", nd::List{1, "two", nd::List{}, nd::Dict{}, nd::Value(), nd::List{2.5, false}});
  d.set("empty_dict", nd::Dict{});
  d.set("nested", nd::Dict{{"z", 1}, {"a b", nd::Dict{{"", nd::List{nd::Dict{{"x", "y"}}}}}}, {"c", 2}});
  for (const auto version : {zolvix::fileio::MatVersion::v5, zolvix::fileio::MatVersion::v73}) {
    SCOPED_TRACE(version == zolvix::fileio::MatVersion::v5 ? "v5" : "v7.3");
    const QString p = path("all.mat");
    zolvix::fileio::write_mat_file_as(p, d, version);
    const auto back = FileIO::read_mat_file(p);
    ASSERT_TRUE(back);
    // MATLAB has no 1-D arrays: (4) comes back as (1, 4).
    nd::Dict expected = d;
    expected.set("i8", d.at("i8").as_array().reshape({1, 4}));
    // v5 files keep the order of their variables, v7.3 files list them by name.
    if (version == zolvix::fileio::MatVersion::v5) {
      EXPECT_EQ(back->keys(), d.keys());
    }
    ASSERT_EQ(back->size(), expected.size());
    for (const auto& [k, v] : expected) EXPECT_EQ(back->at(k), v) << k << ": " << back->at(k).repr();
    EXPECT_TRUE(back->at("int").is_int());
    EXPECT_EQ(back->at("mask").as_array().dtype(), nd::DType::boolean);
  }
}

TEST_F(FileIOTest, HostileMatV73FilesGiveClearErrors) {
  struct Case {
    const char* name;
    std::function<void(V73&)> build;
    std::vector<const char*> parts;
  };
  const Case cases[] = {
      // A cell that holds itself, and one that holds one array twice (the walk would never end,
      // or allocate far more than the file holds).
      {"cycle", [](V73& f) { f.refs(f.root(), "v", {"/v"}); }, {"v{1}", "more than once"}},
      {"shared",
       [](V73& f) {
         f.number(f.root(), "#x", 1);
         f.refs(f.root(), "v", {"/#x", "/#x"});
       },
       {"v{2}", "more than once"}},
      // A dataset that declares 32 GB and stores nothing.
      {"claims",
       [](V73& f) {
         const hsize_t dims[3] = {1024, 1024, 32768};
         const hid_t space = H5Screate_simple(3, dims, nullptr);
         const hid_t d = H5Dcreate2(f.root(), "v", H5T_NATIVE_UINT8, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         f.cls(d, "uint8");
         H5Dclose(d), H5Sclose(space);
       },
       {"variable \"v\"", "(1024, 1024, 32768) uint8", "stores 0"}},
      // Field names of two bytes per element (the MAT library allocated what such a type
      // declares), and a listed field that is missing.
      {"wide_fields",
       [](V73& f) {
         const hid_t v = f.group(f.root(), "v");
         f.fields(v, {"ab"}, 2);
         f.number(v, "ab", 1);
       },
       {"variable \"v\"", "unsupported variable-length data"}},
      {"missing_field",
       [](V73& f) {
         const hid_t v = f.group(f.root(), "v");
         f.fields(v, {"a", "gone"});
         f.number(v, "a", 1);
       },
       {"v.gone", "missing"}},
      {"soft_link",
       [](V73& f) {
         const hid_t v = f.group(f.root(), "v");
         H5Lcreate_soft("/elsewhere", v, "s", H5P_DEFAULT, H5P_DEFAULT);
       },
       {"v.s", "links are not followed"}},
      {"region_refs",
       [](V73& f) {
         f.number(f.root(), "#x", 1);
         std::vector<unsigned char> r(sizeof(hdset_reg_ref_t));
         const hsize_t one = 1;
         const hid_t space = H5Screate_simple(1, &one, nullptr);
         H5Rcreate(r.data(), f.file(), "/#x", H5R_DATASET_REGION, space);
         f.data(f.root(), "v", H5T_STD_REF_DSETREG, {1, 1}, r, "cell");
         H5Sclose(space);
       },
       {"variable \"v\"", "unsupported reference type"}},
      {"deep",
       [](V73& f) {
         f.number(f.root(), "#110", 1);
         for (int i = 109; i >= 0; --i) {
           const std::string name = std::to_string(i), next = std::to_string(i + 1);
           f.refs(f.root(), ("#" + name).c_str(), {"/#" + next});
         }
         f.refs(f.root(), "v", {"/#0"});
       },
       {"variable \"v{1}", "nested deeper than 100 levels"}},
      {"complex",
       [](V73& f) {
         const hid_t t = H5Tcreate(H5T_COMPOUND, 16);
         H5Tinsert(t, "real", 0, H5T_NATIVE_DOUBLE);
         H5Tinsert(t, "imag", 8, H5T_NATIVE_DOUBLE);
         f.data(f.root(), "v", t, {1, 1}, std::vector<double>{1, 2}, "double");
         H5Tclose(t);
       },
       {"variable \"v\"", "complex data is not supported"}},
      // A stored chunk shorter than its chunk, and a compressed one that inflates to less (the
      // HDF5 library copied the whole chunk size out of either).
      {"short_chunk",  // three chunks of 16, 10 and 22 bytes: all 48 bytes are stored
       [](V73& f) {
         const hid_t dcpl = chunked({4, 4});
         const hid_t d = f.data(f.root(), "v", H5T_NATIVE_UINT8, {4, 12}, std::vector<std::uint8_t>{}, "uint8", dcpl);
         const std::size_t sizes[3] = {16, 10, 22};
         for (hsize_t k = 0; k < 3; ++k) {
           const hsize_t origin[2] = {0, 4 * k};
           const std::vector<std::uint8_t> bytes(sizes[k], 7);
           H5Dwrite_chunk(d, H5P_DEFAULT, 0, origin, bytes.size(), bytes.data());
         }
         H5Pclose(dcpl);
       },
       {"variable \"v\"", "a chunk holds 10 bytes instead of 16"}},
      {"short_stream",
       [](V73& f) {
         const hid_t dcpl = chunked({4, 4}, [](hid_t p) { H5Pset_deflate(p, 6); });
         const hid_t d = f.data(f.root(), "v", H5T_NATIVE_UINT8, {4, 4}, std::vector<std::uint8_t>{}, "uint8", dcpl);
         const QByteArray z = qCompress(QByteArray(10, '\x07')).mid(4);  // a zlib stream of 10 bytes
         const hsize_t origin[2] = {0, 0};
         H5Dwrite_chunk(d, H5P_DEFAULT, 0, origin, static_cast<std::size_t>(z.size()), z.constData());
         H5Pclose(dcpl);
       },
       {"variable \"v\"", "a chunk holds 10 bytes instead of 16"}},
      {"other_filter",
       [](V73& f) {
         const hid_t dcpl = chunked({2, 2}, [](hid_t p) { H5Pset_scaleoffset(p, H5Z_SO_INT, H5Z_SO_INT_MINBITS_DEFAULT); });
         f.data(f.root(), "v", H5T_NATIVE_INT32, {2, 2}, std::vector<std::int32_t>{1, 2, 3, 4}, "int32", dcpl);
         H5Pclose(dcpl);
       },
       {"variable \"v\"", "stored with filter 6", "not read"}},
      {"odd_integer",
       [](V73& f) {
         const hid_t t = H5Tcopy(H5T_STD_I32LE);
         H5Tset_precision(t, 20);
         f.data(f.root(), "v", t, {1, 2}, std::vector<std::int32_t>{1, 2}, "int32");
         H5Tclose(t);
       },
       {"variable \"v\"", "non-standard integer layout"}},
      {"function_handle",
       [](V73& f) { f.group(f.root(), "v", "function_handle"); },
       {"variable \"v\"", "unsupported MATLAB class \"function_handle\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = path(QString(c.name) + ".mat");
    {
      V73 f(p);
      c.build(f);
    }
    try {
      FileIO::read_mat_file(p);
      ADD_FAILURE() << "no error was raised";
    } catch (const zolvix::FileIOError& e) {
      for (const char* part : c.parts) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "an error other than FileIOError: " << e.what();
    }
  }
}

TEST_F(FileIOTest, FuzzedHdf5ReproducersAreRefusedBeforeTheLibrariesTripOverThem) {
  struct Case {
    const char* file;
    std::vector<const char*> parts;
  };
  const Case cases[] = {
      // A variable-length descriptor whose object index the store does not hold (the HDF5
      // library read past its table of objects).
      {"mat-v73-global-heap-bad-index.mat", {"variable \"rec\"", "variable-length data store", "does not hold"}},
      // Field names of a 4 GB element type (the MAT library went to 22 GB).
      {"mat-v73-oom-22gb.mat", {"variable \"rec\""}},
      // Object header chunks declared far past the end of the file (the HDF5 library allocated
      // them first), at a variable and at the root group.
      {"mat-v73-header-chunk-past-eof.mat", {"variable \"sarr\"", "past the end of the file"}},
      {"kvd-root-header-chunk-past-eof.kvd", {"the root group", "past the end of the file"}},
      // ... declared by a continuation message that declares no size of its own.
      {"mat-v73-continuation-without-size.mat", {"variable \"rec\"", "past the end of the file"}},
      // A group of the old layout whose name heap declares a size near 2^64 (the HDF5 library's
      // allocation wrapped around), and one whose B-tree points past the end of the file (the
      // library crashed reading there).
      {"mat-v73-local-heap-size-wrap.mat", {"the root group", "name heap declares more than the file holds"}},
      {"mat-v73-group-btree-node-past-eof.mat", {"the root group", "B-tree refers to a node past the end of the file"}},
      // A damaged attribute in a header (the HDF5 library crashed listing the attributes).
      {"kvd-damaged-attribute-table.kvd", {"cannot list the attributes"}},
      // A superblock with an impossible size of addresses, one cut short by the end of the file,
      // and one whose driver information declares gigabytes (the HDF5 library read them).
      {"kvd-superblock-offset-size.kvd", {"cannot open the .kvd file"}},
      {"kvd-superblock-cut-short.kvd", {"cannot open the .kvd file"}},
      {"kvd-driver-info-past-eof.kvd", {"driver information of the superblock lies past the end of the file"}},
      // A variable-length text whose type makes its stored data shorter than its descriptors
      // (the HDF5 library copied past that data).
      {"kvd-vlen-attribute-short-data.kvd", {"corrupt variable-length attribute"}},
      // A chunk shorter than its chunk dimensions (the HDF5 library copied past it).
      {"mat-v73-short-chunk.mat", {"variable \"volume\"", "a chunk holds"}},
      // An attribute name without its NUL, and attributes whose data or parts lie past their
      // message (the HDF5 library copied them past the object header).
      {"mat-v73-attribute-name-without-end.mat", {"variable \"curve\"", "has a name without end"}},
      {"mat-v73-attribute-data-past-message.mat", {"variable \"rec.a\"", "an attribute", "is cut short"}},
      {"kvd-attribute-data-past-message.kvd", {"the root group", "holds less data than it declares"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const QString p = reproducer(c.file);
    try {
      if (p.endsWith(".kvd")) FileIO::read_kvd_file(p);
      else FileIO::read_mat_file(p);
      ADD_FAILURE() << "no error was raised";
    } catch (const zolvix::FileIOError& e) {
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
      for (const char* part : c.parts) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

TEST_F(FileIOTest, VariableLengthTextsOfKvdFilesAreDecodedByTheReader) {
  // A .kvd from another writer with variable-length texts; the stored descriptor of "note"
  // (length, store address, object index) is then pointed at objects the store does not
  // hold: the HDF5 library read past its table of objects there.
  const QString p = path("vl.kvd");
  const std::string note = "a note that lives in the global heap";
  {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t f = H5Fcreate(p.toLocal8Bit().constData(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hid_t root = H5Gopen2(f, "/", H5P_DEFAULT);
    const hid_t t = H5Tcopy(H5T_C_S1);
    H5Tset_size(t, H5T_VARIABLE);
    const hid_t s = H5Screate(H5S_SCALAR);
    const hsize_t two = 2;
    const hid_t s2 = H5Screate_simple(1, &two, nullptr);
    const char* format = "zolvix-kvd";
    const char* texts[2] = {note.c_str(), ""};
    const char* keys[2] = {"note", "other"};
    auto attr = [&](const char* name, hid_t type, hid_t space, const void* v) {
      const hid_t a = H5Acreate2(root, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(a, type, v);
      H5Aclose(a);
    };
    const std::int64_t version = 1;
    attr("@format", t, s, &format);
    attr("@version", H5T_NATIVE_INT64, s, &version);
    attr("@order", t, s2, keys);
    attr("note", t, s, &texts[0]);
    attr("other", t, s, &texts[1]);
    H5Sclose(s2), H5Sclose(s), H5Tclose(t), H5Gclose(root), H5Fclose(f);
  }
  const auto good = FileIO::read_kvd_file(p);
  ASSERT_TRUE(good);
  EXPECT_EQ(nd::Value(*good), nd::Value(nd::Dict{{"note", note}, {"other", ""}}))
      << nd::Value(*good).repr();
  QByteArray b = bytes(p);
  const qsizetype heap = b.indexOf("GCOL");
  ASSERT_GT(heap, 0);
  QByteArray descriptor(16, '\0');  // 4-byte length, 8-byte address, 4-byte index
  qToLittleEndian<std::uint32_t>(static_cast<std::uint32_t>(note.size()), descriptor.data());
  qToLittleEndian<std::uint64_t>(static_cast<std::uint64_t>(heap), descriptor.data() + 4);
  for (std::uint32_t index = 1; index < 8; ++index) {
    qToLittleEndian<std::uint32_t>(index, descriptor.data() + 12);
    const qsizetype at = b.indexOf(descriptor);
    if (at < 0) continue;
    for (const std::uint32_t bad : {0u, 40u, 0x10000u + index}) {
      SCOPED_TRACE(bad);
      QByteArray patched = b;
      qToLittleEndian<std::uint32_t>(bad, patched.data() + at + 12);
      put(p, patched);
      expect_file_error([&] { FileIO::read_kvd_file(p); }, {"vl.kvd", "entry \"note\"", "variable-length data store", "does not hold"});
    }
    return;
  }
  FAIL() << "the descriptor of \"note\" was not found";
}

TEST_F(FileIOTest, MatV73NumbersStoredInAnotherTypeMustFitTheirClass) {
  // A dataset whose MATLAB_class differs from its element type (MATLAB stores each class in its
  // own, logical in bytes): the HDF5 library's conversion turned 300.5 and -1 into 255 and 0
  // without a word. Values that fit read as the class holds them.
  struct Case {
    const char* cls;
    hid_t type;                  // the element type the values are stored in
    std::vector<double> values;  // 1x3
    const char* problem;         // nullptr: read
  };
  const Case cases[] = {
      {"uint8", H5T_NATIVE_DOUBLE, {0, 300.5, -1}, "the value 300.5, stored as double, does not fit its class uint8"},
      {"uint8", H5T_NATIVE_DOUBLE, {0, 7, 255}, nullptr},
      {"int16", H5T_NATIVE_INT32, {1, 40000, 2}, "the value 40000, stored as int32, does not fit its class int16"},
      {"int16", H5T_NATIVE_INT32, {-3, 4, 5}, nullptr},
      {"logical", H5T_NATIVE_DOUBLE, {0, 2, 1}, nullptr},
      {"logical", H5T_NATIVE_DOUBLE, {0, 0.5, 1}, "the value 0.5, stored as double, does not fit its class logical"},
      {"single", H5T_NATIVE_DOUBLE, {0, -1e39, 1}, "the value -1e+39, stored as double, does not fit its class single"},
      {"single", H5T_NATIVE_DOUBLE, {0, -1.5, 3e38}, nullptr},
      {"uint64", H5T_NATIVE_INT64, {0, -1, 1}, "the value -1, stored as int64, does not fit its class uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + (c.problem ? ", refused" : ", read"));
    {
      V73 f(path("c.mat"));
      const hsize_t dims[2] = {3, 1};  // MATLAB's 1x3, reversed
      const hid_t s = H5Screate_simple(2, dims, nullptr);
      const hid_t d = H5Dcreate2(f.root(), "v", c.type, s, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      ASSERT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, c.values.data()), 0);
      f.cls(d, c.cls);
      H5Dclose(d), H5Sclose(s);
    }
    if (c.problem) {
      expect_file_error([&] { FileIO::read_mat_file(path("c.mat")); }, {"c.mat", "variable \"v\"", c.problem});
      continue;
    }
    const auto d = FileIO::read_mat_file(path("c.mat"));
    ASSERT_TRUE(d && d->find("v"));
    const nd::Array& a = d->find("v")->as_array();
    EXPECT_EQ(std::string(zolvix::fileio::matlab_class(a.dtype())), c.cls);
    ASSERT_EQ(a.shape(), (nd::Shape{1, 3}));
    for (std::int64_t i = 0; i < 3; ++i) {
      const double v = c.values[static_cast<std::size_t>(i)];
      const double expected = std::string(c.cls) == "logical" ? (v != 0) : std::string(c.cls) == "single" ? static_cast<float>(v) : v;
      EXPECT_EQ(a.get_f64(i), expected) << i;
    }
  }
}

}  // namespace test_fileio_mat73
