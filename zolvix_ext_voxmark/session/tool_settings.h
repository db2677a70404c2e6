#pragma once
// The labeling tool and its parameters as the user set them: the toolbox edits them, every
// canvas paints with them. Plain values without widgets.

#include <QString>
#include <utility>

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

  /// One bit per setting, for telling which settings a change sets.
  enum Field : unsigned {
    Tool = 1u << 0,
    Shape = 1u << 1,
    Size = 1u << 2,
    Angle = 1u << 3,
    Hole = 1u << 4,
    Filter = 1u << 5,
    ThresholdLower = 1u << 6,
    ThresholdUpper = 1u << 7,
    RangeLower = 1u << 8,
    RangeUpper = 1u << 9,
    Propagation = 1u << 10,
  };
  /// The bit of the number setting `field`.
  static unsigned bit(int ToolSettings::*field) {
    const std::pair<int ToolSettings::*, Field> bits[] = {
        {&ToolSettings::size, Size},
        {&ToolSettings::angle, Angle},
        {&ToolSettings::hole, Hole},
        {&ToolSettings::filter, Filter},
        {&ToolSettings::thresholdLower, ThresholdLower},
        {&ToolSettings::thresholdUpper, ThresholdUpper},
        {&ToolSettings::rangeLower, RangeLower},
        {&ToolSettings::rangeUpper, RangeUpper},
        {&ToolSettings::propagation, Propagation}};
    for (const auto& [f, b] : bits)
      if (f == field) return b;
    return 0;
  }
  /// The bits of the settings in which `a` and `b` differ.
  static unsigned differences(const ToolSettings& a, const ToolSettings& b) {
    unsigned out = (a.tool != b.tool ? Tool : 0u) | (a.shape != b.shape ? Shape : 0u);
    for (int ToolSettings::*f : {&ToolSettings::size, &ToolSettings::angle, &ToolSettings::hole, &ToolSettings::filter,
                                 &ToolSettings::thresholdLower, &ToolSettings::thresholdUpper,
                                 &ToolSettings::rangeLower, &ToolSettings::rangeUpper, &ToolSettings::propagation})
      if (a.*f != b.*f) out |= bit(f);
    return out;
  }
};

}  // namespace voxmark::session
