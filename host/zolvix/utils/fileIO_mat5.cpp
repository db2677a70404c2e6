// FileIO: the v5 MAT writer, and the reordering between our row-major arrays and MATLAB's
// column-major order that the MAT readers and writers share.
//
// The writer puts the v5 elements into the file itself, variable by variable: an array's data
// is reordered block by block on its way to the file, so a save needs no second copy of a
// volume. A variable whose arrays compress well (label maps shrink a thousandfold) is stored
// as one zlib stream at the fastest level, compressed by several threads in independent pieces
// that together form one valid stream; a variable whose arrays barely shrink (intensity
// volumes) is stored uncompressed, which any reader of the format reads as well.

#include <emmintrin.h>
#include <fcntl.h>
#include <immintrin.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <zlib.h>

#include <QString>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>
#include <limits>

#include "nd/parallel.h"
#include "zolvix/utils/fileIO_p.h"

namespace zolvix::fileio {

// ---- reordering ------------------------------------------------------------------------------

ReversedLayout reversed_layout(const nd::Shape& shape, std::size_t itemsize) {
  // Axes of length 1 do not change the order of the elements: without them most arrays have
  // at most three axes.
  nd::Shape s;
  for (auto d : shape)
    if (d != 1) s.push_back(d);
  ReversedLayout l;
  l.item = itemsize;
  if (s.size() <= 1 || std::find(s.begin(), s.end(), 0) != s.end()) {
    l.kind = ReversedLayout::Kind::same;  // one order: a plain copy
    l.C = nd::shape_size(shape);
  } else if (s.size() == 2) {
    l.A = s[0];
    l.C = s[1];
  } else if (s.size() == 3) {
    l.A = s[0];
    l.B = s[1];
    l.C = s[2];
  } else {
    l.kind = ReversedLayout::Kind::general;
    l.C = 1;
  }
  return l;
}

namespace {

constexpr std::int64_t kTile = 64;

/// The side of the square blocks that are transposed in registers: 8 x 8 bytes or 16-bit
/// elements, 4 x 4 of 32 bits, 2 x 2 of 64 bits (a row of 16 bytes, 8 for bytes).
template <class T>
constexpr std::int64_t kBlockSide = sizeof(T) == 1 ? 8 : static_cast<std::int64_t>(16 / sizeof(T));

/// out[k * out_stride + r] = in[r * in_stride + k] for a kBlockSide<T> square block, in
/// registers (strides in elements).
template <class T>
inline void transpose_block(const T* in, std::int64_t in_stride, T* out, std::int64_t out_stride);

template <>
inline void transpose_block<std::uint8_t>(const std::uint8_t* in, std::int64_t in_stride, std::uint8_t* out,
                                          std::int64_t out_stride) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i * in_stride));
  const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                        _mm_unpackhi_epi32(b1, b3)};
  for (int k = 0; k < 4; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * k) * out_stride), c[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * k + 1) * out_stride), _mm_unpackhi_epi64(c[k], c[k]));
  }
}

template <>
inline void transpose_block<std::uint16_t>(const std::uint16_t* in, std::int64_t in_stride, std::uint16_t* out,
                                           std::int64_t out_stride) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * in_stride));
  // Pairs of rows interleaved, then pairs of pairs: b[4 * h + k] holds columns 2k and 2k + 1 of
  // the rows 4h .. 4h + 3.
  __m128i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    const __m128i* q = a + 4 * h;
    b[4 * h + 0] = _mm_unpacklo_epi32(q[0], q[2]);
    b[4 * h + 1] = _mm_unpackhi_epi32(q[0], q[2]);
    b[4 * h + 2] = _mm_unpacklo_epi32(q[1], q[3]);
    b[4 * h + 3] = _mm_unpackhi_epi32(q[1], q[3]);
  }
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * k) * out_stride), _mm_unpacklo_epi64(b[k], b[4 + k]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * k + 1) * out_stride), _mm_unpackhi_epi64(b[k], b[4 + k]));
  }
}

template <>
inline void transpose_block<std::uint32_t>(const std::uint32_t* in, std::int64_t in_stride, std::uint32_t* out,
                                           std::int64_t out_stride) {
  __m128i r[4];
  for (int i = 0; i < 4; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * in_stride));
  const __m128i a0 = _mm_unpacklo_epi32(r[0], r[1]), a1 = _mm_unpackhi_epi32(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi32(r[2], r[3]), a3 = _mm_unpackhi_epi32(r[2], r[3]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(a0, a2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + out_stride), _mm_unpackhi_epi64(a0, a2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * out_stride), _mm_unpacklo_epi64(a1, a3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * out_stride), _mm_unpackhi_epi64(a1, a3));
}

template <>
inline void transpose_block<std::uint64_t>(const std::uint64_t* in, std::int64_t in_stride, std::uint64_t* out,
                                           std::int64_t out_stride) {
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + in_stride));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(r0, r1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + out_stride), _mm_unpackhi_epi64(r0, r1));
}

/// transpose_block into a zero-filled destination: an all-zero block is not stored, so that
/// the mostly empty label maps cost few writes.
template <class T>
inline void transpose_block_nonzero(const T* in, std::int64_t in_stride, T* out, std::int64_t out_stride) {
  constexpr std::int64_t n = kBlockSide<T>;
  __m128i any = _mm_setzero_si128();
  for (std::int64_t i = 0; i < n; ++i) {
    if constexpr (n * sizeof(T) == 8) any = _mm_or_si128(any, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i * in_stride)));
    else any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * in_stride)));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) transpose_block<T>(in, in_stride, out, out_stride);
}

/// One tile of reorder_tiles: the elements a0 <= a < a1 of row b of each plane c0 + j, j0 <= j <
/// j1, in square blocks in registers, the edges element by element. `skip_zeros` (scatter
/// only): the row-major destination is zero-filled and zeros are not written. The block holds
/// the rows b0 <= b < b0 + nb of each plane; B is the full row count.
template <class T>
void reorder_tile(T* rowmajor, T* block, std::int64_t A, std::int64_t B, std::int64_t C, std::int64_t c0,
                  std::int64_t b, std::int64_t a0, std::int64_t a1, std::int64_t j0, std::int64_t j1, bool to_block,
                  bool skip_zeros, std::int64_t b0, std::int64_t nb) {
  constexpr std::int64_t n = kBlockSide<T>;
  // rowmajor[(a * B + b) * C + c0 + j] <-> block[(j * nb + b - b0) * A + a]
  T* rm = rowmajor + b * C + c0;  // + a * B * C + j
  T* bl = block + (b - b0) * A;   // + j * nb * A + a
  const std::int64_t rs = B * C, bs = nb * A;
  auto one = [&](std::int64_t i, std::int64_t j) {
    if (to_block) bl[j * bs + i] = rm[i * rs + j];
    else if (!skip_zeros || bl[j * bs + i]) rm[i * rs + j] = bl[j * bs + i];
  };
  std::int64_t a = a0;
  for (; a + n <= a1; a += n) {
    std::int64_t j = j0;
    for (; j + n <= j1; j += n) {
      if (to_block) transpose_block<T>(rm + a * rs + j, rs, bl + j * bs + a, bs);
      else if (skip_zeros) transpose_block_nonzero<T>(bl + j * bs + a, bs, rm + a * rs + j, rs);
      else transpose_block<T>(bl + j * bs + a, bs, rm + a * rs + j, rs);
    }
    for (; j < j1; ++j)
      for (std::int64_t i = a; i < a + n; ++i) one(i, j);
  }
  for (; a < a1; ++a)
    for (std::int64_t j = j0; j < j1; ++j) one(a, j);
}

/// Whether `rows` runs of `len` bytes, `stride` bytes apart, are all zero.
inline bool tile_is_zero(const void* first, std::int64_t rows, std::size_t len, std::int64_t stride) {
  const auto* p = static_cast<const unsigned char*>(first);
  for (std::int64_t r = 0; r < rows; ++r, p += stride) {
    __m128i any = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    std::uint64_t rest = 0;
    for (; i < len; ++i) rest |= p[i];
    if (rest || _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) return false;
  }
  return true;
}

/// block[j][b][a] = src[a][b][c0 + j] (to_block) or the other way round, for the a-tiles
/// [t0, t1) of every b (tile t covers b = t / tiles_a and a in its tile). With nb > 0 the
/// block holds only the rows b0 <= b < b0 + nb of each plane, block[j][b - b0][a], and the
/// tiles count from b0.
template <class T>
void reorder_tiles(const ReversedLayout& l, T* rowmajor, T* block, std::int64_t c0, std::int64_t c1, std::int64_t t0,
                   std::int64_t t1, bool to_block, bool skip_zeros, std::int64_t b0 = 0, std::int64_t nb = 0) {
  const std::int64_t A = l.A, C = l.C, K = c1 - c0;
  const std::int64_t B = nb > 0 ? nb : l.B;  // rows of a plane in the block
  const std::int64_t tiles_a = (A + kTile - 1) / kTile;
  for (std::int64_t t = t0; t < t1; ++t) {
    const std::int64_t bi = t / tiles_a, b = b0 + bi, a0 = (t % tiles_a) * kTile, a1 = std::min(A, a0 + kTile);
    for (std::int64_t j0 = 0; j0 < K; j0 += kTile) {
      const std::int64_t j1 = std::min(K, j0 + kTile);
      // A tile that is all zeros in the block (its rows are contiguous there) leaves the
      // zero-filled destination as it is.
      if (skip_zeros && tile_is_zero(block + (j0 * B + bi) * A + a0, j1 - j0, (a1 - a0) * sizeof(T), B * A * sizeof(T)))
        continue;
      reorder_tile<T>(rowmajor, block, A, l.B, C, c0, b, a0, a1, j0, j1, to_block, skip_zeros, b0, B);
    }
  }
}

void reorder(const ReversedLayout& l, void* rowmajor, void* block, std::int64_t c0, std::int64_t c1, bool to_block,
             bool parallel, bool skip_zeros = false) {
  if (c1 <= c0) return;
  if (l.kind == ReversedLayout::Kind::same) {
    const std::size_t off = static_cast<std::size_t>(c0) * l.item, n = static_cast<std::size_t>(c1 - c0) * l.item;
    if (to_block) std::memcpy(block, static_cast<char*>(rowmajor) + off, n);
    else std::memcpy(static_cast<char*>(rowmajor) + off, block, n);
    return;
  }
  if (l.kind == ReversedLayout::Kind::general) throw std::logic_error("reorder: no block layout for this array");
  const std::int64_t tiles = l.B * ((l.A + kTile - 1) / kTile);
  const std::int64_t bytes = l.A * l.B * (c1 - c0) * static_cast<std::int64_t>(l.item);
  // Strided reads and writes cost more than a plain pass: a thread per quarter of the usual
  // grain.
  const int threads = parallel ? nd::threads_for_bytes(bytes, nd::kParallelGrainBytes / 4) : 1;
  auto run = [&](auto zero) {
    using T = decltype(zero);
    auto* rm = static_cast<T*>(rowmajor);
    auto* bl = static_cast<T*>(block);
    if (threads <= 1) {
      reorder_tiles<T>(l, rm, bl, c0, c1, 0, tiles, to_block, skip_zeros);
      return;
    }
    const std::int64_t chunk = std::max<std::int64_t>(1, tiles / (threads * 4));
    nd::parallel_for(tiles, chunk, threads, [&](std::int64_t t0, std::int64_t t1, int) {
      reorder_tiles<T>(l, rm, bl, c0, c1, t0, t1, to_block, skip_zeros);
    });
  };
  switch (l.item) {
    case 1: run(std::uint8_t{}); break;
    case 2: run(std::uint16_t{}); break;
    case 4: run(std::uint32_t{}); break;
    case 8: run(std::uint64_t{}); break;
    default: throw std::logic_error("reorder: unexpected element size");
  }
}

}  // namespace

void gather_reversed(const ReversedLayout& l, const void* src, void* block, std::int64_t c0, std::int64_t c1,
                     bool parallel) {
  reorder(l, const_cast<void*>(src), block, c0, c1, true, parallel);
}

void gather_reversed_rows(const ReversedLayout& l, const void* src, void* block, std::int64_t c, std::int64_t rows) {
  if (l.kind != ReversedLayout::Kind::blocks) throw std::logic_error("gather_reversed_rows: no block layout for this array");
  const std::int64_t tiles = rows * ((l.A + kTile - 1) / kTile);
  auto run = [&](auto zero) {
    using T = decltype(zero);
    reorder_tiles<T>(l, static_cast<T*>(const_cast<void*>(src)), static_cast<T*>(block), c, c + 1, 0, tiles, true, false,
                     0, rows);
  };
  switch (l.item) {
    case 1: run(std::uint8_t{}); break;
    case 2: run(std::uint16_t{}); break;
    case 4: run(std::uint32_t{}); break;
    case 8: run(std::uint64_t{}); break;
    default: throw std::logic_error("gather_reversed_rows: unexpected element size");
  }
}

void scatter_reversed(const ReversedLayout& l, const void* block, void* dst, std::int64_t c0, std::int64_t c1,
                      bool parallel, bool dst_zeroed) {
  reorder(l, dst, const_cast<void*>(block), c0, c1, false, parallel, dst_zeroed);
}

void scatter_reversed_bytes(const ReversedLayout& l, const void* data, void* dst, std::int64_t offset, std::int64_t len,
                            bool dst_zeroed) {
  if (len <= 0) return;
  const auto item = static_cast<std::int64_t>(l.item);
  const std::int64_t plane = l.A * l.B * item;
  const auto* src = static_cast<const unsigned char*>(data);
  auto* out = static_cast<unsigned char*>(dst);
  // The parts of planes at the two ends, byte by byte (they may split an element too).
  const auto bytewise = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t q = from; q < to; ++q) {
      const std::int64_t e = q / item, c = e / (l.A * l.B), r = e % (l.A * l.B), b = r / l.A, a = r % l.A;
      out[((a * l.B + b) * l.C + c) * item + q % item] = src[q - offset];
    }
  };
  const std::int64_t c0 = (offset + plane - 1) / plane, c1 = (offset + len) / plane;
  if (c0 >= c1) return bytewise(offset, offset + len);
  bytewise(offset, c0 * plane);
  // A piece may start inside an element, so its whole planes may not be aligned for the element
  // type the reorder reads them as: those go through an aligned copy.
  const unsigned char* whole = src + (c0 * plane - offset);
  std::vector<std::uint64_t> aligned;
  if (reinterpret_cast<std::uintptr_t>(whole) % static_cast<std::uintptr_t>(item) != 0) {
    const auto n = static_cast<std::size_t>((c1 - c0) * plane);
    aligned.resize((n + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    std::memcpy(aligned.data(), whole, n);
    whole = reinterpret_cast<const unsigned char*>(aligned.data());
  }
  reorder(l, dst, const_cast<unsigned char*>(whole), c0, c1, false, /*parallel=*/false, dst_zeroed);
  bytewise(c1 * plane, offset + len);
}

namespace {

/// n bytes at `at` of the file into dst with positional reads: 0, the errno of a read that
/// failed, or kReadEnded when the file ends first (whatever errno holds then).
int pread_exactly(int fd, void* dst, std::int64_t n, std::int64_t at) {
  auto* d = static_cast<unsigned char*>(dst);
  for (std::int64_t got = 0; got < n;) {
    const ssize_t k = ::pread(fd, d + got, static_cast<std::size_t>(n - got), static_cast<off_t>(at + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return errno > 0 ? errno : EIO;
    if (k == 0) return kReadEnded;
    got += k;
  }
  return 0;
}

/// Brings bytes [offset, offset + total) of a file into the page cache in file order on a
/// thread of its own, so that the reorder of one window overlaps the disk reads of the next.
/// The bytes are passed to /dev/null with sendfile: the kernel reads them as it reads any file
/// read in order (large requests, large page-cache folios) and copies nothing. Asking the kernel
/// with POSIX_FADV_WILLNEED instead fills the cache with 4 KB folios (Linux 6), in the caller's time,
/// and the positional reads of those pages cost more. The fetcher goes at most `ahead` bytes
/// beyond what the readers want, and stops at an error or at the end of the file: the readers'
/// own reads then find what is missing and fail as they would without it.
class Prefetcher {
 public:
  Prefetcher(int fd, std::int64_t offset, std::int64_t total, std::int64_t ahead)
      : fd_(fd), offset_(offset), total_(total), ahead_(ahead), limit_(ahead) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {  // no thread: the readers read on their own
      finish();
    }
  }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;
  ~Prefetcher() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  /// Waits until the bytes [0, end) are in the page cache or the fetcher has stopped, and lets
  /// it go on to `ahead` bytes beyond end.
  void want(std::int64_t end) {
    if (fetched_.load(std::memory_order_acquire) >= end && end + ahead_ <= limit_.load(std::memory_order_relaxed))
      return;
    std::unique_lock<std::mutex> lock(m_);
    if (end + ahead_ > limit_.load(std::memory_order_relaxed)) {
      limit_.store(end + ahead_, std::memory_order_relaxed);
      cv_.notify_all();
    }
    cv_.wait(lock, [&] { return done_ || fetched_.load(std::memory_order_relaxed) >= end; });
  }

 private:
  void run() {
    constexpr std::int64_t kStep = std::int64_t(4) << 20;
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::unique_ptr<unsigned char[]> scratch;  // when sendfile cannot be used: plain reads
    if (sink < 0) scratch.reset(new (std::nothrow) unsigned char[kStep]);
    for (std::int64_t at = 0; at < total_;) {
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stop_ || at < limit_.load(std::memory_order_relaxed); });
        if (stop_) break;
      }
      const std::int64_t n = std::min(kStep, total_ - at);
      ssize_t k = -1;
      if (sink >= 0 && !scratch) {
        off_t from = static_cast<off_t>(offset_ + at);
        k = ::sendfile(sink, fd_, &from, static_cast<std::size_t>(n));
        if (k < 0 && errno != EINTR && errno != EIO) scratch.reset(new (std::nothrow) unsigned char[kStep]);
        if (k < 0 && errno == EINTR) continue;
      }
      if (scratch) {
        k = ::pread(fd_, scratch.get(), static_cast<std::size_t>(n), static_cast<off_t>(offset_ + at));
        if (k < 0 && errno == EINTR) continue;
      }
      if (k <= 0) break;  // an error, or the file ends early
      at += k;
      fetched_.store(at, std::memory_order_release);
      std::lock_guard<std::mutex> lock(m_);  // a waiter between its test and its wait sees the store
      cv_.notify_all();
    }
    if (sink >= 0) ::close(sink);
    finish();
  }

  void finish() {
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
  }

  const int fd_;
  const std::int64_t offset_, total_, ahead_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<std::int64_t> limit_;  // the fetcher reads up to here (changed under m_)
  bool stop_ = false, done_ = false;
  std::atomic<std::int64_t> fetched_{0};
  std::thread thread_;
};

}  // namespace

int read_reversed(int fd, std::int64_t offset, const ReversedLayout& l, void* dst, std::int64_t piece) {
  if (l.kind == ReversedLayout::Kind::general) throw std::logic_error("read_reversed: no block layout for this array");
  const auto item = static_cast<std::int64_t>(l.item);
  const std::int64_t plane = l.A * l.B * item, total = plane * l.C;
  if (total <= 0) return 0;
  auto* out = static_cast<unsigned char*>(dst);
  // The work is split into pieces of about `piece` bytes that stay in a core's cache: a run of
  // planes, and of each plane the rows b0 <= b < b0 + nb. A piece is read into the thread's
  // own buffer (one positional read per plane, or one for the run when it holds whole planes)
  // and reordered at once, so that reading and reordering are shared by the threads and
  // overlap. A run spans at least 256 bytes of each row of dst (or the whole row): the rows of
  // dst do not start on cache lines, so the lines at both ends of a run's stretch of a row are
  // shared with the neighbouring runs, and are written twice; with 64 bytes (a line) the
  // stores of the reorder took twice as long as those of one pass over the whole array.
  const std::int64_t run = std::min(l.C, std::max(std::max<std::int64_t>(1, 256 / item), piece / plane));
  const std::int64_t row = l.A * item;  // the bytes of one b of a plane
  if (run * row > 8 * piece) {
    // Rows too long to split: a block of whole planes at a time, reordered by several threads.
    const std::int64_t per = std::max<std::int64_t>(1, (std::int64_t(4) << 20) / plane);
    std::unique_ptr<unsigned char[]> block(new unsigned char[static_cast<std::size_t>(std::min(per, l.C) * plane)]);
    for (std::int64_t c0 = 0; c0 < l.C; c0 += per) {
      const std::int64_t c1 = std::min(l.C, c0 + per);
      if (const int r = pread_exactly(fd, block.get(), (c1 - c0) * plane, offset + c0 * plane)) return r;
      scatter_reversed(l, block.get(), dst, c0, c1, /*parallel=*/true);
    }
    return 0;
  }
  const std::int64_t nb = std::clamp<std::int64_t>(piece / (run * row), 1, l.B);
  const std::int64_t parts = (l.B + nb - 1) / nb, runs = (l.C + run - 1) / run;
  // The runs are taken a window of about 32 pieces of the file (at least one run) at a time,
  // the windows in file order. A piece reads a part of the rows of every plane of its run, so
  // the first pieces of a window need pages from all over it, which the kernel's read-ahead does
  // not foresee: a fetcher thread reads the file in order ahead of the pieces (up to 256 pieces
  // beyond the window being reordered), and a window starts once its bytes are in the page
  // cache. A cold file then comes from the disk in large requests while the threads reorder the
  // window before, and the pieces' reads copy from the cache. Arrays of a few pieces are read
  // without it.
  const std::int64_t wruns = std::clamp<std::int64_t>(32 * piece / (run * plane), 1, runs);
  const std::int64_t window_bytes = wruns * run * plane;
  std::optional<Prefetcher> fetch;
  if (l.kind != ReversedLayout::Kind::same && total > 4 * piece)
    fetch.emplace(fd, offset, total, std::max(256 * piece, window_bytes));
  const int threads = nd::threads_for_bytes(total, nd::kParallelGrainBytes / 4);
  std::vector<std::unique_ptr<unsigned char[]>> bufs(static_cast<std::size_t>(std::max(threads, 1)));
  // The outcome of the first read that failed on any thread (its errno, or kReadEnded).
  std::atomic<int> result{0};
  std::atomic<bool> failed{false};
  const auto note = [&](int r) {
    int none = 0;
    result.compare_exchange_strong(none, r);
    failed = true;
  };
  // Within a window a thread takes the rows of a part of every plane at a time, the runs in
  // order: the pieces one after the other fill the same rows of dst, so that the cache lines two
  // neighbouring runs share are still in the core's cache for the second one, and pieces that
  // run at the same time write other rows.
  nd::parallel_for(runs * parts, std::min(wruns, runs), threads, [&](std::int64_t p0, std::int64_t p1, int slot) {
    for (std::int64_t p = p0; p < p1 && !failed; ++p) {
      const std::int64_t w = p / (wruns * parts), in_window = std::min(wruns, runs - w * wruns);
      const std::int64_t q = p - w * wruns * parts;
      if (fetch) fetch->want(std::min(total, (w + 1) * window_bytes));
      const std::int64_t c0 = (w * wruns + q % in_window) * run, c1 = std::min(l.C, c0 + run);
      const std::int64_t b0 = (q / in_window) * nb, b1 = std::min(l.B, b0 + nb);
      if (l.kind == ReversedLayout::Kind::same) {  // one order: straight into dst
        if (const int r = pread_exactly(fd, out + c0 * plane, (c1 - c0) * plane, offset + c0 * plane)) note(r);
        continue;
      }
      auto& buf = bufs[static_cast<std::size_t>(slot)];
      if (!buf) buf.reset(new unsigned char[static_cast<std::size_t>(run * nb * row)]);
      const std::int64_t seg = (b1 - b0) * row;
      int r = 0;
      if (b1 - b0 == l.B) r = pread_exactly(fd, buf.get(), (c1 - c0) * plane, offset + c0 * plane);
      else
        for (std::int64_t c = c0; c < c1 && r == 0; ++c)
          r = pread_exactly(fd, buf.get() + (c - c0) * seg, seg, offset + c * plane + b0 * row);
      if (r != 0) {
        note(r);
        return;
      }
      // Pieces of neighbouring runs share cache lines of dst at their edges: each starts at
      // another tile, so that two of them rarely write one line at the same time.
      const std::int64_t tiles = (b1 - b0) * ((l.A + kTile - 1) / kTile), start = (p * 7919) % tiles;
      auto place = [&](auto zero) {
        using T = decltype(zero);
        auto* rm = reinterpret_cast<T*>(out);
        auto* bl = reinterpret_cast<T*>(buf.get());
        reorder_tiles<T>(l, rm, bl, c0, c1, start, tiles, false, false, b0, b1 - b0);
        reorder_tiles<T>(l, rm, bl, c0, c1, 0, start, false, false, b0, b1 - b0);
      };
      switch (l.item) {
        case 1: place(std::uint8_t{}); break;
        case 2: place(std::uint16_t{}); break;
        case 4: place(std::uint32_t{}); break;
        case 8: place(std::uint64_t{}); break;
        default: throw std::logic_error("read_reversed: unexpected element size");
      }
    }
  });
  return result.load();
}

nd::Array reverse_axes(const nd::Array& a) {
  if (a.ndim() < 2) return a;
  const ReversedLayout l = reversed_layout(a.shape(), nd::itemsize(a.dtype()));
  if (l.kind == ReversedLayout::Kind::general) return a.transpose();
  nd::Shape out_shape(a.shape().rbegin(), a.shape().rend());
  nd::Array out = nd::Array::uninitialized(a.dtype(), out_shape);
  if (a.size() == 0) return out;
  gather_reversed(l, a.raw(), out.raw(), 0, l.C, /*parallel=*/true);
  return out;
}

// ---- checksum --------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kAdlerBase = 65521;

/// The sum of the eight 32-bit lanes.
__attribute__((target("avx2"))) inline std::uint64_t lanes(__m256i v) {
  alignas(32) std::uint32_t x[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(x), v);
  std::uint64_t sum = 0;
  for (const std::uint32_t e : x) sum += e;
  return sum;
}

/// Adler-32 of 32-byte blocks with AVX2: per block, s1 grows by the sum of the bytes and s2 by
/// 32 * s1 (before the block) plus the bytes weighted 32 .. 1. A run of at most 173 blocks
/// keeps every 32-bit lane below 2^32 before the sums are reduced modulo the base.
__attribute__((target("avx2"))) std::uint32_t adler32_avx2(std::uint32_t adler, const unsigned char* p,
                                                            std::size_t n) {
  std::uint64_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  const __m256i taps = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                        13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
  while (n >= 32) {
    std::size_t blocks = std::min<std::size_t>(n / 32, 173);
    n -= blocks * 32;
    s2 += s1 * 32 * blocks;
    __m256i v_s1 = zero, v_s2 = zero, v_ps = zero;
    for (; blocks; --blocks, p += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      v_ps = _mm256_add_epi32(v_ps, v_s1);
      v_s1 = _mm256_add_epi32(v_s1, _mm256_sad_epu8(bytes, zero));
      v_s2 = _mm256_add_epi32(v_s2, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, taps), ones));
    }
    s2 += 32 * lanes(v_ps) + lanes(v_s2);
    s1 += lanes(v_s1);
    s1 %= kAdlerBase;
    s2 %= kAdlerBase;
  }
  for (; n; --n) {
    s1 += *p++;
    s2 += s1;
  }
  return static_cast<std::uint32_t>(((s2 % kAdlerBase) << 16) | (s1 % kAdlerBase));
}

}  // namespace

std::uint32_t mat_adler32(std::uint32_t adler, const void* data, std::size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const auto* p = static_cast<const unsigned char*>(data);
  if (avx2) return adler32_avx2(adler, p, n);
  uLong sum = adler;
  for (std::size_t done = 0; done < n;) {  // zlib takes at most 4 GB a call
    const uInt k = static_cast<uInt>(std::min<std::size_t>(n - done, std::size_t(1) << 30));
    sum = adler32(sum, p + done, k);
    done += k;
  }
  return static_cast<std::uint32_t>(sum);
}

bool mat_inflate_exact(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t size) {
  // A zlib header (deflate, no preset dictionary), the deflate data, the Adler-32 of the output.
  if (n < 6 || (in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 || ((in[0] << 8) | in[1]) % 31 != 0 || (in[1] & 0x20))
    return false;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<unsigned char*>(in + 2);
  std::size_t in_left = n - 6, out_done = 0;
  int rc = Z_OK;
  // zlib counts in 32 bits: large buffers go in parts.
  while (rc == Z_OK) {
    const uInt give = static_cast<uInt>(std::min<std::size_t>(in_left, std::size_t(1) << 30));
    const uInt room = static_cast<uInt>(std::min<std::size_t>(size - out_done, std::size_t(1) << 30));
    z.avail_in = give;
    z.next_out = out + out_done;
    z.avail_out = room;
    // Data that runs longer than `size` stops without its stream end: refused below.
    rc = inflate(&z, Z_NO_FLUSH);
    in_left -= give - z.avail_in;
    out_done += room - z.avail_out;
    if (rc == Z_OK && z.avail_in == give && z.avail_out == room) break;  // no progress
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || in_left != 0 || out_done != size) return false;
  const unsigned char* t = in + n - 4;
  const std::uint32_t stored = (std::uint32_t(t[0]) << 24) | (std::uint32_t(t[1]) << 16) | (std::uint32_t(t[2]) << 8) | t[3];
  return mat_adler32(1, out, size) == stored;
}

// ---- the v5 writer ---------------------------------------------------------------------------

namespace {

// Data types and classes of the v5 format.
enum : std::uint32_t {
  miINT8 = 1, miUINT8 = 2, miINT16 = 3, miUINT16 = 4, miINT32 = 5, miUINT32 = 6, miSINGLE = 7, miDOUBLE = 9,
  miINT64 = 12, miUINT64 = 13, miMATRIX = 14, miCOMPRESSED = 15
};
enum : std::uint32_t {
  mxCELL = 1, mxSTRUCT = 2, mxCHAR = 4, mxDOUBLE = 6, mxSINGLE = 7, mxINT8 = 8, mxUINT8 = 9, mxINT16 = 10,
  mxUINT16 = 11, mxINT32 = 12, mxUINT32 = 13, mxINT64 = 14, mxUINT64 = 15
};
constexpr std::uint32_t kLogicalFlag = 0x200;

std::pair<std::uint32_t, std::uint32_t> class_and_type(nd::DType dt) {
  switch (dt) {
    case nd::DType::u8: return {mxUINT8, miUINT8};
    case nd::DType::u16: return {mxUINT16, miUINT16};
    case nd::DType::u32: return {mxUINT32, miUINT32};
    case nd::DType::u64: return {mxUINT64, miUINT64};
    case nd::DType::i8: return {mxINT8, miINT8};
    case nd::DType::i16: return {mxINT16, miINT16};
    case nd::DType::i32: return {mxINT32, miINT32};
    case nd::DType::i64: return {mxINT64, miINT64};
    case nd::DType::f32: return {mxSINGLE, miSINGLE};
    case nd::DType::f64: return {mxDOUBLE, miDOUBLE};
    case nd::DType::boolean: return {mxUINT8, miUINT8};
  }
  return {mxUINT8, miUINT8};
}

/// Where the bytes of a variable go: counted (to size an element before it is written) or
/// written.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void put(const void* data, std::size_t n) = 0;
  /// The elements of `a` in column-major order.
  virtual void array(const nd::Array& a) = 0;
};

class Counter final : public Sink {
 public:
  void put(const void*, std::size_t n) override { bytes += n; }
  void array(const nd::Array& a) override { bytes += a.nbytes(); }
  std::uint64_t bytes = 0;
};

/// Bytes of one piece: large enough for the compressor and the disk, small enough that a
/// piece per thread costs little memory beside the volume.
constexpr std::size_t kPiece = std::size_t(1) << 20;
/// The most bytes of reordered planes a save holds at once when planes are too large for
/// pieces to hold enough of them (beside a piece per thread).
constexpr std::int64_t kReorderBatchBytes = std::int64_t(32) << 20;
/// A variable with less array data than this is always compressed (as the small ones always
/// were); above it, a sample decides.
constexpr std::size_t kSmallVariable = std::size_t(1) << 20;

/// Deflates one piece at level 1 into `out` as raw deflate data: a piece that is not the last
/// ends on a byte boundary (a sync flush), so that pieces compressed apart join into one stream.
void deflate_piece(const QString& path, const unsigned char* in, std::size_t n, bool last,
                   std::vector<unsigned char>& out) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail(path, "cannot start compression");
  out.resize(deflateBound(&z, static_cast<uLong>(n)) + 64);
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(n);
  std::size_t done = 0;
  int rc = Z_OK;
  while (true) {
    z.next_out = out.data() + done;
    z.avail_out = static_cast<uInt>(out.size() - done);
    rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    done = out.size() - z.avail_out;
    if (rc == Z_STREAM_ERROR) break;
    if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
    out.resize(out.size() * 2);
  }
  deflateEnd(&z);
  if (rc == Z_STREAM_ERROR) fail(path, "compression failed");
  out.resize(done);
}

/// Whether the arrays of a variable are worth compressing: small variables always are; for
/// larger ones, their largest array decides.
bool worth_compressing(const QString& path, const nd::Value& v) {
  std::vector<const nd::Array*> arrays;
  std::function<void(const nd::Value&, int)> collect = [&](const nd::Value& x, int depth) {
    if (depth > kMaxDepth) return;
    if (x.is_array() && x.as_array().valid()) arrays.push_back(&x.as_array());
    else if (x.is_list())
      for (const auto& e : x.as_list()) collect(e, depth + 1);
    else if (x.is_dict())
      for (const auto& [k, e] : x.as_dict()) collect(e, depth + 1);
  };
  collect(v, 0);
  std::size_t total = 0;
  const nd::Array* largest = nullptr;
  for (const auto* a : arrays) {
    total += a->nbytes();
    if (!largest || a->nbytes() > largest->nbytes()) largest = a;
  }
  return total < kSmallVariable || mat_compresses_well(path, *largest);
}

/// Writes the bytes of one top-level variable to the file: as they are, or as one zlib stream
/// made of pieces that threads compress apart. Array data is reordered piece by piece.
class FileSink final : public Sink {
 public:
  FileSink(const QString& path, AtomicWriter& aw, bool compress) : path_(path), aw_(aw), compress_(compress) {
    if (compress_) {
      static const unsigned char kHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest level
      write(kHeader, 2);
    }
  }

  void put(const void* data, std::size_t n) override {
    const auto* p = static_cast<const unsigned char*>(data);
    pending_.insert(pending_.end(), p, p + n);
    if (pending_.size() >= kPiece) flush_pending(false);
  }

  void array(const nd::Array& a) override {
    if (a.size() == 0) return;
    nd::Array src = a;
    ReversedLayout l = reversed_layout(a.shape(), nd::itemsize(a.dtype()));
    if (l.kind == ReversedLayout::Kind::general) {  // more than three axes longer than 1: rare
      src = a.transpose();
      l = reversed_layout({a.size()}, nd::itemsize(a.dtype()));
    }
    if (a.nbytes() < kPiece / 4) {  // small arrays join the bytes around them
      const std::size_t at = pending_.size();
      pending_.resize(at + a.nbytes());
      gather_reversed(l, src.raw(), pending_.data() + at, 0, l.C, /*parallel=*/false);
      if (pending_.size() >= kPiece) flush_pending(false);
      return;
    }
    flush_pending(false);
    // Pieces are runs of whole planes c of the column-major layout, about kPiece bytes each.
    const std::int64_t plane = l.A * l.B * static_cast<std::int64_t>(l.item);
    const std::int64_t per_piece = std::max<std::int64_t>(1, static_cast<std::int64_t>(kPiece) / plane);
    const std::int64_t pieces = (l.C + per_piece - 1) / per_piece;
    const int threads = std::max(1, nd::max_threads());
    // Contiguous pieces of an array already in column-major order are written from the array.
    const bool direct = l.kind == ReversedLayout::Kind::same && !compress_;
    // Reordering reads a few elements of each row of the array per plane: with fewer planes
    // than a cache line holds, a piece would use a small part of every line it reads (and its
    // square blocks would not fit). Such planes are reordered a batch of pieces at a time, by
    // all threads into one buffer, enough planes for a cache line of each row (within
    // kReorderBatchBytes), and the pieces of the batch are compressed afterwards.
    const std::int64_t line_planes = 64 / static_cast<std::int64_t>(l.item);
    const bool batched = !direct && l.kind == ReversedLayout::Kind::blocks && per_piece < line_planes;
    std::int64_t batch = std::min<std::int64_t>(pieces, threads);
    if (batched) {
      const std::int64_t fits = std::max<std::int64_t>(1, kReorderBatchBytes / (per_piece * plane));
      batch = std::min(pieces, std::max(batch, std::min(fits, (line_planes + per_piece - 1) / per_piece)));
      if (batch_.size() < static_cast<std::size_t>(batch * per_piece * plane))
        batch_.reset(new unsigned char[static_cast<std::size_t>(batch * per_piece * plane)], batch * per_piece * plane);
    }
    std::vector<std::vector<unsigned char>> raw(batched ? 0 : static_cast<std::size_t>(batch));
    std::vector<std::vector<unsigned char>> packed(static_cast<std::size_t>(batch));
    std::vector<uLong> sums(packed.size());
    for (std::int64_t first = 0; first < pieces; first += batch) {
      const std::int64_t count = std::min(batch, pieces - first);
      const std::int64_t c_first = first * per_piece, c_end = std::min(l.C, (first + count) * per_piece);
      // The bytes of piece i of this batch.
      auto piece = [&](std::int64_t i) -> std::pair<const unsigned char*, std::size_t> {
        const std::int64_t c0 = (first + i) * per_piece, c1 = std::min(l.C, c0 + per_piece);
        const auto n = static_cast<std::size_t>((c1 - c0) * plane);
        if (direct) return {static_cast<const unsigned char*>(src.raw()) + c0 * plane, n};
        if (batched) return {batch_.data() + (c0 - c_first) * plane, n};
        return {raw[static_cast<std::size_t>(i)].data(), n};
      };
      if (batched) gather_reversed(l, src.raw(), batch_.data(), c_first, c_end, /*parallel=*/true);
      if (!direct && (compress_ || !batched)) {
        nd::parallel_for(count, 1, threads, [&](std::int64_t b, std::int64_t e, int) {
          for (std::int64_t i = b; i < e; ++i) {
            if (!batched) {
              const std::int64_t c0 = (first + i) * per_piece, c1 = std::min(l.C, c0 + per_piece);
              auto& buf = raw[static_cast<std::size_t>(i)];
              buf.resize(static_cast<std::size_t>((c1 - c0) * plane));
              gather_reversed(l, src.raw(), buf.data(), c0, c1, /*parallel=*/false);
            }
            if (compress_) {
              const auto [data, n] = piece(i);
              sums[static_cast<std::size_t>(i)] = mat_adler32(1, data, n);
              deflate_piece(path_, data, n, false, packed[static_cast<std::size_t>(i)]);
            }
          }
        });
      }
      if (!compress_ && (direct || batched)) {  // the batch's pieces lie one after the other
        write(piece(0).first, static_cast<std::size_t>((c_end - c_first) * plane));
        continue;
      }
      for (std::int64_t i = 0; i < count; ++i) {
        const auto [data, n] = piece(i);
        if (compress_) {
          const auto& z = packed[static_cast<std::size_t>(i)];
          adler_ = adler32_combine(adler_, sums[static_cast<std::size_t>(i)], static_cast<z_off_t>(n));
          write(z.data(), z.size());
        } else {
          write(data, n);
        }
      }
    }
  }

  /// Ends the variable (the last piece and the checksum of a compressed stream).
  void finish() {
    flush_pending(true);
    if (compress_) {
      const unsigned char sum[4] = {static_cast<unsigned char>(adler_ >> 24), static_cast<unsigned char>(adler_ >> 16),
                                    static_cast<unsigned char>(adler_ >> 8), static_cast<unsigned char>(adler_)};
      write(sum, 4);
    }
  }

  /// Bytes written for this variable.
  std::uint64_t written() const { return written_; }

 private:
  void flush_pending(bool last) {
    if (!compress_) {
      if (!pending_.empty()) write(pending_.data(), pending_.size());
    } else if (!pending_.empty() || last) {
      adler_ = mat_adler32(static_cast<std::uint32_t>(adler_), pending_.data(), pending_.size());
      deflate_piece(path_, pending_.data(), pending_.size(), last, packed_);
      write(packed_.data(), packed_.size());
    }
    pending_.clear();
  }

  void write(const void* data, std::size_t n) {
    aw_.write(data, static_cast<std::int64_t>(n));
    written_ += n;
  }

  const QString& path_;
  AtomicWriter& aw_;
  bool compress_;
  std::vector<unsigned char> pending_, packed_;
  /// The reordered planes of a batch of pieces (kept from one array to the next).
  class Buffer {
   public:
    void reset(unsigned char* p, std::int64_t n) {
      p_.reset(p);
      n_ = static_cast<std::size_t>(n);
    }
    unsigned char* data() const { return p_.get(); }
    std::size_t size() const { return n_; }

   private:
    std::unique_ptr<unsigned char[]> p_;
    std::size_t n_ = 0;
  } batch_;
  uLong adler_ = adler32(0, nullptr, 0);
  std::uint64_t written_ = 0;
};

/// The v5 elements of our values (the mapping is described in fileIO_mat.cpp).
class V5Encoder {
 public:
  explicit V5Encoder(const QString& path) : path_(path) {}

  /// A matrix element: its tag with the size of what follows, then the array.
  void matrix(Sink& s, const std::string& name, const nd::Value& v, int depth) {
    Counter c;
    body(c, name, v, depth);
    tag(s, miMATRIX, c.bytes);
    body(s, name, v, depth);
  }

  /// The hidden 2xN cell of {field name; original key} pairs.
  void key_table(Sink& s, const std::string& name, const std::vector<std::string>& fields,
                 const std::vector<std::string>& keys) {
    Counter c;
    key_table_body(c, name, fields, keys);
    tag(s, miMATRIX, c.bytes);
    key_table_body(s, name, fields, keys);
  }

 private:
  void tag(Sink& s, std::uint32_t type, std::uint64_t bytes) {
    if (bytes > std::numeric_limits<std::uint32_t>::max()) fail(path_, "a value is too large for a v5 MAT file");
    const std::uint32_t w[2] = {type, static_cast<std::uint32_t>(bytes)};
    s.put(w, 8);
  }
  static void pad(Sink& s, std::uint64_t bytes) {
    static const char kZeros[8] = {};
    if (bytes % 8) s.put(kZeros, 8 - bytes % 8);
  }
  void element(Sink& s, std::uint32_t type, const void* data, std::uint64_t bytes) {
    tag(s, type, bytes);
    if (bytes) s.put(data, bytes);
    pad(s, bytes);
  }

  void header(Sink& s, std::uint32_t cls, std::uint32_t flags, const std::vector<std::int64_t>& dims,
              const std::string& name) {
    const std::uint32_t f[2] = {cls | flags, 0};
    element(s, miUINT32, f, 8);
    std::vector<std::int32_t> d;
    for (auto x : dims) {
      if (x > std::numeric_limits<std::int32_t>::max()) fail(path_, "an array is too large for a v5 MAT file");
      d.push_back(static_cast<std::int32_t>(x));
    }
    element(s, miINT32, d.data(), d.size() * 4);
    if (!name.empty() && name.size() <= 4) {  // a short name packed into its tag
      std::uint32_t w[2] = {miINT8 | static_cast<std::uint32_t>(name.size() << 16), 0};
      std::memcpy(&w[1], name.data(), name.size());
      s.put(w, 8);
    } else {
      element(s, miINT8, name.data(), name.size());
    }
  }

  void text(Sink& s, const std::string& name, const std::string& t) {
    const QString q = QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
    header(s, mxCHAR, 0, {q.isEmpty() ? 0 : 1, q.size()}, name);
    element(s, miUINT16, q.utf16(), static_cast<std::uint64_t>(q.size()) * 2);
  }

  void key_table_body(Sink& s, const std::string& name, const std::vector<std::string>& fields,
                      const std::vector<std::string>& keys) {
    header(s, mxCELL, 0, {2, static_cast<std::int64_t>(fields.size())}, name);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      for (const std::string* t : {&fields[i], &keys[i]}) {
        Counter c;
        text(c, "", *t);
        tag(s, miMATRIX, c.bytes);
        text(s, "", *t);
      }
    }
  }

  void body(Sink& s, const std::string& name, const nd::Value& v, int depth) {
    if (depth > kMaxDepth) fail(path_, "the record is nested deeper than " + std::to_string(kMaxDepth));
    switch (v.kind()) {
      case nd::Value::Kind::None:
        header(s, mxDOUBLE, 0, {0, 0}, name);
        tag(s, miDOUBLE, 0);
        return;
      case nd::Value::Kind::Bool: {
        const std::uint8_t b = v.as_bool() ? 1 : 0;
        header(s, mxUINT8, kLogicalFlag, {1, 1}, name);
        element(s, miUINT8, &b, 1);
        return;
      }
      case nd::Value::Kind::Int: {
        const std::int64_t i = v.as_int();
        header(s, mxINT64, 0, {1, 1}, name);
        element(s, miINT64, &i, 8);
        return;
      }
      case nd::Value::Kind::Float: {
        const double f = v.as_float();
        header(s, mxDOUBLE, 0, {1, 1}, name);
        element(s, miDOUBLE, &f, 8);
        return;
      }
      case nd::Value::Kind::Text: text(s, name, std::string(v.as_text())); return;
      case nd::Value::Kind::Array: {
        const nd::Array& a = v.as_array();
        if (!a.valid()) fail(path_, "an invalid array cannot be written");
        const auto [cls, type] = class_and_type(a.dtype());
        std::vector<std::int64_t> dims;
        if (a.ndim() == 0) dims = {1, 1};
        else if (a.ndim() == 1) dims = {1, a.dim(0)};
        else dims.assign(a.shape().begin(), a.shape().end());
        header(s, cls, a.dtype() == nd::DType::boolean ? kLogicalFlag : 0, dims, name);
        tag(s, type, a.nbytes());
        s.array(a);
        pad(s, a.nbytes());
        return;
      }
      case nd::Value::Kind::List: {
        const auto& l = v.as_list();
        header(s, mxCELL, 0, {1, static_cast<std::int64_t>(l.size())}, name);
        for (const auto& e : l) matrix(s, "", e, depth + 1);
        return;
      }
      case nd::Value::Kind::Dict: structure(s, name, v.as_dict(), depth); return;
    }
  }

  void structure(Sink& s, const std::string& name, const nd::Dict& d, int depth) {
    const auto keys = d.keys();
    bool renamed = false;
    const auto fields = mat_field_names(keys, renamed);
    std::vector<std::string> all = fields;
    if (renamed) all.push_back(kMatKeysField);
    header(s, mxSTRUCT, 0, {1, 1}, name);
    std::size_t longest = 0;
    for (const auto& f : all) longest = std::max(longest, f.size());
    const std::uint32_t width = static_cast<std::uint32_t>((longest + 1 + 7) / 8 * 8);
    const std::uint32_t w[2] = {miINT32 | (4u << 16), width};
    s.put(w, 8);
    std::vector<char> names(all.size() * width, '\0');
    for (std::size_t i = 0; i < all.size(); ++i) std::memcpy(names.data() + i * width, all[i].data(), all[i].size());
    element(s, miINT8, names.data(), names.size());
    for (const auto& [k, e] : d) matrix(s, "", e, depth + 1);
    if (renamed) key_table(s, "", fields, keys);
  }

  const QString& path_;
};

}  // namespace

bool mat_compresses_well(const QString& path, const nd::Array& a) {
  // Evenly spread samples of the column-major order (what is compressed) must shrink to a
  // quarter at level 1: label maps shrink a thousandfold, intensity volumes hardly at all.
  constexpr std::int64_t kSamples = 16, kSampleBytes = std::int64_t(64) << 10;
  if (a.size() == 0) return true;
  ReversedLayout l = reversed_layout(a.shape(), nd::itemsize(a.dtype()));
  if (l.kind == ReversedLayout::Kind::general) l = reversed_layout({a.size()}, nd::itemsize(a.dtype()));
  const std::int64_t plane = l.A * l.B * static_cast<std::int64_t>(l.item);
  const std::int64_t per = std::clamp<std::int64_t>(kSampleBytes / plane, 1, l.C);
  // A sample is the start of a run of `per` planes: of a plane larger than the sample, only
  // the rows that hold its bytes are reordered.
  const std::int64_t rows = l.kind == ReversedLayout::Kind::blocks && per == 1
                                ? std::min(l.B, (kSampleBytes + l.A * static_cast<std::int64_t>(l.item) - 1) /
                                                    (l.A * static_cast<std::int64_t>(l.item)))
                                : l.B;
  std::size_t raw = 0, packed = 0;
  std::vector<unsigned char> in, out;
  for (std::int64_t i = 0; i < kSamples; ++i) {
    const std::int64_t c0 = (l.C - per) * i / (kSamples - 1);
    if (rows < l.B) {
      in.resize(static_cast<std::size_t>(rows * l.A) * l.item);
      gather_reversed_rows(l, a.raw(), in.data(), c0, rows);
    } else {
      in.resize(static_cast<std::size_t>(per * plane));
      gather_reversed(l, a.raw(), in.data(), c0, c0 + per, /*parallel=*/false);
    }
    const std::size_t len = std::min<std::size_t>(in.size(), static_cast<std::size_t>(kSampleBytes));
    deflate_piece(path, in.data(), len, true, out);
    raw += len;
    packed += out.size();
  }
  return packed * 4 <= raw;
}

void write_mat5_variables(const QString& path, AtomicWriter& aw, const nd::Dict& data) {
  char header[128];
  std::memset(header, ' ', 116);
  const std::string text = "MATLAB 5.0 MAT-file, Platform: GLNXA64, Created by: Zolvix";
  std::memcpy(header, text.data(), text.size());
  std::memset(header + 116, 0, 8);  // no subsystem data
  header[124] = 0x00;               // version 0x0100, written in our byte order ...
  header[125] = 0x01;
  header[126] = 'I';  // ... which these two characters tell
  header[127] = 'M';
  aw.write(header, 128);

  const auto keys = data.keys();
  bool renamed = false;
  const auto names = mat_field_names(keys, renamed);
  V5Encoder enc(path);
  auto variable = [&](const std::function<void(Sink&)>& emit, bool compress) {
    // A compressed element's size is known once its stream is complete: its tag is written
    // first and its size filled in at the end.
    const off_t at = ::lseek(aw.fd(), 0, SEEK_CUR);
    if (at < 0) fail(path, "cannot write: " + errno_text(errno));
    if (compress) {
      const std::uint32_t w[2] = {miCOMPRESSED, 0};
      aw.write(w, 8);
    }
    FileSink sink(path, aw, compress);
    emit(sink);
    sink.finish();
    if (compress) {
      if (sink.written() > std::numeric_limits<std::uint32_t>::max()) fail(path, "a value is too large for a v5 MAT file");
      const auto size = static_cast<std::uint32_t>(sink.written());
      if (::pwrite(aw.fd(), &size, 4, at + 4) != 4) fail(path, "cannot write: " + errno_text(errno ? errno : EIO));
    }
  };
  std::size_t i = 0;
  for (const auto& entry : data) {
    const std::string& name = names[i++];
    const auto& v = entry.second;  // not a structured binding: clang 14 cannot capture one in a lambda
    variable([&](Sink& s) { enc.matrix(s, name, v, 0); }, worth_compressing(path, v));
  }
  if (renamed) variable([&](Sink& s) { enc.key_table(s, kMatKeysField, names, keys); }, true);
}

}  // namespace zolvix::fileio
