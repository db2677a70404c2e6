#pragma once
// The labeling tool and its parameters as the user set them: the toolbox edits them, every
// canvas paints with them. Plain values without widgets.

#include <QString>

namespace voxmark::session {

struct ToolSettings {
  /// The canvas tool: "off", "brush", "changelabel", "thresholdlower", "thresholdupper" or
  /// "thresholdbetween".
  QString tool = QStringLiteral("off");
  /// The brush shape ("disk", "square", "rod").
  QString shape = QStringLiteral("disk");
  int size = 25;
  int angle = 0;
  /// Holes smaller than this (pixels) are filled, regions smaller than `filter` removed.
  int hole = 25;
  int filter = 25;
  /// The offsets of the T-Min and T-Max tools.
  int thresholdLower = 25;
  int thresholdUpper = 25;
  /// The bounds of the T-Range tool (lower never above upper).
  int rangeLower = 25;
  int rangeUpper = 25;
  /// How many frames a Shift+stroke reaches, the shown one first.
  int propagation = 5;

  bool operator==(const ToolSettings&) const = default;
};

}  // namespace voxmark::session
