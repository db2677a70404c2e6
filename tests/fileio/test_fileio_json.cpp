// JSON texts inside files (TIFF descriptions, curve files, the curve description in DICOM image
// comments): read in time linear in their keys, with the order of their keys and the meaning of
// a repeated key kept, and refused with a clear error past what such a text may hold.

#include <tiffio.h>

#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fileio_test_util.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;
namespace fio = zolvix::fileio;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_json {

namespace {

QString reproducer(const char* name) { return QStringLiteral(VOXMARK_REPRODUCERS_DIR "/") + name; }

/// The keys the reproducer generator writes after its first ones: k0, k1, ... in hexadecimal.
std::string hex_key(std::int64_t i) {
  char b[24];
  std::snprintf(b, sizeof b, "k%llx", static_cast<long long>(i));
  return b;
}

/// A JSON object text of `n` keys k0, k1, ... holding 0, 1, ..., after `head` (members text).
std::string object_text(std::int64_t n, const std::string& head = {}) {
  std::string t = "{" + head;
  for (std::int64_t i = 0; i < n; ++i) {
    if (i > 0 || !head.empty()) t += ',';
    t += '"' + hex_key(i) + "\":" + std::to_string(i);
  }
  return t + "}";
}

/// Expects `d` to hold the generator's keys k<first - offset> ... after `offset` other keys,
/// checked at a spread of places, each holding i % 7.
void expect_generated_keys(const nd::Dict& d, std::size_t offset, std::size_t total) {
  ASSERT_EQ(d.size(), total);
  const std::vector<std::string> keys = d.keys();
  for (std::size_t at : {offset, offset + 1, offset + 15, offset + 16, offset + 17, total / 2, total - 2, total - 1}) {
    const std::int64_t i = static_cast<std::int64_t>(at - offset);
    EXPECT_EQ(keys[at], hex_key(i)) << at;
    EXPECT_EQ(d.at(hex_key(i)).as_int(), i % 7) << at;
  }
}

/// Expects `got` to be `want` kind for kind (an int is no float here, unlike nd::Value's ==):
/// arrays of one dtype, shape and bytes, lists and dicts item for item, keys in order.
void expect_same(const nd::Value& got, const nd::Value& want, const std::string& where = "value") {
  ASSERT_EQ(got.kind_name(), want.kind_name()) << where << ": " << got.repr() << " for " << want.repr();
  switch (want.kind()) {
    case nd::Value::Kind::Array:
      EXPECT_EQ(got.as_array().dtype(), want.as_array().dtype()) << where;
      EXPECT_TRUE(got.as_array().equals(want.as_array())) << where << ": " << got.repr();
      break;
    case nd::Value::Kind::List:
      ASSERT_EQ(got.as_list().size(), want.as_list().size()) << where;
      for (std::size_t i = 0; i < want.as_list().size(); ++i)
        expect_same(got.as_list()[i], want.as_list()[i], where + "[" + std::to_string(i) + "]");
      break;
    case nd::Value::Kind::Dict:
      ASSERT_EQ(got.as_dict().keys(), want.as_dict().keys()) << where;
      for (const auto& [k, v] : want.as_dict()) expect_same(got.as_dict().at(k), v, where + "." + k);
      break;
    case nd::Value::Kind::Float:
      if (std::isnan(want.as_float())) EXPECT_TRUE(std::isnan(got.as_float())) << where;
      else EXPECT_EQ(got.as_float(), want.as_float()) << where;
      break;
    default: EXPECT_EQ(got, want) << where;
  }
}

template <class T> nd::Array array_of(nd::Shape shape, std::initializer_list<T> values) {
  return nd::Array::from_vector<T>(std::move(shape), std::vector<T>(values));
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string r;
  r.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

/// Expects the one-page 2 x 3 grey TIFF at `p` (JsonTextTest::write_description) whose
/// description `text` is past a bound of JSON texts to open as a volume and as a stack with its
/// description as text, and to be refused as label maps naming the bound (`problem`).
void expect_tiff_pixels_read(const QString& p, const std::string& text, const std::string& problem) {
  const std::optional<nd::Array> volume = FileIO::load_volume_data(p);
  ASSERT_TRUE(volume.has_value());
  EXPECT_TRUE(volume->equals(ramp<std::uint8_t>({1, 2, 3})));
  const zolvix::StackImage stack = FileIO::read_stack_image_file(p);
  EXPECT_TRUE(stack.stack.equals(ramp<std::uint8_t>({2, 3})));
  ASSERT_TRUE(stack.description.is_text());
  EXPECT_TRUE(stack.description.as_text() == text);  // not printed: megabytes
  expect_file_error([&] { FileIO::read_label_map(p); }, {("the image description " + problem).c_str()});
}

/// The readers of JSON texts inside files, each given one text.
class JsonTextTest : public FileIOTest {
 protected:
  /// A one-page 2 x 3 grey TIFF whose description is `text`.
  void write_description(const QString& p, const std::string& text) {
    TIFF* t = TIFFOpen(p.toLocal8Bit().constData(), "w");
    ASSERT_NE(t, nullptr);
    const std::uint8_t px[6] = {0, 1, 2, 3, 4, 5};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, text.c_str());
    ASSERT_GE(TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(px), sizeof px), 0);
    TIFFClose(t);
  }
  /// Expects the curve file and the curve DICOM's comments holding `text` to be refused, each
  /// naming its text and `problem`; and a TIFF whose description is `text` to open as a
  /// volume and a stack, the description kept as its text, and to be refused as label maps
  /// only, whose names would come from it.
  void expect_refused_everywhere(const std::string& text, const std::string& problem) {
    {
      SCOPED_TRACE("TIFF description");
      write_description(path("t.tif"), text);
      expect_tiff_pixels_read(path("t.tif"), text, problem);
    }
    {
      SCOPED_TRACE("curve file");
      put(path("t.json"), QByteArray::fromStdString(text));
      expect_file_error([&] { FileIO::read_curve_json_file(path("t.json")); },
                        {"t.json", ("the curve file " + problem).c_str()});
    }
    {
      SCOPED_TRACE("curve description in DICOM image comments");
      fio::write_dicom_pixels(path("t.dcm"), ramp<std::int16_t>({1, 2, 3}), text);
      expect_file_error([&] { FileIO::read_curve_dicom_file(path("t.dcm")); },
                        {"t.dcm", ("the curve description in the image comments " + problem).c_str()});
    }
  }
};

/// The head of a curve text every reader takes: curve file, DICOM curve description.
constexpr const char* kCurveHead = R"("format": "zolvix-curves", "version": 1, "layers": ["ILM"], "curves": {"ILM": [[1, 2]]})";

}  // namespace

TEST_F(FileIOTest, ManyKeyReproducersReadWithTheirKeysInOrder) {
  // Each took seconds, quadratic in its keys (19 s, 20 s and 7 s): every key was looked for
  // among the keys before it.
  const zolvix::StackImage tiff = FileIO::read_stack_image_file(reproducer("tiff-description-100000-keys.tif"));
  ASSERT_TRUE(tiff.description.is_dict());
  EXPECT_EQ(tiff.description.as_dict().keys()[0], "app_name");
  expect_generated_keys(tiff.description.as_dict(), 1, 100000);
  EXPECT_TRUE(tiff.stack.equals(ramp<std::uint8_t>({2, 3})));

  const nd::Value curve = FileIO::read_curve_json_file(reproducer("curve-json-100000-keys.json"));
  ASSERT_TRUE(curve.is_dict());
  const nd::Dict& set = curve.as_dict();
  EXPECT_EQ(set.keys()[0], "volume_size");
  EXPECT_EQ(set.keys()[1], "curves");
  EXPECT_TRUE(set.at("curves").as_dict().at("ILM").as_array().equals(ramp<std::int64_t>({2, 3}, 1, 1)));
  expect_generated_keys(set, 2, 100000);

  const nd::Value dcm = FileIO::read_curve_dicom_file(reproducer("dicom-curve-comments-50000-keys.dcm"));
  const nd::Dict& dset = dcm.as_dict().at("curve").as_dict();
  EXPECT_EQ(dset.at("volume_size"), nd::Value(nd::List{2, 8, 3}));
  const nd::Dict& layers = dset.at("curves").as_dict();
  ASSERT_EQ(layers.keys(), (std::vector<std::string>{"ILM", "RPE"}));
  EXPECT_TRUE(layers.at("ILM").as_array().equals(ramp<std::int16_t>({2, 3})));
  EXPECT_TRUE(layers.at("RPE").as_array().equals(ramp<std::int16_t>({2, 3}, 1, 10)));
}

TEST_F(FileIOTest, JsonTextsWithMoreKeysThanAFileMayHoldAreRefused) {
  // One key past the limit, through every reader that takes a JSON text from a file; the text
  // was read whole, quadratic in its keys (about two minutes).
  const std::string text = object_text(
      fio::kJsonLimits.keys + 1 - 5, R"("format": "zolvix-curves", "version": 1, "layers": ["ILM"], "curves": {"ILM": [[1, 2]]})");
  const std::string limit = "holds more than " + std::to_string(fio::kJsonLimits.keys) + " keys";
  {
    SCOPED_TRACE("TIFF description");
    TIFF* t = TIFFOpen(path("many.tif").toLocal8Bit().constData(), "w");
    ASSERT_NE(t, nullptr);
    const std::uint8_t px[6] = {0, 1, 2, 3, 4, 5};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, text.c_str());
    ASSERT_GE(TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(px), sizeof px), 0);
    TIFFClose(t);
    expect_tiff_pixels_read(path("many.tif"), text, limit);
  }
  {
    SCOPED_TRACE("curve file");
    put(path("many.json"), QByteArray::fromStdString(text));
    expect_file_error([&] { FileIO::read_curve_json_file(path("many.json")); },
                      {"many.json", ("the curve file " + limit).c_str()});
  }
  {
    SCOPED_TRACE("curve description in DICOM image comments");
    fio::write_dicom_pixels(path("many.dcm"), ramp<std::int16_t>({1, 2, 3}), text);
    expect_file_error([&] { FileIO::read_curve_dicom_file(path("many.dcm")); },
                      {"many.dcm", ("the curve description in the image comments " + limit).c_str()});
  }
}

TEST_F(FileIOTest, JsonLimitsCountKeysValuesAndBytes) {
  const fio::JsonLimits small{64, 3, 6};
  struct Case {
    std::string text;
    const char* problem;  // nullptr: read
  };
  const auto text_of = [](std::size_t bytes) { return R"({"a": ")" + std::string(bytes - 9, 'x') + "\"}"; };
  const Case cases[] = {
      {R"({"a": 1, "b": 2, "c": 3})", nullptr},
      {R"({"a": 1, "b": 2, "c": 3, "d": 4})", "the text holds more than 3 keys"},
      {R"({"a": {"b": {"c": 1}}})", nullptr},
      {R"({"a": {"b": {"c": {"d": 1}}}})", "the text holds more than 3 keys"},
      {R"({"a": 1, "a": 2, "a": 3, "a": 4})", "the text holds more than 3 keys"},  // every key read counts
      {R"([1, 2, 3, 4, 5])", nullptr},                                             // the list is a value too
      {R"([1, 2, 3, 4, 5, 6])", "the text holds more than 6 values"},
      {R"({"a": [1, [2, 3]]})", nullptr},
      {R"({"a": [1, [2, 3, null]]})", "the text holds more than 6 values"},
      {text_of(64), nullptr},
      {text_of(65), "the text holds more than 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.problem) {
      EXPECT_NO_THROW(fio::parse_json("x.json", c.text, "the text", small));
      continue;
    }
    expect_file_error([&] { fio::parse_json("x.json", c.text, "the text", small); }, {"x.json", c.problem});
  }
  // Text that is no JSON is the JSON library's error, which each reader turns into its own
  // answer (a description that stays text, "not valid JSON", no curve description).
  EXPECT_THROW(fio::parse_json("x.json", R"({"a": 1,})", "the text"), nlohmann::ordered_json::parse_error);
  EXPECT_THROW(fio::parse_json("x.json", R"({"a": 1} 2)", "the text"), nlohmann::ordered_json::parse_error);
}

TEST_F(FileIOTest, RepeatedJsonKeysKeepTheirFirstPlaceAndTheirLastValue) {
  // As the JSON library's own reader gave them (and Python's json does): objects of a few keys
  // and objects large enough to be indexed.
  const std::string big = object_text(40).substr(1);  // "k0":0, ..., "k27":39} without its brace
  struct Case {
    std::string text;
    std::vector<std::string> keys;
    nd::Value b;  // the value of "b"
  };
  const Case cases[] = {
      {R"({"b": 1, "a": 2, "b": 3})", {"b", "a"}, 3},
      {R"({"a": 2, "b": {"x": 1}, "b": [4]})", {"a", "b"}, nd::List{4}},
      {R"({"b": 5, "a": 2, "b": {"y": {"z": 1}, "y": 2}})", {"b", "a"}, nd::Dict{{"y", 2}}},
      {R"({"b": 1, )" + big.substr(0, big.size() - 1) + R"(, "b": 7, "k3": -3})", {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const nd::Dict d = fio::parse_json("x.json", c.text, "the text").as_dict();
    EXPECT_EQ(d.at("b"), c.b);
    if (!c.keys.empty()) {
      EXPECT_EQ(d.keys(), c.keys);
      continue;
    }
    ASSERT_EQ(d.size(), 41u);
    EXPECT_EQ(d.keys()[0], "b");
    EXPECT_EQ(d.keys()[4], "k3");
    EXPECT_EQ(d.at("k3").as_int(), -3);
    EXPECT_EQ(d.keys()[40], "k27");
  }
  // The same through the readers of files.
  put(path("twice.json"), R"({"curves": {"ILM": [[1]], "RPE": [[2]], "ILM": [[3, 4]]}, "note": 1, "note": 2})");
  const nd::Dict set = FileIO::read_curve_json_file(path("twice.json")).as_dict();
  EXPECT_EQ(set.keys(), (std::vector<std::string>{"curves", "note"}));
  EXPECT_EQ(set.at("note").as_int(), 2);
  EXPECT_EQ(set.at("curves").as_dict().keys(), (std::vector<std::string>{"ILM", "RPE"}));
  EXPECT_TRUE(set.at("curves").as_dict().at("ILM").as_array().equals(ramp<std::int64_t>({1, 2}, 1, 3)));
}

TEST_F(FileIOTest, DescriptionsOfManyKeysRoundTripInOrder) {
  // The writer appended each key after a search through the keys before it, as the reader did.
  nd::Dict description{{"notes", "n"}, {"map_names", nd::List{"Default"}}};
  for (std::int64_t i = 0; i < 50000; ++i) description.set(hex_key(i), i % 7);
  FileIO::write_stack_image_file(path("d.tif"), ramp<std::uint8_t>({1, 2, 3}), {}, nd::Value(description));
  const zolvix::StackImage back = FileIO::read_stack_image_file(path("d.tif"));
  ASSERT_TRUE(back.description.is_dict());
  EXPECT_EQ(back.description.as_dict().keys(), description.keys());
  EXPECT_EQ(back.description, nd::Value(description));
}

}  // namespace test_fileio_json

namespace test_fileio_json {

TEST_F(JsonTextTest, NestingPastTheBoundIsRefusedWhereItIsRead) {
  // Lists and objects nested 100 levels around a value are read; one more is refused at the
  // level that crosses it, also when the text never closes them or is no JSON after it (the
  // depth was checked once the whole document was built: 2 MB of "[" took 1.5 s and 255 MiB).
  const std::string problem = "the text is nested deeper than 100 levels";
  struct Case {
    std::string name;
    std::string text;
    bool read;
  };
  const auto closed = [](const std::string& open, const std::string& inner, const std::string& close, std::size_t n) {
    return repeat(open, n) + inner + repeat(close, n);
  };
  std::vector<Case> cases = {
      {"101 empty lists", closed("[", "", "]", 101), true},
      {"100 lists around a number", closed("[", "1", "]", 100), true},
      {"100 objects around a number", closed(R"({"a": )", "1", "}", 100), true},
      {"101 lists around a number", closed("[", "1", "]", 101), false},
      {"102 empty lists", closed("[", "", "]", 102), false},
      {"101 objects around a number", closed(R"({"a": )", "1", "}", 101), false},
      {"101 objects around an empty object", closed(R"({"a": )", "{}", "}", 101), false},
      {"lists and objects, 102 levels", closed(R"([{"a": )", "[]", "}]", 51), false},
      {"past the bound, then no JSON", repeat("[", 102) + "x", false},
  };
  for (const std::size_t n : {std::size_t(102), std::size_t(1000), std::size_t(100000), std::size_t(2000000)}) {
    cases.push_back({"unclosed lists, " + std::to_string(n) + " bytes", std::string(n, '['), false});
    if (n >= 1000)  // two levels in 7 bytes
      cases.push_back({"unclosed objects and lists, " + std::to_string(n) + " bytes",
                       repeat(R"([{"k": )", n / 7 + 1).substr(0, n), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read) {
      EXPECT_NO_THROW(fio::parse_json("x.json", c.text, "the text"));
      continue;
    }
    expect_file_error([&] { fio::parse_json("x.json", c.text, "the text"); }, {"x.json", problem.c_str()});
  }
  // Through every reader: deep nesting beside the curves, closed and unclosed (2 MB).
  const std::string head = std::string("{") + kCurveHead + R"(, "extra": )";
  expect_refused_everywhere(head + closed("[", "", "]", 150) + "}", "is nested deeper than 100 levels");
  expect_refused_everywhere(head + std::string(2000000, '['), "is nested deeper than 100 levels");
  // In a curve, too: a curve of 9 to 100 levels is no curve, deeper ones are refused as deep.
  put(path("c.json"), QByteArray::fromStdString(R"({"curves": {"ILM": )" + closed("[", "1", "]", 9) + "}}"));
  expect_file_error([&] { FileIO::read_curve_json_file(path("c.json")); },
                    {"curve \"ILM\" is not a rectangular array of numbers"});
  put(path("c.json"), QByteArray::fromStdString(R"({"curves": {"ILM": )" + std::string(3000000, '[')));
  expect_file_error([&] { FileIO::read_curve_json_file(path("c.json")); },
                    {"the curve file is nested deeper than 100 levels"});
}

TEST_F(FileIOTest, DeepNestingReproducersAreRefusedAsDeep) {
  // Before, the curve file was read to its end (then "not valid JSON"), the description was
  // kept as its text, and the DICOM's nesting beside its keys was taken.
  expect_file_error([] { FileIO::read_curve_json_file(reproducer("curve-json-deep-nesting.json")); },
                    {"the curve file is nested deeper than 100 levels"});
  // The TIFF's pixels never depended on its description: they load, and only its label maps,
  // whose names the description would give, are refused.
  const QString deep = reproducer("tiff-description-deep-nesting.tif");
  ASSERT_TRUE(FileIO::load_volume_data(deep).has_value());
  EXPECT_TRUE(FileIO::read_stack_image_file(deep).description.is_text());
  expect_file_error([&] { FileIO::read_label_map(deep); },
                    {"the image description is nested deeper than 100 levels"});
  expect_file_error([] { FileIO::read_curve_dicom_file(reproducer("dicom-curve-comments-deep-nesting.dcm")); },
                    {"the curve description in the image comments is nested deeper than 100 levels"});
}

TEST_F(JsonTextTest, ValuesPastTheirBoundsAreRefusedByEveryReader) {
  // A million values of its own (about 80 MB as our values) are far more than any of these texts
  // holds beside its curves; before, 2^26 were taken (a 134 MB list: 108 s, 6.8 GB).
  std::string list = "[0";
  for (std::int64_t i = 1; i < fio::kJsonLimits.values; ++i) list += ",0";
  list += "]";
  expect_refused_everywhere(std::string("{") + kCurveHead + R"(, "extra": )" + list + "}",
                            "holds more than " + std::to_string(fio::kJsonLimits.values) + " values");
  // The same numbers in a curve are read into its array: they are counted on their own bound.
  std::string rows = "[";
  for (int r = 0; r < 1000; ++r) rows += std::string(r ? "," : "") + list.substr(0, 2 * 1001) + "]";
  put(path("big.json"), QByteArray::fromStdString(R"({"curves": {"ILM": )" + rows + "]}}"));
  const nd::Value big = FileIO::read_curve_json_file(path("big.json"));
  const nd::Array& ilm = big.as_dict().at("curves").as_dict().at("ILM").as_array();
  EXPECT_EQ(ilm.dtype(), nd::DType::i64);
  EXPECT_EQ(ilm.shape(), (nd::Shape{1000, 1001}));
}

TEST_F(JsonTextTest, CurveArraysCountTheirNumbersAndRowsOnTheirOwnBound) {
  // bytes, keys, values of their own, values in the curves
  const fio::JsonLimits small{1000, 10, 5, 7};
  const fio::JsonArrays arrays{{"c"}};
  struct Case {
    std::string text;
    const char* problem;  // nullptr: read
  };
  const Case cases[] = {
      {R"({"c": {"x": [[1, 2], [3, 4]]}})", nullptr},  // the list, its 2 rows and 4 numbers
      {R"({"c": {"x": [[1, 2], [3, 4], [5, 6]]}})", "the text holds more than 7 values in its curves"},
      {R"({"c": {"x": [[1, 2], [3, 4]], "y": [5]}})", "the text holds more than 7 values in its curves"},
      {R"({"c": {"x": [[1, 2], [3, "a"]]}})", nullptr},  // no curve, but its values are counted
      {R"({"c": {"x": [[1, 2], [3, "a"], [4]]}})", "the text holds more than 7 values in its curves"},
      {R"({"c": {"x": [[1, 2], [3, 4]]}, "d": [1, 2]})", nullptr},
      {R"({"c": {"x": [[1, 2], [3, 4]]}, "d": [1, 2, 3]})", "the text holds more than 5 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.problem) {
      EXPECT_NO_THROW(fio::parse_json("x.json", c.text, "the text", small, arrays));
      continue;
    }
    expect_file_error([&] { fio::parse_json("x.json", c.text, "the text", small, arrays); }, {"x.json", c.problem});
  }
}

TEST_F(JsonTextTest, TheBoundOnTextHoldsTheCurvesOfTheLargestVolume) {
  // Our writer's longest numbers, in a curve record (the deepest indentation): each number
  // takes no more than the bytes the bound allows it.
  nd::Array worst(nd::DType::f64, {8, 64});
  for (std::int64_t i = 0; i < worst.size(); ++i) worst.data<double>()[i] = -1.2345678901234567e-100 * (1 + i % 7);
  nd::Dict set{{"volume_size", nd::List{8, 10, 64}}, {"curves", nd::Dict{{"ILM", worst}, {"RPE", worst}}}};
  FileIO::write_curve_json_file(path("worst.json"), nd::Dict{{"curve", set}});
  EXPECT_LE(QFileInfo(path("worst.json")).size(), 2 * worst.size() * fio::kCurveNumberBytes);
  const nd::Value back = FileIO::read_curve_json_file(path("worst.json"));
  EXPECT_TRUE(back.as_dict().at("curve").as_dict().at("curves").as_dict().at("RPE").as_array().equals(worst));
  // A curve file past the bound is refused before it is read (a sparse file: nothing written).
  QFile big(path("big.json"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  ASSERT_TRUE(big.resize(fio::kJsonLimits.bytes + 1));
  big.close();
  expect_file_error([&] { FileIO::read_curve_json_file(path("big.json")); },
                    {"big.json", ("the curve file holds more than " + std::to_string(fio::kJsonLimits.bytes) + " bytes").c_str()});
}

TEST_F(JsonTextTest, ValidTextsReadAsTheyWereRead) {
  // What the document-building reader gave, kind for kind: texts into values, lists of numbers
  // outside curves stay lists (these are shorter than kPackedList), integers beyond int64 become
  // floats.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string text =
      R"({"a": [1, 2.5, null, true, "x"], "b": {"c": [], "d": {}}, "e": 18446744073709551615,)"
      R"( "f": -9223372036854775808, "g": [[1, 2], [3, 4]], "h": "\u00e9\n", "i": false, "j": null, "k": -0.0})";
  expect_same(fio::parse_json("x.json", text, "the text"),
              nd::Dict{{"a", nd::List{1, 2.5, nd::Value(), true, "x"}},
                       {"b", nd::Dict{{"c", nd::List{}}, {"d", nd::Dict{}}}},
                       {"e", 18446744073709551615.0},
                       {"f", kMin},
                       {"g", nd::List{nd::List{1, 2}, nd::List{3, 4}}},
                       {"h", "\xc3\xa9\n"},
                       {"i", false},
                       {"j", nd::Value()},
                       {"k", -0.0}});
  for (const char* scalar : {"7", "\"t\"", "null", "[]"})
    EXPECT_NO_THROW(fio::parse_json("x.json", scalar, "the text")) << scalar;

  // Curves: each a rectangular list of numbers as an int64 array, float64 once a float, null
  // (NaN) or integer beyond int64 occurs, wherever it occurs; anything else is refused.
  struct Curve {
    std::string text;
    nd::Value want;  // None: refused
  };
  const Curve curves[] = {
      {"[[1, 2], [3, 4]]", array_of<std::int64_t>({2, 2}, {1, 2, 3, 4})},
      {"[1, 2, 3]", array_of<std::int64_t>({3}, {1, 2, 3})},
      {"[[[1], [2]], [[3], [4]]]", array_of<std::int64_t>({2, 2, 1}, {1, 2, 3, 4})},
      {"[[-9223372036854775808, 9223372036854775807]]", array_of<std::int64_t>({1, 2}, {kMin, kMax})},
      {"[[1, 2], [3, 4.5]]", array_of<double>({2, 2}, {1, 2, 3, 4.5})},
      {"[[1.5, 2], [3, 4]]", array_of<double>({2, 2}, {1.5, 2, 3, 4})},
      {"[[1, null], [3, 4]]", array_of<double>({2, 2}, {1, nan, 3, 4})},
      {"[[null]]", array_of<double>({1, 1}, {nan})},
      {"[[1, 18446744073709551615]]", array_of<double>({1, 2}, {1, 18446744073709551615.0})},
      {"[[[[[[[[1]]]]]]]]", array_of<std::int64_t>({1, 1, 1, 1, 1, 1, 1, 1}, {1})},
      {"[[[[[[[[[1]]]]]]]]]", nd::Value()},
      {"[[1, 2], [3]]", nd::Value()},
      {"[[1], [2, 3]]", nd::Value()},
      {"[[1], 2]", nd::Value()},
      {"[1, [2]]", nd::Value()},
      {"[[1, \"x\"]]", nd::Value()},
      {"[[true]]", nd::Value()},
      {"[[1], [{}]]", nd::Value()},
      {"[]", nd::Value()},
      {"[[]]", nd::Value()},
      {"{\"a\": [1]}", nd::Value()},
      {"5", nd::Value()},
  };
  for (const Curve& c : curves) {
    SCOPED_TRACE(c.text);
    put(path("c.json"), QByteArray::fromStdString(R"({"volume_size": [2, 8, 3], "curves": {"ILM": )" + c.text +
                                                  R"(, "RPE": [[0]]}, "note": [1, 2.5]})"));
    if (c.want.is_none()) {
      expect_file_error([&] { FileIO::read_curve_json_file(path("c.json")); },
                        {"curve \"ILM\" is not a rectangular array of numbers"});
      continue;
    }
    expect_same(FileIO::read_curve_json_file(path("c.json")),
                nd::Dict{{"volume_size", nd::List{2, 8, 3}},
                         {"curves", nd::Dict{{"ILM", c.want}, {"RPE", array_of<std::int64_t>({1, 1}, {0})}}},
                         {"note", nd::List{1, 2.5}}});
  }
  // A curve record: its curves are the file's. Beside curves of the file's own, the record's
  // "curves" are no curves and read as they are.
  put(path("r.json"), R"({"curve": {"curves": {"ILM": [[1, null]]}, "volume_size": [1, 2]}})");
  expect_same(FileIO::read_curve_json_file(path("r.json")),
              nd::Dict{{"curve", nd::Dict{{"curves", nd::Dict{{"ILM", array_of<double>({1, 2}, {1, nan})}}},
                                          {"volume_size", nd::List{1, 2}}}}});
  put(path("r.json"), R"({"curve": {"curves": {"X": [[1, 2.5, null]], "Y": [[1], [2, 3]]}}, "curves": {"ILM": [[4]]}})");
  expect_same(FileIO::read_curve_json_file(path("r.json")),
              nd::Dict{{"curve", nd::Dict{{"curves", nd::Dict{{"X", nd::List{nd::List{1, 2.5, nd::Value()}}},
                                                               {"Y", nd::List{nd::List{1}, nd::List{2, 3}}}}}}},
                       {"curves", nd::Dict{{"ILM", array_of<std::int64_t>({1, 1}, {4})}}}});
  // The DICOM curve description: its layer names and volume size.
  fio::write_dicom_pixels(path("d.dcm"), ramp<std::int16_t>({2, 1, 3}),
                          R"({"format": "zolvix-curves", "version": 1, "layers": ["ILM", "RPE"], "volume_size": [1, 5, 3]})");
  const nd::Value dcm = FileIO::read_curve_dicom_file(path("d.dcm"));
  const nd::Dict& dset = dcm.as_dict().at("curve").as_dict();
  expect_same(dset.at("volume_size"), nd::List{1, 5, 3});
  EXPECT_EQ(dset.at("curves").as_dict().keys(), (std::vector<std::string>{"ILM", "RPE"}));
}

TEST_F(JsonTextTest, TokensAcrossTheBlocksOfACurveFileReadWhole) {
  // The curve file reaches the parser in blocks of 64 KiB (or any smaller power of two). A unit
  // of odd length repeated over more such blocks than it has bytes has a block end after each
  // of its bytes: every token below is cut at every place, the multi-byte characters and
  // escapes of the text, the digits, sign, point and exponent of the numbers, a null.
  const std::string text_unit = "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\n\\u00e9\", -1.2345678901234567e-100, 12345678901234567890, -9223372036854775808, ";
  const std::string row_unit = "[-1.2345678901234567e-100, 123456789012345678, null, 0.5], ";
  const auto repeats = [](const std::string& unit) { return (unit.size() + 2) * 65536 / unit.size(); };
  std::string text = R"({"notes": [)";
  const std::size_t texts = repeats(text_unit);
  for (std::size_t i = 0; i < texts; ++i) text += text_unit;
  text += R"(0], "curves": {"ILM": [)";
  const std::size_t rows = repeats(row_unit);
  for (std::size_t i = 0; i < rows; ++i) text += row_unit;
  text += "[0, 0, 0, 0]]}}";
  ASSERT_EQ(text_unit.size() % 2, 1u);
  ASSERT_EQ(row_unit.size() % 2, 1u);
  put(path("blocks.json"), QByteArray::fromStdString(text));
  const nd::Value got = FileIO::read_curve_json_file(path("blocks.json"));
  const nd::List& notes = got.as_dict().at("notes").as_list();
  ASSERT_EQ(notes.size(), 4 * texts + 1);
  const nd::Value note[] = {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n\xc3\xa9", -1.2345678901234567e-100,
                            12345678901234567890.0, std::numeric_limits<std::int64_t>::min()};
  for (std::size_t i = 0; i < 4 * texts; ++i) {
    SCOPED_TRACE(i);
    expect_same(notes[i], note[i % 4]);
    if (HasFailure()) return;
  }
  const nd::Array& ilm = got.as_dict().at("curves").as_dict().at("ILM").as_array();
  ASSERT_EQ(ilm.dtype(), nd::DType::f64);
  ASSERT_EQ(ilm.shape(), (nd::Shape{static_cast<std::int64_t>(rows) + 1, 4}));
  const double* v = ilm.data<double>();
  for (std::size_t r = 0; r < rows; ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(v[4 * r], -1.2345678901234567e-100);
    ASSERT_EQ(v[4 * r + 1], 123456789012345678.0);
    ASSERT_TRUE(std::isnan(v[4 * r + 2]));
    ASSERT_EQ(v[4 * r + 3], 0.5);
  }
}

}  // namespace test_fileio_json

namespace test_fileio_json {

TEST_F(JsonTextTest, LongListsOfNumbersOfOneKindAreReadAsArrays) {
  // A list of 900,000 loose numbers took 80 bytes a number as values of their own; lists of
  // kPackedList or more integers (or floats) are one int64 (float64) array, every number exact.
  // Anything that mixes kinds, or a shorter list, stays the list it was.
  const std::int64_t n = fio::kPackedList;
  const auto list_of = [](std::int64_t count, const std::string& item, const std::string& tail = {}) {
    std::string t = "[";
    for (std::int64_t i = 0; i < count; ++i) t += (i ? "," : "") + item;
    return t + tail + "]";
  };
  const auto ints = [](std::int64_t count, std::int64_t v) { return nd::List(static_cast<std::size_t>(count), nd::Value(v)); };
  const auto with = [](nd::List l, nd::Value v) {
    l.push_back(std::move(v));
    return nd::Value(std::move(l));
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto int_array = [](std::vector<std::int64_t> v) {
    const auto k = static_cast<std::int64_t>(v.size());
    return nd::Value(nd::Array::from_vector<std::int64_t>({k}, v));
  };
  std::vector<std::int64_t> extremes(static_cast<std::size_t>(n), 7);
  extremes[0] = kMin;
  extremes[1] = kMax;
  std::vector<double> doubles(static_cast<std::size_t>(n), 0.1);
  doubles[0] = -0.0;
  doubles[1] = 5e-324;
  doubles[2] = 1.7976931348623157e308;
  doubles[3] = 18446744073709551616.0;  // an integer beyond int64 is its nearest double
  std::string extremes_text = "[-9223372036854775808,9223372036854775807";
  for (std::int64_t i = 2; i < n; ++i) extremes_text += ",7";
  std::string doubles_text = "[-0.0,5e-324,1.7976931348623157e308,18446744073709551616";
  for (std::int64_t i = 4; i < n; ++i) doubles_text += ",0.1";
  struct Case {
    std::string name, text;
    nd::Value want;
  };
  const Case cases[] = {
      {"integers at the int64 ends", extremes_text + "]", int_array(extremes)},
      {"floats, exact to the bit", doubles_text + "]",
       nd::Value(nd::Array::from_vector<double>({n}, doubles))},
      {"one short", list_of(n - 1, "3"), ints(n - 1, 3)},
      {"integers then a float", list_of(n, "3", ",2.5"), with(ints(n, 3), 2.5)},
      {"integers then one beyond int64", list_of(n, "3", ",18446744073709551615"), with(ints(n, 3), 18446744073709551615.0)},
      {"integers then null", list_of(n, "3", ",null"), with(ints(n, 3), nd::Value())},
      {"integers then true", list_of(n, "3", ",true"), with(ints(n, 3), true)},
      {"integers then a list", list_of(n, "3", ",[1]"), with(ints(n, 3), nd::List{1})},
      {"integers then an object", list_of(n, "3", ",{}"), with(ints(n, 3), nd::Dict{})},
      {"floats then an integer", list_of(n, "0.5", ",1"),
       with(nd::List(static_cast<std::size_t>(n), nd::Value(0.5)), 1)},
      {"rows", "[" + list_of(n, "1") + "," + list_of(n, "2") + ",[1,2]]",
       nd::List{int_array(std::vector<std::int64_t>(n, 1)), int_array(std::vector<std::int64_t>(n, 2)), nd::List{1, 2}}},
      {"in an object, after a packed list", R"({"a": )" + list_of(n, "1") + R"(, "b": )" + list_of(n, "4", ",\"x\"") + "}",
       nd::Dict{{"a", int_array(std::vector<std::int64_t>(n, 1))}, {"b", with(ints(n, 4), "x")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nd::Value got = fio::parse_json("x.json", c.text, "the text");
    expect_same(got, c.want);
    if (c.want.is_array() && c.want.as_array().dtype() == nd::DType::f64)  // -0.0 == 0.0: compare bits
      EXPECT_EQ(std::memcmp(got.as_array().raw(), c.want.as_array().raw(), c.want.as_array().nbytes()), 0);
  }
  // Each number still counts as a value of the text.
  const fio::JsonLimits small{100000, 10, n};
  expect_file_error([&] { fio::parse_json("x.json", list_of(n, "1"), "the text", small); },
                    {("the text holds more than " + std::to_string(n) + " values").c_str()});

  // Through the readers: the other members of a curve file, and a stack's description that
  // round-trips through its writer.
  put(path("c.json"), QByteArray::fromStdString(R"({"curves": {"ILM": [[1, 2]]}, "t": )" + list_of(900000, "0.25") + "}"));
  const nd::Value curve = FileIO::read_curve_json_file(path("c.json"));
  const nd::Array& t = curve.as_dict().at("t").as_array();
  ASSERT_EQ(t.shape(), nd::Shape{900000});
  EXPECT_EQ(t.dtype(), nd::DType::f64);
  EXPECT_EQ(t.get_f64(899999), 0.25);
  const nd::Dict description{{"app_name", "voxmark"}, {"timestamps", int_array(extremes)}};
  FileIO::write_stack_image_file(path("d.tif"), ramp<std::uint8_t>({1, 2, 3}), {}, nd::Value(description));
  expect_same(FileIO::read_stack_image_file(path("d.tif")).description, description);
}

}  // namespace test_fileio_json

namespace test_fileio_json {

TEST_F(JsonTextTest, ContainersAtOneDepthKeepOnlyTheirOwnValues) {
  // Lists and objects are built in scratch room shared by everything open at their depth:
  // siblings, containers closed inside others, and ones long enough to be taken whole (20,000
  // values or keys) followed by short ones, must each hold their own values in order.
  std::string long_list = "[", long_object = "{";
  nd::List long_values;
  nd::Dict long_members;
  for (int i = 0; i < 20000; ++i) {
    const std::string sep = i ? ", " : "";
    long_list += sep + "\"t" + std::to_string(i) + "\"";
    long_values.push_back("t" + std::to_string(i));
    long_object += sep + "\"k" + std::to_string(i) + "\": [" + std::to_string(i) + ", \"v\"]";
    long_members.set("k" + std::to_string(i), nd::List{i, "v"});
  }
  long_list += "]";
  long_object += "}";
  const std::string text = R"([[1, "a"], {"x": [2, "b", {"y": [3]}], "z": {}}, [[4, "c"], [5, "d"]],)" + long_list +
                           R"(, ["e"], )" + long_object + R"(, {"w": [6, "f"]}, [], {"x": 7, "x": [8, "g"]}])";
  const nd::List want{nd::List{1, "a"},
                      nd::Dict{{"x", nd::List{2, "b", nd::Dict{{"y", nd::List{3}}}}}, {"z", nd::Dict{}}},
                      nd::List{nd::List{4, "c"}, nd::List{5, "d"}},
                      long_values,
                      nd::List{"e"},
                      long_members,
                      nd::Dict{{"w", nd::List{6, "f"}}},
                      nd::List{},
                      nd::Dict{{"x", nd::List{8, "g"}}}};
  const nd::Value got = fio::parse_json("x.json", text, "the text");
  ASSERT_TRUE(got.is_list());
  ASSERT_EQ(got.as_list().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.as_list()[i], want[i]);
    if (want[i].is_dict()) EXPECT_EQ(got.as_list()[i].as_dict().keys(), want[i].as_dict().keys());
  }
}

}  // namespace test_fileio_json

namespace test_fileio_json {

TEST_F(JsonTextTest, RecordsOfTheSameKeysShareThemAndChangeAlone) {
  // Objects closed one after another at one depth with the same keys in the same order share
  // one key set; other keys, another order or another depth make their own. A change to one
  // record leaves the others as they were read.
  const std::string text = R"([{"x": 1, "y": 2.5, "n": "p1"}, {"x": 2, "y": 3.5, "n": "p2"},
                                {"y": 0, "x": 0, "n": ""}, {"x": 3, "y": 4.5, "n": "p3"},
                                {"x": 4, "y": 5.5, "n": "p4", "in": {"x": 5, "y": 6.5, "n": "p5"}},
                                {"x": 6, "y": 7.5, "n": "p6"}, {"x": 7, "y": 8.5, "n": "p7"}])";
  const nd::Value got = fio::parse_json("x.json", text, "the text");
  const nd::List& l = got.as_list();
  ASSERT_EQ(l.size(), 7u);
  auto shared = [&](std::size_t a, std::size_t b) { return l[a].as_dict().shares_keys_with(l[b].as_dict()); };
  EXPECT_TRUE(shared(0, 1));
  EXPECT_FALSE(shared(1, 2));  // another order
  EXPECT_FALSE(shared(2, 3));
  EXPECT_FALSE(shared(3, 4));  // another key
  EXPECT_FALSE(shared(4, 5));
  EXPECT_TRUE(shared(5, 6));
  EXPECT_EQ(l[2].as_dict().keys(), (std::vector<std::string>{"y", "x", "n"}));
  EXPECT_EQ(l[4].as_dict().at("in"), nd::Value(nd::Dict{{"x", 5}, {"y", 6.5}, {"n", "p5"}}));

  nd::Value changed = got;
  nd::Dict& first = changed.as_list()[0].as_dict();
  first.set("z", 9);
  first.erase("x");
  first.at("n") = "renamed";
  EXPECT_EQ(changed.as_list()[1], got.as_list()[1]);
  EXPECT_EQ(got.as_list()[0], nd::Value(nd::Dict{{"x", 1}, {"y", 2.5}, {"n", "p1"}}));
  EXPECT_EQ(got.as_list()[1], nd::Value(nd::Dict{{"x", 2}, {"y", 3.5}, {"n", "p2"}}));
  EXPECT_EQ(first.keys(), (std::vector<std::string>{"y", "n", "z"}));
}

}  // namespace test_fileio_json
