// File-type detection with the host readers on files written by the host writers.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "qt_printers.h"
#include "zolvix/utils/fileIO.h"
#include "zolvix_ext_voxmark/file_types_host.h"

using namespace voxmark::core;
using zolvix::FileIO;
using T = DroppedFileType;

TEST(FileTypesHost, FilesWrittenByTheHost) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const FileTypeReaders readers = hostFileTypeReaders();
  const nd::Array vol = nd::Array::full<std::uint8_t>({2, 3, 4}, 1);
  const nd::Array page = nd::Array::full<std::uint8_t>({3, 4}, 2);
  auto p = [&](const char* name) { return dir.filePath(name); };

  FileIO::write_kvd_file(p("label.kvd"), nd::Dict{{"label", nd::Value(vol)}});
  FileIO::write_kvd_file(p("vol.KVD"), nd::Dict{{"oct", nd::Value(vol)}});
  FileIO::write_mat_file(p("octa.mat"), nd::Dict{{"octa", nd::Value(vol)}});
  // A MAT file has no 1-D arrays (a vector comes back as 1 x n), so a file without volume
  // variables is one holding only a text.
  FileIO::write_mat_file(p("notes.mat"), nd::Dict{{"notes", nd::Value("hello")}});
  FileIO::write_stack_image_file(p("labels.tif"), vol, nd::Value(nd::Array::full<std::uint8_t>({4, 3}, 9)),
                                 nd::Value(nd::Dict{{"map_names", nd::Value(nd::List{nd::Value("A")})},
                                                    {"total_maps", nd::Value(1)}}));
  nd::Array colours(nd::DType::u8, {3, 3});
  for (int i = 0; i < 9; ++i) colours.data<std::uint8_t>()[i] = std::uint8_t(40 * i + (i % 3) * 7);
  FileIO::write_image_file(p("palette.png"), page, nd::Value(colours));
  QImage grey(4, 3, QImage::Format_Grayscale8);
  grey.fill(7);
  ASSERT_TRUE(grey.save(p("grey.png")));
  {
    // A grey volume whose description is JSON nested past the bound: a volume all the same.
    TIFF* t = TIFFOpen(p("deep.tif").toLocal8Bit().constData(), "w");
    ASSERT_NE(t, nullptr);
    const std::string deep = std::string(150, '[') + std::string(150, ']');
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, deep.c_str());
    ASSERT_GE(TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(page.data<std::uint8_t>()), 12), 0);
    TIFFClose(t);
  }
  {
    QFile junk(p("junk.kvd"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not an hdf5 file at all");
  }

  struct Case {
    const char* file;
    std::optional<T> expected;
  } cases[] = {{"label.kvd", T::Label},     {"vol.KVD", T::Volume},     {"octa.mat", T::Octa},
               {"notes.mat", std::nullopt},  {"labels.tif", T::Label},   {"palette.png", T::Label},
               {"grey.png", T::Unknown},    {"junk.kvd", std::nullopt},  {"deep.tif", T::Volume}};
  for (const Case& c : cases) {
    const auto got = _detect_file_type(p(c.file), readers, QStringLiteral("Voxmark"));
    EXPECT_EQ(got, c.expected) << c.file << ": got " << (got ? toText(*got).toStdString() : "nothing");
  }
}
