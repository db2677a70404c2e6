// The bindings of panels to the session's state, without a window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QWidget>

#include "zolvix_ext_voxmark/BrushPanel.h"
#include "zolvix_ext_voxmark/ui/bind/toolbox_binding.h"

using voxmark::ToolboxBinding;
using voxmark::session::ToolSettings;

TEST(ToolboxBinding, TheToolboxShowsTheSettingsAndEveryChangeReachesThemBeforeItsHandler) {
  QWidget host;
  Ui_BrushPanel form;
  form.setupUi(&host);
  ToolSettings settings;
  settings.size = 40;
  settings.shape = "rod";
  settings.rangeUpper = 9999;  // outside the box's range: shown clamped and kept so
  ToolboxBinding binding(form, settings);
  QSignalSpy quiet(form.spinBox_size, &QSpinBox::valueChanged);
  binding.show();
  EXPECT_EQ(quiet.count(), 0);  // showing is not a change by the user
  EXPECT_EQ(form.spinBox_size->value(), 40);
  EXPECT_EQ(form.comboBox_shape->currentText(), "rod");
  EXPECT_EQ(settings.rangeUpper, form.spinBox_rg_up->maximum());

  // A handler connected after the binding reads the new value from the settings.
  int seen = -1;
  QObject::connect(form.spinBox_propagation, &QSpinBox::valueChanged, [&](int) { seen = settings.propagation; });
  form.spinBox_propagation->setValue(12);
  EXPECT_EQ(seen, 12);
  struct Case {
    QSpinBox* box;
    int ToolSettings::*field;
  } cases[] = {{form.spinBox_angle, &ToolSettings::angle},          {form.spinBox_hole, &ToolSettings::hole},
               {form.spinBox_filt, &ToolSettings::filter},          {form.spinBox_thres_low, &ToolSettings::thresholdLower},
               {form.spinBox_thres_up, &ToolSettings::thresholdUpper}, {form.spinBox_rg_low, &ToolSettings::rangeLower}};
  int v = 3;
  for (const Case& c : cases) {
    c.box->setValue(++v);
    EXPECT_EQ(settings.*c.field, v) << c.box->objectName().toStdString();
  }
  form.comboBox_shape->setCurrentText("square");
  EXPECT_EQ(settings.shape, "square");
}
