// The side panel form: its widget tree with the two list widgets, settings, initial states and
// retranslation.

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include "form_checks.h"
#include "zolvix_ext_voxmark/SidebarPanel.h"

using namespace formtest;

namespace {

// The maximum width or height of a widget that may grow freely in that direction; it equals Qt's
// own QWIDGETSIZE_MAX, the default upper limit of a QWidget.
constexpr int kMax = 16777215;
// Sz and S wrap an expected value in the type the Qt property holds, QSize or QString, so the
// table rows can be compared as QVariants.
QVariant Sz(int w, int h) { return QVariant(QSize(w, h)); }
QVariant S(const char* s) { return QVariant(QString::fromUtf8(s)); }
// Wraps plain words in the rich-text markup the form's tooltips carry. The words go in for %1
// unescaped, so a text containing & or < would have to be passed already escaped.
QString tip(const char* words) {
  return QStringLiteral("<html><head/><body><p>%1</p></body></html>").arg(QString::fromUtf8(words));
}

// Collects the form's 19 texts, title included, for the two checks that run on the whole form. The
// list is built in pieces because the three save options contribute a marked-up tooltip before
// their plain text. Widgets expected to have an empty text, such as the group titles and line
// edits, have no entry. Most of these strings appear again in SettingsAndInitialState, so a
// changed caption has to be updated in both places.
FormCase sidebarCase() {
  std::vector<QString> t;
  for (const char* s : {"Form", "Settings...", "Load Data...", "/", "Load Boundaries...",
                        "Previous", "Next", "Save path"})
    t.push_back(QString::fromUtf8(s));
  t.push_back(tip("Automated save label maps to file."));
  t.push_back(QStringLiteral("AutoSave"));
  t.push_back(tip("Save current selected label map to PNG file."));
  t.push_back(QStringLiteral(".tiff"));
  t.push_back(tip("Save all label maps to KVD file."));
  t.push_back(QStringLiteral(".kvd"));
  for (const char* s : {"Load Label Map...", "Save...", "Save to WS", "Add...", "Add Label..."})
    t.push_back(QString::fromUtf8(s));
  // The applier carries the generated form class and its root widget type, which lets the shared
  // checks build the form themselves; the two tests that use this case therefore need no fixture.
  return {"SidebarPanel", "FormLabelPanel", QSize(314, 836), "Form",
          applier<Ui_FormLabelPanel, QWidget>(), t};
}

// GoogleTest constructs a new fixture for each test, so items added or boxes checked in one test
// never reach the next. The ui members are plain pointers to widgets that the host owns, so they
// are valid only while the host lives.
struct Sidebar : ::testing::Test {
  QWidget host;
  Ui_FormLabelPanel ui;
  void SetUp() override { ui.setupUi(&host); }
};

}  // namespace

TEST(SidebarForm, NamesSizeTitleAndTranslationLookups) { checkCommon(sidebarCase()); }

TEST(SidebarForm, SecondRetranslateKeepsStateAndReappliesTexts) {
  checkRetranslateKeepsState(sidebarCase());
}

TEST_F(Sidebar, WidgetTreeWithTheListWidgets) {
  // The third string is the enclosing group box, left empty for the three group boxes themselves.
  // Widgets in nested row layouts still name the group box, because a layout is never a widget's
  // parent. The two lists are named with their namespace, so a plain QTreeWidget would not match.
  checkClasses(&host, {
      {"groupBox_3", "QGroupBox", ""},
      {"pushButton_load_setting", "QPushButton", "groupBox_3"},
      {"pushButton_load", "QPushButton", "groupBox_3"},
      {"spinBox_current_idx", "QSpinBox", "groupBox_3"},
      {"label", "QLabel", "groupBox_3"},
      {"spinBox_total", "QSpinBox", "groupBox_3"},
      {"comboBox_current_fn", "QComboBox", "groupBox_3"},
      {"pushButton_load_curve", "QPushButton", "groupBox_3"},
      {"lineEdit_curve", "QLineEdit", "groupBox_3"},
      {"pushButton_prev", "QPushButton", "groupBox_3"},
      {"pushButton_next", "QPushButton", "groupBox_3"},
      {"pushButton_savefolder", "QPushButton", "groupBox_3"},
      {"lineEdit_savefolder", "QLineEdit", "groupBox_3"},
      {"checkBox_autosave", "QCheckBox", "groupBox_3"},
      {"radioButton_tif", "QRadioButton", "groupBox_3"},
      {"radioButton_kvd", "QRadioButton", "groupBox_3"},
      {"groupBox", "QGroupBox", ""},
      {"pushButton_load_map", "QPushButton", "groupBox"},
      {"treeWidget_maps", "voxmark::MapListTree", "groupBox"},
      {"pushButton", "QPushButton", "groupBox"},
      {"pushButton_save_ws", "QPushButton", "groupBox"},
      {"pushButton_add_map", "QPushButton", "groupBox"},
      {"groupBox_2", "QGroupBox", ""},
      {"pushButton_add_label", "QPushButton", "groupBox_2"},
      {"treeWidget_labels", "voxmark::LabelListTree", "groupBox_2"},
  });
  // Each row gives a layout's name and its items in order, followed by stretch factors and
  // spacing. A nested layout is listed as an item of its parent and has its own row too:
  // horizontalLayout_5 holds the check box and horizontalLayout_4, which holds the radio buttons.
  // ExtraWidthAndFixedHeights tests the visible effect of several of these stretches and of the 0
  // spacing.
  checkLayouts(&host, {
      {"verticalLayout_4", {"groupBox_3", "groupBox", "groupBox_2"}, {}, -1, {}, false},
      {"verticalLayout",
       {"horizontalLayout_6", "horizontalLayout", "comboBox_current_fn", "pushButton_load_curve",
        "lineEdit_curve", "horizontalLayout_2", "horizontalLayout_3", "horizontalLayout_5"},
       {}, -1, {}, false},
      {"horizontalLayout_6", {"pushButton_load_setting", "pushButton_load"}, {0, 1}, 3, {}, false},
      {"horizontalLayout", {"spinBox_current_idx", "label", "spinBox_total"}, {1, 0, 1}, -1, {},
       false},
      {"horizontalLayout_2", {"pushButton_prev", "pushButton_next"}, {}, -1, {}, false},
      {"horizontalLayout_3", {"pushButton_savefolder", "lineEdit_savefolder"}, {}, 0, {}, false},
      {"horizontalLayout_5", {"checkBox_autosave", "horizontalLayout_4"}, {}, -1, {}, false},
      {"horizontalLayout_4", {"radioButton_tif", "radioButton_kvd"}, {}, -1, {}, false},
      {"verticalLayout_2", {"pushButton_load_map", "treeWidget_maps", "horizontalLayout_7"}, {},
       -1, {}, false},
      {"horizontalLayout_7", {"pushButton", "pushButton_save_ws", "pushButton_add_map"},
       {0, 0, 1}, 3, {}, false},
      {"verticalLayout_3", {"pushButton_add_label", "treeWidget_labels"}, {}, -1, {}, false},
  });
  // The column layouts are installed on their group boxes.
  EXPECT_EQ(ui.groupBox_3->layout(), ui.verticalLayout);
  EXPECT_EQ(ui.groupBox->layout(), ui.verticalLayout_2);
  EXPECT_EQ(ui.groupBox_2->layout(), ui.verticalLayout_3);

  // The lists are the extension's own widgets, built empty with their header and columns.
  EXPECT_EQ(ui.treeWidget_maps->topLevelItemCount(), 0);
  EXPECT_EQ(ui.treeWidget_maps->columnCount(), 2);
  EXPECT_EQ(ui.treeWidget_labels->topLevelItemCount(), 0);
  EXPECT_EQ(ui.treeWidget_labels->columnCount(), 3);
}

TEST_F(Sidebar, SettingsAndInitialState) {
  // Rows pair a Qt property name with its expected value. Equal minimum and maximum heights pin a
  // widget: the save path button and field have 28 for both, while their width stays free up to
  // kMax. The size policy enum is cast to int so that it is compared as a number.
  checkProps(&host, {
      {"groupBox_3", "title", S("")}, {"groupBox", "title", S("")}, {"groupBox_2", "title", S("")},
      {"pushButton_load_setting", "text", S("Settings...")},
      {"pushButton_load_setting", "minimumSize", Sz(0, 30)},
      {"pushButton_load", "text", S("Load Data...")},
      {"pushButton_load", "minimumSize", Sz(0, 30)},
      {"spinBox_current_idx", "minimum", 0}, {"spinBox_current_idx", "maximum", 99},
      {"spinBox_current_idx", "value", 0},
      {"label", "text", S("/")},
      {"spinBox_total", "enabled", true}, {"spinBox_total", "minimum", 0},
      {"spinBox_total", "maximum", 99999999}, {"spinBox_total", "value", 0},
      {"comboBox_current_fn", "minimumSize", Sz(0, 0)},
      {"comboBox_current_fn", "maximumSize", Sz(kMax, kMax)},
      {"comboBox_current_fn", "styleSheet", S("padding-top:8px")},
      {"comboBox_current_fn", "sizeAdjustPolicy", int(QComboBox::AdjustToContents)},
      {"comboBox_current_fn", "count", 0},
      {"pushButton_load_curve", "text", S("Load Boundaries...")},
      {"pushButton_load_curve", "minimumSize", Sz(0, 30)},
      {"lineEdit_curve", "enabled", false}, {"lineEdit_curve", "text", S("")},
      {"pushButton_prev", "text", S("Previous")}, {"pushButton_prev", "minimumSize", Sz(0, 40)},
      {"pushButton_next", "text", S("Next")}, {"pushButton_next", "minimumSize", Sz(0, 40)},
      {"pushButton_savefolder", "text", S("Save path")},
      {"pushButton_savefolder", "minimumSize", Sz(0, 28)},
      {"pushButton_savefolder", "maximumSize", Sz(kMax, 28)},
      {"lineEdit_savefolder", "minimumSize", Sz(0, 28)},
      {"lineEdit_savefolder", "maximumSize", Sz(kMax, 28)},
      {"lineEdit_savefolder", "text", S("")},
      {"checkBox_autosave", "text", S("AutoSave")}, {"checkBox_autosave", "checked", false},
      {"checkBox_autosave", "toolTip", QVariant(tip("Automated save label maps to file."))},
      {"radioButton_tif", "text", S(".tiff")}, {"radioButton_tif", "checked", true},
      {"radioButton_tif", "toolTip",
       QVariant(tip("Save current selected label map to PNG file."))},
      {"radioButton_kvd", "text", S(".kvd")}, {"radioButton_kvd", "checked", false},
      {"radioButton_kvd", "toolTip", QVariant(tip("Save all label maps to KVD file."))},
      {"pushButton_load_map", "text", S("Load Label Map...")},
      {"pushButton", "text", S("Save...")},
      {"pushButton_save_ws", "text", S("Save to WS")},
      {"pushButton_add_map", "text", S("Add...")},
      {"pushButton_add_map", "minimumSize", Sz(0, 0)},
      {"pushButton_add_label", "text", S("Add Label...")},
      {"pushButton_add_label", "minimumSize", Sz(0, 30)},
  });
  // Everything but the boundary-file field is enabled; only the three save options have tips.
  for (QWidget* w : host.findChildren<QWidget*>()) {
    const std::string name = w->objectName().toStdString();
    // The search is recursive and also returns helper widgets Qt creates inside spin boxes and
    // lists. These are unnamed or have names starting with qt_, and the form does not set them.
    // Calling rfind with position 0 can match only at the start, so it is a prefix test.
    if (name.empty() || name.rfind("qt_", 0) == 0) continue;
    // isEnabled() also depends on the ancestors, so a disabled group box would fail here for each
    // widget inside it.
    EXPECT_EQ(w->isEnabled(), name != "lineEdit_curve") << name;
    const bool hasTip = name == "checkBox_autosave" || name == "radioButton_tif" ||
                        name == "radioButton_kvd";
    EXPECT_EQ(!w->toolTip().isEmpty(), hasTip) << name;
  }
  // The two radio buttons are one exclusive choice.
  ui.radioButton_kvd->setChecked(true);
  // Qt makes radio buttons with the same parent exclusive by default, and both have groupBox_3 as
  // parent. The .tiff button starts checked, so checking .kvd has to clear it.
  EXPECT_FALSE(ui.radioButton_tif->isChecked());
}

TEST_F(Sidebar, ExtraWidthAndFixedHeights) {
  // The form is designed 314 wide, so 600 leaves 286 spare pixels for the stretch factors to
  // distribute; the height stays at the designed 836.
  host.resize(600, 836);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // Applies the layout at once instead of waiting for a posted event, so the geometry read below
  // is current.
  host.layout()->activate();
  // the file combo is as tall as its text with its top padding needs, whatever its contents
  const int comboHeight = ui.comboBox_current_fn->height();
  EXPECT_EQ(comboHeight, ui.comboBox_current_fn->sizeHint().height());
  // With AdjustToContents a long entry changes the combo's size hint, which makes the layout
  // stale; it is activated again before the height is compared.
  ui.comboBox_current_fn->addItem(QStringLiteral("/a/very/long/path/to/a/volume/file.kvd"));
  host.layout()->activate();
  EXPECT_EQ(ui.comboBox_current_fn->height(), comboHeight);
  EXPECT_EQ(ui.pushButton_savefolder->height(), 28);
  EXPECT_EQ(ui.lineEdit_savefolder->height(), 28);
  // QRect::right() is the last pixel inside the rectangle: a button at x 10 with width 80 ends at
  // 89, so a field touching it starts at 90. Equality therefore means no gap between the two.
  EXPECT_EQ(ui.lineEdit_savefolder->x(), ui.pushButton_savefolder->geometry().right() + 1);
  EXPECT_GT(ui.pushButton_load->width(), ui.pushButton_load_setting->width());
  // The label has stretch 0 between two spin boxes with stretch 1, so the spare width goes to
  // them; one pixel of tolerance is allowed.
  EXPECT_LE(ui.label->width(), ui.label->sizeHint().width() + 1);
  // Of the three buttons in this row only the last has a stretch factor, so it must end up wider
  // than both others.
  EXPECT_GT(ui.pushButton_add_map->width(), ui.pushButton->width());
  EXPECT_GT(ui.pushButton_add_map->width(), ui.pushButton_save_ws->width());
}

TEST_F(Sidebar, RetranslateLeavesListsAndFieldsAlone) {
  // These four changes stand for state built up while the panel is in use. None of it comes from
  // the form's translated texts, so retranslateUi must leave it untouched.
  ui.treeWidget_maps->addTopLevelItemWithButtons(0, QStringLiteral("Default"));
  ui.comboBox_current_fn->addItem(QStringLiteral("a.kvd"));
  ui.lineEdit_savefolder->setText(QStringLiteral("/data"));
  ui.checkBox_autosave->setChecked(true);
  ui.retranslateUi(&host);
  EXPECT_EQ(ui.treeWidget_maps->topLevelItemCount(), 1);
  EXPECT_EQ(ui.comboBox_current_fn->count(), 1);
  EXPECT_EQ(ui.lineEdit_savefolder->text(), QStringLiteral("/data"));
  EXPECT_TRUE(ui.checkBox_autosave->isChecked());
  // The counterpart to the checks above: a translated caption must still be in place after the
  // call.
  EXPECT_EQ(ui.pushButton->text(), QStringLiteral("Save..."));
}
