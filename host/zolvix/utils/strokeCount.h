// How many strokes the B-scan canvases have begun painting into their label volumes.
#pragma once

#include <cstdint>

namespace zolvix {

/// A stroke writes into the label buffer before it is reported, and a cancelled one puts the
/// old bytes back and reports nothing: whoever read the buffer meanwhile tells by this count
/// whether a stroke may have been painted into it. GUI thread only; it only grows.
inline std::uint64_t& labelStrokesBegun() {
  static std::uint64_t count = 0;
  return count;
}

}  // namespace zolvix
