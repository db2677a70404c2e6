// The file-type table: which reader each kind of read picks for a file, what a drop accepts,
// and the suffix a label-map save completes.
#include <gtest/gtest.h>

#include "qt_printers.h"
#include "zolvix_ext_voxmark/core/file_types.h"
#include "zolvix_ext_voxmark/io/file_table.h"

using namespace voxmark::io;

// Each row gives one path and the answers expected from five separate lookups, so a changed
// extension shows up in every kind of read. For "/d/scan.mat" the curve and record lookups both
// give Mat, the octa lookup gives MatOcta, and a drop takes it.
TEST(FileTable, EachReadPicksTheReaderOfTheFilesType) {
  struct Case {
    const char* path;
    CurveReader curves;
    OctaReader octa;
    RecordReader record;
    // The two flags are independent of the readers: ".json" has a curve reader but is refused as a
    // drop, while ".png", ".foct" and ".img" are accepted although all three lookups give None.
    bool drop, octaByName;
  };
  const Case cases[] = {
      {"/d/seg.json", CurveReader::Json, OctaReader::None, RecordReader::None, false, false},
      {"/d/.json", CurveReader::Json, OctaReader::None, RecordReader::None, false, false},
      {"/d/scan.dcm", CurveReader::Dicom, OctaReader::Dicom, RecordReader::None, true, false},
      {"/d/scan.mat", CurveReader::Mat, OctaReader::MatOcta, RecordReader::Mat, true, false},
      {"/d/scan.kvd", CurveReader::Kvd, OctaReader::None, RecordReader::Kvd, true, false},
      {"/d/seg.adat", CurveReader::Adat, OctaReader::None, RecordReader::None, true, false},
      {"/d/angio.ssada", CurveReader::None, OctaReader::Ssada, RecordReader::None, true, true},
      {"/d/angio.octa", CurveReader::None, OctaReader::Octa, RecordReader::None, true, true},
      {"/d/stack.tif", CurveReader::None, OctaReader::StackImage, RecordReader::None, true, false},
      {"/d/stack.tiff", CurveReader::None, OctaReader::StackImage, RecordReader::None, true, false},
      {"/d/labels.png", CurveReader::None, OctaReader::None, RecordReader::None, true, false},
      {"/d/scan.foct", CurveReader::None, OctaReader::None, RecordReader::None, true, false},
      {"/d/scan.img", CurveReader::None, OctaReader::None, RecordReader::None, true, false},
      {"/d/notes.txt", CurveReader::None, OctaReader::None, RecordReader::None, false, false},
      {"/d/noext", CurveReader::None, OctaReader::None, RecordReader::None, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(curveReaderFor(c.path), c.curves);
    EXPECT_EQ(octaReaderFor(c.path), c.octa);
    EXPECT_EQ(recordReaderFor(c.path), c.record);
    EXPECT_EQ(isDropExtension(c.path), c.drop);
    EXPECT_EQ(isOctaByName(c.path), c.octaByName);
  }
  // Detection knows exactly the extensions a drop accepts.
  EXPECT_EQ(voxmark::core::detectedExtensions(), dropExtensions());
}

// The form depends on the chosen filter and the typed suffix together. The MAT filter overrides a
// typed ".kvd", but the TIFF filter gives way to a typed ".Mat".
TEST(FileTable, ALabelMapSaveCompletesTheSuffixOfTheChosenForm) {
  struct Case {
    const char* filter;
    const char* path;
    SaveAs format;
    const char* saved;
  };
  const char* tiffs = "TIFF Files (*.tiff *.tif)";
  const char* mats = "MAT Files (*.mat)";
  const char* kvds = "KVD Files (*.kvd)";
  const char* all = "All Files (*)";
  // A missing suffix is appended and never replaces the typed one: "/d/x.tiff" under the MAT
  // filter becomes "/d/x.tiff.mat". A suffix that already fits is matched without regard to case
  // and keeps its spelling, as "/d/x.TIF" shows. With no deciding filter or suffix the result is a
  // stack.
  const Case cases[] = {
      {tiffs, "/d/x", SaveAs::Stack, "/d/x.tiff"},
      {tiffs, "/d/x.TIF", SaveAs::Stack, "/d/x.TIF"},
      {tiffs, "/d/x.tiff", SaveAs::Stack, "/d/x.tiff"},
      {tiffs, "/d/x.Mat", SaveAs::Mat, "/d/x.Mat"},  // a typed record suffix is kept
      {mats, "/d/x", SaveAs::Mat, "/d/x.mat"},
      {mats, "/d/x.tiff", SaveAs::Mat, "/d/x.tiff.mat"},
      {mats, "/d/x.kvd", SaveAs::Mat, "/d/x.kvd.mat"},  // the ".mat" form wins
      {kvds, "/d/x", SaveAs::Kvd, "/d/x.kvd"},
      {kvds, "/d/x.KVD", SaveAs::Kvd, "/d/x.KVD"},
      {all, "/d/x.kvd", SaveAs::Kvd, "/d/x.kvd"},
      {all, "/d/x.png", SaveAs::Stack, "/d/x.png.tiff"},
      {"", "/d/x", SaveAs::Stack, "/d/x.tiff"},
  };
  for (const Case& c : cases) {
    // The filter belongs in the trace because the path alone is ambiguous: "/d/x" occurs in four
    // rows with different filters.
    SCOPED_TRACE(std::string(c.filter) + " | " + c.path);
    const auto [format, saved] = labelMapSaveTarget(c.filter, c.path);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(saved, QString(c.saved));
  }
}
