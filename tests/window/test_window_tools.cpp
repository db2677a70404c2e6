// The toolbox handlers and the canvas notifications of the workbench window: tool selection,
// parameter forwarding and its gating, the ordered range pair, size and angle changed on a
// canvas, and the failures of the mouse read-out.
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QSignalSpy>
#include <QTest>

#include "zolvix/utils/pixmarkPlot.h"
#include "zolvix/utils/voxmarkPlot.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"

using voxmark::WorkbenchWindowClass;
using zolvix::LabelTool;

namespace {

/// Records the toolbox handlers that a spin box change reaches (and runs them).
class ToolSpyWindow : public WorkbenchWindowClass {
 public:
  using WorkbenchWindowClass::WorkbenchWindowClass;
  QStringList calls;
  void onToolSizeChanged(int v) override {
    calls << QStringLiteral("onToolSizeChanged %1").arg(v);
    WorkbenchWindowClass::onToolSizeChanged(v);
  }
  void onToolAngleChanged(int v) override {
    calls << QStringLiteral("onToolAngleChanged %1").arg(v);
    WorkbenchWindowClass::onToolAngleChanged(v);
  }
};

struct Shell {
  QWidget widget;
  Shell() {
    auto* l = new QVBoxLayout(&widget);
    l->setContentsMargins(0, 0, 0, 0);
  }
};

std::unique_ptr<ToolSpyWindow> built(Shell& shell) {
  auto w = std::make_unique<ToolSpyWindow>(
      zolvix::KwArgs{{"embed_parent", QVariant::fromValue<QObject*>(&shell.widget)}});
  if (!w->_setup_complete) {
    QSignalSpy spy(w.get(), &WorkbenchWindowClass::setupFinished);
    EXPECT_TRUE(spy.wait(5000) || w->_setup_complete);
  }
  return w;
}

/// Only the image panel's canvas holds a volume; the OCTA panel's canvas holds none.
void giveImageVolume(WorkbenchWindowClass& w) {
  w.volume_data = nd::Array::zeros(nd::DType::u8, {10, 8, 6});
  w.widget_labeler_a->voxmark_plot->setVolumeData(w.volume_data);
}

}  // namespace

TEST(WindowTools, ToolSelectionFollowsTheClickedButtonAndIgnoresUnknownNames) {
  Shell shell;
  auto w = built(shell);
  giveImageVolume(*w);
  auto& f = *w->toolbox_form;
  zolvix::VoxmarkPlot* octa = w->widget_labeler_octa->voxmark_plot;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::PixmarkPlot* enface = w->widget_labeler_c->pixmark_plot;
  QToolButton* const buttons[] = {f.toolButton_brush, f.toolButton_change_label, f.toolButton_thres_low,
                                  f.toolButton_thres_up, f.toolButton_thres_range};
  struct Step {
    int click;         // index into buttons
    int checkedAfter;  // -1: none
    LabelTool tool;
  };
  const Step steps[] = {{0, 0, LabelTool::Brush},          {3, 3, LabelTool::ThresholdUpper},
                        {3, -1, LabelTool::Off},           {1, 1, LabelTool::ChangeLabel},
                        {2, 2, LabelTool::ThresholdLower}, {4, 4, LabelTool::ThresholdBetween}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.click);
    QTest::mouseClick(buttons[s.click], Qt::LeftButton);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(buttons[i]->isChecked(), i == s.checkedAfter) << i;
    EXPECT_EQ(image->toolSettings().tool, s.tool);
    EXPECT_EQ(enface->toolSettings().tool, s.tool);
    EXPECT_EQ(octa->toolSettings().tool, LabelTool::Off);  // no volume: the selection is gated
  }
  // A name that is no toolbox name changes no button and calls no canvas.
  enface->setLabelTool("brush");
  for (const char* name : {"", "eraser", "thresholdrange", "Brush", "changelabel"}) {
    SCOPED_TRACE(name);
    w->toolChanged(QString::fromLatin1(name));
    EXPECT_TRUE(f.toolButton_thres_range->isChecked());
    EXPECT_EQ(image->toolSettings().tool, LabelTool::ThresholdBetween);
    EXPECT_EQ(enface->toolSettings().tool, LabelTool::Brush);
  }
}

TEST(WindowTools, RangeBoundsStayOrderedAndReachOnlyVolumeCanvasesWithAVolume) {
  Shell shell;
  auto w = built(shell);
  giveImageVolume(*w);
  auto& f = *w->toolbox_form;
  zolvix::VoxmarkPlot* octa = w->widget_labeler_octa->voxmark_plot;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::PixmarkPlot* enface = w->widget_labeler_c->pixmark_plot;
  enface->setLoDiff(99);
  enface->setUpDiff(98);
  octa->setLoDiff(97);
  octa->setUpDiff(96);
  struct Case {
    int low, up;          // the pair before
    const char* name;     // handler argument
    int value;            // the new value of the named spin box
    int lowAfter, upAfter;
  };
  const Case cases[] = {{25, 25, "low", 40, 25, 25},  {25, 25, "up", -10, 25, 25},
                        {10, 30, "low", 30, 30, 30},  {10, 30, "up", 20, 10, 20},
                        {10, 30, "other", 5, 10, 10}, {10, 30, "other", 40, 10, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.name).arg(c.value).toStdString());
    {
      const QSignalBlocker bl(f.spinBox_rg_low), bu(f.spinBox_rg_up);
      f.spinBox_rg_low->setValue(c.low);
      f.spinBox_rg_up->setValue(c.up);
    }
    QSpinBox* changed = QString::fromLatin1(c.name) == "low" ? f.spinBox_rg_low : f.spinBox_rg_up;
    {
      const QSignalBlocker b(changed);
      changed->setValue(c.value);
    }
    w->onThresholdChanged(QString::fromLatin1(c.name), c.value);
    EXPECT_EQ(f.spinBox_rg_low->value(), c.lowAfter);
    EXPECT_EQ(f.spinBox_rg_up->value(), c.upAfter);
    EXPECT_EQ(image->toolSettings().loDiff, c.lowAfter);
    EXPECT_EQ(image->toolSettings().upDiff, c.upAfter);
    EXPECT_EQ(octa->toolSettings().loDiff, 97);  // no volume
    EXPECT_EQ(octa->toolSettings().upDiff, 96);
    EXPECT_EQ(enface->toolSettings().loDiff, 99);  // the en-face canvas is never called
    EXPECT_EQ(enface->toolSettings().upDiff, 98);
  }
}

TEST(WindowTools, ParametersGoToTheirCanvasesGatedOrNot) {
  Shell shell;
  auto w = built(shell);
  giveImageVolume(*w);
  auto& f = *w->toolbox_form;
  zolvix::VoxmarkPlot* octa = w->widget_labeler_octa->voxmark_plot;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  zolvix::PixmarkPlot* enface = w->widget_labeler_c->pixmark_plot;
  using S = zolvix::ToolSettings;
  struct Row {
    QSpinBox* box;
    int value;
    int S::*field;
    bool gated;
  };
  const Row rows[] = {{f.spinBox_size, 40, &S::size, false},         {f.spinBox_angle, 33, &S::angle, false},
                      {f.spinBox_hole, 41, &S::fillHole, true},      {f.spinBox_filt, 42, &S::removeRgn, true},
                      {f.spinBox_thres_low, -43, &S::offsetLower, true}, {f.spinBox_thres_up, 44, &S::offsetUpper, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.box->objectName().toStdString());
    const int octaBefore = octa->toolSettings().*r.field;
    r.box->setValue(r.value);
    EXPECT_EQ(image->toolSettings().*r.field, r.value);
    EXPECT_EQ(enface->toolSettings().*r.field, r.value);
    EXPECT_EQ(octa->toolSettings().*r.field, r.gated ? octaBefore : r.value);
  }
  const int enfaceStep = enface->toolSettings().propagateStep;
  for (const auto& [spin, step] : std::initializer_list<std::pair<int, int>>{{1, 0}, {5, 4}, {500, 499}}) {
    f.spinBox_propagation->setValue(spin);
    EXPECT_EQ(image->propagateStep(), step) << spin;
    EXPECT_EQ(enface->toolSettings().propagateStep, enfaceStep);
  }
}

TEST(WindowTools, SizeAndAngleFromACanvasReachTheOtherCanvasesAndTheSpinBoxOnly) {
  Shell shell;
  auto w = built(shell);  // no volume: these calls are not gated
  auto& f = *w->toolbox_form;
  zolvix::LabelCanvasBase* octa = w->widget_labeler_octa->voxmark_plot;
  zolvix::LabelCanvasBase* image = w->widget_labeler_a->voxmark_plot;
  zolvix::LabelCanvasBase* enface = w->widget_labeler_c->pixmark_plot;
  struct Case {
    const char* source;
    bool enface, octa, image;
  };
  const Case cases[] = {{"v", true, true, false},
                        {"octa", true, false, true},
                        {"i", false, true, true},
                        {"x", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    for (auto* p : {octa, image, enface}) {
      p->setCursorSize(2);
      p->setToolAngle(2);
    }
    w->calls.clear();
    w->onToolSizeChangedFromPlot(40, c.source);
    w->onToolAngleChangedFromPlot(50, c.source);
    EXPECT_EQ(f.spinBox_size->value(), 40);
    EXPECT_EQ(f.spinBox_angle->value(), 50);
    EXPECT_TRUE(w->calls.isEmpty()) << w->calls.join(", ").toStdString();
    EXPECT_EQ(enface->toolSettings().size, c.enface ? 40 : 2);
    EXPECT_EQ(octa->toolSettings().size, c.octa ? 40 : 2);
    EXPECT_EQ(image->toolSettings().size, c.image ? 40 : 2);
    EXPECT_EQ(enface->toolSettings().angle, c.enface ? 50 : 2);
    EXPECT_EQ(octa->toolSettings().angle, c.octa ? 50 : 2);
    EXPECT_EQ(image->toolSettings().angle, c.image ? 50 : 2);
  }
  w->onToolSizeChangedFromPlot(600, "v");
  EXPECT_EQ(f.spinBox_size->value(), 500);
  EXPECT_TRUE(w->calls.isEmpty());
}

TEST(WindowTools, MouseReadOutFailuresAndKeptValues) {
  Shell shell;
  auto w = built(shell);
  auto readOut = [&](QPointF pos, const char* tag) {
    w->onMousePosChanged(pos, tag);
    return w->status_mouse_pos->text() + " | " + w->status_pixel_value_pos->text();
  };
  nd::Array frame = nd::Array::zeros(nd::DType::f32, {3, 4});
  frame.data<float>()[1 * 4 + 2] = 127.5f;
  zolvix::VoxmarkPlot* image = w->widget_labeler_a->voxmark_plot;
  image->imageItemBFrame->setImage(frame);
  EXPECT_EQ(readOut({-0.7, 1.0}, "v"), "0x, 1y | index: 0.0");
  EXPECT_EQ(readOut({2.0, 1.0}, "v"), "2x, 1y | index: 127.5");
  // en-face pixels that are not a single number cannot be written with two decimals
  w->_enface_frame_scale = 1.0;
  for (std::int64_t channels : {3, 4}) {
    SCOPED_TRACE(channels);
    w->widget_labeler_c->pixmark_plot->imageItem->setImage(
        nd::Array::zeros(nd::DType::u8, {4, 4, channels}));
    EXPECT_EQ(readOut({1.0, 1.0}, "i"), "Error | Error");
  }
  w->widget_labeler_c->pixmark_plot->imageItem->setImage(nd::Array::full<std::uint8_t>({4, 4}, 37));
  EXPECT_EQ(readOut({1.0, 1.0}, "i"), "1x, 1y | index: 37.00");
  // an unknown tag leaves both labels as they were
  EXPECT_EQ(readOut({0.0, 0.0}, "other"), "1x, 1y | index: 37.00");
}
