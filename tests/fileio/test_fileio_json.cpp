// JSON texts inside files (TIFF descriptions, curve files, the curve description in DICOM image
// comments): read in time linear in their keys, with the order of their keys and the meaning of
// a repeated key kept, and refused with a clear error past what such a text may hold.

#include <tiffio.h>

#include <QFile>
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
    expect_file_error([&] { FileIO::read_stack_image_file(path("many.tif")); },
                      {"many.tif", ("the image description " + limit).c_str()});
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
    const nd::Dict d = fio::json_to_value(fio::parse_json("x.json", c.text, "the text")).as_dict();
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
