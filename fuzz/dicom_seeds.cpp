// Writes the seed corpus of fuzz_dicom into the folder named on the command line: small images
// and a curve file from our own DICOM writer, each also re-encoded by GDCM in the other transfer
// syntaxes the reader meets (implicit VR, big endian, deflated, run-length and JPEG-family
// compressed, a JPEG 2000 frame wrapped in the boxes of a JP2 file, and compressed frames cut
// into several fragments).

#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <cstdio>

#include "nd/array.h"
#include "zolvix/utils/fileIO.h"

namespace {

nd::Array ramp(nd::DType dt, const nd::Shape& shape) {
  nd::Array a(dt, shape);
  nd::dispatch(dt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* p = a.data<T>();
    for (std::int64_t i = 0; i < a.size(); ++i) p[i] = static_cast<T>((i * 37) % 200);
  });
  return a;
}

bool reencode(const QString& from, const QString& to, gdcm::TransferSyntax::TSType ts) {
  gdcm::ImageReader r;
  r.SetFileName(from.toLocal8Bit().constData());
  if (!r.Read()) return false;
  gdcm::ImageChangeTransferSyntax change;
  change.SetTransferSyntax(ts);
  change.SetInput(r.GetImage());
  if (!change.Change()) return false;
  gdcm::ImageWriter w;
  w.SetFile(r.GetFile());
  w.SetImage(change.GetOutput());
  w.GetFile().GetHeader().SetDataSetTransferSyntax(ts);
  w.SetFileName(to.toLocal8Bit().constData());
  return w.Write();
}

QByteArray be32(std::uint32_t v) {
  QByteArray b(4, '\0');
  qToBigEndian(v, b.data());
  return b;
}

QByteArray box(const char* type, const QByteArray& body) {
  return be32(static_cast<std::uint32_t>(8 + body.size())) + QByteArray(type, 4) + body;
}

/// The file `from` (one JPEG 2000 frame of one 8-bit grey component, `rows` x `cols`) with its
/// frame wrapped in JP2 boxes: signature, file type, header (image header and colour), an XML
/// box of one byte that keeps the fragment's length even, and the code stream box.
bool wrap_in_jp2(const QString& from, const QString& to, std::uint32_t rows, std::uint32_t cols) {
  QFile in(from);
  if (!in.open(QIODevice::ReadOnly)) return false;
  const QByteArray b = in.readAll();
  const qsizetype soc = b.indexOf(QByteArray("\xff\x4f\xff\x51", 4));
  if (soc < 8 || b.mid(soc - 8, 4) != QByteArray("\xfe\xff\x00\xe0", 4)) return false;
  const auto length = qFromLittleEndian<std::uint32_t>(b.constData() + soc - 4);
  const QByteArray ihdr = be32(rows) + be32(cols) + QByteArray("\x00\x01\x07\x07\x00\x00", 6);
  const QByteArray colr = QByteArray("\x01\x00\x00", 3) + be32(17);  // enumerated: greyscale
  const QByteArray frame = QByteArray("\x00\x00\x00\x0cjP  \x0d\x0a\x87\x0a", 12) +
                           box("ftyp", QByteArray("jp2 ") + be32(0) + QByteArray("jp2 ")) +
                           box("jp2h", box("ihdr", ihdr) + box("colr", colr)) + box("xml ", "\n") +
                           box("jp2c", b.mid(soc, length));
  QByteArray item(4, '\0');
  qToLittleEndian(static_cast<std::uint32_t>(frame.size()), item.data());
  QFile out(to);
  return out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
         out.write(b.left(soc - 4) + item + frame + b.mid(soc + length)) > 0;
}

QByteArray le32(std::uint32_t v) {
  QByteArray b(4, '\0');
  qToLittleEndian(v, b.data());
  return b;
}

/// The file `from` (encapsulated pixel data as GDCM writes it: an empty offset table, one
/// fragment per frame) with each frame cut into `pieces` fragments of even lengths, after a
/// Basic Offset Table when `table` is set.
bool split_frames(const QString& from, const QString& to, int pieces, bool table) {
  QFile in(from);
  if (!in.open(QIODevice::ReadOnly)) return false;
  const QByteArray b = in.readAll();
  const qsizetype element = b.indexOf(QByteArray("\xe0\x7f\x10\x00OB\x00\x00\xff\xff\xff\xff", 12));
  if (element < 0) return false;
  const QByteArray item("\xfe\xff\x00\xe0", 4);
  qsizetype q = element + 12;
  if (b.mid(q, 4) != item) return false;
  q += 8 + qFromLittleEndian<std::uint32_t>(b.constData() + q + 4);
  QByteArray items, offsets;
  while (q + 8 <= b.size() && b.mid(q, 4) == item) {
    const QByteArray frame = b.mid(q + 8, qFromLittleEndian<std::uint32_t>(b.constData() + q + 4));
    offsets += le32(static_cast<std::uint32_t>(items.size()));
    qsizetype cut = 0;
    for (int i = 1; i <= pieces; ++i) {
      const qsizetype next = i == pieces ? frame.size() : (frame.size() * i / pieces) & ~qsizetype(1);
      items += item + le32(static_cast<std::uint32_t>(next - cut)) + frame.mid(cut, next - cut);
      cut = next;
    }
    q += 8 + frame.size();
  }
  if (!table) offsets.clear();
  QFile out(to);
  return out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
         out.write(b.left(element + 12) + item + le32(static_cast<std::uint32_t>(offsets.size())) + offsets + items +
                   b.mid(q)) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!QDir().mkpath(dir.path())) return 1;
  try {
    using zolvix::FileIO;
    FileIO::write_dicom_file(dir.filePath("u8-page.dcm"), ramp(nd::DType::u8, {4, 6}));
    FileIO::write_dicom_file(dir.filePath("u16-frames.dcm"), ramp(nd::DType::u16, {3, 2, 4}));
    FileIO::write_dicom_file(dir.filePath("i16-frames.dcm"), ramp(nd::DType::i16, {2, 3, 2}));
    nd::Dict curves{{"ILM", ramp(nd::DType::i16, {2, 4})}, {"RPEBM", ramp(nd::DType::i16, {2, 4})}};
    FileIO::write_curve_dicom_file(dir.filePath("curves.dcm"),
                                   nd::Dict{{"volume_size", nd::List{2, 16, 4}}, {"curves", curves}});
    const struct {
      const char* suffix;
      gdcm::TransferSyntax::TSType ts;
    } syntaxes[] = {{"implicit", gdcm::TransferSyntax::ImplicitVRLittleEndian},
                    {"big", gdcm::TransferSyntax::ExplicitVRBigEndian},
                    {"deflated", gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian},
                    {"rle", gdcm::TransferSyntax::RLELossless},
                    {"jpeg-lossless", gdcm::TransferSyntax::JPEGLosslessProcess14_1},
                    {"jpeg-ls", gdcm::TransferSyntax::JPEGLSLossless}};
    auto write = [&](const char* base, const char* suffix, gdcm::TransferSyntax::TSType ts) {
      const QString from = dir.filePath(QString("%1.dcm").arg(base));
      const QString to = dir.filePath(QString("%1-%2.dcm").arg(base, suffix));
      if (!reencode(from, to, ts)) std::fprintf(stderr, "cannot write %s\n", qPrintable(to));
    };
    for (const char* base : {"u8-page", "u16-frames", "curves"})
      for (const auto& s : syntaxes) write(base, s.suffix, s.ts);
    write("u8-page", "jpeg-baseline", gdcm::TransferSyntax::JPEGBaselineProcess1);
    // GDCM's JPEG 2000 encoder overruns its buffer on images of a few pixels.
    FileIO::write_dicom_file(dir.filePath("u8-square.dcm"), ramp(nd::DType::u8, {64, 64}));
    write("u8-square", "j2k", gdcm::TransferSyntax::JPEG2000Lossless);
    if (!wrap_in_jp2(dir.filePath("u8-square-j2k.dcm"), dir.filePath("u8-square-jp2.dcm"), 64, 64))
      std::fprintf(stderr, "cannot write %s\n", qPrintable(dir.filePath("u8-square-jp2.dcm")));
    // Frames in several fragments, told apart by an offset table or by their code streams.
    const struct {
      const char* from;
      int pieces;
      bool table;
    } splits[] = {{"u16-frames-jpeg-lossless", 3, true}, {"u16-frames-jpeg-ls", 2, false},
                  {"u16-frames-rle", 2, true},            {"u8-page-jpeg-baseline", 3, true},
                  {"u8-square-j2k", 5, false}};
    for (const auto& s : splits) {
      const QString to = dir.filePath(QString("%1-split.dcm").arg(s.from));
      if (!split_frames(dir.filePath(QString("%1.dcm").arg(s.from)), to, s.pieces, s.table))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(to));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
