// Writes the seed corpora of the reader fuzz targets into <folder>/<target>/, each file made by
// our own writers, plus files in the layouts of other writers: a v7.3 MAT file by the MAT
// library (struct arrays, cells), a .kvd file with variable-length texts by the HDF5 library,
// .kvd label maps stored as deflated chunks, and a .kvd file with compound, enumeration, array
// and variable-length datatypes (one of them committed) for the reader's datatype checks. The
// raster seeds are TIFF stacks and PNG images from our writers and, in the modes our writers do
// not make (grey and alpha, colour, 1 to 16 bits, tiles, other codecs, interlacing,
// transparency, text chunks), from the TIFF and PNG libraries.

#include <hdf5.h>
#include <matio.h>
#include <png.h>
#include <tiffio.h>

#include <QDir>
#include <QFile>
#include <cmath>
#include <cstdio>
#include <limits>

#include "nd/array.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_p.h"

namespace {

using zolvix::FileIO;

// Element i gets (i * 37) % 100 in flat order, so the values run 0, 37, 74, 11, 48. They stay
// within 0 to 99, which fits even an 8-bit element, and the first 100 are all different because 37
// and 100 share no factor.
nd::Array ramp(nd::DType dt, const nd::Shape& shape) {
  nd::Array a(dt, shape);
  nd::dispatch(dt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = a.data<T>();
    for (std::int64_t i = 0; i < a.size(); ++i) p[i] = static_cast<T>((i * 37) % 100);
  });
  return a;
}

// Returns an empty array when the file cannot be opened, so the caller sees that case and an empty
// file alike.
QByteArray read_all(const QString& p) {
  QFile f(p);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void put(const QString& p, const QByteArray& b) {
  QFile f(p);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(b);
}

nd::Dict curve_set() {
  // The NaN needs a floating-point curve, so this one is f64 while the other is i16. It replaces
  // element 3, where the ramp had 11. Both curves are 2 x 4, the first and last entries of
  // volume_size.
  nd::Array nan_curve = ramp(nd::DType::f64, {2, 4});
  nan_curve.data<double>()[3] = std::numeric_limits<double>::quiet_NaN();
  return nd::Dict{{"volume_size", nd::List{2, 16, 4}},
                  {"curves", nd::Dict{{"ILM", ramp(nd::DType::i16, {2, 4})}, {"RPEBM", nan_curve}}}};
}

// Mixes the value kinds the writers have to store: arrays, text, a key with a space, and a list
// holding an integer, a double, a boolean, a null and a further list with a dictionary inside. The
// label map has the shape of the volume.
nd::Dict record() {
  return nd::Dict{{"volume", ramp(nd::DType::u8, {2, 3, 4})},
                  {"label", nd::Dict{{"layer one", ramp(nd::DType::u8, {2, 3, 4})}}},
                  {"notes", "a note"},
                  {"nested", nd::List{1, 2.5, true, nd::Value(), nd::List{"x", nd::Dict{{"k", 3}}}}},
                  {"curve", curve_set()}};
}

void write_v73(const QString& path) {
  mat_t* m = Mat_CreateVer(path.toLocal8Bit().constData(), nullptr, MAT_FT_MAT73);
  if (!m) return;
  size_t d[2] = {2, 3};
  double x[6] = {1, 2, 3, 4, 5, 6};
  // The last argument 0 makes matio copy the data, so the stack array stays ours and Mat_VarFree
  // releases only the copy. MAT data is column-major: the 2 x 3 matrix has 1, 3, 5 as its first
  // row.
  matvar_t* v = Mat_VarCreate("volume", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d, x, 0);
  Mat_VarWrite(m, v, MAT_COMPRESSION_NONE);
  Mat_VarFree(v);
  const char* fields[2] = {"a", "txt"};
  size_t one[2] = {1, 1};
  matvar_t* s = Mat_VarCreateStruct("rec", 2, one, fields, 2);
  double a = 7;
  // The struct takes ownership of the field variable, so freeing the struct frees it too; it must
  // not be freed separately. The variable has no name of its own because the field supplies it.
  Mat_VarSetStructFieldByName(s, "a", 0, Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &a, 0));
  char text[] = "hello";
  // Five characters, leaving out the terminating zero that the sixth byte of the array holds.
  size_t td[2] = {1, 5};
  Mat_VarSetStructFieldByName(s, "txt", 0, Mat_VarCreate(nullptr, MAT_C_CHAR, MAT_T_UINT8, 2, td, text, 0));
  Mat_VarWrite(m, s, MAT_COMPRESSION_NONE);
  Mat_VarFree(s);
  size_t two[2] = {1, 2};
  const char* qf[1] = {"q"};
  // A 1 x 2 struct array: the loop index picks the struct element, so element 0 gets q = 1 and
  // element 1 gets q = 2.
  matvar_t* sa = Mat_VarCreateStruct("sarr", 2, two, qf, 1);
  double q[2] = {1, 2};
  for (int k = 0; k < 2; ++k)
    Mat_VarSetStructFieldByName(sa, "q", k, Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &q[k], 0));
  Mat_VarWrite(m, sa, MAT_COMPRESSION_NONE);
  Mat_VarFree(sa);
  Mat_Close(m);
}

/// A .kvd file as another HDF5 writer makes it: variable-length texts, a group without key list.
void write_foreign_kvd(const QString& path) {
  // Turns off the HDF5 library's automatic printing of its error stack; a failed call then shows
  // only in its return value.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  const hid_t f = H5Fcreate(path.toLocal8Bit().constData(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (f < 0) return;
  const hid_t text = H5Tcopy(H5T_C_S1);
  // With a variable-length type each element in memory is a char pointer, not the characters. A
  // single text is therefore written from the address of its pointer, while the names array
  // already is a row of pointers and is passed as it is.
  H5Tset_size(text, H5T_VARIABLE);
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hsize_t n = 2;
  const hid_t pair = H5Screate_simple(1, &n, nullptr);
  const char* format = "zolvix-kvd";
  const char* note = "a note";
  const char* names[2] = {"first", "second"};
  const std::int64_t version = 1;
  const hid_t root = H5Gopen2(f, "/", H5P_DEFAULT);
  // Uses one type for both the file and the memory side, so the value must lie in memory exactly
  // as the type describes it.
  auto attr = [&](hid_t obj, const char* name, hid_t type, hid_t space, const void* v) {
    const hid_t a = H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, type, v);
    H5Aclose(a);
  };
  attr(root, "@format", text, scalar, &format);
  attr(root, "@version", H5T_NATIVE_INT64, scalar, &version);
  attr(root, "note", text, scalar, &note);
  attr(root, "names", text, pair, names);
  const hid_t g = H5Gcreate2(root, "volume", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  const hsize_t dims[3] = {2, 3, 4};
  const hid_t space = H5Screate_simple(3, dims, nullptr);
  const hid_t d = H5Dcreate2(g, "data", H5T_NATIVE_UINT8, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  std::uint8_t v[24];
  for (int i = 0; i < 24; ++i) v[i] = static_cast<std::uint8_t>(i);
  // H5S_ALL on both sides writes the whole dataset, so the buffer must hold all 2 * 3 * 4 = 24
  // elements.
  H5Dwrite(d, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, v);
  // The file identifier is closed last, since by default HDF5 keeps a file open underneath as long
  // as an object in it is still open.
  H5Dclose(d), H5Sclose(space), H5Gclose(g), H5Gclose(root);
  H5Sclose(pair), H5Sclose(scalar), H5Tclose(text), H5Fclose(f);
}

/// A label record whose maps are stored compressed: a map of two chunks (the second shorter)
/// and a mask, as the label editor saves them.
nd::Dict compressed_labels() {
  nd::Array map(nd::DType::u8, {70, 64, 64});
  auto* p = map.data<std::uint8_t>();
  // Paints a box of frames 20 to 49, rows 24 to 39 and columns 16 to 47. The value changes every
  // ten frames: 3 for frames 20 to 29, 4 for 30 to 39, 5 for 40 to 49. Both strides are 64, so the
  // first painted element is (20 * 64 + 24) * 64 + 16 = 83472.
  for (std::int64_t f = 20; f < 50; ++f)
    for (std::int64_t y = 24; y < 40; ++y)
      for (std::int64_t x = 16; x < 48; ++x) p[(f * 64 + y) * 64 + x] = static_cast<std::uint8_t>(1 + (f / 10));
  nd::Array mask(nd::DType::boolean, {128, 160});
  // Sets every 101st of the 20480 elements, 203 in all. As 101 does not divide the row length of
  // 160, the set pixels move from column to column: row 0 column 0, row 0 column 101, row 1 column
  // 42.
  for (std::int64_t i = 0; i < mask.size(); i += 101) mask.data<bool>()[i] = true;
  return nd::Dict{{"label", nd::Dict{{"maps", nd::Dict{{"Default", map}, {"mask", mask}}},
                                     {"labels", nd::List{nd::Dict{{"name", "fluid"}, {"value", 1}}}}}}};
}

/// A .kvd whose datasets have the datatypes the HDF5 library describes with names and nested
/// types: a compound of an integer, an enumeration and an array of floats, stored committed,
/// and a variable-length sequence of that enumeration.
void write_typed_kvd(const QString& path) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  const hid_t f = H5Fcreate(path.toLocal8Bit().constData(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (f < 0) return;
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t text = H5Tcopy(H5T_C_S1);
  // A fixed length of 10 bytes, exactly the characters of the format text without a terminating
  // zero. Unlike in write_foreign_kvd, the attribute is written from the characters themselves.
  H5Tset_size(text, 10);
  hid_t a = H5Acreate2(f, "@format", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(a, text, "zolvix-kvd");
  H5Aclose(a);
  const std::int64_t version = 1;
  a = H5Acreate2(f, "@version", H5T_NATIVE_INT64, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(a, H5T_NATIVE_INT64, &version);
  H5Aclose(a);
  const hid_t level = H5Tenum_create(H5T_NATIVE_INT8);
  // Gives LOW = 0, MIDDLE = 1 and HIGH = 2. The library reads each value through the pointer as
  // the base type, so the loop variable must be an 8-bit integer.
  for (std::int8_t v = 0; v < 3; ++v) H5Tenum_insert(level, v == 0 ? "LOW" : v == 1 ? "MIDDLE" : "HIGH", &v);
  const hsize_t three = 3;
  const hid_t triple = H5Tarray_create2(H5T_NATIVE_FLOAT, 1, &three);
  // The 24 bytes leave gaps: count takes 0 to 3, level byte 4, point 8 to 19, and bytes 5 to 7 and
  // 20 to 23 belong to no member.
  const hid_t rec = H5Tcreate(H5T_COMPOUND, 24);
  H5Tinsert(rec, "count", 0, H5T_NATIVE_INT32);
  H5Tinsert(rec, "level", 4, level);
  H5Tinsert(rec, "point", 8, triple);
  // Must come before the dataset is created: from here on rec stands for the type stored in the
  // file, and the records dataset refers to it instead of carrying its own description.
  H5Tcommit2(f, "record_type", rec, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  const hid_t levels = H5Tvlen_create(level);
  const hsize_t two = 2;
  const hid_t pair = H5Screate_simple(1, &two, nullptr);
  // Both datasets are closed without a write, so their elements read as the default fill value;
  // the seed is about the datatypes, not the data.
  H5Dclose(H5Dcreate2(f, "records", rec, pair, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  H5Dclose(H5Dcreate2(f, "levels", levels, scalar, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  a = H5Acreate2(f, "level", level, scalar, H5P_DEFAULT, H5P_DEFAULT);
  const std::int8_t high = 2;
  H5Awrite(a, level, &high);
  H5Aclose(a);
  H5Sclose(pair), H5Tclose(levels), H5Tclose(rec), H5Tclose(triple), H5Tclose(level);
  H5Tclose(text), H5Sclose(scalar), H5Fclose(f);
}

/// A TIFF of `pages` pages of rows x cols pixels with `spp` samples of `bits` bits: a ramp.
/// `tile` > 0 stores the pages in tiles of that size, else in strips of `rows_per_strip`.
struct TiffSeed {
  // The image size, in pixels. With the default 4 rows per strip, 6 rows make one full strip and a
  // last one of 2 rows.
  std::uint32_t rows = 6, cols = 10;
  int pages = 1;
  std::uint16_t bits = 8, spp = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK,
                compression = COMPRESSION_NONE;
  std::uint32_t rows_per_strip = 4, tile = 0;
  // Marks the last sample as alpha. It is already counted in spp, so grey with alpha needs spp = 2
  // and RGB with alpha spp = 4.
  bool alpha = false;
};

// Each page goes through the same order: the tags, then the pixel data, then the directory. The
// tags come first because libtiff works out strip and tile sizes and the codec from them. Nothing
// is written when the file cannot be opened.
void write_tiff_seed(const QString& path, const TiffSeed& s) {
  TIFF* t = TIFFOpen(path.toLocal8Bit().constData(), "w");
  if (!t) return;
  // Bytes per pixel, for whole-byte samples only, since bits / 8 rounds down: 16 bits with 4
  // samples give 8 bytes.
  const std::size_t pixel = static_cast<std::size_t>(s.bits / 8) * s.spp;
  for (int page = 0; page < s.pages; ++page) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, s.pages > 1 ? FILETYPE_PAGE : 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.cols);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    if (s.alpha) {
      // Unassociated alpha means that the colour samples are not multiplied by it. The tag takes a
      // count and a pointer, hence the array of one.
      const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (s.tile) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
      // A TIFF tile is stored at full size even where it reaches past the image, so one buffer
      // serves all of them. For 16-bit grey and a tile of 16 it has 16 * 16 * 2 = 512 bytes.
      std::vector<std::uint8_t> tile(s.tile * s.tile * pixel);
      for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(i * 13 + page);
      // Steps over the tile origins. An image of 20 x 40 with tiles of 16 has origins at rows 0
      // and 16 and columns 0, 16 and 32, so six tiles, each with the same contents within a page.
      for (std::uint32_t y = 0; y < s.rows; y += s.tile)
        for (std::uint32_t x = 0; x < s.cols; x += s.tile) TIFFWriteTile(t, tile.data(), x, y, 0, 0);
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
      std::vector<std::uint8_t> strip(s.rows_per_strip * s.cols * pixel);
      for (std::uint32_t y = 0, k = 0; y < s.rows; y += s.rows_per_strip, ++k) {
        // The last strip holds only the rows that are left: for 6 rows and strips of 4, the strip
        // at y = 4 has n = 2. The buffer is still filled whole, but only n rows of it are written.
        const std::uint32_t n = std::min(s.rows_per_strip, s.rows - y);
        // The pattern fills bytes, not samples, and wraps at 256. The y term makes the strips
        // differ and the page term shifts every byte by one from page to page: the strip at y = 4
        // of page 0 starts with 4 * 5 * 7 = 140.
        for (std::size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<std::uint8_t>((i + y * 5) * 7 + page);
        TIFFWriteEncodedStrip(t, k, strip.data(), static_cast<tmsize_t>(n * s.cols * pixel));
      }
    }
    // Ends the page and begins a new, empty directory, which is why the loop sets every tag again.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

/// A PNG of rows x cols pixels of the colour type and bit depth, optionally interlaced, with a
/// palette (palette types), a transparency chunk and a compressed and a plain text chunk.
struct PngSeed {
  // The order of the fields matters: the table in write_raster_seeds fills them by position as
  // rows, cols, depth, type, interlaced, trns, text.
  png_uint_32 rows = 5, cols = 9;
  int depth = 8, type = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false, trns = false, text = false;
};

void write_png_seed(const QString& path, const PngSeed& s) {
  FILE* fp = std::fopen(path.toLocal8Bit().constData(), "wb");
  if (!fp) return;
  // No error handlers are passed, so libpng uses its own, which print a message and jump back to
  // the setjmp below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // setjmp returns 0 at first; a libpng error in a later call comes back here with a nonzero
  // value, and the block then releases the structures and closes the file. The test of info comes
  // first so that setjmp never touches a null png.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, s.cols, s.rows, s.depth, s.type, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[16];
  for (int i = 0; i < 16; ++i)
    palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16), static_cast<png_byte>(i * 5)};
  // A palette may not have more entries than the bit depth can index: depth 2 gives 4 colours and
  // depth 4 gives 16, which is also the size of the array.
  if (s.type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, std::min(16, 1 << s.depth));
  if (s.trns) {
    // Palette images take one alpha per entry, here for the first four; grey and RGB images take
    // instead a single key colour that counts as transparent. PNG does not allow this chunk with
    // an alpha channel, so the seeds that set trns have none.
    png_byte alpha[4] = {0, 128, 255, 64};
    png_color_16 key{};
    key.gray = 1;
    key.red = 2, key.green = 3, key.blue = 4;
    png_set_tRNS(png, info, alpha, s.type == PNG_COLOR_TYPE_PALETTE ? 4 : 0, &key);
  }
  if (s.text) {
    png_text texts[2] = {};
    // The casts are needed because png_text has non-const pointers. png_set_text copies the
    // strings, so the local array need not outlive this block.
    texts[0].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[0].key = const_cast<char*>("Comment");
    texts[0].text = const_cast<char*>("a plain note");
    texts[1].compression = PNG_TEXT_COMPRESSION_zTXt;
    texts[1].key = const_cast<char*>("Description");
    texts[1].text = const_cast<char*>("a compressed note, compressed note, compressed note");
    png_set_text(png, info, texts, 2);
  }
  // Writes the header and the chunks set so far, so the palette, transparency and text must be set
  // before this call.
  png_write_info(png, info);
  const int channels = s.type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : s.type == PNG_COLOR_TYPE_RGB      ? 3
                       : s.type == PNG_COLOR_TYPE_RGBA     ? 4
                                                           : 1;
  // Rounds up to whole bytes: 9 pixels of 1 bit need 2 bytes, and 9 RGB pixels of 16 bits need 54.
  const std::size_t row_bytes = (static_cast<std::size_t>(s.cols) * channels * s.depth + 7) / 8;
  std::vector<png_byte> image(row_bytes * s.rows);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<png_byte>(i * 11);
  std::vector<png_bytep> rows(s.rows);
  for (png_uint_32 y = 0; y < s.rows; ++y) rows[y] = image.data() + y * row_bytes;
  // Takes all rows at once because libpng makes the seven Adam7 passes itself, going over the full
  // image for each.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(fp);
}

void write_raster_seeds(const QDir& raster) {
  // Our writers: label stacks (8-bit palette, deflate, a description), volume stacks of every
  // element type (uncompressed strips, one and several pages), a palette PNG.
  FileIO::write_stack_image_file(raster.filePath("labels.tif"), ramp(nd::DType::u8, {3, 6, 10}),
                                 nd::List{nd::List{0, 0, 0}, nd::List{255, 0, 0}, nd::List{0, 255, 0}},
                                 nd::Dict{{"map_names", nd::List{"a", "b", "c"}}, {"total_maps", 3}, {"original_depth", 1}});
  FileIO::write_stack_image_file(raster.filePath("label_page.tif"), ramp(nd::DType::u8, {6, 10}));
  const nd::DType types[] = {nd::DType::u8, nd::DType::u16, nd::DType::i16, nd::DType::u32,
                             nd::DType::i32, nd::DType::f32, nd::DType::f64, nd::DType::u64};
  int k = 0;
  for (const nd::DType t : types) {
    // Even k gives a single 5 x 7 page and odd k two such pages, so volume0.tif has one page and
    // volume1.tif two. The counter advances only in the file name below.
    const nd::Shape shape = k % 2 ? nd::Shape{2, 5, 7} : nd::Shape{5, 7};
    FileIO::write_volume_data(raster.filePath(QStringLiteral("volume%1.tif").arg(k++)), ramp(t, shape));
  }
  FileIO::write_image_file(raster.filePath("palette.png"), ramp(nd::DType::u8, {6, 10}),
                           nd::List{nd::List{0, 0, 0}, nd::List{255, 128, 0}});
  // TIFF modes of other writers.
  TiffSeed grey_alpha;
  grey_alpha.spp = 2, grey_alpha.alpha = true, grey_alpha.pages = 2, grey_alpha.compression = COMPRESSION_ADOBE_DEFLATE;
  write_tiff_seed(raster.filePath("grey_alpha.tif"), grey_alpha);
  TiffSeed rgb;
  rgb.spp = 3, rgb.photometric = PHOTOMETRIC_RGB, rgb.compression = COMPRESSION_LZW;
  write_tiff_seed(raster.filePath("rgb_lzw.tif"), rgb);
  TiffSeed rgba16;
  rgba16.spp = 4, rgba16.bits = 16, rgba16.alpha = true, rgba16.photometric = PHOTOMETRIC_RGB,
  rgba16.compression = COMPRESSION_PACKBITS;
  write_tiff_seed(raster.filePath("rgba16_packbits.tif"), rgba16);
  TiffSeed tiled;
  // The 20 x 40 image is no multiple of the tile size: its 2 x 3 tiles cover 32 x 48 pixels, so
  // the last row and column of tiles reach past the edge.
  tiled.bits = 16, tiled.tile = 16, tiled.rows = 20, tiled.cols = 40, tiled.pages = 2, tiled.compression = COMPRESSION_ADOBE_DEFLATE;
  write_tiff_seed(raster.filePath("tiled16.tif"), tiled);
  TiffSeed white;
  white.photometric = PHOTOMETRIC_MINISWHITE, white.format = SAMPLEFORMAT_INT;
  write_tiff_seed(raster.filePath("miniswhite_i8.tif"), white);
  TiffSeed float32;
  // The samples are just the byte ramp read as floats, starting with the bytes 0, 7, 14, 21, and
  // not a ramp of numbers.
  float32.bits = 32, float32.format = SAMPLEFORMAT_IEEEFP, float32.pages = 3, float32.compression = COMPRESSION_LZW;
  write_tiff_seed(raster.filePath("float32_lzw.tif"), float32);
  // PNG modes.
  const struct {
    const char* name;
    PngSeed seed;
  } pngs[] = {
      {"grey1.png", {5, 9, 1, PNG_COLOR_TYPE_GRAY}},
      {"grey4_trns.png", {5, 9, 4, PNG_COLOR_TYPE_GRAY, false, true}},
      {"grey8_text.png", {5, 9, 8, PNG_COLOR_TYPE_GRAY, false, false, true}},
      {"grey16.png", {5, 9, 16, PNG_COLOR_TYPE_GRAY}},
      {"grey_alpha8.png", {5, 9, 8, PNG_COLOR_TYPE_GRAY_ALPHA}},
      {"grey_alpha16_interlaced.png", {9, 11, 16, PNG_COLOR_TYPE_GRAY_ALPHA, true}},
      {"rgb8_interlaced.png", {9, 11, 8, PNG_COLOR_TYPE_RGB, true}},
      {"rgb16_trns.png", {5, 9, 16, PNG_COLOR_TYPE_RGB, false, true}},
      {"rgba8.png", {5, 9, 8, PNG_COLOR_TYPE_RGBA}},
      {"palette2_trns.png", {5, 9, 2, PNG_COLOR_TYPE_PALETTE, false, true}},
      {"palette4_interlaced.png", {9, 11, 4, PNG_COLOR_TYPE_PALETTE, true}},
  };
  // The interlaced seeds are 9 rows by 11 columns, more than the 8 x 8 cell of Adam7, so every
  // pass has pixels and some cells are cut off.
  for (const auto& p : pngs) write_png_seed(raster.filePath(p.name), p.seed);
}

}  // namespace

// Returns 2 on wrong usage, 1 when a writer throws and 0 otherwise. Seeds written before an
// exception stay on disk.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const QDir root(QString::fromLocal8Bit(argv[1]));
  // Creates the target's folder with any missing parents; one that already exists is kept with its
  // files.
  auto dir = [&](const char* name) {
    QDir().mkpath(root.filePath(name));
    return QDir(root.filePath(name));
  };
  try {
    const QDir mat = dir("mat"), kvd = dir("kvd"), json = dir("curve_json"), adat = dir("adat"),
               oct = dir("oct_containers"), img = dir("img_name"), desc = dir("tiff_description"),
               raster = dir("raster");
    FileIO::write_mat_file(mat.filePath("record.mat"), record());
    FileIO::write_mat_file(mat.filePath("curves.mat"), curve_set());
    // The first key starts with a digit and has spaces, so it is not a valid MATLAB variable name.
    FileIO::write_mat_file(mat.filePath("odd keys.mat"), nd::Dict{{"1 odd key", 1}, {"v", ramp(nd::DType::i16, {3, 2})}});
    write_v73(mat.filePath("v73.mat"));
    zolvix::fileio::write_mat_file_as(mat.filePath("record_v73.mat"), record(), zolvix::fileio::MatVersion::v73);
    FileIO::write_kvd_file(kvd.filePath("record.kvd"), record());
    write_foreign_kvd(kvd.filePath("foreign.kvd"));
    FileIO::write_kvd_file(kvd.filePath("curves.kvd"), curve_set());
    FileIO::write_kvd_file(kvd.filePath("compressed_labels.kvd"), compressed_labels());
    write_typed_kvd(kvd.filePath("typed.kvd"));
    FileIO::write_curve_json_file(json.filePath("curves.json"), curve_set());
    FileIO::write_curve_json_file(json.filePath("record.json"), nd::Dict{{"curve", curve_set()}});
    FileIO::write_curve_adat_file(adat.filePath("curves.adat"), curve_set());
    // Loose lists of numbers long enough to be read into arrays, and ones that end as lists.
    {
      std::string ints, floats;
      // Builds 70 integers from -900 to 1653 in steps of 37, and 70 decimals from 0.25 to 69.25.
      // The text below uses them as a pure list each, as a list that ends in 2.5 and null, and as
      // two rows of a nested list.
      for (int i = 0; i < 70; ++i) {
        ints += (i ? "," : "") + std::to_string(i * 37 - 900);
        floats += (i ? "," : "") + std::to_string(i) + ".25";
      }
      const std::string text = R"({"curves": {"ILM": [[1, 2]]}, "i": [)" + ints + R"(], "f": [)" + floats +
                               R"(], "m": [)" + ints + R"(, 2.5, null], "r": [[)" + ints + "], [" + floats + "]]}";
      put(json.filePath("loose_lists.json"), QByteArray::fromStdString(text));
      put(desc.filePath("timestamps"), QByteArray::fromStdString(R"({"app_name": "Voxmark", "t": [)" + floats + "]}"));
    }
    const char* const suffixes[] = {".oct", ".foct", ".ioct", ".ssada", ".octa"};
    const nd::DType types[] = {nd::DType::u8, nd::DType::u16, nd::DType::f32, nd::DType::i16, nd::DType::f64};
    // The suffix and the element type are paired by index, so both tables must keep five entries.
    for (int k = 0; k < 5; ++k) {
      const QString tmp = oct.filePath(QStringLiteral("tmp") + suffixes[k]);
      FileIO::write_raw_volume(tmp, ramp(types[k], {2, 3, 4}));
      // The seed's name has no suffix, so k is put in front of the file's bytes as a single byte.
      // Changing the order of the suffixes changes what that byte stands for.
      put(oct.filePath(QStringLiteral("volume%1").arg(k)), QByteArray(1, static_cast<char>(k)) + read_all(tmp));
      // Removed so that the folder keeps only the prefixed copy.
      QFile::remove(tmp);
    }
    // Each seed is a line of text with a size in it, then the data after the newline: 24 bytes are
    // three times 4 x 2, and 64 bytes four times 16 x 1.
    put(img.filePath("cube"), QByteArray("scan_4x2\n") + QByteArray(24, '\x07'));
    put(img.filePath("cube_wide"), QByteArray("oct 16X1 left\n") + QByteArray(64, '\x01'));
    put(desc.filePath("two_maps"),
        R"({"app_name": "Voxmark", "map_names": ["layer one", "two"], "total_maps": 2, "original_depth": 1, "notes": "n"})");
    // The total is written as the decimal 2.0 and does not match the single name in the list.
    put(desc.filePath("one_map"), R"({"map_names": ["a"], "total_maps": 2.0, "labels": {"1": [255, 0, 0]}})");
    put(desc.filePath("text"), "just a text");
    write_raster_seeds(raster);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
