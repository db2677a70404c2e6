// FileIO: TIFF stacks through libtiff (volume stacks and the label stack with palette and
// JSON description).

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "zolvix/utils/fileIO.h"
#include "zolvix/utils/fileIO_p.h"
#include "nd/parallel.h"

namespace zolvix {
namespace fileio {

namespace {

struct TiffMessages {
  std::string last_error;
  /// Why the file could not be opened when a read of it failed or it was shortened meanwhile.
  std::string read_problem;
};

int on_tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  auto* m = static_cast<TiffMessages*>(user);
  m->last_error = (module && *module ? std::string(module) + ": " : std::string()) + buf;
  return 1;  // handled: nothing goes to stderr
}

int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

struct TiffSink;
TiffPtr open_sink(TiffSink& sink, const char* mode, TIFFOpenOptions* opts);

/// The file libtiff reads, through these procedures. Reading a page directory takes libtiff
/// three small reads, a seek and a size query, each a system call with its own file handle; a
/// stack of a thousand pages paid as much for that as for its pixels. Here the small reads come
/// from a block read ahead once, seeks only move a position and the size is taken once (the
/// file was checked against it before). Large reads (strips, tiles) go straight to the caller's
/// buffer.
struct TiffSource {
  int fd = -1;
  bool owns_fd = true;  // false for the further handles of read_pages_in_parallel
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  static constexpr std::size_t kBlock = 4096;
  unsigned char block[kBlock];
  std::uint64_t block_at = 0;
  std::size_t block_len = 0;
  /// How the reads of the file fell short, through this handle or any further one over its
  /// descriptor (they share the first handle's): libtiff reports a read that failed or met the
  /// end of the file as a damaged directory or page.
  struct Shortfall {
    std::atomic<int> err{0};  // the errno of the first read that failed
    std::mutex lock;
    std::int64_t at = -1, len = 0;  // the first read that met the end of the file first
  };
  Shortfall own_shortfall;
  Shortfall* shortfall = &own_shortfall;
};

/// Why the reads of `s` fell short when the file is not to blame: a read failed, or the file is
/// shorter now than when it was opened. Nothing otherwise.
std::optional<std::string> source_trouble(const TiffSource& s) {
  if (const int e = s.shortfall->err.load()) return "read error: " + errno_text(e);
  return shortened_since(s.fd, static_cast<std::int64_t>(s.size), static_cast<std::int64_t>(s.size));
}

/// For a file short already when it was opened: the first read of `s` that reached past its
/// end, as read_failure says it. Nothing when none did.
std::optional<std::string> source_end_met(const TiffSource& s) {
  const std::lock_guard<std::mutex> hold(s.shortfall->lock);
  if (s.shortfall->at < 0) return std::nullopt;
  return read_failure(s.fd, static_cast<std::int64_t>(s.size), s.shortfall->at, s.shortfall->len, 0);
}

tmsize_t source_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  auto* out = static_cast<unsigned char*>(buf);
  std::size_t want = static_cast<std::size_t>(n), done = 0;
  while (done < want) {
    const std::uint64_t at = s->pos + done;
    if (at >= s->block_at && at < s->block_at + s->block_len) {
      const std::size_t k = std::min<std::size_t>(want - done, static_cast<std::size_t>(s->block_at + s->block_len - at));
      std::memcpy(out + done, s->block + (at - s->block_at), k);
      done += k;
      continue;
    }
    const bool direct = want - done >= TiffSource::kBlock;
    const ssize_t got = direct ? ::pread(s->fd, out + done, want - done, static_cast<off_t>(at))
                               : ::pread(s->fd, s->block, TiffSource::kBlock, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int none = 0;
      s->shortfall->err.compare_exchange_strong(none, errno > 0 ? errno : EIO);
      return -1;
    }
    if (got == 0) {  // the end of the file
      const std::lock_guard<std::mutex> hold(s->shortfall->lock);
      if (s->shortfall->at < 0) {
        s->shortfall->at = static_cast<std::int64_t>(s->pos);
        s->shortfall->len = static_cast<std::int64_t>(want);
      }
      break;
    }
    if (direct) {
      done += static_cast<std::size_t>(got);
    } else {
      s->block_at = at;
      s->block_len = static_cast<std::size_t>(got);
    }
  }
  s->pos += done;
  return static_cast<tmsize_t>(done);
}

tmsize_t source_write(thandle_t, void*, tmsize_t) {
  errno = EBADF;
  return -1;
}

toff_t source_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  const std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
  const std::uint64_t to = base + off;  // libtiff passes unsigned offsets; a step back wraps
  if (to > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<toff_t>(-1);
  s->pos = to;
  return to;
}

int source_close(thandle_t h) {
  auto* s = static_cast<TiffSource*>(h);
  if (s->owns_fd) ::close(s->fd);
  delete s;
  return 0;
}

toff_t source_size(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
int source_map(thandle_t, void**, toff_t*) { return 0; }
void source_unmap(thandle_t, void*, toff_t) {}

/// Hands `source` to libtiff, which owns it from then on (it closes it with the handle); a
/// source that libtiff could not open is closed here, and what kept its reads short noted in
/// `msgs`.
TiffPtr open_tiff_source(const std::string& name, const char* mode, TiffSource* source, TIFFOpenOptions* opts,
                         TiffMessages& msgs) {
  TIFF* t = TIFFClientOpenExt(name.c_str(), mode, source, source_read, source_write, source_seek, source_close,
                              source_size, source_map, source_unmap, opts);
  if (!t) {  // libtiff closes nothing it failed to open
    if (auto trouble = source_trouble(*source)) msgs.read_problem = *trouble;
    if (source->owns_fd) ::close(source->fd);
    delete source;
  }
  return TiffPtr(t);
}

TIFFOpenOptions* tiff_open_options(TiffMessages& msgs) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_tiff_error, &msgs);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_tiff_warning, &msgs);
  // libtiff's own buffers (strip tables, tags) stay modest; page data goes into our arrays.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(1) << 30);
  return opts;
}

/// Opens `path` for reading, or for writing the temporary file behind `sink`.
TiffPtr open_tiff(const QString& path, const char* mode, TiffMessages& msgs,
                  TiffSink* sink = nullptr) {
  TIFFOpenOptions* opts = tiff_open_options(msgs);
  TiffPtr t;
  if (sink) {
    t = open_sink(*sink, mode, opts);
  } else {
    auto* source = new TiffSource;
    const std::string name = local_path(path);
    source->fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (source->fd < 0 || ::fstat(source->fd, &st) != 0) {
      msgs.last_error = errno_text(errno);
      if (source->fd >= 0) ::close(source->fd);
      delete source;
    } else {
      source->size = static_cast<std::uint64_t>(st.st_size);
      t = open_tiff_source(name, mode, source, opts, msgs);
    }
  }
  TIFFOpenOptionsFree(opts);
  return t;
}

/// The descriptor and size of the file behind a handle of open_tiff (for reading).
const TiffSource& tiff_source_of(TIFF* t) { return *static_cast<const TiffSource*>(TIFFClientdata(t)); }

/// A further handle on the file of `t` (opened by open_tiff for reading): its own position and
/// read-ahead block over the same descriptor, which stays `t`'s. The file is not opened again:
/// a file renamed over the path since cannot mix into the read.
TiffPtr open_tiff_again(TIFF* t, TiffMessages& msgs) {
  auto* source = new TiffSource;
  source->fd = tiff_source_of(t).fd;
  source->size = tiff_source_of(t).size;
  source->shortfall = tiff_source_of(t).shortfall;
  source->owns_fd = false;
  TIFFOpenOptions* opts = tiff_open_options(msgs);
  TiffPtr again = open_tiff_source(TIFFFileName(t), "rmc", source, opts, msgs);
  TIFFOpenOptionsFree(opts);
  return again;
}

struct PageInfo {
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 1, spp = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK,
                planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  std::vector<std::uint16_t> extra;  // what each sample after the colour ones is (ExtraSamples)
  bool same_layout(const PageInfo& o) const {
    return w == o.w && h == o.h && bits == o.bits && spp == o.spp && format == o.format;
  }
};

PageInfo page_info(TIFF* t) {
  PageInfo p;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &p.format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &p.planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &p.compression);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &p.photometric))
    p.photometric = p.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  std::uint16_t extras = 0;
  std::uint16_t* kinds = nullptr;
  if (TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extras, &kinds) && kinds) p.extra.assign(kinds, kinds + extras);
  return p;
}

bool tiff_page_is_grey(const PageInfo& p) {
  return p.photometric == PHOTOMETRIC_MINISBLACK || p.photometric == PHOTOMETRIC_MINISWHITE;
}

std::string tiff_photometric_name(std::uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: return "min-is-white grey";
    case PHOTOMETRIC_MINISBLACK: return "min-is-black grey";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_SEPARATED: return "separated (CMYK)";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
    case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
    case PHOTOMETRIC_CFA: return "colour filter array";
    case PHOTOMETRIC_LOGL: return "LogL";
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    default: return "unknown";
  }
}

std::string tiff_photometric_text(std::uint16_t photometric) {
  return "photometric interpretation " + std::to_string(photometric) + " (" + tiff_photometric_name(photometric) + ")";
}

/// The current page's colour table: its red, green and blue 16-bit entries (2^bits each); all
/// null when the page has none.
struct TiffColourTable {
  const std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
};

TiffColourTable tiff_colour_table(TIFF* t, const PageInfo& p) {
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (p.photometric != PHOTOMETRIC_PALETTE || p.bits > 16 || !TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) ||
      !r || !g || !b)
    return {};
  return {r, g, b};
}

/// Whether the current page of `t` has the colour table `first` holds (red, green and blue
/// entries one after the other; empty for none).
bool tiff_same_colour_table(TIFF* t, const PageInfo& p, const std::vector<std::uint16_t>& first) {
  const TiffColourTable c = tiff_colour_table(t, p);
  if (!c.r) return first.empty();
  const std::size_t n = std::size_t(1) << p.bits;
  return first.size() == 3 * n && std::equal(c.r, c.r + n, first.begin()) &&
         std::equal(c.g, c.g + n, first.begin() + static_cast<std::ptrdiff_t>(n)) &&
         std::equal(c.b, c.b + n, first.begin() + static_cast<std::ptrdiff_t>(2 * n));
}

bool tiff_dtype(const PageInfo& p, nd::DType& dt) {
  if (p.format == SAMPLEFORMAT_IEEEFP) {
    if (p.bits == 32) return dt = nd::DType::f32, true;
    if (p.bits == 64) return dt = nd::DType::f64, true;
    return false;
  }
  const bool is_signed = p.format == SAMPLEFORMAT_INT;
  if (p.format != SAMPLEFORMAT_UINT && p.format != SAMPLEFORMAT_INT && p.format != SAMPLEFORMAT_VOID)
    return false;
  switch (p.bits) {
    case 8: dt = is_signed ? nd::DType::i8 : nd::DType::u8; return true;
    case 16: dt = is_signed ? nd::DType::i16 : nd::DType::u16; return true;
    case 32: dt = is_signed ? nd::DType::i32 : nd::DType::u32; return true;
    case 64: dt = is_signed ? nd::DType::i64 : nd::DType::u64; return true;
    default: return false;
  }
}

/// The element type of a page's samples, when the page can be converted as its own tags say:
/// grey (black or white is zero) of one sample or grey and alpha, RGB of 3 samples or RGB and
/// alpha, or palette indices, stored in whole bytes. Any other page is a FileIOError that names
/// the page: what its samples mean would be lost in the reading.
nd::DType tiff_page_dtype(const QString& path, int page, const PageInfo& p) {
  const std::string at = "page " + std::to_string(page) + ": ";
  nd::DType dt{};
  if (!tiff_dtype(p, dt))
    fail(path, at + "unsupported pixel type: " + std::to_string(p.bits) + " bits, sample format " +
                   std::to_string(p.format));
  if (p.spp < 1 || p.spp > 4)
    fail(path, at + "unsupported: " + std::to_string(p.spp) +
                   " samples per pixel (grey, grey and alpha, or colour of 3 or 4 samples are read)");
  if (p.planar != PLANARCONFIG_CONTIG && p.spp > 1) fail(path, at + "separate colour planes are not supported");
  const bool grey = tiff_page_is_grey(p), rgb = p.photometric == PHOTOMETRIC_RGB,
             palette = p.photometric == PHOTOMETRIC_PALETTE;
  if (!grey && !rgb && !palette)
    fail(path, at + "unsupported " + tiff_photometric_text(p.photometric) + " (grey, RGB and palette pages are read)");
  if (grey ? p.spp > 2 : rgb ? p.spp < 3 : p.spp != 1)
    fail(path, at + "unsupported: " + tiff_photometric_text(p.photometric) + " with " + std::to_string(p.spp) +
                   (p.spp == 1 ? " sample" : " samples") + " per pixel");
  if (palette && (p.bits > 16 || p.format == SAMPLEFORMAT_IEEEFP))
    fail(path, at + "unsupported: palette indices of " + std::to_string(p.bits) + " bits, sample format " +
                   std::to_string(p.format));
  if (p.photometric == PHOTOMETRIC_MINISWHITE && p.format == SAMPLEFORMAT_IEEEFP)
    fail(path, at + "unsupported: min-is-white floating-point samples (their white has no fixed value)");
  if (p.w == 0 || p.h == 0) fail(path, "page " + std::to_string(page) + " has no pixels");
  return dt;
}

/// Bytes the page's strips or tiles occupy in the file; each must lie inside the file.
std::int64_t stored_bytes(const QString& path, TIFF* t, int page, std::int64_t file_size) {
  const bool tiled = TIFFIsTiled(t);
  const std::uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  if (!TIFFGetField(t, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(t, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
      !offsets || !counts)
    fail(path, "page " + std::to_string(page) + " has no image data");
  std::int64_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (offsets[i] > static_cast<std::uint64_t>(file_size) ||
        counts[i] > static_cast<std::uint64_t>(file_size) - offsets[i])
      fail(path, "truncated: page " + std::to_string(page) + " points past the end of the file");
    total += static_cast<std::int64_t>(counts[i]);
  }
  return total;
}

/// The name libtiff gives a compression scheme ("ZSTD", "AdobeDeflate", "None"), with its number
/// when libtiff knows no codec for it.
std::string tiff_codec_name(std::uint16_t compression) {
  const TIFFCodec* c = TIFFFindCODEC(compression);
  const std::string number = "compression " + std::to_string(compression);
  if (!c || !c->name) return number;
  return TIFFIsCODECConfigured(compression) ? std::string(c->name) : std::string(c->name) + " (" + number + ", not built in)";
}

/// Reads one page through libtiff (the current directory of `t`) into dst. `tile` is the
/// caller's buffer for one tile, kept from page to page.
void read_page(const QString& path, TIFF* t, int page, const PageInfo& p, std::uint8_t* dst,
               std::int64_t page_bytes, TiffMessages& msgs, std::vector<std::uint8_t>& tile) {
  // The page's own compression: `p` is page 0's layout, which every page shares, but each page
  // may be stored with a codec of its own.
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  const std::string codec = tiff_codec_name(compression);
  msgs.last_error.clear();  // the reason given is the one of this page
  auto error = [&](const std::string& what) {
    fail(path, "cannot read page " + std::to_string(page) + " (" + what + ")" +
                   (msgs.last_error.empty() ? "" : ": " + msgs.last_error));
  };
  const std::int64_t pixel = static_cast<std::int64_t>(p.bits / 8) * p.spp;
  if (!TIFFIsTiled(t)) {
    const std::uint32_t strips = TIFFNumberOfStrips(t);
    std::int64_t done = 0;
    for (std::uint32_t s = 0; s < strips && done < page_bytes; ++s) {
      const tmsize_t got = TIFFReadEncodedStrip(t, s, dst + done, page_bytes - done);
      if (got < 0) error(codec + " strip " + std::to_string(s) + " of " + std::to_string(strips) + " is corrupt or truncated");
      done += got;
    }
    if (done != page_bytes) error(codec + " strips hold less data than the page needs");
    return;
  }
  std::uint32_t tw = 0, th = 0;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  if (tw == 0 || th == 0) error("zero tile size");
  const tmsize_t tile_size = TIFFTileSize(t);
  if (tile_size != static_cast<tmsize_t>(tw) * th * pixel) error("unexpected tile size");
  tile.resize(static_cast<std::size_t>(tile_size));
  for (std::uint32_t y0 = 0; y0 < p.h; y0 += th)
    for (std::uint32_t x0 = 0; x0 < p.w; x0 += tw) {
      if (TIFFReadTile(t, tile.data(), x0, y0, 0, 0) < 0)
        error(codec + " tile at row " + std::to_string(y0) + ", column " + std::to_string(x0) +
              " is corrupt or truncated");
      const std::uint32_t rows = std::min(th, p.h - y0), cols = std::min(tw, p.w - x0);
      for (std::uint32_t y = 0; y < rows; ++y)
        std::memcpy(dst + ((static_cast<std::int64_t>(y0) + y) * p.w + x0) * pixel,
                    tile.data() + static_cast<std::int64_t>(y) * tw * pixel,
                    static_cast<std::size_t>(cols * pixel));
    }
}

/// A stretch of the file that holds a stretch of the array as it is: `len` bytes from file
/// offset `at` go to byte `to` of the array.
struct PlainRun {
  std::uint64_t at = 0;
  std::int64_t to = 0;
  std::int64_t len = 0;
};

/// Where the pixels of the current page lie in the file when libtiff would only copy them:
/// uncompressed strips in the byte and bit order of this machine, each holding its rows whole.
/// Appends them to `runs` (a strip that continues the previous run in the file and in the array
/// lengthens it) and tells whether the page is such a page; the others go through libtiff.
/// The strips' ends were checked against the file size (stored_bytes).
bool plain_strips(TIFF* t, const PageInfo& p, std::int64_t page_at, std::int64_t page_bytes,
                  std::vector<PlainRun>& runs) {
  std::uint16_t fill = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill);
  if (p.compression != COMPRESSION_NONE || TIFFIsTiled(t) || fill != FILLORDER_MSB2LSB ||
      (p.bits > 8 && TIFFIsByteSwapped(t)) || (p.spp > 1 && p.planar != PLANARCONFIG_CONTIG))
    return false;
  std::uint32_t rows_per_strip = 0;
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  if (!TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip) || rows_per_strip == 0 ||
      !TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) || !TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) ||
      !offsets || !counts)
    return false;
  const std::int64_t row_bytes = page_bytes / p.h;
  const std::uint32_t strips = TIFFNumberOfStrips(t);
  const std::size_t before = runs.size();
  std::int64_t rows_done = 0;
  for (std::uint32_t s = 0; s < strips && rows_done < p.h; ++s) {
    const std::int64_t rows = std::min<std::int64_t>(rows_per_strip, p.h - rows_done);
    const std::int64_t need = rows * row_bytes;
    if (counts[s] < static_cast<std::uint64_t>(need)) break;  // libtiff decides what it makes of it
    const std::int64_t to = page_at + rows_done * row_bytes;
    if (!runs.empty() && runs.back().at + static_cast<std::uint64_t>(runs.back().len) == offsets[s] &&
        runs.back().to + runs.back().len == to)
      runs.back().len += need;
    else
      runs.push_back({offsets[s], to, need});
    rows_done += rows;
  }
  if (rows_done == p.h) return true;
  runs.resize(before);
  return false;
}

/// Reads the runs into the array at `dst` with positional reads on `fd`, on several threads, which
/// share the copying from the page cache and the first touch of the new memory. Each thread
/// fills whole windows of 4 MiB of the array (the runs are cut where a window ends): two
/// threads that first touched the same 2 MiB page would wait for each other while the system
/// clears it. A read that fails is reported for the lowest page it concerns.
void read_plain_runs(const QString& path, int fd, std::int64_t fsize, const std::vector<PlainRun>& runs,
                     std::uint8_t* dst, std::int64_t page_bytes) {
  constexpr std::int64_t kWindow = std::int64_t(4) << 20;
  std::vector<PlainRun> pieces;
  std::vector<std::size_t> window_first;  // the first piece of each window that holds any
  std::int64_t total = 0;
  for (const PlainRun& r : runs) {  // in the order of the array
    for (std::int64_t done = 0; done < r.len;) {
      const std::int64_t to = r.to + done;
      const std::int64_t len = std::min(r.len - done, (to / kWindow + 1) * kWindow - to);
      if (pieces.empty() || pieces.back().to / kWindow != to / kWindow) window_first.push_back(pieces.size());
      pieces.push_back({r.at + static_cast<std::uint64_t>(done), to, len});
      done += len;
    }
    total += r.len;
  }
  window_first.push_back(pieces.size());
  std::atomic<std::int64_t> bad_at{std::numeric_limits<std::int64_t>::max()};  // lowest array byte not read
  std::atomic<int> bad_errno{0};
  std::atomic<std::uint64_t> bad_end{0};  // where the data of that piece ends in the file
  std::mutex lock;
  nd::parallel_for(static_cast<std::int64_t>(window_first.size()) - 1, 1, nd::threads_for_bytes(total),
                   [&](std::int64_t w0, std::int64_t w1, int) {
    for (std::size_t i = window_first[static_cast<std::size_t>(w0)]; i < window_first[static_cast<std::size_t>(w1)]; ++i) {
      const PlainRun& piece = pieces[i];
      std::int64_t got = 0;
      int err = 0;
      while (got < piece.len) {
        const ssize_t k = ::pread(fd, dst + piece.to + got, static_cast<std::size_t>(piece.len - got),
                                  static_cast<off_t>(piece.at + static_cast<std::uint64_t>(got)));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          err = k < 0 ? (errno > 0 ? errno : EIO) : 0;  // the end of the file leaves errno as it was
          break;
        }
        got += k;
      }
      if (got < piece.len) {
        const std::lock_guard<std::mutex> hold(lock);
        if (piece.to + got < bad_at.load()) {
          bad_at.store(piece.to + got);
          bad_errno.store(err);
          bad_end.store(piece.at + static_cast<std::uint64_t>(piece.len));
        }
      }
    }
  });
  if (bad_at.load() != std::numeric_limits<std::int64_t>::max()) {
    const std::string page = std::to_string(bad_at.load() / page_bytes);
    if (bad_errno.load() != 0) throw ReadFailure(path, "cannot read page " + page + ": read error: " + errno_text(bad_errno.load()));
    if (auto cut = shortened_since(fd, fsize, static_cast<std::int64_t>(bad_end.load())))
      throw ReadFailure(path, "cannot read page " + page + ": " + *cut);
    fail(path, "truncated: page " + page + " ends past the end of the file");
  }
}

/// The number of `width` bytes at `at` in the file of `t`, in the file's byte order.
bool tiff_number_at(TIFF* t, std::uint64_t at, std::size_t width, std::uint64_t& n) {
  unsigned char bytes[8] = {};
  if (TIFFGetSeekProc(t)(TIFFClientdata(t), at, SEEK_SET) != at ||
      TIFFGetReadProc(t)(TIFFClientdata(t), bytes, static_cast<tmsize_t>(width)) != static_cast<tmsize_t>(width))
    return false;
  n = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t k = TIFFIsByteSwapped(t) != (std::endian::native == std::endian::big) ? i : width - 1 - i;
    n = (n << 8) | bytes[k];
  }
  return true;
}

/// Whether the directory at `offset` (its entries and the link to the next directory) lies
/// inside the file; `next` is then that link (0 for the last directory).
bool whole_directory(TIFF* t, std::uint64_t offset, std::int64_t file_size, std::uint64_t& next) {
  const bool big = TIFFIsBigTIFF(t);
  const std::size_t width = big ? 8 : 2;
  std::uint64_t n = 0;
  if (offset > static_cast<std::uint64_t>(file_size) || !tiff_number_at(t, offset, width, n)) return false;
  const std::uint64_t entry = big ? 20 : 12, link = big ? 8 : 4;
  if (n > static_cast<std::uint64_t>(file_size) / entry) return false;
  const std::uint64_t link_at = offset + width + n * entry;
  return link_at + link <= static_cast<std::uint64_t>(file_size) && tiff_number_at(t, link_at, link, next);
}

/// Whether the directory at `offset` says that its page is a palette page. libtiff takes a
/// palette page whose colour table is missing or has the wrong number of entries for a grey
/// (or RGB) page, with only a warning: its indices would be read as grey values.
bool tiff_stored_as_palette(TIFF* t, std::uint64_t offset) {
  const bool big = TIFFIsBigTIFF(t);
  const std::uint64_t entry = big ? 20 : 12, first = offset + (big ? 8 : 2);
  std::uint64_t n = 0, tag = 0, type = 0, value = 0;
  if (!tiff_number_at(t, offset, big ? 8 : 2, n)) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t at = first + i * entry;
    if (!tiff_number_at(t, at, 2, tag) || tag != TIFFTAG_PHOTOMETRIC) continue;
    const std::size_t width = tiff_number_at(t, at + 2, 2, type) && type == TIFF_LONG ? 4 : 2;
    return tiff_number_at(t, at + (big ? 12 : 8), width, value) && value == PHOTOMETRIC_PALETTE;
  }
  return false;
}

nd::Value colormap_of(TIFF* t, const PageInfo& p) {
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (p.photometric != PHOTOMETRIC_PALETTE || !TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) return {};
  const std::int64_t n = std::int64_t(1) << p.bits;
  // Palettes hold 16-bit entries; a few writers store 8-bit values in them.
  bool eight_bit = true;
  for (std::int64_t i = 0; i < n && eight_bit; ++i) eight_bit = r[i] < 256 && g[i] < 256 && b[i] < 256;
  nd::Array cm(nd::DType::u8, {n, 3});
  auto* o = cm.data<std::uint8_t>();
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint16_t c[3] = {r[i], g[i], b[i]};
    for (int k = 0; k < 3; ++k)
      o[i * 3 + k] = eight_bit ? static_cast<std::uint8_t>(c[k])
                               : static_cast<std::uint8_t>((static_cast<unsigned>(c[k]) + 128) / 257);
  }
  return cm;
}

/// The description text of the current page, as the file holds it up to its first NUL.
std::optional<std::string> description_text_of(TIFF* t) {
  char* desc = nullptr;
  if (!TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc) || !desc) return std::nullopt;
  return std::string(desc);
}

/// A white-is-zero page to black-is-zero: every integer grey value v becomes max - v (unsigned)
/// or -1 - v (signed, the same bit inversion: the type's minimum and maximum change places).
/// The page is `bytes` from byte `at` of `a`, of `samples` samples a pixel, the first of which
/// is the grey one (an alpha sample after it keeps its value). Only integer pages come here
/// (tiff_page_dtype).
void invert_tiff_grey(nd::Array& a, std::int64_t at, std::int64_t bytes, int samples) {
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      T* v = reinterpret_cast<T*>(static_cast<std::uint8_t*>(a.raw()) + at);
      const std::int64_t n = bytes / static_cast<std::int64_t>(sizeof(T));
      for (std::int64_t i = 0; i < n; i += samples) v[i] = static_cast<T>(~v[i]);
    }
  });
}

std::vector<std::uint16_t> palette16(const QString& path, const nd::Value& colormap) {
  std::vector<std::uint16_t> pal(3 * 256, 0);
  if (colormap.is_none()) {
    for (int i = 0; i < 256; ++i) pal[i] = pal[256 + i] = pal[512 + i] = static_cast<std::uint16_t>(i * 257);
    return pal;
  }
  auto entry = [&](std::int64_t row, int col, const nd::Value& rowv) -> double {
    if (rowv.is_list()) {
      const auto& l = rowv.as_list();
      if (l.size() < 3 || !l[col].is_number()) fail(path, "colour table rows need three numbers");
      return l[col].as_float();
    }
    if (rowv.is_array() && rowv.as_array().size() >= 3) return rowv.as_array().get_f64(col);
    fail(path, "colour table rows need three numbers");
  };
  std::int64_t rows = 0;
  if (colormap.is_array()) {
    const nd::Array& cm = colormap.as_array();
    if (cm.ndim() != 2 || cm.dim(1) < 3 || cm.dtype() == nd::DType::boolean)
      fail(path, "the colour table must have rows of r, g, b[, a], got shape " + nd::shape_str(cm.shape()));
    rows = std::min<std::int64_t>(cm.dim(0), 256);
    for (std::int64_t r = 0; r < rows; ++r)
      for (int c = 0; c < 3; ++c)
        pal[c * 256 + r] = static_cast<std::uint16_t>(nd::to_u8_rounded(cm.get_f64(r * cm.dim(1) + c)) * 257);
  } else if (colormap.is_list()) {
    const auto& l = colormap.as_list();
    rows = std::min<std::int64_t>(static_cast<std::int64_t>(l.size()), 256);
    for (std::int64_t r = 0; r < rows; ++r)
      for (int c = 0; c < 3; ++c)
        pal[c * 256 + r] = static_cast<std::uint16_t>(nd::to_u8_rounded(entry(r, c, l[r])) * 257);
  } else {
    fail(path, "the colour table must be an array of rows r, g, b");
  }
  return pal;
}

/// Reads the pages whose directories lie at `directories` into consecutive blocks of
/// `page_bytes` at `dst`, on up to `threads` threads. libtiff handles are not shared between
/// threads: each thread has its own over the descriptor of `t` (open_tiff_again) and goes
/// straight to a page by its directory's offset, so decompression and copying run side by
/// side. A page that cannot be read is reported as the sequential reader would report it: the
/// lowest such page, with its own message.
void read_pages_in_parallel(const QString& path, TIFF* t, const std::vector<std::uint64_t>& directories,
                            const PageInfo& first, std::uint8_t* dst, std::int64_t page_bytes, int threads) {
  const auto pages = static_cast<std::int64_t>(directories.size());
  std::vector<TiffMessages> msgs(static_cast<std::size_t>(threads));
  std::vector<TiffPtr> handles(static_cast<std::size_t>(threads));
  std::vector<std::vector<std::uint8_t>> tiles(static_cast<std::size_t>(threads));
  for (int s = 0; s < threads; ++s) {
    handles[s] = open_tiff_again(t, msgs[s]);
    if (!handles[s]) fail(path, "cannot read the file again: " + msgs[s].last_error);
  }
  std::mutex lock;
  std::atomic<std::int64_t> bad_page{pages};  // the lowest page that failed
  std::exception_ptr error;
  nd::parallel_for(pages, 1, threads, [&](std::int64_t k0, std::int64_t k1, int slot) {
    for (std::int64_t k = k0; k < k1 && k < bad_page.load(std::memory_order_relaxed); ++k) {
      try {
        TIFF* h = handles[slot].get();
        if (!TIFFSetSubDirectory(h, directories[k]))
          fail(path, "cannot read page " + std::to_string(k) +
                         (msgs[slot].last_error.empty() ? "" : ": " + msgs[slot].last_error));
        read_page(path, h, static_cast<int>(k), first, dst + k * page_bytes, page_bytes, msgs[slot], tiles[slot]);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(lock);
        if (k < bad_page.load()) {
          bad_page.store(k);
          error = std::current_exception();
        }
      }
    }
  });
  if (error) std::rethrow_exception(error);
}

}  // namespace

std::atomic<void (*)(const QString& path)> tiff_pages_walked{nullptr};

namespace {

/// read_tiff of the file open as `t`.
TiffRead read_tiff_pages(const QString& path, TIFF* t, TiffMessages& msgs) {
  const auto fsize = static_cast<std::int64_t>(tiff_source_of(t).size);
  const std::int64_t memory = memory_available();

  // First pass: every page's layout and the bytes it occupies, before anything is allocated.
  // Each page is checked as page 0 is; the pages must agree in what the array and its colour
  // table can hold for all of them (size, element type, samples, colour table), while grey
  // pages are made black-is-zero one by one.
  const PageInfo first = page_info(t);
  const nd::DType dt = tiff_page_dtype(path, 0, first);
  std::vector<std::uint16_t> first_table;  // page 0's colour table, which every page must have
  if (const TiffColourTable c = tiff_colour_table(t, first); c.r) {
    const std::size_t n = std::size_t(1) << first.bits;
    for (const std::uint16_t* entries : {c.r, c.g, c.b}) first_table.insert(first_table.end(), entries, entries + n);
  }
  const std::int64_t page_bytes =
      checked_bytes(path, {first.h, first.w, first.spp}, static_cast<std::size_t>(first.bits / 8));
  std::int64_t pages = 0;
  bool any_compressed = false;
  std::vector<std::uint64_t> directories;  // where each page's directory lies in the file
  std::vector<std::int64_t> white_pages;   // the min-is-white pages, made black-is-zero after reading
  // While every page is stored plain (plain_strips), where its pixels lie: the pages are then
  // read straight from the file into the array, without libtiff.
  std::vector<PlainRun> runs;
  bool plain = true;
  std::int64_t plain_bytes = 0;
  // The largest tile of a tiled page: each reading thread holds a buffer of one whole tile,
  // whose size the tile tags declare independently of the page's (a 16 x 16 page may declare
  // tiles of 65536 x 65536).
  std::int64_t tile_bytes = 0;
  do {
    directories.push_back(TIFFCurrentDirOffset(t));
    const PageInfo p = page_info(t);
    if (p.photometric != PHOTOMETRIC_PALETTE && tiff_stored_as_palette(t, directories.back()))
      fail(path, "page " + std::to_string(pages) + ": a palette page without a colour table of " +
                     std::to_string(std::uint64_t(1) << std::min<int>(p.bits, 63)) + " entries");
    if (pages > 0) {
      const std::string at = "page " + std::to_string(pages);
      (void)tiff_page_dtype(path, static_cast<int>(pages), p);
      if (!p.same_layout(first)) fail(path, at + " differs in size or pixel type from page 0");
      const bool grey = tiff_page_is_grey(p);
      if (grey != tiff_page_is_grey(first) || (!grey && p.photometric != first.photometric))
        fail(path, at + ": its " + tiff_photometric_text(p.photometric) + " differs from page 0's " +
                       tiff_photometric_text(first.photometric));
      if (p.extra != first.extra) fail(path, at + ": its extra samples (alpha or other) differ from page 0's");
      if (!tiff_same_colour_table(t, p, first_table))
        fail(path, at + ": its colour table differs from page 0's (one table serves the whole stack)");
    }
    if (p.photometric == PHOTOMETRIC_MINISWHITE) white_pages.push_back(pages);
    const std::int64_t stored = stored_bytes(path, t, static_cast<int>(pages), fsize);
    any_compressed = any_compressed || p.compression != COMPRESSION_NONE;
    if (TIFFIsTiled(t)) tile_bytes = std::max<std::int64_t>(tile_bytes, TIFFTileSize(t));
    // An uncompressed page stores every byte of its pixels. A compressed one may expand by any
    // factor (a blank page in ZSTD or LZMA passes 10,000:1): it is bounded with the whole stack
    // by the memory its pixels need, below.
    if (p.compression == COMPRESSION_NONE && page_bytes > stored)
      fail(path, "truncated or corrupt: page " + std::to_string(pages) + " declares " +
                     std::to_string(page_bytes) + " bytes but stores " + std::to_string(stored));
    if (plain) {
      plain = plain_strips(t, p, pages * page_bytes, page_bytes, runs);
      plain_bytes += page_bytes;
      // Strips scattered in pieces of a few rows are left to libtiff: their list would grow with
      // the pieces (a hostile file could make it far larger than the array).
      if (runs.size() > 1024 && plain_bytes / static_cast<std::int64_t>(runs.size()) < 4096)
        plain = false;
      if (!plain) std::vector<PlainRun>().swap(runs);
    }
    ++pages;
    // Pages may point at the same strips: a stack of uncompressed pages must fit the file as a
    // whole. Every stack must fit the memory this process can be given, checked page by page
    // so that a file of endless directories stops at the page that passes it.
    std::int64_t total = 0;
    if (__builtin_mul_overflow(page_bytes, pages, &total) || (!any_compressed && total > fsize))
      fail(path, "corrupt: " + std::to_string(pages) + " pages declare more data than the file can hold");
    check_memory_for(path, pages == 1 ? "the pixels of its page 0" : "the pixels of its " + std::to_string(pages) + " pages",
                     total, memory);
    // Both terms are at most `memory` here, so the sum cannot overflow.
    if (tile_bytes > 0) check_memory_for(path, "its pixels and a tile of " + std::to_string(tile_bytes) + " bytes",
                                         std::min(tile_bytes, memory + 1) + total, memory);
  } while (TIFFReadDirectory(t));
  if (!msgs.last_error.empty()) fail(path, "corrupt page directory: " + msgs.last_error);
  // libtiff takes a directory whose link to the next one is cut off for the last one, so a stack
  // cut right there would read as fewer pages without a word.
  std::uint64_t next = 0;
  if (!whole_directory(t, directories.back(), fsize, next))
    fail(path, "truncated: the directory of page " + std::to_string(pages - 1) + " ends past the end of the file");
  // libtiff also stops without an error where a directory links back to one it has read (a
  // loop): the pages after the broken link would be lost without a word.
  if (next != 0) {
    const auto back = std::find(directories.begin(), directories.end(), next);
    fail(path, "corrupt page directory: page " + std::to_string(pages - 1) +
                   (back != directories.end()
                        ? " links back to page " + std::to_string(back - directories.begin())
                        : " links to a directory that cannot be read"));
  }
  if (auto* walked = tiff_pages_walked.load()) walked(path);

  nd::Shape shape;
  if (pages > 1) shape.push_back(pages);
  shape.push_back(first.h);
  shape.push_back(first.w);
  if (first.spp > 1) shape.push_back(first.spp);
  TiffRead out;
  out.samples = first.spp;
  out.data = uninitialised(dt, shape);
  if (!TIFFSetDirectory(t, 0)) fail(path, "cannot return to page 0");
  out.palette = first.photometric == PHOTOMETRIC_PALETTE;
  out.colormap = colormap_of(t, first);
  out.description_text = description_text_of(t);
  auto* dst = static_cast<std::uint8_t*>(out.data.raw());
  int threads = pages > 1 ? nd::threads_for_bytes(pages * page_bytes) : 1;
  // One tile buffer a thread: fewer threads where their buffers would not fit beside the pixels.
  if (tile_bytes > 0)
    threads = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>((memory - pages * page_bytes) / tile_bytes, threads)));
  if (plain) {
    read_plain_runs(path, tiff_source_of(t).fd, fsize, runs, dst, page_bytes);
  } else if (threads <= 1) {
    std::vector<std::uint8_t> tile;
    for (std::int64_t k = 0; k < pages; ++k) {
      if (k > 0 && !TIFFReadDirectory(t))
        fail(path, "cannot read page " + std::to_string(k) + (msgs.last_error.empty() ? "" : ": " + msgs.last_error));
      read_page(path, t, static_cast<int>(k), first, dst + k * page_bytes, page_bytes, msgs, tile);
    }
  } else {
    read_pages_in_parallel(path, t, directories, first, dst, page_bytes, threads);
  }
  for (const std::int64_t k : white_pages) invert_tiff_grey(out.data, k * page_bytes, page_bytes, first.spp);
  return out;
}

}  // namespace

TiffRead read_tiff(const QString& path) {
  (void)existing_file_size(path);  // its clear errors for a missing file or a folder
  TiffMessages msgs;
  // "m": no memory mapping (safer on truncation); "c": strips as the file stores them. libtiff
  // would otherwise cut a large uncompressed strip into strips of 8 KiB, each read with a seek
  // and a read call of its own. The file is opened once: the directories and every pixel are
  // read through this one descriptor, so a file renamed over the path while it is read does
  // not mix into it.
  TiffPtr tif = open_tiff(path, "rmc", msgs);
  if (!tif && !msgs.read_problem.empty()) throw ReadFailure(path, msgs.read_problem);
  if (!tif) fail(path, "not a readable TIFF file" + (msgs.last_error.empty() ? std::string(" (wrong magic)") : ": " + msgs.last_error));
  // libtiff reports a read that failed, or the end of a file cut while it was read, as a
  // damaged directory or page; what the file holds is then unknown, and said as such.
  try {
    TiffRead out = read_tiff_pages(path, tif.get(), msgs);
    if (auto trouble = source_trouble(tiff_source_of(tif.get()))) throw ReadFailure(path, *trouble);
    return out;
  } catch (const ReadFailure&) {
    throw;
  } catch (const FileIOError& e) {
    const TiffSource& source = tiff_source_of(tif.get());
    if (auto trouble = source_trouble(source)) throw ReadFailure(path, *trouble);
    // A file short already when it was opened: where a read reached past its end, unless the
    // reason given says so already.
    if (auto end = source_end_met(source); end && e.problem().find("truncated") == std::string::npos)
      fail(path, *end + " (" + e.problem() + ")");
    throw;
  }
}

// ---- writing ---------------------------------------------------------------------------------

namespace {

/// libtiff writes the temporary file of an AtomicWriter through these procedures, which keep
/// the system's reason for a failed write: libtiff's own messages only say that a write failed.
struct TiffSink {
  AtomicWriter& aw;
  int err = 0;  // errno of the first failed system call

  int failed(int e) {
    if (!err) err = e;
    return -1;
  }
  /// The reason for a failed step: the system's when it gave one, else libtiff's message.
  std::string reason(const TiffMessages& msgs) const { return err ? errno_text(err) : msgs.last_error; }
};

tmsize_t sink_read(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  ssize_t got;
  while ((got = ::read(s->aw.fd(), buf, static_cast<std::size_t>(n))) < 0 && errno == EINTR) {
  }
  return got < 0 ? s->failed(errno) : got;
}

tmsize_t sink_write(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  if (const int e = s->aw.try_write(buf, n)) return s->failed(e);
  return n;
}

toff_t sink_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSink*>(h);
  const off_t pos = ::lseek(s->aw.fd(), static_cast<off_t>(off), whence);
  if (pos < 0) s->failed(errno);
  return static_cast<toff_t>(pos);
}

int sink_close(thandle_t) { return 0; }  // the AtomicWriter owns the descriptor

toff_t sink_size(thandle_t h) {
  struct stat st {};
  return ::fstat(static_cast<TiffSink*>(h)->aw.fd(), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

int sink_map(thandle_t, void**, toff_t*) { return 0; }
void sink_unmap(thandle_t, void*, toff_t) {}

TiffPtr open_sink(TiffSink& sink, const char* mode, TIFFOpenOptions* opts) {
  return TiffPtr(TIFFClientOpenExt(sink.aw.temp_local().c_str(), mode, &sink, sink_read, sink_write,
                                   sink_seek, sink_close, sink_size, sink_map, sink_unmap, opts));
}

}  // namespace

void write_tiff_volume(const QString& path, const nd::Array& volume) {
  if (volume.dtype() == nd::DType::boolean) fail(path, "boolean volumes cannot be written as TIFF");
  if (volume.ndim() != 2 && volume.ndim() != 3)
    fail(path, "a TIFF stack needs a 2-D or 3-D array, got " + nd::shape_str(volume.shape()));
  if (volume.dim(-1) == 0 || volume.dim(-2) == 0 || volume.size() == 0) fail(path, "the volume is empty");
  const nd::Array v = volume.ndim() == 2 ? as_volume(volume) : volume;
  const std::int64_t pages = v.dim(0), h = v.dim(1), w = v.dim(2);
  if (h > 0xFFFFFFFFLL || w > 0xFFFFFFFFLL) fail(path, "the frames are too large for TIFF pages");
  const std::size_t isz = nd::itemsize(v.dtype());
  AtomicWriter aw(path);
  TiffMessages msgs;
  const bool big = v.nbytes() > (std::size_t(3) << 30);
  TiffSink sink{aw};
  TiffPtr tif = open_tiff(path, big ? "w8" : "w", msgs, &sink);
  if (!tif) fail(path, "cannot write: " + sink.reason(msgs));
  TIFF* t = tif.get();
  const std::uint16_t format = nd::is_floating(v.dtype()) ? SAMPLEFORMAT_IEEEFP
                               : nd::is_unsigned(v.dtype()) ? SAMPLEFORMAT_UINT
                                                            : SAMPLEFORMAT_INT;
  const std::int64_t row_bytes = w * static_cast<std::int64_t>(isz);
  const std::uint32_t rows_per_strip =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>((std::int64_t(1) << 20) / row_bytes, 1, h));
  const auto* src = static_cast<const std::uint8_t*>(v.raw());
  for (std::int64_t p = 0; p < pages; ++p) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, pages > 1 ? FILETYPE_PAGE : 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(isz * 8));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    // The page-number tag holds 16 bits; longer stacks go without it.
    if (pages > 1 && pages <= 0xFFFF)
      TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(pages));
    const std::uint8_t* page = src + p * h * row_bytes;
    for (std::int64_t y = 0, s = 0; y < h; y += rows_per_strip, ++s) {
      const std::int64_t rows = std::min<std::int64_t>(rows_per_strip, h - y);
      // Uncompressed native-order data is written as it is, without a copy.
      if (TIFFWriteEncodedStrip(t, static_cast<std::uint32_t>(s), const_cast<std::uint8_t*>(page + y * row_bytes),
                                rows * row_bytes) < 0)
        fail(path, "cannot write page " + std::to_string(p) + ": " + sink.reason(msgs));
    }
    if (!TIFFWriteDirectory(t)) fail(path, "cannot write page " + std::to_string(p) + ": " + sink.reason(msgs));
  }
  tif.reset();
  if (sink.err || !msgs.last_error.empty()) fail(path, "cannot write: " + sink.reason(msgs));
  aw.commit();
}

nd::Value description(const QString& path, const TiffRead& t, DescriptionUse use) {
  if (!t.description_text) return {};
  const std::string& text = *t.description_text;
  try {
    nd::Value v = parse_json(path, text, "the image description");
    if (v.is_dict()) return v;
  } catch (const FileIOError& e) {
    // Past a bound of what a JSON text may hold: no reader can take its keys, but the pixels
    // never depend on it.
    if (use == DescriptionUse::keys) throw;
    qCWarning(lcFileIO, "%s: %s; the description is kept as its text", qPrintable(path), e.problem().c_str());
  } catch (const std::exception&) {
    // No JSON: a description of another program, kept as its text.
  }
  return text;
}

}  // namespace fileio

using namespace fileio;

StackImage FileIO::read_stack_image_file(const QString& path) {
  TiffRead t = read_tiff(path);
  nd::Value d = description(path, t, DescriptionUse::kept);
  return {std::move(t.data), std::move(t.colormap), std::move(d)};
}

void FileIO::write_stack_image_file(const QString& path, const nd::Array& stack,
                                    const nd::Value& colormap, const nd::Value& description) {
  if (!stack.valid()) fail(path, "no label stack to write");
  if (stack.dtype() != nd::DType::u8)
    fail(path, "a label stack holds uint8 labels, got " + std::string(nd::dtype_name(stack.dtype())));
  if (stack.ndim() != 2 && stack.ndim() != 3)
    fail(path, "a label stack needs a 2-D or 3-D array, got " + nd::shape_str(stack.shape()));
  const nd::Array v = as_volume(stack);
  const std::int64_t pages = v.dim(0), h = v.dim(1), w = v.dim(2);
  if (pages == 0 || h == 0 || w == 0) fail(path, "the label stack is empty " + nd::shape_str(v.shape()));
  if (h > 0xFFFFFFFFLL || w > 0xFFFFFFFFLL) fail(path, "the frames are too large for TIFF pages");
  const std::vector<std::uint16_t> pal = palette16(path, colormap);
  std::string json;
  if (!description.is_none()) json = value_to_json(description).dump(-1, ' ', true);  // ASCII only

  AtomicWriter aw(path);
  TiffMessages msgs;
  const bool big = v.nbytes() > (std::size_t(3) << 30);
  TiffSink sink{aw};
  TiffPtr tif = open_tiff(path, big ? "w8" : "w", msgs, &sink);
  if (!tif) fail(path, "cannot write: " + sink.reason(msgs));
  TIFF* t = tif.get();
  const std::uint32_t rows_per_strip = static_cast<std::uint32_t>(std::clamp<std::int64_t>(65536 / w, 1, h));
  std::vector<std::uint8_t> strip(static_cast<std::size_t>(rows_per_strip * w));
  auto* r = const_cast<std::uint16_t*>(pal.data());
  for (std::int64_t p = 0; p < pages; ++p) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    TIFFSetField(t, TIFFTAG_COLORMAP, r, r + 256, r + 512);
    if (pages <= 0xFFFF)
      TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(pages));
    if (p == 0 && !json.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, json.c_str());
    const auto* page = v.data<std::uint8_t>() + p * h * w;
    for (std::int64_t y = 0, s = 0; y < h; y += rows_per_strip, ++s) {
      const std::int64_t rows = std::min<std::int64_t>(rows_per_strip, h - y);
      std::memcpy(strip.data(), page + y * w, static_cast<std::size_t>(rows * w));
      if (TIFFWriteEncodedStrip(t, static_cast<std::uint32_t>(s), strip.data(), rows * w) < 0)
        fail(path, "cannot write page " + std::to_string(p) + ": " + sink.reason(msgs));
    }
    if (!TIFFWriteDirectory(t)) fail(path, "cannot write page " + std::to_string(p) + ": " + sink.reason(msgs));
  }
  tif.reset();
  if (sink.err || !msgs.last_error.empty()) fail(path, "cannot write: " + sink.reason(msgs));
  aw.commit();
}

}  // namespace zolvix
