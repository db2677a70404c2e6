#pragma once
// The colour-map tables compiled into the library (generated from libs/plotkit/colormaps).

namespace plotkit::detail {

struct EmbeddedColorMap {
  const char* name;
  const double (*rgb)[3];  // 256 rows of red, green, blue in [0, 1]
};

extern const EmbeddedColorMap kEmbeddedColorMaps[];
extern const int kEmbeddedColorMapCount;

}  // namespace plotkit::detail
