// The widget-free tool engine: footprints, selection rules, post-processing, propagation, undo.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "zolvix/utils/labeltools.h"

using namespace zolvix;

namespace {

// One frame with its own intensity and labels.
struct Frame {
  int w, h;
  std::vector<std::uint8_t> I, L;
  Frame(int w_, int h_, std::uint8_t intensity = 0) : w(w_), h(h_), I(w_ * h_, intensity), L(w_ * h_, 0) {}
  FrameRef ref() { return {I.data(), L.data(), w, h}; }
  std::uint8_t& i(int x, int y) { return I[y * w + x]; }
  std::uint8_t& l(int x, int y) { return L[y * w + x]; }
  // Labels as text rows: '.' for 0, the digit (or letter from 10) otherwise.
  std::string picture() const {
    std::string s;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int v = L[y * w + x];
        s += v == 0 ? '.' : v < 10 ? char('0' + v) : char('a' + v - 10);
      }
      s += '\n';
    }
    return s;
  }
  void setPicture(const std::string& rows) {
    int k = 0;
    for (char c : rows) {
      if (c == '\n') continue;
      L[k++] = c == '.' ? 0 : std::uint8_t(c - '0');
    }
  }
};

std::string rows(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) (s += l) += '\n';
  return s;
}

ToolSettings settingsFor(LabelTool tool, ToolShape shape, int size, int angle = 0, int value = 3) {
  ToolSettings s;
  s.tool = tool;
  s.shape = shape;
  s.size = size;
  s.angle = angle;
  s.labelValue = value;
  s.fillHole = 1;  // post-processing off unless a test asks for it
  s.removeRgn = 1;
  return s;
}

FrameDelta dab(StrokeEngine& e, Frame& f, const ToolSettings& s, int x, int y,
               StrokeMode mode = StrokeMode::Paint) {
  EXPECT_TRUE(e.begin(f.ref(), s, mode, x, y));
  return e.finish(0);
}

}  // namespace

// ---- footprints --------------------------------------------------------------------------------

TEST(Footprint, AreasAndExtentsByShapeSizeAndAngle) {
  struct Case {
    ToolShape shape;
    int size, angle;
    std::int64_t area;
    int width, height;
  };
  const Case cases[] = {
      {ToolShape::Disk, 1, 0, 1, 1, 1},       {ToolShape::Disk, 2, 0, 4, 2, 2},
      {ToolShape::Disk, 5, 0, 21, 5, 5},      {ToolShape::Disk, 6, 0, 32, 6, 6},
      {ToolShape::Disk, 25, 37, 489, 25, 25},  // the angle does not turn a disk
      {ToolShape::Square, 4, 0, 16, 4, 4},    {ToolShape::Square, 5, 90, 25, 5, 5},
      {ToolShape::Square, 7, 180, 49, 7, 7},  {ToolShape::Square, 3, 45, 13, 5, 5},
      {ToolShape::Rod, 5, 0, 5, 5, 1},        {ToolShape::Rod, 5, 90, 5, 1, 5},
      {ToolShape::Rod, 16, 0, 32, 16, 2},     {ToolShape::Rod, 25, 270, 75, 3, 25},
      {ToolShape::Rod, 0, 0, 1, 1, 1},  // sizes below 1 count as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(toolShapeName(c.shape)) + " size " + std::to_string(c.size) +
                 " angle " + std::to_string(c.angle));
    const Footprint fp = makeFootprint(c.shape, c.size, c.angle);
    EXPECT_EQ(fp.area, c.area);
    EXPECT_EQ(fp.bounds.width(), c.width);
    EXPECT_EQ(fp.bounds.height(), c.height);
    EXPECT_TRUE(fp.contains(0, 0)) << "the cursor pixel belongs to the footprint";
  }
}

TEST(Footprint, TurnedSquareKeepsItsAreaAndAngleWraps) {
  for (int angle : {10, 30, 45, 60, 135}) {
    const Footprint fp = makeFootprint(ToolShape::Square, 40, angle);
    EXPECT_NEAR(double(fp.area), 1600.0, 1600.0 * 0.03) << angle;
  }
  const Footprint a = makeFootprint(ToolShape::Rod, 20, 30);
  const Footprint b = makeFootprint(ToolShape::Rod, 20, 390);
  const Footprint c = makeFootprint(ToolShape::Rod, 20, -330);
  EXPECT_EQ(a.area, b.area);
  EXPECT_EQ(a.bounds, b.bounds);
  EXPECT_EQ(a.bounds, c.bounds);
  // A rod at 45 degrees points up-right on the screen (rows grow downwards).
  const Footprint d = makeFootprint(ToolShape::Rod, 9, 45);
  EXPECT_TRUE(d.contains(2, -2));
  EXPECT_FALSE(d.contains(2, 2));
}

TEST(Footprint, OutlineTracesThePixelEdges) {
  const auto sq = footprintOutline(makeFootprint(ToolShape::Square, 3, 0));
  ASSERT_EQ(sq.size(), 4u);
  int length = 0;
  for (const auto& s : sq) length += std::abs(s.x1 - s.x0) + std::abs(s.y1 - s.y0);
  EXPECT_EQ(length, 12);
  // A disk's outline is closed: every corner point is used an even number of times.
  const auto disk = footprintOutline(makeFootprint(ToolShape::Disk, 9, 0));
  std::map<std::pair<int, int>, int> ends;
  for (const auto& s : disk) {
    ++ends[{s.x0, s.y0}];
    ++ends[{s.x1, s.y1}];
  }
  for (const auto& [p, n] : ends) EXPECT_EQ(n % 2, 0) << p.first << "," << p.second;
}

// ---- tool rules --------------------------------------------------------------------------------

TEST(ToolRules, ShapesPaintTheirFootprintWithTheBrush) {
  struct Case {
    ToolShape shape;
    int size, angle;
    std::string expected;
  };
  const Case cases[] = {
      {ToolShape::Disk, 5, 0, rows({".......", "..333..", ".33333.", ".33333.", ".33333.", "..333..", "......."})},
      {ToolShape::Square, 3, 0, rows({".......", ".......", "..333..", "..333..", "..333..", ".......", "......."})},
      {ToolShape::Square, 3, 45, rows({".......", "...3...", "..333..", ".33333.", "..333..", "...3...", "......."})},
      {ToolShape::Rod, 5, 0, rows({".......", ".......", ".......", ".33333.", ".......", ".......", "......."})},
      {ToolShape::Rod, 5, 90, rows({".......", "...3...", "...3...", "...3...", "...3...", "...3...", "......."})},
      {ToolShape::Rod, 5, 45, rows({".......", ".......", "....3..", "...3...", "..3....", ".......", "......."})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(toolShapeName(c.shape)) + " " + std::to_string(c.angle));
    Frame f(7, 7);
    StrokeEngine e;
    dab(e, f, settingsFor(LabelTool::Brush, c.shape, c.size, c.angle), 3, 3);
    EXPECT_EQ(f.picture(), c.expected);
  }
}

TEST(ToolRules, EachToolSelectsByItsRuleInsideTheFootprint) {
  // Intensity rises 10 per column (0..80); a 5x5 square at (4, 2) covers columns 2..6, and the
  // current pixel value under its centre is 40.
  const std::string labelled = rows({".........", "...77....", "...77....", ".........", "....1...."});
  struct Case {
    LabelTool tool;
    StrokeMode mode;
    std::function<void(ToolSettings&)> tune;
    std::string expected;
  };
  const Case cases[] = {
      {LabelTool::Brush, StrokeMode::Paint, {},
       rows({"..33333..", "..33333..", "..33333..", "..33333..", "..33333.."})},
      // value < 40 + 15: columns 2..5
      {LabelTool::ThresholdLower, StrokeMode::Paint, [](ToolSettings& s) { s.offsetLower = 15; },
       rows({"..3333...", "..3333...", "..3333...", "..3333...", "..3333..."})},
      // value < 40 + 0: strictly below, columns 2..3
      {LabelTool::ThresholdLower, StrokeMode::Paint, [](ToolSettings& s) { s.offsetLower = 0; },
       rows({"..33.....", "..337....", "..337....", "..33.....", "..331...."})},
      // value > 40 - 15: columns 3..6
      {LabelTool::ThresholdUpper, StrokeMode::Paint, [](ToolSettings& s) { s.offsetUpper = -15; },
       rows({"...3333..", "...3333..", "...3333..", "...3333..", "...3333.."})},
      // value > 40 + 15: column 6 only
      {LabelTool::ThresholdUpper, StrokeMode::Paint, [](ToolSettings& s) { s.offsetUpper = 15; },
       rows({"......3..", "...77.3..", "...77.3..", "......3..", "....1.3.."})},
      // value > 40 + 20: strictly above, so column 6 (60) is not selected
      {LabelTool::ThresholdUpper, StrokeMode::Paint, [](ToolSettings& s) { s.offsetUpper = 20; }, labelled},
      // value in [40 - 10, 40 + 0]: columns 3..4, both ends included
      {LabelTool::ThresholdBetween, StrokeMode::Paint,
       [](ToolSettings& s) { s.loDiff = 10; s.upDiff = 0; },
       rows({"...33....", "...33....", "...33....", "...33....", "...33...."})},
      // an empty range selects nothing
      {LabelTool::ThresholdBetween, StrokeMode::Paint,
       [](ToolSettings& s) { s.loDiff = -20; s.upDiff = 10; }, labelled},
      // only pixels that carry a label change
      {LabelTool::ChangeLabel, StrokeMode::Paint, {},
       rows({".........", "...33....", "...33....", ".........", "....3...."})},
      // the right button erases what the same rule selects
      {LabelTool::Brush, StrokeMode::Erase, {}, rows({".........", ".........", ".........", ".........", "........."})},
      {LabelTool::ThresholdUpper, StrokeMode::Erase, [](ToolSettings& s) { s.offsetUpper = -5; },
       rows({".........", "...7.....", "...7.....", ".........", "........."})},
      {LabelTool::ChangeLabel, StrokeMode::Erase, {}, rows({".........", ".........", ".........", ".........", "........."})},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(row++) + " " + labelToolName(c.tool));
    Frame f(9, 5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 9; ++x) f.i(x, y) = std::uint8_t(10 * x);
    f.setPicture(labelled);
    ToolSettings s = settingsFor(c.tool, ToolShape::Square, 5);
    if (c.tune) c.tune(s);
    StrokeEngine e;
    ASSERT_TRUE(e.begin(f.ref(), s, c.mode, 4, 2));
    EXPECT_EQ(e.referenceValue(), 40);
    e.finish(0);
    EXPECT_EQ(f.picture(), c.expected);
  }
}

TEST(ToolRules, LabelValuesOutside1To255AndToolOffPaintNothing) {
  for (int value : {0, -1, 256, 1000}) {
    Frame f(5, 5);
    f.l(2, 2) = 9;
    StrokeEngine e;
    EXPECT_FALSE(e.begin(f.ref(), settingsFor(LabelTool::Brush, ToolShape::Square, 3, 0, value),
                         StrokeMode::Paint, 2, 2))
        << value;
    EXPECT_EQ(f.picture(), rows({".....", ".....", "..9..", ".....", "....."}));
    // Erasing writes 0 whatever the current label.
    EXPECT_TRUE(e.begin(f.ref(), settingsFor(LabelTool::Brush, ToolShape::Square, 3, 0, value),
                        StrokeMode::Erase, 2, 2));
    e.finish(0);
    EXPECT_EQ(f.l(2, 2), 0);
  }
  Frame f(5, 5);
  StrokeEngine e;
  EXPECT_FALSE(e.begin(f.ref(), settingsFor(LabelTool::Off, ToolShape::Disk, 3), StrokeMode::Paint, 2, 2));
  EXPECT_TRUE(e.begin(f.ref(), settingsFor(LabelTool::Brush, ToolShape::Disk, 3, 0, 255),
                      StrokeMode::Paint, 2, 2));
  e.finish(0);
  EXPECT_EQ(f.l(2, 2), 255);
}

TEST(ToolRules, FootprintsAtTheFrameEdgeAreClipped) {
  Frame f(6, 4);
  StrokeEngine e;
  const FrameDelta d = dab(e, f, settingsFor(LabelTool::Brush, ToolShape::Square, 5), 0, 0);
  EXPECT_EQ(f.picture(), rows({"333...", "333...", "333...", "......"}));
  EXPECT_EQ(d.changedPixels(), 9);
  // A cursor wholly outside the frame paints nothing but does not fail.
  Frame g(6, 4);
  ASSERT_TRUE(e.begin(g.ref(), settingsFor(LabelTool::Brush, ToolShape::Square, 3), StrokeMode::Paint, 50, -20));
  EXPECT_TRUE(e.finish(0).empty());
}

// ---- reference of the threshold tools ---------------------------------------------------------

TEST(ThresholdReference, MedianOfTheSquareAroundTheCursorCutToTheFrame) {
  // Intensity 10 x + y on a 9 x 7 frame: every value occurs once, so each median is exact.
  Frame f(9, 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) f.i(x, y) = std::uint8_t(10 * x + y);
  struct Case {
    int x, y, ref;
    const char* what;
  };
  const Case cases[] = {
      {4, 3, 43, "inside: columns 2..6, rows 1..5"},
      {0, 0, 11, "corner: columns 0..2, rows 0..2 (9 values)"},
      {8, 6, 75, "far corner: columns 6..8, rows 4..6"},
      {-3, 3, 13, "left of the frame: the centre moves to column 0"},
      {4, 50, 45, "below the frame: the centre moves to row 6"},
      {1, 3, 21, "cut square of 20 values (15 and 21 in the middle): the upper one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(referenceIntensity(f.ref(), c.x, c.y), c.ref);
  }
  Frame one(1, 1, 77);
  EXPECT_EQ(referenceIntensity(one.ref(), 5, 5), 77);
  EXPECT_EQ(referenceIntensity(FrameRef{}, 0, 0), 0);
}

TEST(ThresholdReference, ASpeckleUnderTheCursorDoesNotDecideTheSelection) {
  // A flat tissue of 100 with speckles: the one under the cursor is bright, the one beside it
  // dark, and another bright one lies near the footprint's corner.
  auto speckled = [] {
    Frame f(11, 11, 100);
    f.i(5, 5) = 250;
    f.i(6, 5) = 0;
    f.i(2, 8) = 250;
    return f;
  };
  struct Case {
    LabelTool tool;
    std::function<void(ToolSettings&)> tune;
    int selected;    // pixels painted by a 7 x 7 dab at (5, 5)
    int propagated;  // on a frame whose pixel under the cursor is dark as well
  };
  const Case cases[] = {
      // [100 - 10, 100 + 10]: the tissue without the speckles
      {LabelTool::ThresholdBetween, [](ToolSettings& s) { s.loDiff = 10; s.upDiff = 10; }, 49 - 3, 49 - 3},
      // value < 100 + 10: the tissue and the dark speckles
      {LabelTool::ThresholdLower, [](ToolSettings& s) { s.offsetLower = 10; }, 49 - 2, 49 - 1},
      // value > 100 + 10: the bright speckles only
      {LabelTool::ThresholdUpper, [](ToolSettings& s) { s.offsetUpper = 10; }, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(labelToolName(c.tool));
    Frame f = speckled();
    ToolSettings s = settingsFor(c.tool, ToolShape::Square, 7);
    c.tune(s);
    StrokeEngine e;
    ASSERT_TRUE(e.begin(f.ref(), s, StrokeMode::Paint, 5, 5));
    EXPECT_EQ(e.referenceValue(), 100);
    EXPECT_EQ(e.finish(0).changedPixels(), c.selected);
    // A propagated frame takes its reference the same way, from its own intensities.
    Frame next = speckled();
    next.i(5, 5) = 0;
    EXPECT_EQ(e.propagate(next.ref(), 1).changedPixels(), c.propagated);
  }
}

// ---- strokes -----------------------------------------------------------------------------------

TEST(Stroke, FastDragLeavesNoGaps) {
  Frame f(80, 50);
  StrokeEngine e;
  ASSERT_TRUE(e.begin(f.ref(), settingsFor(LabelTool::Brush, ToolShape::Disk, 1), StrokeMode::Paint, 2, 10));
  e.moveTo(70, 41);  // one mouse event, 68 pixels away
  e.moveTo(70, 49);
  const FrameDelta d = e.finish(0);
  // A one-pixel footprint along the path: one pixel per step of the longer axis.
  EXPECT_EQ(d.changedPixels(), 69 + 8);
  // Every column between the ends of the first segment is painted in some row.
  for (int x = 2; x <= 70; ++x) {
    bool any = false;
    for (int y = 10; y <= 41; ++y) any |= f.l(x, y) != 0;
    EXPECT_TRUE(any) << "gap at column " << x;
  }
  // Wider footprints: the painted area of a straight drag is the swept band, with no holes.
  Frame g(100, 30);
  ASSERT_TRUE(e.begin(g.ref(), settingsFor(LabelTool::Brush, ToolShape::Square, 5), StrokeMode::Paint, 10, 15));
  e.moveTo(90, 15);
  e.finish(0);
  int painted = 0;
  for (auto v : g.L) painted += v != 0;
  EXPECT_EQ(painted, (90 - 10 + 5) * 5);
}

TEST(Stroke, LiveChangesAreReportedAndCancelRestores) {
  Frame f(20, 10);
  f.l(5, 5) = 4;
  StrokeEngine e;
  ASSERT_TRUE(e.begin(f.ref(), settingsFor(LabelTool::Brush, ToolShape::Square, 3), StrokeMode::Paint, 2, 5));
  EXPECT_EQ(f.l(2, 5), 3) << "labels change while the mouse moves";
  const PixRect r = e.moveTo(6, 5);
  EXPECT_EQ(r, (PixRect{4, 4, 8, 7})) << "only the newly covered pixels are reported";
  e.cancel();
  Frame clean(20, 10);
  clean.l(5, 5) = 4;
  EXPECT_EQ(f.picture(), clean.picture());
}

// Another party writes into the frame while the stroke is painted (an en-face write-back, an
// undo on another canvas over the same buffer). Dropping the stroke puts back only the pixels
// the stroke changed and that still hold its value; ending it keeps every landed write as if it
// had come after the stroke, and its delta, undone, leaves the frame as the drop does.
TEST(Stroke, WritesLandedDuringAStrokeSurviveItsCancelAndItsEnd) {
  const std::string before = rows({".........", "....7....", ".....8...", "......3..", "........."});
  // What the frame holds without the stroke: the labels before it and the writes that landed.
  const std::string landed = rows({".........", "....2....", "...5.8...", "......6..", "........9"});
  struct Case {
    LabelTool tool;
    bool cancel;
    std::string expected;
    // Cancelled: the pixels the stroke had changed that were written over (flat offsets), with
    // what they held before the stroke.
    std::vector<std::pair<std::int32_t, std::uint8_t>> writtenOver = {};
  };
  const Case cases[] = {
      {LabelTool::Brush, true, landed, {{1 * 9 + 4, 7}, {2 * 9 + 3, 0}}},
      {LabelTool::ChangeLabel, true, landed, {{1 * 9 + 4, 7}}},
      {LabelTool::Brush, false, rows({".........", ".3332333.", ".3353333.", ".3333363.", "........9"})},
      {LabelTool::ChangeLabel, false, rows({".........", "....2....", "...5.3...", "......6..", "........9"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(labelToolName(c.tool)) + (c.cancel ? ", cancelled" : ", ended"));
    Frame f(9, 5);
    f.setPicture(before);
    StrokeEngine e;
    ASSERT_TRUE(e.begin(f.ref(), settingsFor(c.tool, ToolShape::Square, 3), StrokeMode::Paint, 2, 2));
    e.moveTo(6, 2);  // rows 1..3, columns 1..7 covered
    f.l(3, 2) = 5;   // a pixel the brush changed (the label tool left it: it held no label)
    f.l(4, 1) = 2;   // a pixel the stroke changed from 7
    f.l(6, 3) = 6;   // a covered pixel that held the stroke's value already
    f.l(8, 4) = 9;   // outside the stroke
    if (c.cancel) {
      FrameDelta over;
      e.cancel(&over);
      EXPECT_EQ(f.picture(), c.expected);
      std::vector<std::pair<std::int32_t, std::uint8_t>> got;
      std::size_t k = 0;
      for (const FrameDelta::Run& run : over.runs)
        for (std::int32_t i = 0; i < run.length; ++i, ++k) {
          EXPECT_EQ(over.before[k], 3) << "what the other party found: the stroke's value";
          got.emplace_back(run.start + i, over.after[k]);
        }
      EXPECT_EQ(got, c.writtenOver);
      continue;
    }
    const FrameDelta d = e.finish(0);
    EXPECT_EQ(f.picture(), c.expected);
    d.applyBefore(f.L.data());
    EXPECT_EQ(f.picture(), landed) << "the stroke undone";
  }
}

// A threshold stroke fills small holes of its selection and drops small pieces of it when it
// ends. A write landed under it meanwhile is no hole to fill: the pixel keeps the written
// value, and the rest of the stroke ends as it ends without the write.
TEST(Stroke, AThresholdStrokeEndingKeepsWritesLandedInsideItsArea) {
  struct Case {
    const char* what;
    bool fill;        // holes below 6 pixels filled, else pieces below 10 pixels dropped
    std::string landed;  // written over the stroke's pixels before it ends
    std::string ended;
  };
  const Case cases[] = {
      {"a landed pixel enclosed by the stroke", true, rows({".........", ".........", "....5....", ".........", "........."}),
       rows({".........", ".3333333.", ".3335333.", ".3333333.", "........."})},
      {"a landed column splitting the stroke into two pieces of 9", false,
       rows({".........", "....5....", "....5....", "....5....", "........."}),
       rows({".........", ".3335333.", ".3335333.", ".3335333.", "........."})},
  };
  for (const LabelTool tool : {LabelTool::ThresholdLower, LabelTool::ThresholdBetween})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(labelToolName(tool)) + ", " + c.what);
      Frame f(9, 5, 100);
      ToolSettings s = settingsFor(tool, ToolShape::Square, 3);
      (c.fill ? s.fillHole : s.removeRgn) = c.fill ? 6 : 10;
      StrokeEngine e;
      ASSERT_TRUE(e.begin(f.ref(), s, StrokeMode::Paint, 2, 2));
      e.moveTo(6, 2);  // rows 1..3, columns 1..7 selected and painted 3
      for (std::size_t k = 0; k < f.L.size(); ++k)
        if (const char ch = c.landed[k + k / 9]; ch != '.') f.L[k] = std::uint8_t(ch - '0');
      const FrameDelta d = e.finish(0);
      EXPECT_EQ(f.picture(), c.ended);
      d.applyBefore(f.L.data());
      EXPECT_EQ(f.picture(), c.landed) << "the stroke undone";
    }
}

// ---- post-processing of threshold strokes ------------------------------------------------------

TEST(PostProcess, HoleAndRegionSizesAtTheirEdges) {
  // A dark block (selected by thresholdlower) with a 3-pixel bright hole inside, and a dark
  // 2-pixel island (a diagonal pair: one 8-connected piece) outside it.
  auto make = [] {
    Frame f(16, 12, 200);
    for (int y = 1; y <= 8; ++y)
      for (int x = 1; x <= 8; ++x) f.i(x, y) = 0;
    f.i(4, 4) = f.i(5, 4) = f.i(6, 4) = 200;
    f.i(12, 2) = f.i(13, 3) = 0;
    return f;
  };
  struct Case {
    int fillHole, removeRgn;
    bool holeFilled, islandKept;
  };
  const Case cases[] = {
      {3, 2, false, true}, {4, 2, true, true}, {4, 3, true, false}, {1, 1, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("fill " + std::to_string(c.fillHole) + " remove " + std::to_string(c.removeRgn));
    Frame f = make();
    ToolSettings s = settingsFor(LabelTool::ThresholdLower, ToolShape::Square, 31);
    s.offsetLower = 10;
    s.fillHole = c.fillHole;
    s.removeRgn = c.removeRgn;
    StrokeEngine e;
    ASSERT_TRUE(e.begin(f.ref(), s, StrokeMode::Paint, 2, 2));
    e.finish(0);
    EXPECT_EQ(f.l(5, 4) == 3, c.holeFilled);
    EXPECT_EQ(f.l(12, 2) == 3 && f.l(13, 3) == 3, c.islandKept);
    EXPECT_EQ(f.l(1, 1), 3);
    EXPECT_EQ(f.l(14, 10), 0) << "bright background never painted";
  }
}

TEST(PostProcess, OnlyThresholdStrokesAreFiltered) {
  // A one-pixel brush dab survives a region filter of 25.
  Frame f(9, 9);
  ToolSettings s = settingsFor(LabelTool::Brush, ToolShape::Disk, 1);
  s.removeRgn = 25;
  StrokeEngine e;
  dab(e, f, s, 4, 4);
  EXPECT_EQ(f.l(4, 4), 3);
  // Holes open to the outside are not holes; pieces removed keep their previous labels.
  Frame g(7, 5, 200);
  g.setPicture(rows({".......", ".......", "......5", ".......", "......."}));
  // Two dark bars with an open gap between them; the upper one is two rows thick, so the
  // neighbourhood of the stroke's start (0, 1) is mostly dark.
  for (int x = 0; x < 5; ++x) g.i(x, 0) = g.i(x, 1) = g.i(x, 3) = 0;
  g.i(6, 2) = 0;  // one lone dark pixel on label 5
  ToolSettings t = settingsFor(LabelTool::ThresholdLower, ToolShape::Square, 15);
  t.offsetLower = 1;
  t.fillHole = 100;
  t.removeRgn = 2;
  dab(e, g, t, 0, 1);
  EXPECT_EQ(e.referenceValue(), 0);
  EXPECT_EQ(g.picture(), rows({"33333..", "33333..", "......5", "33333..", "......."}));
}

// ---- propagation -------------------------------------------------------------------------------

TEST(Propagation, EachFrameSelectsWithItsOwnIntensities) {
  // Three frames whose dark part ends at columns 4, 2 and 6; the stroke starts in the dark.
  std::vector<Frame> frames;
  for (int edge : {4, 2, 6}) {
    Frame f(10, 3, 200);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x <= edge; ++x) f.i(x, y) = 10;
    frames.push_back(f);
  }
  ToolSettings s = settingsFor(LabelTool::ThresholdLower, ToolShape::Square, 21);
  s.offsetLower = 50;
  StrokeEngine e;
  ASSERT_TRUE(e.begin(frames[0].ref(), s, StrokeMode::Paint, 0, 1));
  EXPECT_FALSE(e.finish(0).empty());
  EXPECT_EQ(e.propagate(frames[1].ref(), 1).changedPixels(), 9);
  EXPECT_EQ(e.propagate(frames[2].ref(), 2).changedPixels(), 21);
  EXPECT_EQ(frames[0].picture(), rows({"33333.....", "33333.....", "33333....."}));
  EXPECT_EQ(frames[1].picture(), rows({"333.......", "333.......", "333......."}));
  EXPECT_EQ(frames[2].picture(), rows({"3333333...", "3333333...", "3333333..."}));
  // The reference is each frame's own value at the start point: on a frame that is bright
  // there, everything below 200 + 50 is selected.
  Frame bright(10, 3, 200);
  EXPECT_EQ(e.propagate(bright.ref(), 3).changedPixels(), 30);
}

// ---- undo --------------------------------------------------------------------------------------

TEST(Undo, DeltasRestoreAndReapplyStrokes) {
  Frame f(64, 32);
  f.l(10, 10) = 8;
  const auto original = f.L;
  LabelUndoHistory history;
  StrokeEngine e;
  std::vector<std::vector<std::uint8_t>> states{f.L};
  for (int k = 0; k < 5; ++k) {
    history.push({dab(e, f, settingsFor(LabelTool::Brush, ToolShape::Disk, 9, 0, k + 1), 8 + 6 * k, 10)});
    states.push_back(f.L);
  }
  auto access = [&](int frame) { return frame == 0 ? f.L.data() : nullptr; };
  EXPECT_EQ(history.undoDepth(), 5u);
  for (int k = 4; k >= 0; --k) {
    EXPECT_EQ(history.undo(access), std::vector<int>{0});
    EXPECT_EQ(f.L, states[k]) << "after undo to step " << k;
  }
  EXPECT_EQ(f.L, original);
  EXPECT_TRUE(history.undo(access).empty());
  for (int k = 1; k <= 3; ++k) {
    history.redo(access);
    EXPECT_EQ(f.L, states[k]);
  }
  // A new stroke drops what could be redone.
  history.push({dab(e, f, settingsFor(LabelTool::Brush, ToolShape::Disk, 3, 0, 9), 50, 20)});
  EXPECT_FALSE(history.canRedo());
  EXPECT_EQ(history.undoDepth(), 4u);
}

TEST(Undo, MemoryFollowsTheChangeAndTheLimitDropsOldestSteps) {
  Frame f(1024, 512);
  StrokeEngine e;
  const FrameDelta small = dab(e, f, settingsFor(LabelTool::Brush, ToolShape::Square, 3), 100, 100);
  EXPECT_EQ(small.changedPixels(), 9);
  EXPECT_LT(small.bytes(), 512u) << "a 9-pixel change must not cost a frame copy";
  const FrameDelta big = dab(e, f, settingsFor(LabelTool::Brush, ToolShape::Square, 101, 0, 4), 500, 200);
  EXPECT_EQ(big.changedPixels(), 101 * 101);
  EXPECT_LT(big.bytes(), 101u * 101u * 2u + 101u * 8u + 1024u);

  LabelUndoHistory history(big.bytes() * 2 + 4096, 100);
  for (int k = 0; k < 5; ++k) history.push({big});
  EXPECT_EQ(history.undoDepth(), 2u) << "the memory limit keeps the newest steps";
  EXPECT_LE(history.bytes(), history.memoryLimit());
  LabelUndoHistory tiny(64, 100);
  EXPECT_FALSE(tiny.push({big})) << "a step larger than the whole limit is not kept";
  EXPECT_FALSE(tiny.canUndo());
  // A step that cannot be kept does not cost the steps already kept.
  LabelUndoHistory kept(big.bytes() + small.bytes() * 2 + 1024, 100);
  kept.push({small});
  kept.push({small});
  LabelUndoHistory::Step huge{big, big};
  EXPECT_FALSE(kept.push(huge));
  EXPECT_EQ(kept.undoDepth(), 2u);
  LabelUndoHistory shallow(std::size_t(1) << 30, 3);
  for (int k = 0; k < 5; ++k) shallow.push({small});
  EXPECT_EQ(shallow.undoDepth(), 3u);
}
