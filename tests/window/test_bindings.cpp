// The bindings of panels to the session's state, without a window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QWidget>

#include "zolvix_ext_voxmark/BrushPanel.h"
#include "zolvix_ext_voxmark/session/session.h"
#include "zolvix_ext_voxmark/ui/slot_guard.h"
#include "zolvix_ext_voxmark/ui/bind/toolbox_binding.h"

using voxmark::ToolboxBinding;
using voxmark::session::Session;
using voxmark::session::ToolSettings;

TEST(ToolboxBinding, TheToolboxShowsTheSessionsSettingsAndEveryChangeOfTheUserReachesThem) {
  QWidget host;
  Ui_BrushPanel form;
  form.setupUi(&host);
  Session session;
  ToolSettings settings;
  settings.size = 40;
  settings.shape = "rod";
  settings.rangeUpper = 9999;  // outside the box's range: shown clamped and kept so
  session.setTools(settings);
  QSignalSpy quiet(form.spinBox_size, &QSpinBox::valueChanged);
  const voxmark::ActionReporter reporter(nullptr, nullptr);
  ToolboxBinding binding(form, session, reporter);
  EXPECT_EQ(quiet.count(), 0);  // showing is not a change by the user
  EXPECT_EQ(form.spinBox_size->value(), 40);
  EXPECT_EQ(form.comboBox_shape->currentText(), "rod");
  EXPECT_EQ(session.tools().rangeUpper, form.spinBox_rg_up->maximum());

  // Each change the user makes is written into the session, which tells the views at once.
  QSignalSpy told(&session, &Session::toolsChanged);
  struct Case {
    QSpinBox* box;
    int ToolSettings::*field;
  } cases[] = {{form.spinBox_angle, &ToolSettings::angle},
               {form.spinBox_hole, &ToolSettings::hole},
               {form.spinBox_filt, &ToolSettings::filter},
               {form.spinBox_thres_low, &ToolSettings::thresholdLower},
               {form.spinBox_thres_up, &ToolSettings::thresholdUpper},
               {form.spinBox_rg_low, &ToolSettings::rangeLower},
               {form.spinBox_propagation, &ToolSettings::propagation}};
  int v = 3;
  for (const Case& c : cases) {
    const int before = int(told.count());
    c.box->setValue(++v);
    EXPECT_EQ(session.tools().*c.field, v) << c.box->objectName().toStdString();
    EXPECT_GT(told.count(), before) << c.box->objectName().toStdString();
  }
  form.comboBox_shape->setCurrentText("square");
  EXPECT_EQ(session.tools().shape, "square");

  // The T-Range pair stays ordered: a lower bound above the upper one is set back to it.
  form.spinBox_rg_up->setValue(20);
  form.spinBox_rg_low->setValue(30);
  EXPECT_EQ(form.spinBox_rg_low->value(), 20);
  EXPECT_EQ(session.tools().rangeLower, 20);
  EXPECT_EQ(session.tools().rangeUpper, 20);

  // Set elsewhere (a canvas's wheel, say), the settings are shown without the boxes' signals.
  ToolSettings t = session.tools();
  t.size = 77;
  session.setTools(t);
  EXPECT_EQ(form.spinBox_size->value(), 77);
  EXPECT_EQ(quiet.count(), 0);

  // A tool button: the others are unchecked and its canvas tool is the session's.
  form.toolButton_brush->setChecked(true);
  binding.chooseTool("brush");
  EXPECT_EQ(session.tools().tool, "brush");
  form.toolButton_thres_up->setChecked(true);
  binding.chooseTool("thresholdUp");
  EXPECT_FALSE(form.toolButton_brush->isChecked());
  EXPECT_EQ(session.tools().tool, "thresholdupper");
  form.toolButton_thres_up->setChecked(false);
  binding.chooseTool("thresholdUp");
  EXPECT_EQ(session.tools().tool, "off");
}
