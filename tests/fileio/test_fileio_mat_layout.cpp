// MAT files as other programs see them: large arrays of every layout round trip bit for bit
// through v5 and v7.3 and read the same through matio (an independent reader of the format);
// label maps are stored compressed and intensity volumes as they are; files of our previous
// writer still read.

#include <matio.h>
#include <zlib.h>

#include <QFileInfo>
#include <QTemporaryFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileio_test_util.h"
#include "zolvix/utils/fileIO_p.h"

using zolvix::FileIO;
using zolvix::fileio::MatVersion;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_mat_layout {

namespace {

/// Deterministic bytes that do not compress (speckle).
template <class T> nd::Array noise(nd::Shape shape) {
  nd::Array a(nd::dtype_v<T>, std::move(shape));
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  auto* p = static_cast<unsigned char*>(a.raw());
  for (std::size_t i = 0; i < a.nbytes(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = static_cast<unsigned char>(x);
  }
  if (a.dtype() == nd::DType::boolean)
    for (std::size_t i = 0; i < a.nbytes(); ++i) p[i] &= 1;
  if (a.dtype() == nd::DType::f64)  // finite values, so that equal bytes mean equal values
    for (std::int64_t i = 0; i < a.size(); ++i) a.data<double>()[i] = static_cast<double>(p[8 * i]) / 7.0;
  return a;
}

/// A label map: layers along depth between sloping surfaces, background 0.
nd::Array layers(std::int64_t frames, std::int64_t depth, std::int64_t width) {
  nd::Array a(nd::DType::u8, {frames, depth, width});
  auto* p = a.data<std::uint8_t>();
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t z = 0; z < depth; ++z)
      for (std::int64_t x = 0; x < width; ++x) {
        const std::int64_t top = depth / 3 + (x + 3 * f) / 50;
        p[(f * depth + z) * width + x] = z < top ? 0 : z < top + 20 ? 1 : z < top + 45 ? 2 : 0;
      }
  return a;
}

/// The column-major data of a variable as matio reads it (v5 and v7.3).
nd::Array read_with_matio(const QString& p, const char* name, nd::DType dt, std::int64_t n) {
  mat_t* mat = Mat_Open(QFile::encodeName(p).constData(), MAT_ACC_RDONLY);
  EXPECT_NE(mat, nullptr);
  if (!mat) return {};
  matvar_t* v = Mat_VarRead(mat, name);
  EXPECT_NE(v, nullptr) << name;
  nd::Array out;
  if (v && v->data && static_cast<std::int64_t>(v->nbytes) == n * static_cast<std::int64_t>(nd::itemsize(dt))) {
    out = nd::Array(dt, {n});
    std::memcpy(out.raw(), v->data, v->nbytes);
  }
  Mat_VarFree(v);
  Mat_Close(mat);
  return out;
}

/// The record that made the files in old_mat/ with the previous writer (matio for both
/// versions).
nd::Dict previous_writer_record() {
  nd::Dict maps;
  maps.set("Default", ramp<std::uint8_t>({3, 4, 5}, 7, 1));
  maps.set("layer b", ramp<std::uint8_t>({3, 4, 5}, 0.05));
  nd::Dict d;
  d.set("label", nd::Dict{{"maps", maps},
                          {"labels", nd::List{nd::Dict{{"label", "1"}, {"colorbutton", nd::List{255, 0, 0}}}}},
                          {"notes", "Ödem 3 µm"}});
  d.set("volume", ramp<std::uint16_t>({2, 3, 4}, 1000, 5));
  d.set("mask", ramp<bool>({2, 3}));
  d.set("f", ramp<double>({2, 2}, 0.25));
  d.set("yes", true);
  d.set("n", std::int64_t(-7));
  d.set("none", nd::Value());
  d.set("odd key", "x");
  return d;
}

}  // namespace

TEST_F(FileIOTest, LargeMatArraysRoundTripBitForBitAndReadTheSameElsewhere) {
  // Every layout the writers reorder by blocks, and the ones they take whole.
  const nd::Array label = layers(24, 160, 300);
  const nd::Dict arrays{
      {"volume", noise<std::uint8_t>({24, 160, 300})},     // stored as it is
      {"u16", noise<std::uint16_t>({3, 200, 1000})},       // planes larger than a block piece
      {"image", noise<double>({400, 410})},                // two axes
      {"mask", noise<bool>({5, 300, 700})},                // logical
      {"four", noise<std::uint8_t>({4, 9, 64, 480})},     // more than three long axes
      {"last1", noise<std::uint8_t>({1100, 1000, 1})},     // a last axis of length 1
      {"mid1", noise<std::int16_t>({300, 1, 2000})},       // an inner axis of length 1
      {"row", noise<std::uint8_t>({1 << 21})},             // one axis: a MATLAB row
  };
  for (const auto version : {MatVersion::v5, MatVersion::v73}) {
    const char* vname = version == MatVersion::v5 ? "v5" : "v7.3";
    SCOPED_TRACE(vname);
    // The arrays at the top level and a label record with its map inside structs.
    const nd::Dict record{{"label", nd::Dict{{"maps", nd::Dict{{"Default", label}}}, {"notes", "n"}}}};
    const QString p = path(QString("arrays %1.mat").arg(vname)), q = path(QString("labels %1.mat").arg(vname));
    zolvix::fileio::write_mat_file_as(p, arrays, version);
    zolvix::fileio::write_mat_file_as(q, record, version);

    const auto back = FileIO::read_mat_file(p);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), arrays.size());
    for (const auto& [k, v] : arrays) {
      SCOPED_TRACE(k);
      const nd::Array& a = v.as_array();
      const nd::Array expected = a.ndim() == 1 ? a.reshape({1, a.size()}) : a;
      EXPECT_TRUE(back->at(k).as_array().equals(expected)) << back->at(k).repr();
      // matio sees MATLAB's column-major order: the array with its axes reversed.
      const nd::Array cm = read_with_matio(p, k.c_str(), a.dtype() == nd::DType::boolean ? nd::DType::u8 : a.dtype(), a.size());
      ASSERT_TRUE(cm.valid());
      const nd::Array reversed = a.transpose();
      EXPECT_EQ(std::memcmp(cm.raw(), reversed.raw(), a.nbytes()), 0);
    }
    const auto labels = FileIO::read_mat_file(q);
    ASSERT_TRUE(labels);
    EXPECT_EQ(nd::Value(*labels), nd::Value(record));
    // The label map is stored compressed (it shrinks far below its size), an intensity volume
    // as it is.
    EXPECT_LT(QFileInfo(q).size(), static_cast<qint64>(label.nbytes() / 20));
    const QString v = path(QString("volume %1.mat").arg(vname));
    zolvix::fileio::write_mat_file_as(v, nd::Dict{{"volume", arrays.at("volume")}}, version);
    EXPECT_GE(QFileInfo(v).size(), static_cast<qint64>(arrays.at("volume").as_array().nbytes()));
    EXPECT_TRUE(entries().filter(".tmp").isEmpty());
  }
}

TEST_F(FileIOTest, UncompressedMatArraysReadInPiecesRoundTripBitForBit) {
  // Arrays stored as they are are read in pieces (runs of planes, split by rows when planes
  // are long) on several threads: shapes whose pieces, tiles and 8 x 8 blocks are cut at odd
  // places, for every element size, and rows too long to split.
  const struct {
    const char* name;
    nd::Array a;
  } cases[] = {
      {"u8 rows split", noise<std::uint8_t>({100, 640, 40})},
      {"u16 whole planes", noise<std::uint16_t>({37, 300, 130})},
      {"i32 short frames", noise<std::int32_t>({9, 2000, 45})},
      {"f64 two axes", noise<double>({1500, 300})},
      {"u8 long rows", noise<std::uint8_t>({140000, 70})},
  };
  for (const auto version : {MatVersion::v5, MatVersion::v73}) {
    SCOPED_TRACE(version == MatVersion::v5 ? "v5" : "v7.3");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const QString p = path("pieces.mat");
      zolvix::fileio::write_mat_file_as(p, nd::Dict{{"a", c.a}, {"n", 1}}, version);
      EXPECT_GE(QFileInfo(p).size(), static_cast<qint64>(c.a.nbytes()));  // not compressed
      const auto back = FileIO::read_mat_file(p);
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->at("a").as_array().equals(c.a));
      EXPECT_EQ(back->at("n"), nd::Value(1));
    }
  }
}

TEST(MatReorder, OddShapesOfEveryElementSizeMatchAPlainTranspose) {
  // Shapes whose square blocks (8 x 8 bytes or 16-bit elements, 4 x 4 of 32 bits, 2 x 2 of 64
  // bits), 64-element tiles and runs of planes are cut at odd places, fewer planes than a block
  // side among them, against nd's element-by-element transpose.
  const nd::Shape shapes[] = {{3, 5, 7}, {9, 17, 33}, {8, 8, 8}, {65, 3, 130}, {130, 70, 9}, {7, 300, 3},
                              {2, 1001}, {1000, 9}, {67, 1, 5}};
  const nd::Array typed[] = {noise<std::uint8_t>({1}), noise<std::uint16_t>({1}), noise<std::int32_t>({1}),
                             noise<double>({1})};
  for (const auto& kind : typed) {
    for (const auto& shape : shapes) {
      const std::string name = std::string(nd::dtype_name(kind.dtype())) + " " + nd::shape_str(shape);
      SCOPED_TRACE(name);
      nd::Array a = nd::Array::uninitialized(kind.dtype(), shape);
      std::uint64_t x = 0x9E3779B97F4A7C15ull;
      auto* bytes = static_cast<unsigned char*>(a.raw());
      for (std::size_t i = 0; i < a.nbytes(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = static_cast<unsigned char>(x);
      }
      const std::size_t item = nd::itemsize(a.dtype());
      const nd::Array cm = a.transpose();  // the column-major order
      const auto* ref = static_cast<const unsigned char*>(cm.raw());
      const auto l = zolvix::fileio::reversed_layout(a.shape(), item);
      ASSERT_EQ(l.kind, zolvix::fileio::ReversedLayout::Kind::blocks);
      const std::int64_t plane = l.A * l.B * static_cast<std::int64_t>(item);
      // Whole arrays and runs of planes that start and end inside the array, on one thread
      // and on several.
      for (const bool parallel : {false, true}) {
        for (const auto& [c0, c1] : {std::pair<std::int64_t, std::int64_t>{0, l.C}, {l.C / 3, l.C - l.C / 4}, {l.C - 1, l.C}}) {
          if (c1 <= c0) continue;
          std::vector<unsigned char> block(static_cast<std::size_t>((c1 - c0) * plane));
          zolvix::fileio::gather_reversed(l, a.raw(), block.data(), c0, c1, parallel);
          EXPECT_EQ(std::memcmp(block.data(), ref + c0 * plane, block.size()), 0) << "gather " << c0 << ".." << c1;
        }
        nd::Array back = nd::Array::uninitialized(a.dtype(), a.shape());
        zolvix::fileio::scatter_reversed(l, ref, back.raw(), 0, l.C, parallel);
        EXPECT_TRUE(back.equals(a)) << "scatter";
      }
      // The first rows of one plane alone.
      for (const std::int64_t rows : {std::int64_t(1), (l.B + 1) / 2, l.B}) {
        std::vector<unsigned char> part(static_cast<std::size_t>(rows * l.A) * item);
        zolvix::fileio::gather_reversed_rows(l, a.raw(), part.data(), l.C - 1, rows);
        EXPECT_EQ(std::memcmp(part.data(), ref + (l.C - 1) * plane, part.size()), 0) << "rows " << rows;
      }
      // Into a zero-filled array, leaving out zeros: every other element of the source zero.
      nd::Array sparse = a.copy();
      auto* sp = static_cast<unsigned char*>(sparse.raw());
      for (std::size_t i = 0; i < sparse.nbytes(); ++i)
        if ((i / item / 3) % 2) sp[i] = 0;
      const nd::Array sparse_cm = sparse.transpose();
      nd::Array zeroed(a.dtype(), a.shape());
      zolvix::fileio::scatter_reversed(l, sparse_cm.raw(), zeroed.raw(), 0, l.C, true, /*dst_zeroed=*/true);
      EXPECT_TRUE(zeroed.equals(sparse)) << "scatter into zeros";
      // From a file, at an odd offset.
      QTemporaryFile f;
      ASSERT_TRUE(f.open());
      f.write(QByteArray(13, 'x'));
      f.write(static_cast<const char*>(cm.raw()), static_cast<qint64>(cm.nbytes()));
      f.flush();
      nd::Array read = nd::Array::uninitialized(a.dtype(), a.shape());
      EXPECT_EQ(zolvix::fileio::read_reversed(f.handle(), 13, l, read.raw()), 0);
      EXPECT_TRUE(read.equals(a)) << "read";
    }
  }
}

TEST(MatReorder, ReadsFromAFileInPiecesOfAnySizeMatchAPlainTranspose) {
  // Arrays stored as they are are read a piece at a time: runs of planes (at least 256 bytes of
  // each row of the array), split by rows when that is more than a piece, taken a window of
  // runs at a time. Small pieces cut small arrays every way: rows split in one or several
  // parts, a last run, part and window shorter than the others, one run per window, rows too
  // long to split, and one order (a plain read). Arrays of more than a few pieces are fetched
  // into the page cache in file order by a thread of its own, at most a bounded number of pieces
  // ahead: a long array of small windows makes the fetcher wait for the reader, and files cut
  // anywhere (at the data's first byte, in the middle, one byte short) stop it early, which must
  // end the read with a failure rather than leave it waiting.
  const struct {
    nd::Shape shape;
    std::int64_t piece;
  } cases[] = {
      {{37, 45, 700}, 4096},    // rows split one by one, a window per run, a short last run
      {{37, 45, 2000}, 4096},   // the same, windows many times the bound on fetching ahead
      {{37, 45, 700}, 26640},   // two rows a part (the last one one), two runs a window, short last window
      {{9, 700, 263}, 2304},    // one row a piece
      {{1000, 3, 17}, 1},       // rows too long to split: whole planes
      {{129, 1, 520}, 8192},    // two axes (the axis of length 1 dropped)
      {{5000}, 64},             // one order: read straight into place
      {{65, 66, 67}, std::int64_t(2) << 20},  // the default: one piece
  };
  const nd::Array typed[] = {noise<std::uint8_t>({1}), noise<std::uint16_t>({1}), noise<std::int32_t>({1}),
                             noise<double>({1})};
  for (const auto& kind : typed)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(nd::dtype_name(kind.dtype())) + " " + nd::shape_str(c.shape) + " piece " +
                   std::to_string(c.piece));
      nd::Array a = nd::Array::uninitialized(kind.dtype(), c.shape);
      auto* bytes = static_cast<unsigned char*>(a.raw());
      for (std::size_t i = 0; i < a.nbytes(); ++i) bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
      const nd::Array cm = a.transpose();  // the column-major order
      QTemporaryFile f;
      ASSERT_TRUE(f.open());
      f.write(QByteArray(13, 'x'));
      f.write(static_cast<const char*>(cm.raw()), static_cast<qint64>(cm.nbytes()));
      f.flush();
      const auto l = zolvix::fileio::reversed_layout(a.shape(), nd::itemsize(a.dtype()));
      nd::Array read(a.dtype(), a.shape());
      EXPECT_EQ(zolvix::fileio::read_reversed(f.handle(), 13, l, read.raw(), c.piece), 0);
      EXPECT_TRUE(read.equals(a));
      // A file that ends early, wherever, is a failure, not an array, and said as an end of the
      // file, not as an error the system reported (whatever errno held before).
      const auto n = static_cast<qint64>(cm.nbytes());
      for (const qint64 end : {13 + n - 1, 13 + n / 2 + 7, 13 + n / 5, qint64(13)}) {
        SCOPED_TRACE("cut at " + std::to_string(end));
        ASSERT_TRUE(f.resize(end));
        nd::Array cut(a.dtype(), a.shape());
        errno = EIO;
        EXPECT_EQ(zolvix::fileio::read_reversed(f.handle(), 13, l, cut.raw(), c.piece), zolvix::fileio::kReadEnded);
      }
    }
}

TEST_F(FileIOTest, ArraysWithPlanesLargerThanTheirPiecesRoundTripAndReadTheSameElsewhere) {
  // Planes of the column-major order so large that a piece of the v5 writer holds fewer of them
  // than a cache line of a row: reordered a batch of pieces at a time. Compressed (label maps)
  // and stored as they are (noise), planes larger than a piece and batches that end inside the
  // array.
  const struct {
    const char* name;
    nd::Array a;
  } cases[] = {
      {"map, planes of 1.2 MB", layers(600, 2000, 9)},
      {"map, planes of 150 KB", layers(300, 500, 70)},
      {"map, odd", layers(131, 1031, 67)},
      {"u8 noise, planes of 150 KB", noise<std::uint8_t>({300, 500, 70})},
      {"u16 noise, planes of 40 KB", noise<std::uint16_t>({40, 500, 37})},
      {"u16 mostly zero", [] {
         nd::Array m = layers(100, 650, 41);
         return m.astype(nd::DType::u16);
       }()},
      {"f64 two axes, columns of 80 KB", noise<double>({10000, 21})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString p = path("batched.mat");
    zolvix::fileio::write_mat_file_as(p, nd::Dict{{"a", c.a}, {"n", 1}}, MatVersion::v5);
    const auto back = FileIO::read_mat_file(p);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->at("a").as_array().equals(c.a));
    EXPECT_EQ(back->at("n"), nd::Value(1));
    const nd::Array cm = read_with_matio(p, "a", c.a.dtype(), c.a.size());
    ASSERT_TRUE(cm.valid());
    EXPECT_EQ(std::memcmp(cm.raw(), c.a.transpose().raw(), c.a.nbytes()), 0);
  }
}

TEST_F(FileIOTest, MatFilesOfThePreviousWriterStillRead) {
  const nd::Dict expected = previous_writer_record();
  for (const char* name : {"old_v5.mat", "old_v73.mat"}) {
    SCOPED_TRACE(name);
    const auto back = FileIO::read_mat_file(QString(VOXMARK_OLD_MAT_DIR) + "/" + name);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), expected.size());
    for (const auto& [k, v] : expected) EXPECT_EQ(back->at(k), v) << k << ": " << back->at(k).repr();
    // Read again and written by the current writer, the same values come back.
    const QString p = path(QString("again_") + name);
    zolvix::fileio::write_mat_file_as(p, *back, QString(name).contains("v73") ? MatVersion::v73 : MatVersion::v5);
    EXPECT_EQ(nd::Value(*FileIO::read_mat_file(p)), nd::Value(*back));
  }
}

TEST_F(FileIOTest, CutLargeMatArraysAreRefusedWithAClearReason) {
  // Large arrays are read a block at a time straight from the file: a file cut short is an
  // error before anything is read, in either version.
  for (const auto version : {MatVersion::v5, MatVersion::v73}) {
    SCOPED_TRACE(version == MatVersion::v5 ? "v5" : "v7.3");
    const QString p = path("cut.mat");
    zolvix::fileio::write_mat_file_as(p, nd::Dict{{"volume", noise<std::uint16_t>({8, 300, 400})}, {"n", 1}}, version);
    const QByteArray whole = bytes(p);
    put(p, whole.left(whole.size() * 2 / 3));
    expect_file_error([&] { FileIO::read_mat_file(p); }, {"cut.mat", "truncated"});
  }
}

TEST_F(FileIOTest, DamagedPiecesOfALargeCompressedMapAreAnErrorNeverOtherValues) {
  // A label map large enough to be compressed in many pieces, which the reader inflates on
  // several threads. A flipped byte anywhere (around the ends of the pieces above all) gives a
  // FileIOError or the very values written.
  // Runs of random labels in the order of the file (column-major: frames fastest).
  nd::Array runs(nd::DType::u8, {512, 512, 16});
  std::uint64_t x = 88172645463325252ull;
  auto* m = runs.data<std::uint8_t>();
  for (std::int64_t i = 0; i < runs.size();) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::int64_t run = 60 + static_cast<std::int64_t>(x % 140);
    for (std::int64_t k = 0; k < run && i < runs.size(); ++k) m[i++] = static_cast<std::uint8_t>((x >> 8) % 6);
  }
  const nd::Array map = zolvix::fileio::reverse_axes(runs);
  const QString p = path("pieces.mat");
  const nd::Dict record{{"label", nd::Dict{{"maps", nd::Dict{{"Default", map}}}}}};
  FileIO::write_mat_file(p, record);
  const QByteArray whole = bytes(p);
  ASSERT_LT(whole.size(), static_cast<qsizetype>(map.nbytes() / 4));  // stored compressed
  ASSERT_EQ(nd::Value(*FileIO::read_mat_file(p)), nd::Value(record));
  std::vector<qsizetype> at;
  for (qsizetype k = 136; k < whole.size(); k += whole.size() / 60) at.push_back(k);
  const QByteArray marker("\x00\x00\xff\xff", 4);
  for (qsizetype k = whole.indexOf(marker, 136); k >= 0; k = whole.indexOf(marker, k + 1))
    for (qsizetype d : {-2, 0, 3, 4, 5}) at.push_back(k + d);
  at.push_back(whole.size() - 1);  // the checksum
  for (const qsizetype k : at) {
    QByteArray b = whole;
    b[k] = static_cast<char>(b[k] ^ 0x21);
    put(p, b);
    try {
      const auto rec = FileIO::read_mat_file(p);
      ASSERT_TRUE(rec) << "byte " << k;
      EXPECT_EQ(nd::Value(*rec), nd::Value(record)) << "byte " << k << " read back as other values";
    } catch (const zolvix::FileIOError& e) {
      EXPECT_NE(std::string(e.what()).find("pieces.mat"), std::string::npos) << e.what();
    }
  }
}

TEST_F(FileIOTest, DamagedV73FilesOfALargeCompressedMapAreAnErrorNeverOtherValues) {
  // The compressed chunks of a large label map in a v7.3 file are read and inflated apart from
  // the library: a flipped byte anywhere in the file gives a FileIOError or the values written.
  const nd::Array map = layers(24, 160, 300);
  const nd::Dict record{{"label", nd::Dict{{"maps", nd::Dict{{"Default", map}}}}}};
  const QString p = path("damaged73.mat");
  zolvix::fileio::write_mat_file_as(p, record, MatVersion::v73);
  const QByteArray whole = bytes(p);
  ASSERT_EQ(nd::Value(*FileIO::read_mat_file(p)), nd::Value(record));
  for (qsizetype k = 512; k < whole.size(); k += std::max<qsizetype>(1, whole.size() / 150)) {
    QByteArray b = whole;
    b[k] = static_cast<char>(b[k] ^ 0x44);
    put(p, b);
    try {
      const auto rec = FileIO::read_mat_file(p);
      ASSERT_TRUE(rec) << "byte " << k;
      EXPECT_EQ(nd::Value(*rec), nd::Value(record)) << "byte " << k << " read back as other values";
    } catch (const zolvix::FileIOError& e) {
      EXPECT_NE(std::string(e.what()).find("damaged73.mat"), std::string::npos) << e.what();
    }
  }
}

TEST_F(FileIOTest, MostlyEmptyCompressedArraysOfEveryTypeRoundTripBitForBit) {
  // Compressed arrays are read into a zero-filled array and only their nonzero values are
  // placed: sparse values of every element type and width, at odd sizes where the blocks of
  // the reorder leave edges, and the negative zero whose bits are not zero, come back as
  // written.
  const auto sparse = [](nd::Array a) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    auto* p = static_cast<unsigned char*>(a.raw());
    const std::size_t item = nd::itemsize(a.dtype());
    for (std::int64_t i = 0; i < a.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      if (x % 97 != 0) continue;
      if (a.dtype() == nd::DType::boolean) p[i] = 1;
      else if (a.dtype() == nd::DType::f64) a.data<double>()[i] = (x >> 20) % 3 == 0 ? -0.0 : static_cast<double>(x % 1000) / 8;
      else std::memcpy(p + i * item, &x, item);
    }
    return a;
  };
  const nd::Dict arrays{
      {"u8", sparse(nd::Array(nd::DType::u8, {37, 203, 301}))},
      {"u16", sparse(nd::Array(nd::DType::u16, {13, 211, 397}))},
      {"i32", sparse(nd::Array(nd::DType::i32, {401, 1203}))},
      {"f64", sparse(nd::Array(nd::DType::f64, {9, 123, 251}))},
      {"mask", sparse(nd::Array(nd::DType::boolean, {11, 317, 389}))},
  };
  for (const auto version : {MatVersion::v5, MatVersion::v73}) {
    SCOPED_TRACE(version == MatVersion::v5 ? "v5" : "v7.3");
    const QString p = path("sparse.mat");
    zolvix::fileio::write_mat_file_as(p, arrays, version);
    ASSERT_LT(QFileInfo(p).size(), 3 << 20);  // stored compressed
    const auto back = FileIO::read_mat_file(p);
    ASSERT_TRUE(back);
    for (const auto& [k, v] : arrays) {
      SCOPED_TRACE(k);
      const nd::Array& got = back->at(k).as_array();
      ASSERT_EQ(got.shape(), v.as_array().shape());
      EXPECT_EQ(std::memcmp(got.raw(), v.as_array().raw(), v.as_array().nbytes()), 0);
    }
  }
}

TEST(MatChecksum, MatchesZlibAtEveryBlockAndRunBoundary) {
  // The checksum runs 32-byte blocks, reduced after at most 173 of them: lengths around both,
  // all-0xFF bytes (the largest sums) and speckle, from the start value and from a running one.
  std::vector<unsigned char> ones(std::size_t(3) << 20, 0xFF), speckle(ones.size());
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  for (auto& b : speckle) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x);
  }
  for (const std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(31), std::size_t(32), std::size_t(33),
                              std::size_t(173 * 32 - 1), std::size_t(173 * 32), std::size_t(173 * 32 + 1),
                              std::size_t(5552), std::size_t(3 * 173 * 32 + 17), ones.size()})
    for (const auto* data : {&ones, &speckle})
      for (const std::uint32_t start : {1u, 0xFFF0FFF0u, 0x00120034u}) {
        const uLong expected = adler32(start, data->data(), static_cast<uInt>(n));
        EXPECT_EQ(zolvix::fileio::mat_adler32(start, data->data(), n), expected)
            << n << " bytes of " << (data == &ones ? "0xFF" : "speckle") << " from " << start;
      }
}

TEST_F(FileIOTest, CompressedStreamsCutIntoPiecesAnywhereReadBitForBit) {
  // Another writer may end its independent pieces anywhere: inside a plane of the array, inside
  // one of its elements, or in the headers before it. Each array is written by our writer, its
  // stream inflated and compressed again in pieces cut at such places, and read back.
  const auto runs = [](nd::DType dt, nd::Shape shape) {
    nd::Array a(dt, std::move(shape));
    std::uint64_t x = 88172645463325252ull;
    auto* p = static_cast<unsigned char*>(a.raw());
    const std::size_t item = nd::itemsize(dt);
    for (std::int64_t i = 0; i < a.size();) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const std::int64_t run = 60 + static_cast<std::int64_t>(x % 140);
      const std::uint64_t v = x % 3 == 0 ? 0 : (x >> 8) % 6 + (item > 1 ? (x >> 16) % 60000 : 0);
      for (std::int64_t k = 0; k < run && i < a.size(); ++k, ++i) std::memcpy(p + i * static_cast<std::int64_t>(item), &v, item);
    }
    return a;
  };
  const auto le32 = [](const QByteArray& b, qsizetype at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.constData() + at, 4);
    return v;
  };
  // Runs in the order of the file (column-major), as label maps have them.
  for (const auto& map : {zolvix::fileio::reverse_axes(runs(nd::DType::u8, {509, 512, 16})),
                          zolvix::fileio::reverse_axes(runs(nd::DType::u16, {997, 301, 7}))}) {
    SCOPED_TRACE(std::string(nd::dtype_name(map.dtype())));
    const QString p = path("cut pieces.mat");
    zolvix::fileio::write_mat_file_as(p, nd::Dict{{"m", map}}, MatVersion::v5);
    const QByteArray file = bytes(p);
    ASSERT_EQ(le32(file, 128), 15u);  // one compressed variable
    const QByteArray stream = file.mid(136, le32(file, 132));
    std::vector<unsigned char> raw(map.nbytes() + 4096);
    uLongf n = static_cast<uLongf>(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &n, reinterpret_cast<const Bytef*>(stream.constData()), static_cast<uLong>(stream.size())), Z_OK);
    raw.resize(n);
    const std::size_t data_start = raw.size() - map.nbytes();  // the array's values end the variable
    std::vector<std::size_t> cuts{1, 9, data_start - 3, data_start + 1, data_start + 2, data_start + 5};
    for (std::size_t k = 1; k < 23; ++k) cuts.push_back(data_start + k * map.nbytes() / 23 + (k * 7919) % 13);
    cuts.push_back(raw.size() - 1);
    std::sort(cuts.begin(), cuts.end());
    QByteArray again("\x78\x01", 2);
    std::size_t from = 0;
    cuts.push_back(raw.size());
    for (const std::size_t to : cuts) {
      z_stream z{};
      ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
      std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(to - from)) + 64);
      z.next_in = raw.data() + from;
      z.avail_in = static_cast<uInt>(to - from);
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const bool last = to == raw.size();
      ASSERT_EQ(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), last ? Z_STREAM_END : Z_OK);
      again.append(reinterpret_cast<const char*>(out.data()), static_cast<qsizetype>(out.size() - z.avail_out));
      deflateEnd(&z);
      from = to;
    }
    const uLong sum = adler32(adler32(0, nullptr, 0), raw.data(), static_cast<uInt>(raw.size()));
    for (const int shift : {24, 16, 8, 0}) again.append(static_cast<char>((sum >> shift) & 0xFF));
    ASSERT_GT(again.size(), 64 << 10);  // large enough to be read by pieces
    QByteArray rewritten = file.left(128);
    const std::uint32_t tag[2] = {15, static_cast<std::uint32_t>(again.size())};
    rewritten.append(reinterpret_cast<const char*>(tag), 8);
    rewritten.append(again);
    put(p, rewritten);
    const auto back = FileIO::read_mat_file(p);
    ASSERT_TRUE(back);
    const nd::Array got = back->at("m").as_array();
    ASSERT_EQ(got.shape(), map.shape());
    EXPECT_EQ(std::memcmp(got.raw(), map.raw(), map.nbytes()), 0);
  }
}

}  // namespace test_fileio_mat_layout
