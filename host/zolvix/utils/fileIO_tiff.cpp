// FileIO: TIFF stacks through libtiff (volume stacks and the label stack with palette and
// JSON description).

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <QFileInfo>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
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

/// Opens `path`, or for writing the temporary file behind `sink`.
TiffPtr open_tiff(const QString& path, const char* mode, TiffMessages& msgs,
                  TiffSink* sink = nullptr) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_tiff_error, &msgs);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_tiff_warning, &msgs);
  // libtiff's own buffers (strip tables, tags) stay modest; page data goes into our arrays.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(1) << 30);
  TIFF* t = sink ? open_sink(*sink, mode, opts).release() : TIFFOpenExt(local_path(path).c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
  return TiffPtr(t);
}

struct PageInfo {
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 1, spp = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK,
                planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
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
  return p;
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

void read_page(const QString& path, TIFF* t, int page, const PageInfo& p, std::uint8_t* dst,
               std::int64_t page_bytes, TiffMessages& msgs) {
  auto error = [&](const char* what) {
    fail(path, "cannot read page " + std::to_string(page) + " (" + what + ")" +
                   (msgs.last_error.empty() ? "" : ": " + msgs.last_error));
  };
  const std::int64_t pixel = static_cast<std::int64_t>(p.bits / 8) * p.spp;
  if (!TIFFIsTiled(t)) {
    const std::uint32_t strips = TIFFNumberOfStrips(t);
    std::int64_t done = 0;
    for (std::uint32_t s = 0; s < strips && done < page_bytes; ++s) {
      const tmsize_t got = TIFFReadEncodedStrip(t, s, dst + done, page_bytes - done);
      if (got < 0) error("corrupt or truncated strip");
      done += got;
    }
    if (done != page_bytes) error("strips hold less data than the page needs");
    return;
  }
  std::uint32_t tw = 0, th = 0;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  if (tw == 0 || th == 0) error("zero tile size");
  const tmsize_t tile_size = TIFFTileSize(t);
  if (tile_size != static_cast<tmsize_t>(tw) * th * pixel) error("unexpected tile size");
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
  for (std::uint32_t y0 = 0; y0 < p.h; y0 += th)
    for (std::uint32_t x0 = 0; x0 < p.w; x0 += tw) {
      if (TIFFReadTile(t, tile.data(), x0, y0, 0, 0) < 0) error("corrupt or truncated tile");
      const std::uint32_t rows = std::min(th, p.h - y0), cols = std::min(tw, p.w - x0);
      for (std::uint32_t y = 0; y < rows; ++y)
        std::memcpy(dst + ((static_cast<std::int64_t>(y0) + y) * p.w + x0) * pixel,
                    tile.data() + static_cast<std::int64_t>(y) * tw * pixel,
                    static_cast<std::size_t>(cols * pixel));
    }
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

/// The description of the current page: a mapping when it is a JSON object, else its text; a
/// JSON text past the limits of parse_json is a FileIOError.
nd::Value description_of(const QString& path, TIFF* t) {
  char* desc = nullptr;
  if (!TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &desc) || !desc) return {};
  const std::string text(desc);
  try {
    auto j = parse_json(path, text, "the image description");
    if (j.is_object()) return json_to_value(j);
  } catch (const FileIOError&) {
    throw;
  } catch (const std::exception&) {
  }
  return text;
}

/// White-is-zero pages to black-is-zero: every integer value v becomes max - v (unsigned) or
/// -1 - v (signed, the same bit inversion: the type's minimum and maximum change places).
void invert_minisblack(nd::Array& a) {
  nd::dispatch(a.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      for (auto& v : a.values<T>()) v = static_cast<T>(~v);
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
/// threads: each thread opens its own and goes straight to a page by its directory's offset, so
/// decompression and copying run side by side. A page that cannot be read is reported as the
/// sequential reader would report it: the lowest such page, with its own message.
void read_pages_in_parallel(const QString& path, const std::vector<std::uint64_t>& directories,
                            const PageInfo& first, std::uint8_t* dst, std::int64_t page_bytes, int threads) {
  const auto pages = static_cast<std::int64_t>(directories.size());
  std::vector<TiffMessages> msgs(static_cast<std::size_t>(threads));
  std::vector<TiffPtr> handles(static_cast<std::size_t>(threads));
  for (int s = 0; s < threads; ++s) {
    handles[s] = open_tiff(path, "rm", msgs[s]);
    if (!handles[s]) fail(path, "cannot open again for reading: " + msgs[s].last_error);
  }
  std::mutex lock;
  std::atomic<std::int64_t> bad_page{pages};  // the lowest page that failed
  std::exception_ptr error;
  nd::parallel_for(pages, 1, threads, [&](std::int64_t k0, std::int64_t k1, int slot) {
    for (std::int64_t k = k0; k < k1 && k < bad_page.load(std::memory_order_relaxed); ++k) {
      try {
        TIFF* h = handles[slot].get();
        if (!TIFFSetSubDirectory(h, directories[k])) fail(path, "cannot read page " + std::to_string(k));
        read_page(path, h, static_cast<int>(k), first, dst + k * page_bytes, page_bytes, msgs[slot]);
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

TiffRead read_tiff(const QString& path) {
  const std::int64_t fsize = existing_file_size(path);
  TiffMessages msgs;
  TiffPtr tif = open_tiff(path, "rm", msgs);  // "m": no memory mapping (safer on truncation)
  if (!tif) fail(path, "not a readable TIFF file" + (msgs.last_error.empty() ? std::string(" (wrong magic)") : ": " + msgs.last_error));
  TIFF* t = tif.get();

  // First pass: every page's layout and the bytes it occupies, before anything is allocated.
  const PageInfo first = page_info(t);
  nd::DType dt{};
  if (!tiff_dtype(first, dt))
    fail(path, "unsupported pixel type: " + std::to_string(first.bits) + " bits, sample format " +
                   std::to_string(first.format));
  if (first.spp < 1 || first.spp > 4)
    fail(path, "unsupported: " + std::to_string(first.spp) +
                   " samples per pixel (grey, grey and alpha, or colour of 3 or 4 samples are read)");
  if (first.planar != PLANARCONFIG_CONTIG && first.spp > 1) fail(path, "separate colour planes are not supported");
  if (first.photometric == PHOTOMETRIC_YCBCR || first.photometric == PHOTOMETRIC_SEPARATED ||
      first.photometric == PHOTOMETRIC_CIELAB)
    fail(path, "unsupported photometric interpretation " + std::to_string(first.photometric));
  if (first.w == 0 || first.h == 0) fail(path, "page 0 has no pixels");
  const std::int64_t page_bytes =
      checked_bytes(path, {first.h, first.w, first.spp}, static_cast<std::size_t>(first.bits / 8));
  std::int64_t pages = 0;
  bool any_compressed = false;
  std::vector<std::uint64_t> directories;  // where each page's directory lies in the file
  do {
    directories.push_back(TIFFCurrentDirOffset(t));
    const PageInfo p = page_info(t);
    if (!p.same_layout(first))
      fail(path, "page " + std::to_string(pages) + " differs in size or pixel type from page 0");
    if (p.planar != PLANARCONFIG_CONTIG && p.spp > 1) fail(path, "separate colour planes are not supported");
    const std::int64_t stored = stored_bytes(path, t, static_cast<int>(pages), fsize);
    any_compressed = any_compressed || p.compression != COMPRESSION_NONE;
    const std::int64_t limit = p.compression == COMPRESSION_NONE ? stored : stored * kMaxExpansion;
    if (page_bytes > limit)
      fail(path, "truncated or corrupt: page " + std::to_string(pages) + " declares " +
                     std::to_string(page_bytes) + " bytes but stores " + std::to_string(stored));
    ++pages;
    // Pages may point at the same strips: the whole stack must fit the file as well.
    std::int64_t total = 0;
    if (__builtin_mul_overflow(page_bytes, pages, &total) ||
        total > (any_compressed ? fsize * kMaxExpansion : fsize))
      fail(path, "corrupt: " + std::to_string(pages) + " pages declare more data than the file can hold");
  } while (TIFFReadDirectory(t));
  if (!msgs.last_error.empty()) fail(path, "corrupt page directory: " + msgs.last_error);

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
  out.description = description_of(path, t);
  auto* dst = static_cast<std::uint8_t*>(out.data.raw());
  const int threads = pages > 1 ? nd::threads_for_bytes(pages * page_bytes) : 1;
  if (threads <= 1) {
    for (std::int64_t k = 0; k < pages; ++k) {
      if (k > 0 && !TIFFReadDirectory(t)) fail(path, "cannot read page " + std::to_string(k));
      read_page(path, t, static_cast<int>(k), first, dst + k * page_bytes, page_bytes, msgs);
    }
  } else {
    read_pages_in_parallel(path, directories, first, dst, page_bytes, threads);
  }
  if (first.photometric == PHOTOMETRIC_MINISWHITE) invert_minisblack(out.data);
  return out;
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

}  // namespace fileio

using namespace fileio;

StackImage FileIO::read_stack_image_file(const QString& path) {
  TiffRead t = read_tiff(path);
  return {std::move(t.data), std::move(t.colormap), std::move(t.description)};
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
