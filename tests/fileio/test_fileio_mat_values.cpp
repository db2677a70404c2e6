// MAT v5 files written by hand as other programs write them: numbers stored in another type than
// their array's class (refused unless every value fits the class), files of many variables and
// structs of many keys (read in time linear in their count), repeated names.

#include <QtEndian>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fileio_test_util.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_mat_values {

namespace {

QString reproducer(const char* name) { return QStringLiteral(VOXMARK_REPRODUCERS_DIR "/") + name; }

/// MAT v5 elements in either byte order.
struct V5 {
  bool big = false;

  void u32(QByteArray& b, std::uint32_t v) const {
    char c[4];
    if (big) qToBigEndian(v, c);
    else qToLittleEndian(v, c);
    b.append(c, 4);
  }
  /// A data element: type, byte count, the bytes, padding to 8 bytes.
  QByteArray element(std::uint32_t type, const QByteArray& data) const {
    QByteArray b;
    u32(b, type), u32(b, static_cast<std::uint32_t>(data.size()));
    b += data;
    return b + QByteArray((8 - data.size() % 8) % 8, '\0');
  }
  QByteArray header() const {
    QByteArray h = QByteArray("MATLAB 5.0 MAT-file, written by a test").leftJustified(116, ' ') + QByteArray(8, '\0');
    return h + (big ? QByteArray("\x01\x00MI", 4) : QByteArray("\x00\x01IM", 4));
  }
  /// `values` in the element type `t`, in the file's byte order.
  QByteArray values(nd::DType t, const std::vector<long double>& v) const {
    QByteArray b;
    nd::dispatch(t, [&](auto tag) {
      using T = typename decltype(tag)::type;
      for (long double x : v) {
        const T e = static_cast<T>(x);
        char c[sizeof(T)];
        std::memcpy(c, &e, sizeof(T));
        if (big) std::reverse(c, c + sizeof(T));
        b.append(c, sizeof(T));
      }
    });
    return b;
  }
  /// A 1 x n numeric array named `name` of class `cls` (logical: uint8 flagged logical) whose
  /// data element holds `v` in the element type `stored`.
  QByteArray variable(const char* name, nd::DType cls, nd::DType stored, const std::vector<long double>& v,
                      bool compress = false) const {
    QByteArray body, flags, dims;
    u32(flags, class_code(cls) | (cls == nd::DType::boolean ? 0x200u : 0u)), u32(flags, 0);
    u32(dims, 1), u32(dims, static_cast<std::uint32_t>(v.size()));
    body = element(6, flags) + element(5, dims) + element(1, name) + element(type_code(stored), values(stored, v));
    QByteArray matrix = element(14, body);
    if (!compress) return matrix;
    return element(15, qCompress(matrix).mid(4));
  }
  /// A 2 x 2 character matrix, which the direct reader leaves to the general path.
  QByteArray char_matrix(const char* name) const {
    QByteArray flags, dims;
    u32(flags, 4), u32(flags, 0);
    u32(dims, 2), u32(dims, 2);
    QByteArray chars;
    for (char c : std::string("acbd")) chars += values(nd::DType::u16, {static_cast<long double>(c)});
    return element(14, element(6, flags) + element(5, dims) + element(1, name) + element(4, chars));
  }

  static std::uint32_t class_code(nd::DType t) {
    switch (t) {
      case nd::DType::f64: return 6;
      case nd::DType::f32: return 7;
      case nd::DType::i8: return 8;
      case nd::DType::u8: case nd::DType::boolean: return 9;
      case nd::DType::i16: return 10;
      case nd::DType::u16: return 11;
      case nd::DType::i32: return 12;
      case nd::DType::u32: return 13;
      case nd::DType::i64: return 14;
      case nd::DType::u64: return 15;
    }
    return 0;
  }
  static std::uint32_t type_code(nd::DType t) {
    switch (t) {
      case nd::DType::i8: return 1;
      case nd::DType::u8: case nd::DType::boolean: return 2;
      case nd::DType::i16: return 3;
      case nd::DType::u16: return 4;
      case nd::DType::i32: return 5;
      case nd::DType::u32: return 6;
      case nd::DType::f32: return 7;
      case nd::DType::f64: return 9;
      case nd::DType::i64: return 12;
      case nd::DType::u64: return 13;
    }
    return 0;
  }
};

/// "v" and the number (built in two steps: GCC 12 warns wrongly about "v" + std::to_string).
std::string var_name(int i) {
  std::string name = "v";
  name += std::to_string(i);
  return name;
}

constexpr long double kInf = std::numeric_limits<long double>::infinity();
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();

}  // namespace

TEST_F(FileIOTest, MatReproducerOfDoublesInAUint8ArrayIsRefused) {
  // 300.5 and -1 stored as doubles in a uint8 array came back as 44 and 255 (matio's cast,
  // undefined behaviour).
  const QString file = reproducer("mat-v5-uint8-stored-as-double.mat");
  const char* problem = "variable \"x\": the value 300.5, stored as double, does not fit its class uint8";
  expect_file_error([&] { FileIO::read_mat_file(file); }, {"mat-v5-uint8-stored-as-double.mat", problem});
  expect_file_error([&] { FileIO::load_volume_data(file); }, {problem});
  expect_file_error([&] { FileIO::read_label_map(file); }, {problem});
  expect_file_error([&] { FileIO::read_curve_mat_file(file); }, {problem});
}

TEST_F(FileIOTest, MatNumbersStoredInAnotherTypeMustFitTheirClass) {
  // Every integer class, logical and single, stored in other types: values that fit read as
  // the class holds them, the first that does not is named in the error. Little- and big-endian
  // files, plain and compressed.
  using nd::DType;
  struct Case {
    DType cls, stored;
    std::vector<long double> values;
    const char* refused;  // the value named in the error; nullptr: read
  };
  const Case cases[] = {
      {DType::u8, DType::f64, {0, 1, 255}, nullptr},
      {DType::u8, DType::f64, {0, 300.5, -1}, "300.5"},
      {DType::u8, DType::f64, {7, -1}, "-1.0"},
      {DType::u8, DType::f64, {1, 2.5}, "2.5"},
      {DType::u8, DType::f64, {1, kNaN}, "nan"},
      {DType::u8, DType::i16, {255, 0}, nullptr},
      {DType::u8, DType::i16, {0, 256}, "256"},
      {DType::i8, DType::i32, {-128, 127}, nullptr},
      {DType::i8, DType::i32, {0, 128}, "128"},
      {DType::i8, DType::f32, {-3, 4}, nullptr},
      {DType::i8, DType::f32, {0, kInf}, "inf"},
      {DType::u16, DType::u8, {200, 0}, nullptr},
      {DType::u16, DType::i8, {3, -1}, "-1"},
      {DType::i16, DType::u16, {32767, 0}, nullptr},
      {DType::i16, DType::u16, {1, 32768}, "32768"},
      {DType::u32, DType::i64, {4294967295.0L, 0}, nullptr},
      {DType::u32, DType::i64, {0, 4294967296.0L}, "4294967296"},
      {DType::i32, DType::f64, {2147483647, -2147483648.0L}, nullptr},
      {DType::i32, DType::f64, {0, 2147483648.0L}, "2147483648.0"},
      {DType::i64, DType::u64, {9223372036854775807.0L, 0}, nullptr},
      {DType::i64, DType::u64, {0, 9223372036854775808.0L}, "9223372036854775808"},
      {DType::i64, DType::f64, {-9223372036854775808.0L, 1}, nullptr},
      {DType::i64, DType::f64, {0, 9223372036854775808.0L}, "9.223372036854776e+18"},
      {DType::u64, DType::i64, {5, -1}, "-1"},
      {DType::u64, DType::f64, {18446744073709549568.0L, 0}, nullptr},
      {DType::u64, DType::f64, {0, 18446744073709551616.0L}, "1.8446744073709552e+19"},
      {DType::boolean, DType::f64, {0, 1, 2}, nullptr},
      {DType::boolean, DType::f64, {0, 0.5}, "0.5"},
      {DType::boolean, DType::i16, {1, -1}, "-1"},
      {DType::boolean, DType::i16, {1, 256}, "256"},
      {DType::f32, DType::f64, {1.5, 3.4e38L, -kInf, kNaN}, nullptr},
      {DType::f32, DType::f64, {0, -1e39L}, "-1e+39"},
      {DType::f64, DType::i16, {-5, 7}, nullptr},  // as MATLAB itself stores small whole doubles
  };
  for (const Case& c : cases) {
    for (const bool big : {false, true}) {
      for (const bool compress : {false, true}) {
        SCOPED_TRACE(std::string(zolvix::fileio::matlab_class(c.cls)) + " stored as " +
                     zolvix::fileio::matlab_class(c.stored) + (big ? ", big-endian" : "") +
                     (compress ? ", compressed" : "") + (c.refused ? std::string(", refusing ") + c.refused : ""));
        const V5 v5{big};
        put(path("v.mat"), v5.header() + v5.variable("v", c.cls, c.stored, c.values, compress));
        if (c.refused) {
          const std::string problem = std::string("variable \"v\": the value ") + c.refused + ", stored as " +
                                      zolvix::fileio::matlab_class(c.stored) + ", does not fit its class " +
                                      zolvix::fileio::matlab_class(c.cls);
          expect_file_error([&] { FileIO::read_mat_file(path("v.mat")); }, {"v.mat", problem.c_str()});
          continue;
        }
        const auto d = FileIO::read_mat_file(path("v.mat"));
        ASSERT_TRUE(d && d->find("v") && d->find("v")->is_array());
        const nd::Array& a = d->find("v")->as_array();
        EXPECT_EQ(a.dtype(), c.cls);
        ASSERT_EQ(a.shape(), (nd::Shape{1, static_cast<std::int64_t>(c.values.size())}));
        for (std::size_t i = 0; i < c.values.size(); ++i) {
          const long double want = c.cls == DType::boolean ? (c.values[i] != 0) : c.values[i];
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(a.get_f64(static_cast<std::int64_t>(i)))) << i;
          } else if (c.cls == DType::u64) {
            EXPECT_EQ(a.data<std::uint64_t>()[i], static_cast<std::uint64_t>(want)) << i;
          } else if (c.cls == DType::i64) {
            EXPECT_EQ(a.data<std::int64_t>()[i], static_cast<std::int64_t>(want)) << i;
          } else {
            // single holds the nearest float
            const double expected =
                c.cls == DType::f32 ? static_cast<double>(static_cast<float>(want)) : static_cast<double>(want);
            EXPECT_EQ(a.get_f64(static_cast<std::int64_t>(i)), expected) << i;
          }
        }
      }
    }
  }
  // Numbers of a numeric class stored as text units are refused by name.
  QByteArray flags, dims;
  const V5 le;
  le.u32(flags, 9), le.u32(flags, 0);
  le.u32(dims, 1), le.u32(dims, 2);
  put(path("text.mat"), le.header() + le.element(14, le.element(6, flags) + le.element(5, dims) + le.element(1, "t") +
                                                      le.element(17, le.values(nd::DType::u16, {65, 66}))));
  expect_file_error([&] { FileIO::read_mat_file(path("text.mat")); },
                    {"variable \"t\": its uint8 values are stored as data type 17, which holds no numbers"});
}

TEST_F(FileIOTest, MatFilesOfManyVariablesReadInOneWalk) {
  // The general path read each variable by name, searching the file from its start: 5,000
  // variables took minutes. A character matrix sends the file there.
  const V5 le;
  QByteArray file = le.header() + le.char_matrix("names");
  constexpr int kVariables = 8000;
  for (int i = 0; i < kVariables; ++i) {
    file += le.variable(var_name(i).c_str(), nd::DType::f64, nd::DType::f64, {static_cast<long double>(i), -1});
  }
  put(path("many.mat"), file);
  const auto d = FileIO::read_mat_file(path("many.mat"));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), static_cast<std::size_t>(kVariables + 1));
  const std::vector<std::string> keys = d->keys();
  EXPECT_EQ(keys[0], "names");
  EXPECT_EQ(d->at("names"), nd::Value(nd::List{"ab", "cd"}));
  for (int i : {0, 1, 4000, kVariables - 1}) {
    EXPECT_EQ(keys[static_cast<std::size_t>(i + 1)], var_name(i));
    EXPECT_EQ(d->at(var_name(i)).as_array().get_f64(0), i);
  }
}

TEST_F(FileIOTest, RepeatedMatVariableNamesGiveTheFirstVariable) {
  // As the search by name found it: the first variable of a name, in its place.
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const V5 v5{big};
    put(path("twice.mat"), v5.header() + v5.variable("a", nd::DType::f64, nd::DType::f64, {1, 2}) +
                               v5.variable("b", nd::DType::f64, nd::DType::f64, {3, 4}) +
                               v5.variable("a", nd::DType::f64, nd::DType::f64, {5, 6}) + v5.char_matrix("c"));
    const auto d = FileIO::read_mat_file(path("twice.mat"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->keys(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(d->at("a").as_array().get_f64(1), 2);
    EXPECT_EQ(d->at("b").as_array().get_f64(1), 4);
  }
}

TEST_F(FileIOTest, MatKeyTablesGiveEachKeyTheFirstFieldOfItsNameNotTakenYet) {
  // The key table's entries, then the other fields in file order; a field name listed twice
  // takes the fields of that name in turn, and an entry without a field is passed over.
  std::vector<std::string> order;
  const auto read = [&](std::size_t j, const std::string& where) {
    order.push_back(where);
    return nd::Value(static_cast<std::int64_t>(j));
  };
  const nd::Dict d = zolvix::fileio::mat_members({"a", "b", "a", "c", "c"},
                                                 {{"a", "x y"}, {"gone", "g"}, {"a", "z w"}, {"a", "more"}}, "s", read);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"x y", "z w", "b", "c"}));
  EXPECT_EQ(d.at("x y").as_int(), 0);
  EXPECT_EQ(d.at("z w").as_int(), 2);
  EXPECT_EQ(d.at("b").as_int(), 1);
  EXPECT_EQ(d.at("c").as_int(), 4);  // the last of a repeated name, in the first one's place
  EXPECT_EQ(order, (std::vector<std::string>{"s.x y", "s.z w", "s.b", "s.c", "s.c"}));

  // Through the files: a struct whose keys are no MATLAB names (each listed in the key table),
  // many of them.
  nd::Dict s;
  for (int i = 0; i < 20000; ++i) s.set("key " + std::to_string(i), i % 5 == 0 ? nd::Value("t") : nd::Value(std::int64_t(i)));
  s.set("plain", 1.5);
  FileIO::write_mat_file(path("keys.mat"), {{"s", s}});
  const auto back = FileIO::read_mat_file(path("keys.mat"));
  ASSERT_TRUE(back && back->find("s"));
  EXPECT_EQ(back->at("s").as_dict().keys(), s.keys());
  EXPECT_EQ(back->at("s"), nd::Value(s));
}

}  // namespace test_fileio_mat_values
