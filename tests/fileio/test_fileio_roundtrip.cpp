// Round trips through every FileIO writer and its readers, on small fixtures.

#include <matio.h>

#include <QColor>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fileio_test_util.h"

using zolvix::FileIO;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_roundtrip {

namespace {

// Builds a record with the nesting the label-map reader expects: "label" holds "maps", "labels"
// and "notes". The map names are awkward on purpose. A space, a leading digit, an empty name, an
// umlaut and 80 letters (MATLAB stops at 63) are no valid MATLAB field names, so a MAT file has to
// carry them some other way and give them back unchanged.
nd::Dict label_record() {
  nd::Dict maps;
  maps.set("Default", ramp<std::uint8_t>({3, 4, 5}));
  maps.set("my map", ramp<std::uint8_t>({3, 4, 5}, 3, 1));
  maps.set("1st", ramp<std::uint8_t>({3, 4, 5}, 7));
  maps.set("", ramp<std::uint8_t>({3, 4, 5}, 2));
  maps.set("Flüssigkeit", ramp<std::uint8_t>({3, 4, 5}, 5));
  maps.set(std::string(80, 'L'), ramp<std::uint8_t>({3, 4, 5}, 11));
  nd::List labels;
  labels.push_back(nd::Dict{{"label", "1"}, {"colorbutton", nd::List{255, 0, 0}}, {"description", "Label 1"}});
  // This entry differs in form from the one before: its colour has four numbers instead of three
  // and its description is empty. A format that forces list entries into one common shape, or
  // turns an empty text into none, would fail the comparison.
  labels.push_back(nd::Dict{{"label", "fluid"}, {"colorbutton", nd::List{0, 128, 255, 200}}, {"description", ""}});
  return nd::Dict{{"label", nd::Dict{{"maps", maps}, {"labels", labels}, {"notes", "Notizen: Ödem, 3 µm"}}}};
}

}  // namespace

// Runs the same record through both formats and then through the label-map reader. The space and
// the umlaut in the file names also exercise how the path is encoded on its way to the file.
TEST_F(FileIOTest, LabelMapRecordRoundTripsThroughMatAndKvd) {
  const nd::Dict rec = label_record();
  for (const char* name : {"maps ü.mat", "maps ü.kvd"}) {
    SCOPED_TRACE(name);
    const QString p = path(name);
    if (QString(name).endsWith(".mat")) FileIO::write_mat_file(p, rec);
    else FileIO::write_kvd_file(p, rec);
    auto back = QString(name).endsWith(".mat") ? FileIO::read_mat_file(p) : FileIO::read_kvd_file(p);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(nd::Value(*back), nd::Value(rec)) << nd::Value(*back).repr();
    // The label-map reader finds the maps in order, with the notes.
    const auto lm = FileIO::read_label_map(p, "Voxmark");
    ASSERT_TRUE(lm.maps.has_value());
    // keys() gives a vector, so this fails on a changed order as well as on a lost or renamed map.
    EXPECT_EQ(lm.maps->keys(), rec.at("label").as_dict().at("maps").as_dict().keys());
    EXPECT_EQ(lm.notes, "Notizen: Ödem, 3 µm");
    EXPECT_TRUE(lm.maps->at("my map").as_array().equals(ramp<std::uint8_t>({3, 4, 5}, 3, 1)));
    // Both writers must leave no temporary file in the folder once they have succeeded.
    EXPECT_TRUE(entries() .filter(".tmp").isEmpty());
  }
}

// Puts one value of each kind into a single file, so a kind stored in a way that is mistaken for
// another shows up at once. The near pairs matter most: none, empty text, empty list and empty
// dict must stay four different things.
TEST_F(FileIOTest, KvdRoundTripsEveryValueKind) {
  nd::Dict d;
  d.set("none", nd::Value());
  d.set("yes", true);
  d.set("no", false);
  // Negative and wider than 32 bits (2^31 is about 2.1e9), so storing it in a 32-bit or unsigned
  // number would change it.
  d.set("int", std::int64_t(-1234567890123));
  d.set("float", 2.5);
  d.set("text", "héllo");
  d.set("empty text", "");
  // 200,000 characters are more than a 16-bit length can count (65,535).
  d.set("long text", std::string(200000, 'x'));
  d.set("u8", ramp<std::uint8_t>({2, 3}));
  d.set("u16", ramp<std::uint16_t>({4}, 1000));
  d.set("u32", ramp<std::uint32_t>({2, 2, 2}, 1e6));
  d.set("u64", ramp<std::uint64_t>({3}, 1e12));
  d.set("i8", ramp<std::int8_t>({3}, -5));
  d.set("i16", ramp<std::int16_t>({2, 3}, -300));
  d.set("i32", ramp<std::int32_t>({2, 3}, -70000));
  d.set("i64", ramp<std::int64_t>({2, 1}, -1e15));
  d.set("f32", ramp<float>({2, 2}, 0.25));
  d.set("f64", ramp<double>({5}, 1e-3));
  d.set("bool", ramp<bool>({7}));
  // A shape without axes still has one element, whereas {0, 4} below has none but must keep its
  // second axis of 4.
  d.set("zero-d", nd::Array(nd::DType::f64, {}));
  d.set("empty", nd::Array(nd::DType::u8, {0, 4}));
  d.set("list", nd::List{1, "two", nd::List{}, nd::Dict{}, nd::Value(), ramp<std::uint8_t>({2})});
  d.set("nested", nd::Dict{{"z", 1}, {"a", nd::Dict{{"deep", nd::List{nd::List{true}}}}}});
  // Names that an encoding of keys could confuse: "." and "a/b" look like paths, and "%" and "%25"
  // look like percent escapes. If an escape did not also escape its own sign, "%25" could come
  // back as "%" and merge with that key. The value repeats the key, so two swapped entries are
  // noticed too.
  for (const char* odd : {"", ".", "a/b", "%", "%25", "@format", "my map", "1st"}) d.set(odd, odd);
  const QString p = path("all.kvd");
  FileIO::write_kvd_file(p, d);
  auto back = FileIO::read_kvd_file(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->keys(), d.keys());
  EXPECT_EQ(nd::Value(*back), nd::Value(d)) << nd::Value(*back).repr();
  // Element type and scalar kind are checked on their own, so the test does not depend on how
  // strictly the equality of values above treats numbers of different types.
  EXPECT_EQ(back->at("u64").as_array().dtype(), nd::DType::u64);
  EXPECT_EQ(back->at("bool").as_array().dtype(), nd::DType::boolean);
  EXPECT_TRUE(back->at("int").is_int());
}

// A MAT file has no none value and stores a single number as a 1 x 1 array, so the kind of a
// scalar is not evident from its shape. The writer and the reader have to agree on how none, bool,
// int and float are told apart, which the checks at the end pin down.
TEST_F(FileIOTest, MatRoundTripsNestedRecords) {
  nd::Dict d;
  d.set("none", nd::Value());
  d.set("yes", true);
  d.set("int", std::int64_t(-42));
  d.set("float", 0.125);
  d.set("text", "Ödem ✓");
  d.set("empty_text", "");
  d.set("f32", ramp<float>({2, 3}, 0.5));
  d.set("mask", ramp<bool>({3, 2}));
  d.set("u16", ramp<std::uint16_t>({2, 2, 3}, 1000));
  d.set("list", nd::List{1, "two", nd::List{}, nd::Dict{}, nd::Value(), nd::List{2.5, false}});
  d.set("empty_dict", nd::Dict{});
  // The keys "a b" and "" sit below the top level, and a dict sits inside a list inside a dict.
  // Names that are not valid field names therefore have to survive at depth, not just among the
  // file's own variables.
  d.set("nested", nd::Dict{{"z", 1}, {"a b", nd::Dict{{"", nd::List{nd::Dict{{"x", "y"}}}}}}});
  const QString p = path("all.mat");
  FileIO::write_mat_file(p, d);
  auto back = FileIO::read_mat_file(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keys(), d.keys());
  EXPECT_EQ(nd::Value(*back), nd::Value(d)) << nd::Value(*back).repr();
  EXPECT_TRUE(back->at("int").is_int());
  EXPECT_TRUE(back->at("float").is_float());
  EXPECT_TRUE(back->at("yes").is_bool());
  EXPECT_EQ(back->at("mask").as_array().dtype(), nd::DType::boolean);
}

TEST_F(FileIOTest, MatStoresArraysSoMatlabSeesTheSameShape) {
  // A (2, 3) array: MATLAB dims {2, 3}, column-major data.
  const QString p = path("layout.mat");
  nd::Array a = ramp<std::int16_t>({2, 3});
  FileIO::write_mat_file(p, nd::Dict{{"a", a}, {"vol", ramp<std::uint8_t>({2, 3, 4})}});
  // Opens the file with matio itself rather than with our reader. A transposition made by the
  // writer and undone by the reader would pass a round trip, but MATLAB would see the wrong array.
  mat_t* mat = Mat_Open(p.toLocal8Bit().constData(), MAT_ACC_RDONLY);
  ASSERT_NE(mat, nullptr);
  matvar_t* v = Mat_VarRead(mat, "a");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->rank, 2);
  EXPECT_EQ(v->dims[0], 2u);
  EXPECT_EQ(v->dims[1], 3u);
  // Column-major data puts element (r, c) of this array at r + 2 * c. Position 1 is therefore (1,
  // 0), which is offset 1 * 3 + 0 = 3 in our row-major array, and position 2 is (0, 1), at offset
  // 1.
  EXPECT_EQ(static_cast<const std::int16_t*>(v->data)[1], a.get_i64(1 * 3 + 0));
  EXPECT_EQ(static_cast<const std::int16_t*>(v->data)[2], a.get_i64(0 * 3 + 1));
  // The caller owns what Mat_VarRead returns, so it is freed here; the file is closed before our
  // own reader opens it.
  Mat_VarFree(v);
  Mat_Close(mat);
  auto back = FileIO::read_mat_file(p);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->at("a").as_array().equals(a));
  EXPECT_TRUE(back->at("vol").as_array().equals(ramp<std::uint8_t>({2, 3, 4})));
  // Without a "volume" entry the first array of two or more axes is the volume.
  EXPECT_TRUE(FileIO::load_volume_data(p)->equals(a.reshape({1, 2, 3})));
}

TEST_F(FileIOTest, MatReadsV73FilesWithTextsAndStructs) {
  // A v7.3 (HDF5) file made by matio directly: chars come back as UTF-16, empty texts as NULL.
  const QString p = path("v73.mat");
  // Asks for the HDF5 based version explicitly. A matio built without HDF5 gives a null pointer
  // here, and the assertion below stops the test before it is used.
  mat_t* mat = Mat_CreateVer(p.toLocal8Bit().constData(), nullptr, MAT_FT_MAT73);
  ASSERT_NE(mat, nullptr);
  size_t one[2] = {1, 1};
  const char* fields[] = {"maps", "notes"};
  matvar_t* label = Mat_VarCreateStruct("label", 2, one, fields, 2);
  const char* mf[] = {"Default"};
  matvar_t* maps = Mat_VarCreateStruct(nullptr, 2, one, mf, 1);
  std::vector<std::uint8_t> vol(4 * 3 * 2);
  for (std::size_t i = 0; i < vol.size(); ++i) vol[i] = static_cast<std::uint8_t>(i);
  size_t d3[3] = {2, 3, 4};  // MATLAB (2, 3, 4), column-major
  // With the last argument 0 matio copies the data, so `vol` stays owned by the test and can still
  // be compared at the end. The setter hands the new variable over to the struct.
  Mat_VarSetStructFieldByName(maps, "Default", 0, Mat_VarCreate(nullptr, MAT_C_UINT8, MAT_T_UINT8, 3, d3, vol.data(), 0));
  Mat_VarSetStructFieldByName(label, "maps", 0, maps);
  const std::string notes = "abc";
  size_t nd2[2] = {1, notes.size()};
  Mat_VarSetStructFieldByName(label, "notes", 0,
                              Mat_VarCreate(nullptr, MAT_C_CHAR, MAT_T_UTF8, 2, nd2, (void*)notes.data(), 0));
  ASSERT_EQ(Mat_VarWrite(mat, label, MAT_COMPRESSION_NONE), 0);
  // A 0 x 0 character array, the usual form of MATLAB's empty text; it must read as "" and not as
  // none.
  size_t e2[2] = {0, 0};
  matvar_t* empty = Mat_VarCreate("empty", MAT_C_CHAR, MAT_T_UTF8, 2, e2, nullptr, 0);
  ASSERT_EQ(Mat_VarWrite(mat, empty, MAT_COMPRESSION_NONE), 0);
  const char rows_cm[4] = {'a', 'c', 'b', 'd'};  // a 2x2 char matrix "ab"/"cd", column-major
  size_t r2[2] = {2, 2};
  matvar_t* rows = Mat_VarCreate("rows", MAT_C_CHAR, MAT_T_UTF8, 2, r2, (void*)rows_cm, 0);
  ASSERT_EQ(Mat_VarWrite(mat, rows, MAT_COMPRESSION_NONE), 0);
  Mat_VarFree(rows);
  // Freeing the struct also frees the fields set into it (maps, its volume and the notes), so they
  // must not be freed again on their own.
  Mat_VarFree(label);
  Mat_VarFree(empty);
  Mat_Close(mat);

  auto back = FileIO::read_mat_file(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("empty"), nd::Value(""));
  // Position r + 2 * c of the stored 'a', 'c', 'b', 'd' gives row 0 = "ab" and row 1 = "cd": a
  // matrix of several rows reads as a list with one text for each row.
  EXPECT_EQ(back->at("rows"), nd::Value(nd::List{"ab", "cd"}));
  const auto lm = FileIO::read_label_map(p);
  ASSERT_TRUE(lm.maps);
  EXPECT_EQ(lm.notes, "abc");
  const nd::Array& m = lm.maps->at("Default").as_array();
  ASSERT_EQ(m.shape(), (nd::Shape{2, 3, 4}));
  // Element (1, 2, 3) lies at (1 * 3 + 2) * 4 + 3 = 23 in the row-major result and at 1 + 2 * (2 +
  // 3 * 3) = 23 in the column-major source.
  EXPECT_EQ(m.get_i64((1 * 3 + 2) * 4 + 3), vol[1 + 2 * (2 + 3 * 3)]);
}

// Follows a label stack through the file twice: first as raw pages, palette and description, then
// as named maps cut out of those pages according to the description.
TEST_F(FileIOTest, LabelStackRoundTripsPagesPaletteAndDescription) {
  // Three maps of two frames, concatenated along the frame axis.
  nd::Array stack = ramp<std::uint8_t>({6, 4, 5}, 1);
  // Ten colours given as floats. The entries are whole numbers from 0 to 255 (entry 7 is 259 % 256
  // = 3), so they can be stored in the file's palette and compared exactly afterwards.
  nd::Array table(nd::DType::f32, {10, 3});
  for (std::int64_t i = 0; i < 30; ++i) table.data<float>()[i] = static_cast<float>((i * 37) % 256);
  // The numbers have to agree with the stack: total_maps 3 times original_depth 2 makes its 6
  // pages, and map_names holds one name for each map in page order.
  const nd::Dict desc{{"notes", "Ödem ✓"},
                      {"map_names", nd::List{"A", "my map", "C"}},
                      {"total_maps", 3},
                      {"original_depth", 2},
                      {"app_name", "voxmark"}};
  const QString p = path("stack_lmp.tiff");
  FileIO::write_stack_image_file(p, stack, table, desc);
  // The description tag is plain ASCII JSON.
  const QByteArray raw = bytes(p);
  EXPECT_TRUE(raw.contains("\\u00d6dem \\u2713"));

  const auto img = FileIO::read_stack_image_file(p);
  EXPECT_TRUE(img.stack.equals(stack));
  ASSERT_TRUE(img.colormap.is_array());
  const nd::Array& cm = img.colormap.as_array();
  // The palette of an 8-bit TIFF has 256 entries whatever was passed in. The ten given rows come
  // back first, and a row beyond them, such as row 100 at offset 300, is black.
  ASSERT_EQ(cm.shape(), (nd::Shape{256, 3}));
  for (std::int64_t i = 0; i < 30; ++i) EXPECT_EQ(cm.get_f64(i), table.get_f64(i));
  EXPECT_EQ(cm.get_i64(100 * 3), 0);
  EXPECT_EQ(img.description, nd::Value(desc));

  const auto lm = FileIO::read_label_map(p);
  ASSERT_TRUE(lm.maps);
  EXPECT_EQ(lm.maps->keys(), (std::vector<std::string>{"A", "my map", "C"}));
  // With two frames to a map, the third map starts at page 2 * 2 = 4 and ends before page 6.
  EXPECT_TRUE(lm.maps->at("C").as_array().equals(stack.rows(4, 6)));
  EXPECT_EQ(lm.notes, "Ödem ✓");
}

TEST_F(FileIOTest, OneFrameLabelStackKeepsItsFrameAxis) {
  const QString p = path("one.tif");
  nd::Array map = ramp<std::uint8_t>({1, 3, 4});
  FileIO::write_stack_image_file(p, map, nd::List{nd::List{0, 0, 0}, nd::List{255, 0, 0}},
                                 nd::Dict{{"notes", ""}, {"map_names", nd::List{"Default"}}, {"total_maps", 1},
                                          {"original_depth", 1}, {"app_name", "voxmark"}});
  EXPECT_EQ(FileIO::read_stack_image_file(p).stack.ndim(), 2);  // a single page
  const auto lm = FileIO::read_label_map(p);
  ASSERT_TRUE(lm.maps);
  // The raw stack above has lost the frame axis, but the label map is {1, 3, 4} again: the
  // label-map reader has to put the axis back, as a file with one page does not show it.
  EXPECT_TRUE(lm.maps->at("Default").as_array().equals(map));
  EXPECT_EQ(lm.notes, "");
}

// Writes each element type to each volume extension through the same two calls, which pick the
// format by the file name. The names repeat from one volume to the next, so later passes also
// replace a file of another type and shape.
TEST_F(FileIOTest, VolumeStacksOfEveryPixelTypeRoundTrip) {
  const std::vector<nd::Array> volumes = {ramp<std::uint8_t>({3, 5, 7}), ramp<std::uint16_t>({2, 4, 3}, 999),
                                          ramp<std::int16_t>({2, 4, 3}, -7), ramp<std::uint32_t>({2, 2, 2}, 1e7),
                                          ramp<float>({4, 3, 2}, 0.5, -1), ramp<double>({1, 2, 2}, 0.1)};
  for (const auto& v : volumes) {
    SCOPED_TRACE(std::string(nd::dtype_name(v.dtype())));
    for (const char* ext : {".tif", ".kvd", ".mat", ".oct", ".foct", ".ioct", ".ssada", ".octa"}) {
      SCOPED_TRACE(ext);
      const QString p = path(QString("vol") + ext);
      FileIO::write_volume_data(p, v);
      auto back = FileIO::load_volume_data(p);
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->equals(v));
    }
    const auto img = FileIO::read_stack_image_file(path("vol.tif"));
    EXPECT_TRUE(img.colormap.is_none());  // a volume stack has no palette
    EXPECT_TRUE(img.description.is_none());
  }
  // The OCTA readers take the same containers, two-axis arrays included.
  FileIO::write_raw_volume(path("a.octa"), ramp<float>({4, 5}));
  EXPECT_EQ(FileIO::read_octa_file(path("a.octa"))->shape(), (nd::Shape{4, 5}));
  FileIO::write_raw_volume(path("a.ssada"), ramp<std::uint8_t>({2, 4, 5}));
  EXPECT_EQ(FileIO::read_ssada_file(path("a.ssada"))->shape(), (nd::Shape{2, 4, 5}));
  FileIO::write_mat_file(path("o_octa.mat"), nd::Dict{{"oct", ramp<std::uint8_t>({2, 2, 2})},
                                                      {"octa", ramp<float>({2, 2, 2}, 0.5)}});
  // The file holds both "oct" (uint8) and "octa" (float). The element type tells which one was
  // taken, since both have the same shape.
  EXPECT_EQ(FileIO::read_mat_octa_file(path("o_octa.mat"))->dtype(), nd::DType::f32);
}

// An .img file is bare voxels without a header, so the name has to supply the shape: "5x3" is
// width 5 and 3 frames, and the depth follows from the size, 120 / (5 * 3) = 8.
TEST_F(FileIOTest, ImgCubeTakesItsGeometryFromTheFileName) {
  nd::Array cube = ramp<std::uint8_t>({3, 8, 5});  // frames 3, depth 8, width 5
  const QString p = path("Macular Cube 5x3_2020_z.img");
  FileIO::write_volume_data(p, cube);
  EXPECT_EQ(bytes(p).size(), 3 * 8 * 5);
  EXPECT_TRUE(FileIO::load_volume_data(p)->equals(cube));
  // The writer refuses a name that contradicts the array. Saved under "4x3", the same 120 bytes
  // would read back as a depth of 120 / (4 * 3) = 10, a wrong volume with no error.
  expect_file_error([&] { FileIO::write_volume_data(path("cube_4x3.img"), cube); }, {"geometry", "5x3"});
  put(path("nogeom.img"), QByteArray(60, 'a'));
  expect_file_error([&] { FileIO::load_volume_data(path("nogeom.img")); }, {"nogeom.img", "<width>x<frames>"});
  // 5 x 3 needs a multiple of 15 bytes. 60 would give a depth of 4, but 61 leaves one byte over.
  put(path("odd_5x3.img"), QByteArray(61, 'a'));
  expect_file_error([&] { FileIO::load_volume_data(path("odd_5x3.img")); }, {"not a whole number"});
}

TEST_F(FileIOTest, PaletteImagesAndTiffLabelImages) {
  nd::Array labels = ramp<std::uint8_t>({4, 6}, 1);
  FileIO::write_image_file(path("labels.png"), labels, nd::List{nd::List{0, 0, 0}, nd::List{255, 0, 0}});
  // The mode "idx" gives the palette indices instead of colours, and these indices are the labels.
  // The label-map reader relies on the same distinction to accept a palette image and pass over a
  // grey one.
  auto idx = FileIO::read_image_file(path("labels.png"), "idx");
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->equals(labels));
  auto lm = FileIO::read_label_map(path("labels.png"));
  ASSERT_TRUE(lm.maps);
  EXPECT_TRUE(lm.maps->at("Default").as_array().equals(labels));

  // A grey PNG is no palette image and holds no label maps.
  QImage grey(6, 4, QImage::Format_Grayscale8);
  grey.fill(7);
  ASSERT_TRUE(grey.save(path("grey.png")));
  // A missing palette is reported as an empty result, not as an error, so callers can try a file
  // and go on.
  EXPECT_FALSE(FileIO::read_image_file(path("grey.png"), "idx").has_value());
  EXPECT_FALSE(FileIO::read_label_map(path("grey.png")).maps.has_value());
  EXPECT_EQ(FileIO::read_image_file(path("grey.png"), "gray")->get_i64(0), 7);
  // QImage takes the width first: 6 x 4 pixels are 4 rows of 6, with a frame axis of 1 put in
  // front.
  EXPECT_EQ(FileIO::load_volume_data(path("grey.png"))->shape(), (nd::Shape{1, 4, 6}));

  // A palette TIFF without our description is one label map "Default".
  FileIO::write_stack_image_file(path("plain.tif"), labels);
  lm = FileIO::read_label_map(path("plain.tif"));
  ASSERT_TRUE(lm.maps);
  EXPECT_TRUE(lm.maps->at("Default").as_array().equals(labels));
  EXPECT_TRUE(FileIO::read_image_file(path("plain.tif"), "idx")->equals(labels));
}

TEST_F(FileIOTest, PngImagesOfEveryKindReadInEveryColourMode) {
  // Rows of 5 pixels are no whole number of 4-byte words in any of these layouts. Each mode gives
  // the pixels of the decoded image (palette indices, 8 or 16-bit grey, 8-bit RGB or RGBA)
  // converted to that mode as the image library converts them; only a palette image has indices.
  auto rowsOf = [](const QImage& im, nd::DType dt, std::int64_t channels) {
    const std::int64_t h = im.height(), w = im.width();
    nd::Array a(dt, channels == 1 ? nd::Shape{h, w} : nd::Shape{h, w, channels});
    // Bytes of pixels in one row, without padding. QImage starts its lines at multiples of 4
    // bytes, so 5 RGB pixels take 15 bytes but the next line begins at 16. The rows are therefore
    // copied one by one; a single copy of the whole image would shift the later lines.
    const std::int64_t row = w * channels * std::int64_t(nd::itemsize(dt));
    for (std::int64_t y = 0; y < h; ++y)
      std::memcpy(static_cast<char*>(a.raw()) + y * row, im.constScanLine(int(y)), std::size_t(row));
    return a;
  };
  const int w = 5, h = 3;
  QImage palette(w, h, QImage::Format_Indexed8);
  palette.setColorTable({qRgb(0, 0, 0), qRgb(200, 30, 90), qRgb(10, 250, 60), qRgb(255, 255, 255)});
  QImage grey(w, h, QImage::Format_Grayscale8), grey16(w, h, QImage::Format_Grayscale16);
  QImage rgb(w, h, QImage::Format_RGB888), rgba(w, h, QImage::Format_RGBA8888);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // For an indexed image setPixel takes an index into the colour table, not a colour; the
      // remainder keeps it within the four entries set above.
      palette.setPixel(x, y, uint((x + y) % 4));
      grey.scanLine(y)[x] = uchar(40 * y + 7 * x);
      // The values reach 19289, far beyond 8 bits, so a reader that narrows 16-bit grey is caught.
      reinterpret_cast<quint16*>(grey16.scanLine(y))[x] = quint16(9000 * y + 321 * x + 5);
      rgb.setPixel(x, y, qRgb(50 * x, 80 * y, 7 * x + 11 * y));
      rgba.setPixelColor(x, y, QColor(50 * x, 80 * y, 9, 60 + 40 * y));
    }
  const struct {
    const char* name;
    QImage image;
    QImage::Format decoded;
  } kinds[] = {{"palette", palette, QImage::Format_Indexed8},
               {"grey", grey, QImage::Format_Grayscale8},
               {"grey16", grey16, QImage::Format_Grayscale16},
               {"rgb", rgb, QImage::Format_RGB888},
               {"rgba", rgba, QImage::Format_RGBA8888}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const QString file = path(QString(kind.name) + ".png");
    ASSERT_TRUE(kind.image.save(file));
    // The expected pixels come from the saved file, not from the image in memory, because the
    // decoder may choose another pixel format than the one saved. Converting to a fixed format
    // makes the scan lines comparable byte by byte.
    const QImage shown = QImage(file).convertToFormat(kind.decoded);  // as the file holds it
    ASSERT_FALSE(shown.isNull());

    const auto idx = FileIO::read_image_file(file, "idx");
    ASSERT_EQ(idx.has_value(), shown.format() == QImage::Format_Indexed8);
    if (idx) {
      EXPECT_TRUE(idx->equals(rowsOf(shown, nd::DType::u8, 1)));
    }
    const auto gray = FileIO::read_image_file(file, "gray");
    ASSERT_TRUE(gray);
    // Grey mode keeps 16 bits only when the image itself is 16-bit grey; the other kinds are
    // reduced to 8 bits.
    EXPECT_TRUE(gray->equals(shown.format() == QImage::Format_Grayscale16
                                 ? rowsOf(shown, nd::DType::u16, 1)
                                 : rowsOf(shown.convertToFormat(QImage::Format_Grayscale8), nd::DType::u8, 1)));
    const auto colour = FileIO::read_image_file(file, "rgb");
    ASSERT_TRUE(colour);
    EXPECT_TRUE(colour->equals(rowsOf(shown.convertToFormat(QImage::Format_RGB888), nd::DType::u8, 3)));
    const auto alpha = FileIO::read_image_file(file, "rgba");
    ASSERT_TRUE(alpha);
    EXPECT_TRUE(alpha->equals(rowsOf(shown.convertToFormat(QImage::Format_RGBA8888), nd::DType::u8, 4)));
  }
  // The volume reader takes the grey image with a frame axis, 16 bits kept.
  const auto volume = FileIO::load_volume_data(path("grey16.png"));
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->dtype(), nd::DType::u16);
  EXPECT_EQ(volume->shape(), (nd::Shape{1, h, w}));
  // Row 2, column 4 of the one frame is element 2 * 5 + 4 = 14, with the value 18000 + 1284 + 5 =
  // 19289.
  EXPECT_EQ(volume->get_i64(2 * w + 4), 9000 * 2 + 321 * 4 + 5);
}

TEST_F(FileIOTest, LabelMapReaderGivesNothingWithoutMaps) {
  // An empty path is answered like a file without maps, not refused as a missing file.
  EXPECT_FALSE(FileIO::read_label_map("").maps.has_value());
  FileIO::write_kvd_file(path("nothing.kvd"), nd::Dict{{"notes", "x"}, {"curve", nd::Dict{}}});
  EXPECT_FALSE(FileIO::read_label_map(path("nothing.kvd")).maps.has_value());
  // A one-channel TIFF of any element type is read as the map "Default", as the file holds it:
  // whether its values can be labels is decided where maps are taken, not by the reader.
  for (const nd::Array& stack : {ramp<float>({2, 2, 2}), ramp<double>({2, 2, 2}), ramp<std::int16_t>({2, 2, 2})}) {
    SCOPED_TRACE(std::string(nd::dtype_name(stack.dtype())));
    FileIO::write_volume_data(path("f.tif"), stack);
    const auto read = FileIO::read_label_map(path("f.tif"));
    ASSERT_TRUE(read.maps.has_value());
    EXPECT_EQ(read.maps->keys(), std::vector<std::string>{"Default"});
    EXPECT_EQ(read.maps->at("Default").as_array().dtype(), stack.dtype());
    EXPECT_TRUE(read.maps->at("Default").as_array().equals(stack));
  }
  // The other accepted record forms.
  FileIO::write_mat_file(path("bare.mat"), nd::Dict{{"label", ramp<std::uint8_t>({2, 3, 4})}});
  // Here "label" is the array itself instead of a record with "maps", so the map has no name of
  // its own and gets "Default".
  EXPECT_EQ(FileIO::read_label_map(path("bare.mat")).maps->keys(), std::vector<std::string>{"Default"});
  FileIO::write_kvd_file(path("own.kvd"), nd::Dict{{"voxmark", nd::Dict{{"maps", nd::Dict{{"m", ramp<std::uint8_t>({1, 2, 2})}}},
                                                                        {"notes", "n"}}}});
  // The file's key is "voxmark" while the name passed is "Voxmark"; the record must be found in
  // spite of the capital.
  const auto own = FileIO::read_label_map(path("own.kvd"), "Voxmark");
  EXPECT_EQ(own.maps->keys(), std::vector<std::string>{"m"});
  EXPECT_EQ(own.notes, "n");
  // Arrays at the top level are no label maps (an image volume's file holds one), in either format.
  FileIO::write_mat_file(path("top.mat"), nd::Dict{{"a", ramp<std::uint8_t>({2, 2, 2})}, {"t", "text"},
                                                   {"b", ramp<std::uint16_t>({2, 2})}});
  EXPECT_FALSE(FileIO::read_label_map(path("top.mat")).maps.has_value());
  FileIO::write_kvd_file(path("top.kvd"), nd::Dict{{"volume", ramp<std::uint16_t>({2, 3, 4})}});
  EXPECT_FALSE(FileIO::read_label_map(path("top.kvd")).maps.has_value());
}

// The curves are 3 x 5, matching the first and last numbers of volume_size, and "RPEBM" is set
// before "ILM" so that a reader which sorts the names fails the key comparison.
TEST_F(FileIOTest, CurveFilesOfEveryFormatRoundTrip) {
  nd::Dict curves;
  curves.set("RPEBM", ramp<std::int16_t>({3, 5}, 2, 100));
  curves.set("ILM", ramp<std::int16_t>({3, 5}, 1, 10));
  const nd::Value seg = nd::Dict{{"curve", nd::Dict{{"volume_size", nd::List{3, 200, 5}}, {"curves", curves}}}};
  // Accepts both layouts, a record with "curves" at the top and one wrapped in "curve". A failed
  // ASSERT leaves only this lambda, so the formats after it are still tested. `same_dtype` is
  // false for JSON, whose numbers carry no integer width; there just the values are compared.
  auto check = [&](const nd::Value& v, bool same_dtype) {
    const nd::Dict* set = v.as_dict().contains("curves") ? &v.as_dict() : &v.as_dict().at("curve").as_dict();
    const nd::Dict& c = set->at("curves").as_dict();
    ASSERT_EQ(c.keys(), curves.keys());
    for (const auto& [k, a] : curves) {
      const nd::Array& b = c.at(k).as_array();
      ASSERT_EQ(b.shape(), a.as_array().shape());
      if (same_dtype) {
        EXPECT_EQ(b.dtype(), nd::DType::i16);
      }
      for (std::int64_t i = 0; i < b.size(); ++i) EXPECT_EQ(b.get_f64(i), a.as_array().get_f64(i));
    }
    ASSERT_TRUE(set->contains("volume_size"));
  };
  FileIO::write_curve_json_file(path("s.json"), seg);
  check(FileIO::read_curve_json_file(path("s.json")), false);
  // Writes the inner record without its "curve" wrapper, the other layout that the check accepts.
  FileIO::write_curve_json_file(path("bare.json"), seg.as_dict().at("curve"));
  check(FileIO::read_curve_json_file(path("bare.json")), false);
  FileIO::write_curve_adat_file(path("s.adat"), seg);
  check(FileIO::read_curve_adat_file(path("s.adat")), true);
  FileIO::write_curve_dicom_file(path("segmentation.dcm"), seg);
  check(FileIO::read_curve_dicom_file(path("segmentation.dcm")), true);
  FileIO::write_mat_file(path("s_seg.mat"), seg.as_dict());
  check(FileIO::read_curve_mat_file(path("s_seg.mat")), true);
  FileIO::write_kvd_file(path("s_seg.kvd"), seg.as_dict());
  check(FileIO::read_curve_kvd_file(path("s_seg.kvd")), true);
}

TEST_F(FileIOTest, DicomFramesAndTheEightBitRescale) {
  nd::Array v16(nd::DType::u16, {2, 3, 4});
  // The 24 values run from 1000 to 1000 + 23 * 100 = 3300, beyond 8 bits. The rescale maps this
  // range onto 0 to 255, so element 0 becomes 0 and element 23 becomes 255.
  for (std::int64_t i = 0; i < v16.size(); ++i) v16.data<std::uint16_t>()[i] = static_cast<std::uint16_t>(1000 + i * 100);
  FileIO::write_dicom_file(path("v16.dcm"), v16);
  auto raw = FileIO::read_dicom_file(path("v16.dcm"), false);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->equals(v16));
  auto u8 = FileIO::read_dicom_file(path("v16.dcm"), true);
  ASSERT_TRUE(u8);
  EXPECT_EQ(u8->dtype(), nd::DType::u8);
  EXPECT_EQ(u8->shape(), v16.shape());
  EXPECT_EQ(u8->get_i64(0), 0);
  EXPECT_EQ(u8->get_i64(23), 255);
  EXPECT_EQ(u8->get_i64(1), 11);  // 100 / 2300 * 255 = 11.09
  // A single 8-bit frame reads as two axes and keeps its values; as a volume it gets a frame axis.
  nd::Array one = ramp<std::uint8_t>({1, 3, 4}, 9);
  FileIO::write_dicom_file(path("one.dcm"), one);
  EXPECT_TRUE(FileIO::read_dicom_file(path("one.dcm"))->equals(one.reshape({3, 4})));
  EXPECT_TRUE(FileIO::load_volume_data(path("one.dcm"))->equals(one));
}

// Writers must not damage what is already on disk. Each kind of failure is provoked, and the bytes
// of the earlier file are compared with a copy taken before the attempt.
TEST_F(FileIOTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  const QString p = path("keep.tiff");
  FileIO::write_stack_image_file(p, ramp<std::uint8_t>({2, 3, 3}));
  const QByteArray before = bytes(p);
  // A stack that is not 8-bit cannot be a label stack.
  expect_file_error([&] { FileIO::write_stack_image_file(p, ramp<std::uint16_t>({2, 3, 3})); }, {"keep.tiff", "uint8"});
  EXPECT_EQ(bytes(p), before);
  // A value matio cannot hold fails before the target is touched.
  FileIO::write_mat_file(path("keep.mat"), nd::Dict{{"a", 1}});
  const QByteArray mat_before = bytes(path("keep.mat"));
  expect_file_error([&] { FileIO::write_mat_file(path("keep.mat"), nd::Dict{{"a", nd::Array()}}); }, {"keep.mat"});
  EXPECT_EQ(bytes(path("keep.mat")), mat_before);
  // A missing folder is named.
  expect_file_error([&] { FileIO::write_kvd_file(path("missing/x.kvd"), nd::Dict{}); }, {"does not exist"});
  expect_file_error([&] { FileIO::write_raw_volume(path("keep.oct"), ramp<bool>({2})); }, {"boolean"});
  // The refused .kvd and .oct writes have created nothing, and no temporary is left from any of
  // the attempts.
  EXPECT_EQ(entries(), (QStringList{"keep.mat", "keep.tiff"}));
}

TEST_F(FileIOTest, WritingThroughASymbolicLinkKeepsTheLink) {
  FileIO::write_raw_volume(path("real.oct"), ramp<std::uint8_t>({2}));
  ASSERT_TRUE(QFile::link(path("real.oct"), path("link.oct")));
  // The data must go to the file behind the link. Putting a new file in place under the link's own
  // name would turn the link into an ordinary file and leave real.oct with its old contents.
  FileIO::write_raw_volume(path("link.oct"), ramp<std::uint8_t>({3}));
  // A long name still gets a temporary beside it.
  FileIO::write_raw_volume(path(QString(250, 'n') + ".oct"), ramp<std::uint8_t>({1}));
  EXPECT_TRUE(QFileInfo(path("link.oct")).isSymLink());
  EXPECT_EQ(FileIO::read_raw_volume(path("real.oct")).shape(), (nd::Shape{3}));
}

TEST_F(FileIOTest, LongNamesInMultiByteScriptsAreSaved) {
  // The temporary name ".<name>.<8 hex digits>.tmp" must fit the 255 bytes of a name on the
  // disk: names whose encoded form is near that limit (CJK characters take 3 bytes, emoji 4)
  // are cut for it on a character boundary.
  const QString cjk = QString(80, QChar(0x6587)) + ".png";                          // 244 bytes
  const QString emoji = QString::fromUcs4(std::u32string(62, U'\U0001F600').data(), 62) + ".kvd";  // 252 bytes
  const QString mixed = "a" + QString(83, QChar(0x00E9)) + QString(28, QChar(0x6587)) + ".oct";   // 255 bytes
  // The temporary name adds 14 bytes (two dots, 8 digits and ".tmp"), which leaves 241 of the 255
  // for the name, so these three have to be cut. For the emoji name byte 241 falls inside a
  // character (60 * 4 = 240), and for the mixed one too (1 + 83 * 2 + 24 * 3 = 239, the next ends
  // at 242).
  ASSERT_EQ(QFile::encodeName(cjk).size(), 244);
  ASSERT_EQ(QFile::encodeName(emoji).size(), 252);
  ASSERT_EQ(QFile::encodeName(mixed).size(), 255);
  const nd::Array image = ramp<std::uint8_t>({4, 5});
  FileIO::write_image_file(path(cjk), image, {});
  EXPECT_EQ(FileIO::read_image_file(path(cjk), "gray")->shape(), (nd::Shape{4, 5}));
  FileIO::write_kvd_file(path(emoji), nd::Dict{{"label", image}});
  EXPECT_TRUE(FileIO::read_kvd_file(path(emoji))->find("label")->as_array().equals(image));
  FileIO::write_raw_volume(path(mixed), ramp<std::uint8_t>({2, 3, 4}));
  EXPECT_EQ(FileIO::read_raw_volume(path(mixed)).shape(), (nd::Shape{2, 3, 4}));
  // Saved again over the existing files: no temporary is left beside them.
  FileIO::write_image_file(path(cjk), image, {});
  // Exactly the three full names must be there: the shortened form serves the temporary alone and
  // must not reach the saved file's name.
  QStringList expected{cjk, emoji, mixed};
  expected.sort();
  QStringList names = entries();
  names.sort();
  EXPECT_EQ(names, expected);
}

/// The target of the symbolic link `link`, as stored.
std::string link_text(const QString& link) {
  // readlink does not end the text with a null byte, so the string is built from the returned
  // length. On a failure, such as a path that is no link, the result is a text that matches none
  // of the expected targets and is readable in the test output.
  char buf[4096];
  const ssize_t n = ::readlink(QFile::encodeName(link).constData(), buf, sizeof buf);
  return n < 0 ? std::string("<no link>") : std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(FileIOTest, WritingThroughAChainOfSymbolicLinksReplacesTheFileAtItsEnd) {
  // top.oct -> (absolute) a/first.oct -> ../b/middle.oct -> sub/real.oct: each relative link
  // is taken relative to its own folder.
  ASSERT_TRUE(QDir(dir_.path()).mkpath("a") && QDir(dir_.path()).mkpath("b/sub"));
  FileIO::write_raw_volume(path("b/sub/real.oct"), ramp<std::uint8_t>({2}));
  // Uses symlink directly so that the relative text is stored exactly as given; the checks below
  // compare it letter by letter.
  ASSERT_EQ(::symlink("sub/real.oct", QFile::encodeName(path("b/middle.oct")).constData()), 0);
  ASSERT_EQ(::symlink("../b/middle.oct", QFile::encodeName(path("a/first.oct")).constData()), 0);
  ASSERT_EQ(::symlink(QFile::encodeName(path("a/first.oct")).constData(), QFile::encodeName(path("top.oct")).constData()), 0);
  for (const char* name : {"top.oct", "a/first.oct", "b/middle.oct"}) {
    SCOPED_TRACE(name);
    // The length of the name serves as the array's size: 7, 11 and 12, after the 2 written at
    // first. Each pass thus writes a different shape, and data left from an earlier one cannot
    // pass for the new.
    const nd::Array v = ramp<std::uint8_t>({static_cast<std::int64_t>(std::strlen(name))});
    FileIO::write_raw_volume(path(name), v);
    EXPECT_EQ(FileIO::read_raw_volume(path("b/sub/real.oct")).shape(), v.shape());
    EXPECT_EQ(link_text(path("top.oct")), QFile::encodeName(path("a/first.oct")).toStdString());
    EXPECT_EQ(link_text(path("a/first.oct")), "../b/middle.oct");
    EXPECT_EQ(link_text(path("b/middle.oct")), "sub/real.oct");
    // The folder of the first link holds nothing but that link, so no temporary or stray copy was
    // left beside it.
    EXPECT_EQ(QDir(path("a")).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"first.oct"});
    EXPECT_EQ(QDir(path("b/sub")).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"real.oct"});
  }
}

// Covers a loop of two links and a link to itself. Following them would never reach a file, so the
// writer has to stop with an error that names the path it was given and leave the links as they
// were.
TEST_F(FileIOTest, ALoopOfSymbolicLinksIsRefusedAndNothingIsWritten) {
  ASSERT_EQ(::symlink("y.kvd", QFile::encodeName(path("x.kvd")).constData()), 0);
  ASSERT_EQ(::symlink("x.kvd", QFile::encodeName(path("y.kvd")).constData()), 0);
  ASSERT_EQ(::symlink("self.mat", QFile::encodeName(path("self.mat")).constData()), 0);
  expect_file_error([&] { FileIO::write_kvd_file(path("x.kvd"), nd::Dict{{"a", 1}}); },
                    {"x.kvd: too many levels of symbolic links"});
  expect_file_error([&] { FileIO::write_mat_file(path("self.mat"), nd::Dict{{"a", 1}}); },
                    {"self.mat: too many levels of symbolic links"});
  EXPECT_EQ(link_text(path("x.kvd")), "y.kvd");
  EXPECT_EQ(link_text(path("y.kvd")), "x.kvd");
  EXPECT_EQ(link_text(path("self.mat")), "self.mat");
  // Links in a loop lead to no file, and QDir lists such broken links only with the System filter.
  // Hidden is needed to notice a temporary, whose name begins with a dot.
  QStringList names = QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  names.sort();
  EXPECT_EQ(names, (QStringList{"self.mat", "x.kvd", "y.kvd"}));
}

TEST_F(FileIOTest, OptionalCrossCheckWithPythonReaders) {
  // Runs only where scipy and PIL happen to be installed.
  QProcess probe;
  probe.start("/usr/bin/python3", {"-c", "import scipy.io, PIL.Image"});
  // A python3 that is missing, too slow or without the modules skips the test instead of failing
  // it.
  if (!probe.waitForFinished(30000) || probe.exitCode() != 0) GTEST_SKIP() << "scipy/PIL not installed";
  FileIO::write_mat_file(path("x.mat"), label_record());
  FileIO::write_stack_image_file(path("x.tif"), ramp<std::uint8_t>({2, 3, 4}), nd::List{nd::List{0, 0, 0}, nd::List{255, 0, 0}},
                                 nd::Dict{{"total_maps", 1}});
  // The script checks the files with independent readers. scipy returns a struct as a 1 x 1 array,
  // hence the [0,0] at each level; mode 'P' means a palette image, and tag 270 is TIFF's image
  // description, which must parse as JSON. A failed assert ends python with a nonzero exit code,
  // and its error text is shown below.
  QProcess py;
  py.start("/usr/bin/python3",
           {"-c",
            "import sys, json, scipy.io, PIL.Image\n"
            "m = scipy.io.loadmat(sys.argv[1])\n"
            "assert m['label']['maps'][0,0]['Default'][0,0].shape == (3, 4, 5)\n"
            "im = PIL.Image.open(sys.argv[2]); assert im.mode == 'P' and im.n_frames == 2\n"
            "assert json.loads(im.tag_v2[270])['total_maps'] == 1\n",
            path("x.mat"), path("x.tif")});
  ASSERT_TRUE(py.waitForFinished(60000));
  EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
}

}  // namespace test_fileio_roundtrip
