// File-type detection of dropped files: extensions, marker keys, reader failures, and the
// question about files of undetermined kind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <stdexcept>

#include "qt_printers.h"
#include "zolvix_ext_voxmark/core/file_types.h"

using namespace voxmark::core;
using nd::Array;
using nd::Dict;
using nd::Value;
using T = DroppedFileType;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_file_types {

namespace {

// Creates a one-byte file and returns its path. The file has to exist, since detection gives
// nothing for a missing path, but its content is irrelevant because the fake readers supply the
// results. The local QFile closes on return, before the path is used.
QString touch_file(const QTemporaryDir& dir, const QString& name) {
  const QString p = dir.filePath(name);
  QFile f(p);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns a QString.
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
  return p;
}

Array arr(nd::Shape shape) { return Array(nd::DType::u8, std::move(shape)); }

/// Readers that give canned results and count their calls.
struct FakeReaders {
  // A default Value stands for a reader that returned nothing usable; the "mat none" and "kvd not
  // a mapping" rows set it explicitly.
  Value kvd, mat, adat;
  StackImageMarkers stack;
  std::optional<Array> png;
  // When set, every reader throws, which stands for a damaged or unreadable file.
  bool fail = false;
  int calls = 0;

  // The returned callbacks hold a pointer to this object, so it must outlive them and stay where
  // it is. They look up the canned values when called, not when they are created.
  FileTypeReaders readers() {
    FileTypeReaders r;
    // Counts before it throws, so a failed read is counted too. Each callback gets its own copy of
    // the guard, but every copy points at the same object and so shares one counter.
    auto guard = [this] {
      ++calls;
      if (fail) throw std::runtime_error("unreadable");
    };
    r.read_kvd_file = [this, guard](const QString&) { guard(); return kvd; };
    r.read_mat_file = [this, guard](const QString&) { guard(); return mat; };
    r.read_curve_adat_file = [this, guard](const QString&) { guard(); return adat; };
    r.read_stack_image_file = [this, guard](const QString&) { guard(); return stack; };
    r.read_image_file_idx = [this, guard](const QString&) { guard(); return png; };
    return r;
  }
};

// The static string keeps the returned pointer valid after the call. The next call overwrites it,
// so two results must not be used in one message.
const char* text_of(const std::optional<T>& t) {
  static std::string s;
  s = t ? toText(*t).toStdString() : std::string("nothing");
  return s.c_str();
}

}  // namespace

// The classification table below covers the same number: thirteen different extensions apart from
// ".json". A new extension needs this count raised and should get rows there.
TEST(FileTypes, DetectedExtensions) {
  // The extension rule itself is tested with the other path helpers (tests/utils/test_paths.cpp).
  EXPECT_EQ(detectedExtensions().size(), 13);
}

// Runs detection on real paths with canned reader results, and checks both the kind found and
// whether a reader was called for it.
TEST(FileTypes, ClassificationTable) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A record counts as a label map through its "maps" key, even with an empty dictionary behind
  // it. The setups that use it capture it by reference, so it must be declared before the table
  // and outlive it.
  Dict label_record{{"maps", Value(Dict{})}};
  struct Case {
    const char* what;
    const char* file;
    // Left empty for files decided by name; such a row runs with the default canned values.
    std::function<void(FakeReaders&)> setup;
    // The application name passed to detection. A .mat record is looked up under its lower-case
    // form: the key "voxmark" is found for both "Voxmark" and "voxmark", but the key "Voxmark" is
    // not.
    const char* app;
    // An empty optional means that the kind could not be determined, which is a different answer
    // from T::Unknown: a .png without an image gives Unknown, a .mat without markers gives
    // nothing.
    std::optional<T> expected;
    bool reads;
  };
  // Several rows fix an order of checks. A .mat with both "curve" and "label" is a Label; an
  // "octa" that is a list is passed over for a 3-D "oct"; a 1-D "oct" is passed over for a 2-D
  // "data". The fallbacks differ by format: a .kvd that is no mapping is still a Volume, while a
  // .mat without one gives nothing. A tool-name value of 3 ends in nothing even though "curve" is
  // present.
  const Case cases[] = {
      // By name alone, never opened.
      {"ssada", "a.ssada", {}, "Voxmark", T::Octa, false},
      {"octa upper case", "a.OCTA", {}, "Voxmark", T::Octa, false},
      {"foct", "a.foct", {}, "Voxmark", T::Volume, false},
      {"oct", "a.oct", {}, "Voxmark", T::Volume, false},
      {"ioct", "a.ioct", {}, "Voxmark", T::Volume, false},
      {"dcm", "a.dcm", {}, "Voxmark", T::Volume, false},
      {"img", "a.img", {}, "Voxmark", T::Volume, false},
      {"whole name .octa has no extension", ".octa", {}, "Voxmark", std::nullopt, false},
      {"json curves are not detected", "c.json", {}, "Voxmark", std::nullopt, false},
      // .kvd
      {"kvd record under label", "scan.KVD", [](FakeReaders& f) { f.kvd = Dict{{"label", arr({2, 2, 2})}}; },
       "Voxmark", T::Label, true},
      {"kvd only oct", "a.kvd", [](FakeReaders& f) { f.kvd = Dict{{"oct", arr({2, 2, 2})}}; }, "Voxmark", T::Volume, true},
      {"kvd not a mapping", "a.kvd", [](FakeReaders& f) { f.kvd = Value(); }, "Voxmark", T::Volume, true},
      {"kvd record under the tool name", "a.kvd",
       [&](FakeReaders& f) { f.kvd = Dict{{"voxmark", Value(label_record)}}; }, "Voxmark", T::Label, true},
      {"kvd curves", "a.kvd", [](FakeReaders& f) { f.kvd = Dict{{"curves", Value(Dict{})}}; }, "Voxmark",
       T::Segmentation, true},
      {"kvd tool-name value that cannot be searched", "a.kvd",
       [](FakeReaders& f) { f.kvd = Dict{{"voxmark", Value(3)}, {"curve", Value(Dict{})}}; }, "Voxmark",
       std::nullopt, true},
      {"kvd tool-name list holding maps", "a.kvd",
       [](FakeReaders& f) { f.kvd = Dict{{"voxmark", Value(nd::List{Value("maps")})}}; }, "Voxmark", T::Label, true},
      // .mat
      {"mat record under voxmark, app Voxmark", "a.mat",
       [&](FakeReaders& f) { f.mat = Dict{{"voxmark", Value(label_record)}}; }, "Voxmark", T::Label, true},
      {"mat record under voxmark, app voxmark", "a.mat",
       [&](FakeReaders& f) { f.mat = Dict{{"voxmark", Value(label_record)}}; }, "voxmark", T::Label, true},
      {"mat record under Voxmark is not found", "a.mat",
       [&](FakeReaders& f) { f.mat = Dict{{"Voxmark", Value(label_record)}}; }, "Voxmark", std::nullopt, true},
      {"mat octa array", "a.mat", [](FakeReaders& f) { f.mat = Dict{{"octa", arr({2, 2, 2})}}; }, "Voxmark",
       T::Octa, true},
      {"mat octa list, oct 3-D", "a.mat",
       [](FakeReaders& f) { f.mat = Dict{{"octa", Value(nd::List{})}, {"oct", arr({2, 2, 2})}}; }, "Voxmark",
       T::Volume, true},
      {"mat oct 1-D, data 2-D", "a.mat",
       [](FakeReaders& f) { f.mat = Dict{{"oct", arr({4})}, {"data", arr({2, 2})}}; }, "Voxmark", T::Volume, true},
      {"mat only a 1-D oct", "a.mat", [](FakeReaders& f) { f.mat = Dict{{"oct", arr({4})}}; }, "Voxmark",
       std::nullopt, true},
      {"mat imgMat", "a.mat", [](FakeReaders& f) { f.mat = Dict{{"imgMat", arr({3, 3})}}; }, "Voxmark",
       T::Volume, true},
      {"mat empty", "a.mat", [](FakeReaders& f) { f.mat = Dict{}; }, "Voxmark", std::nullopt, true},
      {"mat none", "a.mat", [](FakeReaders& f) { f.mat = Value(); }, "Voxmark", std::nullopt, true},
      {"mat label before curve", "a.mat",
       [](FakeReaders& f) { f.mat = Dict{{"curve", Value(Dict{})}, {"label", arr({2, 2, 2})}}; }, "Voxmark",
       T::Label, true},
      {"mat curve", "a.mat", [](FakeReaders& f) { f.mat = Dict{{"curve", Value(Dict{})}}; }, "Voxmark",
       T::Segmentation, true},
      // .tif / .tiff
      {"tiff label stack", "a.tiff",
       [](FakeReaders& f) { f.stack.description = Dict{{"map_names", Value(nd::List{})}, {"total_maps", Value(1)}}; },
       "Voxmark", T::Label, true},
      {"tif app_name in capitals", "a.tif",
       [](FakeReaders& f) { f.stack.description = Dict{{"app_name", Value("VOXMARK")}}; }, "Voxmark", T::Label, true},
      {"tif only map_names, no palette", "a.tif",
       [](FakeReaders& f) { f.stack.description = Dict{{"map_names", Value(nd::List{})}}; }, "Voxmark", T::Volume,
       true},
      {"tif palette", "a.tif", [](FakeReaders& f) { f.stack.colormap = arr({256, 3}); }, "Voxmark", T::Label, true},
      {"tif text description, no palette", "a.tif", [](FakeReaders& f) { f.stack.description = Value("hello"); },
       "Voxmark", T::Volume, true},
      {"tif app_name not a text", "a.tif",
       [](FakeReaders& f) { f.stack.description = Dict{{"app_name", Value(1)}}; }, "Voxmark", std::nullopt, true},
      // .png
      {"png image", "a.png", [](FakeReaders& f) { f.png = arr({2, 2}); }, "Voxmark", T::Label, true},
      {"png nothing", "a.png", [](FakeReaders& f) { f.png.reset(); }, "Voxmark", T::Unknown, true},
      // .adat
      {"adat curve", "a.adat", [](FakeReaders& f) { f.adat = Dict{{"curve", Value(Dict{})}}; }, "Voxmark",
       T::Segmentation, true},
      {"adat without curves", "a.adat", [](FakeReaders& f) { f.adat = Dict{{"x", Value(1)}}; }, "Voxmark",
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A fresh fake for each row keeps canned values and the call count from leaking into the next
    // one.
    FakeReaders fake;
    // Calling an empty std::function throws, so rows without a setup are skipped here.
    if (c.setup) c.setup(fake);
    // Many rows share a name such as "a.mat"; opening for writing truncates the earlier file, so
    // reuse does no harm.
    const QString path = touch_file(dir, c.file);
    const auto got = _detect_file_type(path, fake.readers(), c.app);
    EXPECT_EQ(got, c.expected) << c.what << ": got " << text_of(got);
    // Exactly one call is allowed for files that must be opened, and none for those decided by
    // name, so a needless second read fails too.
    EXPECT_EQ(fake.calls, c.reads ? 1 : 0) << c.what;
  }
}

TEST(FileTypes, ReaderFailuresAndMissingFilesGiveNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // These six are the extensions whose kind depends on what a reader returns; the others are
  // decided by name and cannot fail this way.
  for (const char* name : {"a.kvd", "a.tif", "a.tiff", "a.png", "a.mat", "a.adat"}) {
    FakeReaders fake;
    fake.fail = true;
    // Creating the file here also serves the next check, which uses the same path: its empty
    // result must come from the unwired reader and not from a missing file.
    EXPECT_EQ(_detect_file_type(touch_file(dir, name), fake.readers()), std::nullopt) << name;
    // A reader that is not wired counts as a failing one.
    EXPECT_EQ(_detect_file_type(dir.filePath(name), FileTypeReaders{}), std::nullopt) << name;
  }
  // This fake does not fail, so the empty results below must come from the checks on the path
  // itself.
  FakeReaders fake;
  // The first two would be decided by name if they existed, which shows that existence is required
  // even where no reader is needed.
  for (const char* name : {"missing.octa", "missing.foct", "missing.kvd"})
    EXPECT_EQ(_detect_file_type(dir.filePath(name), fake.readers()), std::nullopt) << name;
  // A directory named like a volume must not be taken for one, though its extension alone would
  // say so.
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.oct"));
  EXPECT_EQ(_detect_file_type(dir.filePath("folder.oct"), fake.readers()), std::nullopt);
  EXPECT_EQ(_detect_file_type(QString(), fake.readers()), std::nullopt);
  // None of the bad paths may reach a reader, "missing.kvd" included.
  EXPECT_EQ(fake.calls, 0);
}

// Covers the question asked about undetermined files: the text with its limit on listed names, and
// how the answer divides the files.
TEST(FileTypes, PromptTextAndChoice) {
  auto paths = [](int n) {
    QStringList l;
    for (int i = 1; i <= n; ++i) l << QStringLiteral("/data/f%1.xyz").arg(i);
    return l;
  };
  // Takes the part after the last slash, so "/data/f1.xyz" becomes "<f1.xyz>". The brackets prove
  // that the prompt uses the given function for its names.
  auto short_name = [](const QString& p) { return QStringLiteral("<") + p.section('/', -1) + ">"; };
  const QString head = QStringLiteral("Could not automatically determine the type for the dropped file(s).\n\n");
  const QString tail = QStringLiteral("\n\nLoad as:");
  EXPECT_EQ(droppedFilePromptText(paths(1), short_name), head + "<f1.xyz>" + tail);
  // Five names are the most that are listed, and at exactly five no summary line follows.
  EXPECT_EQ(droppedFilePromptText(paths(5), short_name),
            head + "<f1.xyz>\n<f2.xyz>\n<f3.xyz>\n<f4.xyz>\n<f5.xyz>" + tail);
  // From the sixth file on, the rest is only counted: six files give five names and "... and 1
  // more".
  EXPECT_EQ(droppedFilePromptText(paths(6), short_name),
            head + "<f1.xyz>\n<f2.xyz>\n<f3.xyz>\n<f4.xyz>\n<f5.xyz>\n... and 1 more" + tail);
  EXPECT_TRUE(droppedFilePromptText(paths(7), short_name).endsWith("<f5.xyz>\n... and 2 more" + tail));

  const QStringList l = paths(3);
  // The first list of the pair receives the volumes and the second the labels. One choice applies
  // to all files, and Cancel leaves both lists empty.
  EXPECT_EQ(splitDroppedFiles(DroppedFileChoice::Volume, l), std::make_pair(l, QStringList()));
  EXPECT_EQ(splitDroppedFiles(DroppedFileChoice::Label, l), std::make_pair(QStringList(), l));
  EXPECT_EQ(splitDroppedFiles(DroppedFileChoice::Cancel, l), std::make_pair(QStringList(), QStringList()));
  EXPECT_EQ(kDroppedFileTypeTitle, "Select Data Type");
  EXPECT_EQ(kDroppedFileVolumeButton, "Volume Data");
  EXPECT_EQ(kDroppedFileLabelButton, "Label Data");
}

}  // namespace test_file_types
