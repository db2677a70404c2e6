// The designer forms of the toolbox, boundary controls, labeling panel strips, label dialogs and
// image-list import dialog: widget trees, settings, initial states and retranslation.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

#include "form_checks.h"
#include "zolvix_ext_voxmark/BrushPanel.h"
#include "zolvix_ext_voxmark/DialogLoadVolumData/ImportStackPanel.h"
#include "zolvix_ext_voxmark/LabelCreatePanel/LabelCreatePanel.h"
#include "zolvix_ext_voxmark/LabelEditPanel/LabelEditPanel.h"
#include "zolvix_ext_voxmark/SliceOverlayPanel/SliceOverlayPanel.h"
#include "zolvix_ext_voxmark/offered/StackOverlayPanel.h"
#include "zolvix_ext_voxmark/SurfacePanel.h"

using namespace formtest;

namespace {

// Qt's own upper limit for a widget's width and height, 2^24 - 1, which maximumSize reports when
// nothing has lowered it. A pair such as Sz(30, kMax) therefore checks that the width is capped at
// 30 and the height is left free.
constexpr int kMax = 16777215;
// Wraps a size for a PropCase row. checkProps compares QVariants directly when the property is
// neither an enum nor a double, so the expected side has to hold the same type as the property,
// here QSize.
QVariant Sz(int w, int h) { return QVariant(QSize(w, h)); }
// Same purpose as Sz for texts: the variant holds a QString, as the text properties do, decoded as
// UTF-8.
QVariant S(const char* s) { return QVariant(QString::fromUtf8(s)); }

// Rich-text tooltips of the toolbox, exactly as the form carries them.
const QString kTipHole = QStringLiteral(
    "<html><head/><body><p>Fill the holes if the size of hole (in pixel) is smaller than this "
    "value.</p></body></html>");
// Unlike kTipHole, the sentence has no full stop at the end. Both wordings are compared character
// by character, once as markup and once as plain text.
const QString kTipFilt = QStringLiteral(
    "<html><head/><body><p>Remove the region if the size of region (in pixel) is smaller than "
    "this value</p></body></html>");
// The less-than sign must stay escaped as &lt; inside the markup; plain() turns it back into "<"
// when the readable wording is checked.
const QString kTipLow = QStringLiteral(
    "<html><head/><body><p>Select pixels with <span style=\" font-weight:600;\">value &lt; "
    "current pixel value + x</span></p></body></html>");
// This tip is a complete HTML document with a style header, unlike the short form of its
// neighbours. The line breaks and attribute order are part of the source text that the translator
// looks up, so reformatting the literal makes the lookup comparison fail.
const QString kTipUp = QStringLiteral(
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" "
    "\"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
    "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\n"
    "p, li { white-space: pre-wrap; }\n"
    "</style></head><body style=\" font-family:'MS Shell Dlg 2'; font-size:8pt; "
    "font-weight:400; font-style:normal;\">\n"
    "<p style=\" margin-top:12px; margin-bottom:12px; margin-left:0px; margin-right:0px; "
    "-qt-block-indent:0; text-indent:0px;\">Select pixels with <span style=\" "
    "font-weight:600;\">value &gt; current pixel value + x</span></p></body></html>");
// Shared by spinBox_rg_low and spinBox_rg_up. The 1 and 2 are subscripts in their own spans, so
// the plain text reads "x1" and "x2".
const QString kTipRange = QStringLiteral(
    "<html><head/><body><p>Select pixels with <span style=\" font-weight:600;\">value in the "
    "range [current pixel value - x</span><span style=\" font-weight:600; "
    "vertical-align:sub;\">1</span><span style=\" font-weight:600;\">, current pixel value + "
    "x</span><span style=\" font-weight:600; vertical-align:sub;\">2</span><span style=\" "
    "font-weight:600;\">]</span></p></body></html>");

// The empty description document of the label dialogs.
const QString kEmptyDescription = QStringLiteral(
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" "
    "\"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
    "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\n"
    "p, li { white-space: pre-wrap; }\n"
    "</style></head><body style=\" font-family:'Ubuntu'; font-size:11pt; font-weight:400; "
    "font-style:normal;\">\n"
    "<p style=\"-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; "
    "margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><br /></p></body></html>");

// Parses the markup as a text document and returns what a reader would see: tags and the style
// header vanish and entities are decoded, so "value &lt; current" becomes "value < current".
QString plain(const QString& html) {
  QTextDocument d;
  d.setHtml(html);
  return d.toPlainText();
}

// Keeps the order and the duplicates of its arguments. Both matter, because checkCommon compares
// the list with the recorded lookups position by position, and a text used by two widgets is
// looked up twice.
std::vector<QString> texts(std::initializer_list<const char*> l) {
  std::vector<QString> out;
  for (const char* s : l) out.push_back(QString::fromUtf8(s));
  return out;
}

// Builds the table behind the EveryForm tests. Rows store factories from applier rather than
// widgets, so each apply call yields a fresh host. The translated list of a row must match the
// lookups of retranslateUi exactly in order and number: adding, removing or moving a translated
// text in a form means editing its row here.
std::vector<FormCase> allForms() {
  std::vector<FormCase> v;
  {
    // The window title comes first, then the texts in creation order, with a spin box's tooltip
    // following the caption that precedes it. The list ends up with 26 entries. Empty group-box
    // titles are absent because checkCommon rejects a lookup of an empty text.
    auto t = texts({"Form", "Tool size", "Shape", "disk", "square", "rod", "Angle", "Fill holes"});
    t.push_back(kTipHole);
    t.push_back(QStringLiteral("Region filter"));
    t.push_back(kTipFilt);
    for (const char* s : {"Propagation", "Brush", "ChangeLabel", "T-Min", "v +"})
      t.push_back(QString::fromUtf8(s));
    t.push_back(kTipLow);
    t.push_back(QStringLiteral("T-Max"));
    t.push_back(QStringLiteral("v +"));
    t.push_back(kTipUp);
    t.push_back(QStringLiteral("T-Range"));
    // The range tip is listed twice, before and after the "," caption, since the lower and upper
    // boxes each look it up for themselves.
    t.push_back(kTipRange);
    t.push_back(QStringLiteral(","));
    t.push_back(kTipRange);
    t.push_back(QStringLiteral("Value"));
    t.push_back(QStringLiteral("Note"));
    // The row leaves out the last member, resetByRetranslate, which then defaults to empty: in
    // this form retranslateUi must leave all the touched inputs alone, the notes editor included.
    v.push_back({"BrushPanel", "BrushPanel", QSize(1190, 127), "Form",
                 applier<Ui_BrushPanel, QWidget>(), t});
  }
  // "+" appears twice, once for each of the labels label_19 and label_20.
  v.push_back({"SurfacePanel", "SurfacePanel", QSize(341, 153), "Form",
               applier<Ui_SurfacePanel, QWidget>(),
               texts({"Form", "Upper", "+", "Lower", "+", "Frame", "/"})});
  // This form and the next have the same class name in different namespaces and the same object
  // name and translation context, FormLabler. The first member, the test label, is what tells
  // their test names apart.
  v.push_back({"SliceOverlayPanel", "FormLabler", QSize(398, 296), "Form",
               applier<voxmark::slice_overlay::Ui_FormLabler, QWidget>(),
               texts({"Form", "Mean", "Maximum", "Minimum", "Thickness", "Show/Hide label",
                      "Transparency of label"})});
  v.push_back({"StackOverlayPanel", "FormLabler", QSize(400, 300), "Form",
               applier<voxmark::stack_overlay::Ui_FormLabler, QWidget>(),
               texts({"Form", "Show/Hide Label", "Transparency of label"})});
  {
    // The edit and create dialogs share this list. Apart from the window title they look up the
    // same texts in the same order.
    auto t = texts({"Modify Label", "Name", "Color", "Discription"});
    t.push_back(kEmptyDescription);
    // retranslateUi sets the description document again, so the text that touchInputs types there
    // is lost. Naming textEdit_discrip here leaves it out of the before-and-after snapshots, which
    // would otherwise differ.
    v.push_back({"LabelEditPanel", "LabelEditPanel", QSize(262, 299), "Modify Label",
                 applier<Ui_LabelEditPanel, QDialog>(), t, {QStringLiteral("textEdit_discrip")}});
    // Entry 0 is the window title. The row above already holds its own copy of the list, so
    // changing the entry now affects the create dialog's row alone.
    t[0] = QStringLiteral("Add Label");
    v.push_back({"LabelCreatePanel", "LabelCreatePanel", QSize(262, 299), "Add Label",
                 applier<Ui_LabelCreatePanel, QDialog>(), t,
                 {QStringLiteral("textEdit_discrip")}});
  }
  // "0 files selected" is listed twice, for label_4 on the folder page and label_6 on the explorer
  // page. lineEdit_filter is excluded from the snapshots because its "*.png" is a translated text:
  // retranslateUi writes it over whatever was typed.
  v.push_back({"ImportStackPanel", "DialogLoadVolumData", QSize(567, 211), "Load Volume Data",
               applier<Ui_DialogLoadVolumData, QDialog>(),
               texts({"Load Volume Data", "Load images from: ", "file list (*.txt)", "folder",
                      "file explorer selection", "select file list", "0 files found",
                      "select folder", "file filter", "*.png", "recursive", "0 files selected",
                      "Select files", "0 files selected"}),
               {QStringLiteral("lineEdit_filter")}});
  return v;
}

// Holds no state of its own. Each test builds the forms it needs from GetParam(), so nothing a
// test changes on a form reaches another test.
class EveryForm : public ::testing::TestWithParam<FormCase> {};

}  // namespace

TEST_P(EveryForm, NamesSizeTitleAndTranslationLookups) { checkCommon(GetParam()); }

// Covers two opposite demands on retranslateUi: it must not disturb what the user entered, yet it
// must write the visible texts again. The helper checks them on two separate instances of the
// form, the first with altered inputs and the second untouched.
TEST_P(EveryForm, SecondRetranslateKeepsStateAndReappliesTexts) {
  checkRetranslateKeepsState(GetParam());
}

// The generator uses the row's label as the test name suffix. GoogleTest requires these suffixes
// to be unique and made of letters, digits or underscores, so a new row needs such a label.
INSTANTIATE_TEST_SUITE_P(Forms, EveryForm, ::testing::ValuesIn(allForms()),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------------------------
// Toolbox

namespace {
// GoogleTest constructs a new fixture for each test, so values set in one test never carry over.
// The widgets are descendants of host and die with it; ui merely points at them and must not be
// used after host is gone.
struct Toolbox : ::testing::Test {
  QWidget host;
  Ui_BrushPanel ui;
  void SetUp() override { ui.setupUi(&host); }
};
}  // namespace

// Checks the Qt parent and the layout position separately, because they can disagree: a widget
// inside a nested layout still has the group box as its parent, not the layout. An assertion that
// fails inside a helper ends that helper only, so the layout checks still run after a missing
// child.
TEST_F(Toolbox, WidgetTree) {
  checkClasses(&host, {
      {"groupBox_5", "QGroupBox", ""},       {"label_5", "QLabel", "groupBox_5"},
      {"spinBox_size", "QSpinBox", "groupBox_5"}, {"label_8", "QLabel", "groupBox_5"},
      {"comboBox_shape", "QComboBox", "groupBox_5"}, {"label_10", "QLabel", "groupBox_5"},
      {"spinBox_angle", "QSpinBox", "groupBox_5"}, {"groupBox_6", "QGroupBox", ""},
      {"label_6", "QLabel", "groupBox_6"},   {"spinBox_hole", "QSpinBox", "groupBox_6"},
      {"label_7", "QLabel", "groupBox_6"},   {"spinBox_filt", "QSpinBox", "groupBox_6"},
      {"label_9", "QLabel", "groupBox_6"},   {"spinBox_propagation", "QSpinBox", "groupBox_6"},
      {"groupBox", "QGroupBox", ""},         {"toolButton_brush", "QToolButton", "groupBox"},
      {"groupBox_8", "QGroupBox", ""},
      {"toolButton_change_label", "QToolButton", "groupBox_8"},
      {"groupBox_2", "QGroupBox", ""},       {"toolButton_thres_low", "QToolButton", "groupBox_2"},
      {"label", "QLabel", "groupBox_2"},     {"spinBox_thres_low", "QSpinBox", "groupBox_2"},
      {"groupBox_3", "QGroupBox", ""},       {"toolButton_thres_up", "QToolButton", "groupBox_3"},
      {"label_3", "QLabel", "groupBox_3"},   {"spinBox_thres_up", "QSpinBox", "groupBox_3"},
      {"groupBox_4", "QGroupBox", ""},
      {"toolButton_thres_range", "QToolButton", "groupBox_4"},
      {"spinBox_rg_low", "QSpinBox", "groupBox_4"}, {"label_4", "QLabel", "groupBox_4"},
      {"spinBox_rg_up", "QSpinBox", "groupBox_4"}, {"tabWidget", "QTabWidget", ""},
      {"tableView", "QTableView", "tab_meansure"},
      {"plainTextEdit_notes", "QPlainTextEdit", "tab_notes"},
  });
  // QMargins takes left, top, right, bottom, so the last one means 3 at the sides and 2 above and
  // below.
  const QMargins m1(1, 1, 1, 1), m3(3, 3, 3, 3), m3232(3, 2, 3, 2);
  // In these rows an empty stretch list demands a factor of 0 for each item, a spacing of -1 is
  // not compared at all, and margins count only when the last member is true. So
  // horizontalLayout_6 may use any spacing, while horizontalLayout_9 must have exactly 5.
  checkLayouts(&host, {
      {"horizontalLayout_2",
       {"groupBox_5", "groupBox_6", "groupBox", "groupBox_8", "groupBox_2", "groupBox_3",
        "groupBox_4", "tabWidget"},
       {}, 2, m1, true},
      {"verticalLayout_5", {"horizontalLayout_6", "horizontalLayout_9", "horizontalLayout_11"},
       {}, 2, m3232, true},
      {"horizontalLayout_6", {"label_5", "spinBox_size"}, {}, -1, {}, false},
      {"horizontalLayout_9", {"label_8", "comboBox_shape"}, {}, 5, {}, false},
      {"horizontalLayout_11", {"label_10", "spinBox_angle"}, {}, 5, {}, false},
      {"verticalLayout_9", {"horizontalLayout_7", "horizontalLayout_8", "horizontalLayout_10"},
       {}, 2, m3232, true},
      {"horizontalLayout_7", {"label_6", "spinBox_hole"}, {}, 5, {}, false},
      {"horizontalLayout_8", {"label_7", "spinBox_filt"}, {}, 5, {}, false},
      {"horizontalLayout_10", {"label_9", "spinBox_propagation"}, {}, 5, {}, false},
      {"verticalLayout", {"toolButton_brush"}, {}, 3, m3, true},
      {"verticalLayout_8", {"toolButton_change_label"}, {}, 3, m3, true},
      {"verticalLayout_2", {"toolButton_thres_low", "horizontalLayout"}, {}, 2, m3232, true},
      {"horizontalLayout", {"label", "spinBox_thres_low"}, {}, 2, {}, false},
      {"verticalLayout_3", {"toolButton_thres_up", "horizontalLayout_4"}, {}, 2, m3232, true},
      {"horizontalLayout_4", {"label_3", "spinBox_thres_up"}, {}, 2, {}, false},
      {"verticalLayout_4", {"toolButton_thres_range", "horizontalLayout_5"}, {}, 2, m3232, true},
      {"horizontalLayout_5", {"spinBox_rg_low", "label_4", "spinBox_rg_up"}, {}, 2, {}, false},
      {"verticalLayout_6", {"tableView"}, {}, 2, m1, true},
      {"verticalLayout_7", {"plainTextEdit_notes"}, {}, 2, m1, true},
  });
  // The pages are checked through the tab widget, not in the class table, because QTabWidget moves
  // its pages into an internal stack: their Qt parent is that stack and not tabWidget. The count
  // is asserted first so that a wrong number of pages stops the test.
  ASSERT_EQ(ui.tabWidget->count(), 2);
  EXPECT_EQ(ui.tabWidget->widget(0), ui.tab_meansure);
  EXPECT_EQ(ui.tabWidget->widget(1), ui.tab_notes);
}

// Checks the state right after setupUi, before any event or input. Most of it goes through the
// property table; the rest needs accessors because tab titles, combo items and icon identity are
// not simple properties.
TEST_F(Toolbox, SettingsAndInitialState) {
  // Widths come from the contents: no group box, caption or tool button carries a width of its
  // own that could be narrower than its text in some font.
  for (const char* name : {"groupBox_5", "groupBox_6", "groupBox", "groupBox_8", "groupBox_2", "groupBox_3",
                           "groupBox_4", "label_5", "label_8", "label_10", "label_6", "label_7", "label_9", "label",
                           "label_3", "label_4", "toolButton_brush", "toolButton_change_label",
                           "toolButton_thres_low", "toolButton_thres_up", "toolButton_thres_range"}) {
    auto* w = host.findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_NE(w, nullptr) << name;
    // Zero minimum and kMax maximum are Qt's defaults, so the two checks together show that the
    // form sets no size limit of its own on these widgets.
    EXPECT_EQ(w->minimumSize(), QSize(0, 0)) << name;
    EXPECT_EQ(w->maximumSize(), QSize(kMax, kMax)) << name;
  }
  // "v +" and "," keep to the width of their text: the spin boxes beside them take the rest
  for (QLabel* l : {ui.label, ui.label_3, ui.label_4})
    EXPECT_EQ(l->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum) << l->objectName().toStdString();
  // Enum properties are given as int because checkProps compares them through toInt. Note the
  // shifted limits of the range pair: the lower box spans -255 to 254 and the upper one -254 to
  // 255, so the lower box cannot reach the other's maximum, nor the upper box the other's minimum.
  checkProps(&host, {
      {"groupBox_5", "title", S("")},            {"groupBox_4", "title", S("")},
      // labels
      {"label_5", "text", S("Tool size")},       {"label_8", "text", S("Shape")},
      {"label_10", "text", S("Angle")},          {"label_6", "text", S("Fill holes")},
      {"label_7", "text", S("Region filter")},   {"label_9", "text", S("Propagation")},
      {"label", "text", S("v +")},               {"label_3", "text", S("v +")},
      {"label_4", "text", S(",")},
      // spin boxes
      {"spinBox_size", "minimum", 1},   {"spinBox_size", "maximum", 500},
      {"spinBox_size", "singleStep", 3}, {"spinBox_size", "value", 25},
      {"spinBox_angle", "minimum", 0},  {"spinBox_angle", "maximum", 359},
      {"spinBox_angle", "singleStep", 10}, {"spinBox_angle", "value", 0},
      {"spinBox_hole", "minimum", 1},   {"spinBox_hole", "maximum", 500},
      {"spinBox_hole", "singleStep", 3}, {"spinBox_hole", "value", 25},
      {"spinBox_filt", "minimum", 1},   {"spinBox_filt", "maximum", 500},
      {"spinBox_filt", "singleStep", 3}, {"spinBox_filt", "value", 25},
      {"spinBox_propagation", "minimum", 1}, {"spinBox_propagation", "maximum", 500},
      {"spinBox_propagation", "singleStep", 3}, {"spinBox_propagation", "value", 5},
      {"spinBox_thres_low", "minimum", -255}, {"spinBox_thres_low", "maximum", 255},
      {"spinBox_thres_low", "singleStep", 3}, {"spinBox_thres_low", "value", 25},
      {"spinBox_thres_up", "minimum", -255}, {"spinBox_thres_up", "maximum", 255},
      {"spinBox_thres_up", "singleStep", 3}, {"spinBox_thres_up", "value", 25},
      {"spinBox_rg_low", "minimum", -255}, {"spinBox_rg_low", "maximum", 254},
      {"spinBox_rg_low", "singleStep", 3}, {"spinBox_rg_low", "value", 25},
      {"spinBox_rg_up", "minimum", -254}, {"spinBox_rg_up", "maximum", 255},
      {"spinBox_rg_up", "singleStep", 3}, {"spinBox_rg_up", "value", 25},
      {"spinBox_size", "prefix", S("")}, {"spinBox_size", "suffix", S("")},
      {"spinBox_size", "wrapping", false}, {"spinBox_size", "specialValueText", S("")},
      // combo
      {"comboBox_shape", "editable", false}, {"comboBox_shape", "count", 3},
      {"comboBox_shape", "currentIndex", 0}, {"comboBox_shape", "currentText", S("disk")},
      // tool buttons
      {"toolButton_brush", "text", S("Brush")},
      {"toolButton_brush", "iconSize", Sz(26, 26)},
      {"toolButton_brush", "toolButtonStyle", int(Qt::ToolButtonTextUnderIcon)},
      {"toolButton_change_label", "text", S("ChangeLabel")},
      {"toolButton_change_label", "iconSize", Sz(26, 26)},
      {"toolButton_change_label", "toolButtonStyle", int(Qt::ToolButtonTextUnderIcon)},
      {"toolButton_thres_low", "text", S("T-Min")},
      {"toolButton_thres_low", "iconSize", Sz(28, 28)},
      {"toolButton_thres_low", "toolButtonStyle", int(Qt::ToolButtonTextBesideIcon)},
      {"toolButton_thres_up", "text", S("T-Max")},
      {"toolButton_thres_up", "iconSize", Sz(28, 28)},
      {"toolButton_thres_up", "toolButtonStyle", int(Qt::ToolButtonTextBesideIcon)},
      {"toolButton_thres_range", "text", S("T-Range")},
      {"toolButton_thres_range", "iconSize", Sz(28, 28)},
      {"toolButton_thres_range", "toolButtonStyle", int(Qt::ToolButtonTextBesideIcon)},
      // tabs and editors
      {"tabWidget", "tabPosition", int(QTabWidget::West)},
      {"tabWidget", "tabBarAutoHide", true},
      {"tabWidget", "currentIndex", 0},
      {"plainTextEdit_notes", "plainText", S("")},
  });
  // Titles and items by index are not available as properties. Index 0 of the combo is already
  // covered above through currentText.
  EXPECT_EQ(ui.tabWidget->tabText(0), QStringLiteral("Value"));
  EXPECT_EQ(ui.tabWidget->tabText(1), QStringLiteral("Note"));
  EXPECT_EQ(ui.comboBox_shape->itemText(1), QStringLiteral("square"));
  EXPECT_EQ(ui.comboBox_shape->itemText(2), QStringLiteral("rod"));

  // The three range-row layout directions: explicit left-to-right on the threshold buttons.
  for (QToolButton* b : {ui.toolButton_thres_low, ui.toolButton_thres_up,
                         ui.toolButton_thres_range})
    EXPECT_TRUE(b->testAttribute(Qt::WA_SetLayoutDirection)) << b->objectName().toStdString();
  // The attribute is set by an explicit setLayoutDirection call, so its absence means these two
  // buttons take their direction from the parent.
  for (QToolButton* b : {ui.toolButton_brush, ui.toolButton_change_label})
    EXPECT_FALSE(b->testAttribute(Qt::WA_SetLayoutDirection)) << b->objectName().toStdString();

  // Five checkable, unchecked, enabled buttons with one size policy and one shared icon.
  const qint64 iconKey = ui.toolButton_brush->icon().cacheKey();
  for (QToolButton* b : {ui.toolButton_brush, ui.toolButton_change_label, ui.toolButton_thres_low,
                         ui.toolButton_thres_up, ui.toolButton_thres_range}) {
    SCOPED_TRACE(b->objectName().toStdString());
    EXPECT_TRUE(b->isCheckable());
    EXPECT_FALSE(b->isChecked());
    EXPECT_TRUE(b->isEnabled());
    // No QButtonGroup ties the buttons together, so the form does not use a group to make them
    // exclude each other.
    EXPECT_EQ(b->group(), nullptr);
    // A QToolButton starts out with Fixed in both directions. Preferred has to come from the form
    // and lets the button grow to the width of its group box, while its height stays at the hint.
    EXPECT_EQ(b->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(b->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(b->sizePolicy().horizontalStretch(), 0);
    EXPECT_EQ(b->sizePolicy().verticalStretch(), 0);
    EXPECT_EQ(b->icon().cacheKey(), iconKey);
  }
}

// Squeezed to the least width its layout allows (a narrow window), the strip still gives every
// caption the room its text needs, inside its group box: none is cut or painted over.
TEST_F(Toolbox, AtItsLeastWidthEveryCaptionKeepsItsSize) {
  // The layout's minimum hint depends on the font and style in use, so the width is asked for
  // rather than written as a number. The height of 90 is also below the design height of 127.
  host.resize(host.minimumSizeHint().width(), 90);
  host.show();
  // Child geometry is final only once the window has been shown and laid out. The wait, and the
  // activate call after it, keep the measurements from reading stale positions.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  host.layout()->activate();
  int seen = 0;
  for (QWidget* w : host.findChildren<QWidget*>()) {
    // the form's own captions (the table's corner button and the tab bar's arrows are Qt's)
    if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w)) continue;
    // Unnamed widgets are skipped because they are Qt's internal parts, and hidden ones because
    // their geometry says nothing about what is drawn.
    if (w->objectName().isEmpty() || !w->isVisible()) continue;
    ++seen;
    SCOPED_TRACE(w->objectName().toStdString());
    // The minimum hint includes the room the text needs in the current font, so a smaller width
    // would cut the caption.
    EXPECT_GE(w->width(), w->minimumSizeHint().width());
    // geometry() is in the parent's coordinates, hence the comparison with the parent's own rect,
    // which starts at (0, 0).
    EXPECT_TRUE(w->parentWidget()->rect().contains(w->geometry()));
  }
  // Guards against the loop passing because its filters matched nothing. A caption, button or
  // combo added to the form has to be counted here too.
  EXPECT_EQ(seen, 15);  // nine labels, five tool buttons, the shape combo
  // the rows' fields never start inside their captions
  for (const auto& [caption, field] : std::initializer_list<std::pair<QWidget*, QWidget*>>{
           {ui.label_5, ui.spinBox_size}, {ui.label_8, ui.comboBox_shape}, {ui.label_10, ui.spinBox_angle},
           {ui.label_6, ui.spinBox_hole}, {ui.label_7, ui.spinBox_filt}, {ui.label_9, ui.spinBox_propagation},
           {ui.label, ui.spinBox_thres_low}, {ui.label_3, ui.spinBox_thres_up}, {ui.label_4, ui.spinBox_rg_up}})
    EXPECT_LE(caption->geometry().right(), field->x()) << caption->objectName().toStdString();
}

// Collects the tooltips that are present and compares the whole map, so a missing tip, a changed
// one and an unexpected one on another widget all fail.
TEST_F(Toolbox, OnlyTheSixOffsetAndSizeBoxesCarryRichTextTooltips) {
  std::map<std::string, QString> tips;
  for (QWidget* w : host.findChildren<QWidget*>())
    if (!w->toolTip().isEmpty()) tips[w->objectName().toStdString()] = w->toolTip();
  const std::map<std::string, QString> expected = {
      {"spinBox_hole", kTipHole},  {"spinBox_filt", kTipFilt},   {"spinBox_thres_low", kTipLow},
      {"spinBox_thres_up", kTipUp}, {"spinBox_rg_low", kTipRange}, {"spinBox_rg_up", kTipRange},
  };
  EXPECT_EQ(tips, expected);

  // The words the user reads.
  EXPECT_EQ(plain(kTipHole),
            "Fill the holes if the size of hole (in pixel) is smaller than this value.");
  EXPECT_EQ(plain(kTipFilt),
            "Remove the region if the size of region (in pixel) is smaller than this value");
  EXPECT_EQ(plain(kTipLow), "Select pixels with value < current pixel value + x");
  EXPECT_EQ(plain(kTipUp), "Select pixels with value > current pixel value + x");
  // The subscripts lose their formatting, so x with a lowered 1 reads "x1". The pieces come from
  // several adjacent spans, and this also checks that no space is lost or added where they join.
  EXPECT_EQ(plain(kTipRange),
            "Select pixels with value in the range [current pixel value - x1, current pixel "
            "value + x2]");
  // A tooltip is drawn as rich text only if Qt's detection recognises it as such; otherwise the
  // user would see the raw tags.
  for (const QString& t : {kTipHole, kTipFilt, kTipLow, kTipUp, kTipRange})
    EXPECT_TRUE(Qt::mightBeRichText(t));
}

// stepBy multiplies by the single step and then clamps to the range. The angle box goes from 350
// to 360 and stops at 359, and the lower range box goes 250 + 2 * 3 = 256 and stops at 254. With
// wrapping switched on, these would jump to the other end instead.
TEST_F(Toolbox, SpinBoxLimitsAndSteps) {
  struct Step {
    QSpinBox* box;
    int start;
    int steps;
    int expected;
  };
  // The last row is the one that lands on a limit without clamping: 4 - 3 = 1, the minimum. The
  // others overshoot, for example 499 + 3 = 502 against a maximum of 500.
  const std::vector<Step> cases = {
      {ui.spinBox_angle, 350, 1, 359},        {ui.spinBox_size, 499, 1, 500},
      {ui.spinBox_rg_low, 250, 2, 254},       {ui.spinBox_rg_up, -250, -2, -254},
      {ui.spinBox_thres_low, -250, -2, -255}, {ui.spinBox_thres_low, 250, 2, 255},
      {ui.spinBox_thres_up, -250, -2, -255},  {ui.spinBox_thres_up, 250, 2, 255},
      {ui.spinBox_size, 4, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box->objectName().toStdString());
    // The start value must lie within the box's range, since setValue clamps as well and would
    // shift the starting point unnoticed.
    c.box->setValue(c.start);
    c.box->stepBy(c.steps);
    EXPECT_EQ(c.box->value(), c.expected);
  }
  // A directly set value is clamped like a stepped one. 255 and, below, -255 are the values that
  // the opposite box of the pair does accept, so swapped limits would show up here.
  ui.spinBox_rg_low->setValue(255);
  EXPECT_EQ(ui.spinBox_rg_low->value(), 254);
  ui.spinBox_rg_up->setValue(-255);
  EXPECT_EQ(ui.spinBox_rg_up->value(), -254);
}

// The tab bar is set to hide itself when there are fewer than two tabs, so its visibility depends
// on both pages being there.
TEST_F(Toolbox, TabBarShownOnTheLeftWithBothPages) {
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  QTabBar* bar = ui.tabWidget->tabBar();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(ui.tabWidget->tabPosition(), QTabWidget::West);
  // The bar's geometry is already relative to the tab widget, but the page sits deeper, inside the
  // internal stack. mapTo brings its left edge into the same coordinates before the two are
  // compared.
  EXPECT_LT(bar->geometry().center().x(),
            ui.tabWidget->currentWidget()->mapTo(ui.tabWidget, QPoint(0, 0)).x());
  EXPECT_EQ(ui.tabWidget->currentWidget(), ui.tab_meansure);
}

// ---------------------------------------------------------------------------------------------
// Boundary controls

TEST(SurfaceForm, TreeSettingsAndInitialState) {
  QWidget host;
  Ui_SurfacePanel ui;
  ui.setupUi(&host);
  // All rows name the host as parent: the nested row layouts arrange the widgets but do not own
  // them.
  checkClasses(&host, {
      {"label_14", "QLabel", ""},           {"comboBox_upper_layer", "QComboBox", ""},
      {"label_19", "QLabel", ""},           {"spinBox_upper_offset", "QSpinBox", ""},
      {"label_16", "QLabel", ""},           {"comboBox_lower_layer", "QComboBox", ""},
      {"label_20", "QLabel", ""},           {"spinBox_lower_offset", "QSpinBox", ""},
      {"label", "QLabel", ""},              {"spinBox_current_frame_idx", "QSpinBox", ""},
      {"label_2", "QLabel", ""},            {"spinBox_total", "QSpinBox", ""},
  });
  // Stretch 0, 1, 0, 1 gives the spare width of a row to the two fields and none to the captions.
  // The widening test below checks the effect of these numbers.
  checkLayouts(&host, {
      {"verticalLayout", {"horizontalLayout", "horizontalLayout_2", "horizontalLayout_3"}, {},
       -1, {}, false},
      {"horizontalLayout",
       {"label_14", "comboBox_upper_layer", "label_19", "spinBox_upper_offset"}, {0, 1, 0, 1},
       -1, {}, false},
      {"horizontalLayout_2",
       {"label_16", "comboBox_lower_layer", "label_20", "spinBox_lower_offset"}, {0, 1, 0, 1},
       -1, {}, false},
      {"horizontalLayout_3", {"label", "spinBox_current_frame_idx", "label_2", "spinBox_total"},
       {0, 1, 0, 1}, -1, {}, false},
  });
  // The count of 0 for both combos states that the form supplies no layer names. spinBox_total is
  // checked as an ordinary, editable box with arrows, so anything that wants it read-only has to
  // set that itself.
  checkProps(&host, {
      {"label_14", "text", S("Upper")},  {"label_19", "text", S("+")},
      {"label_16", "text", S("Lower")},  {"label_20", "text", S("+")},
      {"label", "text", S("Frame")},     {"label_2", "text", S("/")},
      {"comboBox_upper_layer", "minimumSize", Sz(40, 23)},
      {"comboBox_lower_layer", "minimumSize", Sz(40, 23)},
      {"comboBox_upper_layer", "count", 0}, {"comboBox_lower_layer", "count", 0},
      {"comboBox_upper_layer", "editable", false},
      {"label_19", "maximumSize", Sz(kMax, kMax)}, {"label_20", "maximumSize", Sz(kMax, kMax)},
      {"label_2", "maximumSize", Sz(kMax, kMax)},
      {"spinBox_upper_offset", "minimumSize", Sz(0, 23)},
      {"spinBox_upper_offset", "minimum", -9999}, {"spinBox_upper_offset", "maximum", 9999},
      {"spinBox_upper_offset", "value", 0},       {"spinBox_upper_offset", "singleStep", 1},
      {"spinBox_lower_offset", "minimumSize", Sz(0, 23)},
      {"spinBox_lower_offset", "minimum", -9999}, {"spinBox_lower_offset", "maximum", 9999},
      {"spinBox_lower_offset", "value", 0},
      {"spinBox_current_frame_idx", "minimumSize", Sz(0, 23)},
      {"spinBox_current_frame_idx", "minimum", 0}, {"spinBox_current_frame_idx", "maximum", 99},
      {"spinBox_total", "minimumSize", Sz(0, 23)},
      {"spinBox_total", "minimum", 0}, {"spinBox_total", "maximum", 99},
      {"spinBox_total", "buttonSymbols", int(QAbstractSpinBox::UpDownArrows)},
      {"spinBox_total", "readOnly", false},
  });
  // findChildren also returns the inner line edits that Qt creates for the spin boxes, so those
  // must be free of tooltips as well.
  for (QWidget* w : host.findChildren<QWidget*>())
    EXPECT_TRUE(w->toolTip().isEmpty()) << w->objectName().toStdString();
  // the "+" labels keep to the width of their text (no fixed width that a font could outgrow)
  for (QLabel* l : {ui.label_19, ui.label_20})
    EXPECT_EQ(l->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum) << l->objectName().toStdString();

  // One past the limit is enough to show the clamp: 10000 becomes 9999, and -10000 below becomes
  // -9999.
  ui.spinBox_upper_offset->setValue(10000);
  EXPECT_EQ(ui.spinBox_upper_offset->value(), 9999);
  ui.spinBox_lower_offset->setValue(-10000);
  EXPECT_EQ(ui.spinBox_lower_offset->value(), -9999);
}

TEST(SurfaceForm, WideningKeepsLabelsAndSharesTheRestEqually) {
  QWidget host;
  Ui_SurfacePanel ui;
  ui.setupUi(&host);
  // Far wider than the design width of 341, so that each row has plenty of spare width to hand
  // out.
  host.resize(1200, 153);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  host.layout()->activate();
  // the "+" labels are exactly as wide as their text, however wide the form
  EXPECT_EQ(ui.label_19->width(), ui.label_19->sizeHint().width());
  EXPECT_EQ(ui.label_20->width(), ui.label_20->sizeHint().width());
  EXPECT_LE(ui.label_14->width(), ui.label_14->sizeHint().width() + 1);
  // Equal stretch factors should give equal widths, but widths are whole pixels. The tolerance of
  // 2 absorbs the rounding.
  EXPECT_LE(std::abs(ui.comboBox_upper_layer->width() - ui.spinBox_upper_offset->width()), 2);
  EXPECT_LE(std::abs(ui.spinBox_current_frame_idx->width() - ui.spinBox_total->width()), 2);
  // A loose lower bound: two fields share 1200 pixels less the captions and gaps, so each should
  // get well over 300. It fails if the extra width goes to the labels or is left empty.
  EXPECT_GT(ui.spinBox_total->width(), 300);
}

// ---------------------------------------------------------------------------------------------
// Labeling panel strips (both variants)

namespace {
// Describes where the two strips differ: one has a projection combo, and their toggle tooltips and
// design sizes are not the same. The rest of the strip is expected to be identical and is written
// once in the tests.
struct StripCase {
  const char* label;
  std::function<AppliedForm()> apply;
  bool hasProjection;
  const char* toggleTip;
  QSize size;
};

// Each lambda builds a new form when it is called. The empty braces pass an empty host name, which
// applier skips, so the form picks its default name. The two tooltips differ in the case of one
// letter, "label" and "Label".
std::vector<StripCase> strips() {
  return {
      {"SliceOverlay", [] { return applier<voxmark::slice_overlay::Ui_FormLabler, QWidget>()({}); },
       true, "Show/Hide label", QSize(398, 296)},
      {"StackOverlay", [] { return applier<voxmark::stack_overlay::Ui_FormLabler, QWidget>()({}); },
       false, "Show/Hide Label", QSize(400, 300)},
  };
}
// GoogleTest finds this through the type's namespace and prints the label; without it, a failure
// message would show the raw bytes of the struct.
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.label; }
class Strip : public ::testing::TestWithParam<StripCase> {};
}  // namespace

// Runs one set of expectations against both strips and branches only on hasProjection.
TEST_P(Strip, TreeSettingsAndInitialState) {
  const StripCase& c = GetParam();
  AppliedForm f = c.apply();
  QWidget* host = f.host.get();
  EXPECT_EQ(host->styleSheet(), QString());
  EXPECT_EQ(host->size(), c.size);

  std::vector<const char*> row = {"doubleSpinBox_low", "colorbarwidget", "doubleSpinBox_up",
                                  "pushButton_show_label", "doubleSpinBox_transparency"};
  // The combo comes first in its row, so it is inserted before the low-contrast box. The same flag
  // adds it to the class table further down.
  if (c.hasProjection) row.insert(row.begin(), "comboBox_projection");
  checkLayouts(host, {
      {"verticalLayout", {"horizontalLayout", "widget"}, {0, 1}, 2, QMargins(1, 1, 1, 1), true},
      {"horizontalLayout", row, {}, 2, {}, false},
  });
  std::vector<ClassCase> classes = {
      {"doubleSpinBox_low", "QDoubleSpinBox", ""},
      {"colorbarwidget", "plotkit::GraphicsLayoutWidget", ""},
      {"doubleSpinBox_up", "QDoubleSpinBox", ""},
      {"pushButton_show_label", "QPushButton", ""},
      {"doubleSpinBox_transparency", "QDoubleSpinBox", ""},
      {"widget", "plotkit::GraphicsLayoutWidget", ""},
  };
  if (c.hasProjection) classes.push_back({"comboBox_projection", "QComboBox", ""});
  checkClasses(host, classes);
  // checkClasses can only confirm that a child exists. This comparison also fails when a strip
  // that should lack the combo has one.
  EXPECT_EQ(host->findChild<QComboBox*>("comboBox_projection") != nullptr, c.hasProjection);

  // The two inner layouts sit, empty, on the graphics layout widgets.
  for (const char* name : {"colorbarwidget", "widget"}) {
    auto* w = host->findChild<QWidget*>(name);
    // The null check has to stop the test, because the next line calls through the layout pointer.
    ASSERT_NE(w->layout(), nullptr) << name;
    EXPECT_EQ(w->layout()->count(), 0) << name;
  }
  EXPECT_EQ(host->findChild<QWidget*>("colorbarwidget")->layout()->objectName(),
            "horizontalLayout_2");
  EXPECT_EQ(host->findChild<QWidget*>("widget")->layout()->objectName(), "horizontalLayout_3");

  // Limits of the double spin boxes are written with a decimal point on purpose: checkProps picks
  // the floating-point comparison from the type of the expected value, so 0 instead of 0.0 would
  // take the exact QVariant comparison.
  checkProps(host, {
      {"pushButton_show_label", "minimumSize", Sz(30, 0)},
      {"pushButton_show_label", "maximumSize", Sz(30, kMax)},
      {"pushButton_show_label", "checkable", true},
      {"pushButton_show_label", "checked", true},
      {"pushButton_show_label", "text", S("")},
      {"pushButton_show_label", "toolTip", S(c.toggleTip)},
      {"doubleSpinBox_transparency", "minimumSize", Sz(50, 0)},
      {"doubleSpinBox_transparency", "maximumSize", Sz(70, kMax)},
      {"doubleSpinBox_transparency", "decimals", 1},
      {"doubleSpinBox_transparency", "minimum", 0.0},
      {"doubleSpinBox_transparency", "maximum", 1.0},
      {"doubleSpinBox_transparency", "singleStep", 0.1},
      {"doubleSpinBox_transparency", "value", 0.6},
      {"doubleSpinBox_transparency", "toolTip", S("Transparency of label")},
      // The contrast boxes keep every default; the panels set them.
      {"doubleSpinBox_low", "minimum", 0.0},  {"doubleSpinBox_low", "maximum", 99.99},
      {"doubleSpinBox_low", "decimals", 2},   {"doubleSpinBox_low", "value", 0.0},
      {"doubleSpinBox_low", "toolTip", S("")},
      {"doubleSpinBox_up", "maximum", 99.99}, {"doubleSpinBox_up", "singleStep", 1.0},
      {"doubleSpinBox_up", "toolTip", S("")},
  });

  // Out-of-range values are clamped to the 0 to 1 range: 1.5 gives 1.0 and -0.5 gives 0.0. One
  // step from 0.3 adds 0.1, and the box rounds to its single decimal, so the value is 0.4 without
  // a binary remainder.
  auto* t = host->findChild<QDoubleSpinBox*>("doubleSpinBox_transparency");
  t->setValue(1.5);
  EXPECT_DOUBLE_EQ(t->value(), 1.0);
  t->setValue(-0.5);
  EXPECT_DOUBLE_EQ(t->value(), 0.0);
  t->setValue(0.3);
  t->stepBy(1);
  EXPECT_DOUBLE_EQ(t->value(), 0.4);
  // textFromValue formats with the widget's locale, so this expects one that uses a point as
  // decimal separator.
  EXPECT_EQ(t->textFromValue(t->value()), QStringLiteral("0.4"));
}

TEST_P(Strip, ExtraHeightGoesToTheImageArea) {
  AppliedForm f = GetParam().apply();
  QWidget* host = f.host.get();
  // Much larger than either design size, so there is spare room in both directions to distribute.
  host->resize(900, 700);
  host->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
  host->layout()->activate();
  auto* image = host->findChild<QWidget*>("widget");
  auto* toggle = host->findChild<QWidget*>("pushButton_show_label");
  auto* transparency = host->findChild<QWidget*>("doubleSpinBox_transparency");
  auto* row = host->findChild<QLayout*>("horizontalLayout");
  // The minimum and maximum widths are both 30, so the width is exact, while the transparency box
  // below may settle anywhere from 50 to 70.
  EXPECT_EQ(toggle->width(), 30);
  EXPECT_GE(transparency->width(), 50);
  EXPECT_LE(transparency->width(), 70);
  // The row keeps its preferred height; the rest, less margins 1 + 1 and spacing 2, is the image.
  EXPECT_EQ(row->geometry().height(), row->sizeHint().height());
  // With a row 24 pixels high, for example, the image would get 700 - 4 - 24 = 672. It follows
  // from the stretch factors 0 and 1 in the outer layout.
  EXPECT_EQ(image->height(), 700 - 1 - 1 - 2 - row->geometry().height());
}

INSTANTIATE_TEST_SUITE_P(Forms, Strip, ::testing::ValuesIn(strips()),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

// The order is part of the contract, as index and text are checked together. The count is asserted
// first because the loop below reads four items.
TEST(SliceOverlayForm, ProjectionItemsInOrder) {
  QWidget host;
  voxmark::slice_overlay::Ui_FormLabler ui;
  ui.setupUi(&host);
  ASSERT_EQ(ui.comboBox_projection->count(), 4);
  EXPECT_EQ(ui.comboBox_projection->currentIndex(), 0);
  EXPECT_EQ(ui.comboBox_projection->currentText(), "Mean");
  const QStringList expected = {"Mean", "Maximum", "Minimum", "Thickness"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ui.comboBox_projection->itemText(i), expected[i]);
  // Connected after setupUi, so changes of the current text while the form was filling the combo
  // are not counted. Going from index 0 to 2 must then produce exactly one signal.
  QSignalSpy spy(ui.comboBox_projection, &QComboBox::currentTextChanged);
  ui.comboBox_projection->setCurrentIndex(2);
  ASSERT_EQ(spy.count(), 1);
  // The first index selects the emission and the second its argument, here the new text.
  EXPECT_EQ(spy.at(0).at(0).toString(), "Minimum");
}

// ---------------------------------------------------------------------------------------------
// Label dialogs (both forms)

namespace {
/// A dialog that counts its own accept and reject overrides, as the label dialogs override them.
class CountingDialog : public QDialog {
 public:
  int accepts = 0;
  int rejects = 0;
  // Counts the call and then forwards it, so the dialog still sets its result and emits accepted.
  // Without forwarding, the checks on the signal and the result would fail.
  void accept() override {
    ++accepts;
    QDialog::accept();
  }
  void reject() override {
    ++rejects;
    QDialog::reject();
  }
};

template <class Ui>
void checkButtonBoxReachesOverrides() {
  // Works for any form class with setupUi and a buttonBox member. The dialog is never shown,
  // because click() on an enabled button does not need a visible window. CountingDialog has no
  // meta-object of its own, so its counters are reached through virtual dispatch from QDialog's
  // slots.
  CountingDialog dlg;
  Ui ui;
  ui.setupUi(&dlg);
  ASSERT_EQ(ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(ui.buttonBox->orientation(), Qt::Horizontal);
  // Both spies are in place before the first click, so each count covers the whole exchange.
  QSignalSpy accepted(&dlg, &QDialog::accepted);
  QSignalSpy rejected(&dlg, &QDialog::rejected);
  ui.buttonBox->button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(dlg.accepts, 1);
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // The same dialog is used again after being accepted. The second click must replace the result
  // with Rejected and leave the accept counter at 1.
  ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
  EXPECT_EQ(dlg.rejects, 1);
  EXPECT_EQ(rejected.count(), 1);
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_EQ(dlg.accepts, 1);  // one connection each: no second call through auto-connection
}
}  // namespace

// The import dialog is included here because its button box has to meet the same conditions as
// those of the two label dialogs.
TEST(LabelDialogForms, ButtonBoxesReachTheDialogsOverrides) {
  checkButtonBoxReachesOverrides<Ui_LabelEditPanel>();
  checkButtonBoxReachesOverrides<Ui_LabelCreatePanel>();
  checkButtonBoxReachesOverrides<Ui_DialogLoadVolumData>();
}

TEST(LabelDialogForms, TreesAndSettings) {
  // Holds the points where the edit and create dialogs differ: the name field and its class,
  // whether the outer margins are set, and the stretch of the name row. The remaining expectations
  // are shared in the loop.
  struct Case {
    const char* label;
    std::function<AppliedForm()> apply;
    const char* field;
    const char* fieldClass;
    bool margins;
    std::vector<int> nameRowStretch;
  };
  const std::vector<Case> cases = {
      {"edit", [] { return applier<Ui_LabelEditPanel, QDialog>()({}); }, "lineEdit_name",
       "QLineEdit", true, {}},
      {"create", [] { return applier<Ui_LabelCreatePanel, QDialog>()({}); }, "comboBox_name",
       "QComboBox", false, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppliedForm f = c.apply();
    QWidget* host = f.host.get();
    checkClasses(host, {
        {"label", "QLabel", ""},
        {c.field, c.fieldClass, ""},
        {"label_2", "QLabel", ""},
        {"pushButton_color", "plotkit::ColorButton", ""},
        {"label_3", "QLabel", ""},
        {"textEdit_discrip", "QTextEdit", ""},
        {"buttonBox", "QDialogButtonBox", ""},
    });
    // c.margins is passed as marginsSet, so the 6-pixel margins are compared for the edit dialog
    // only. The create dialog's margins are checked separately below.
    checkLayouts(host, {
        {"verticalLayout",
         {"horizontalLayout", "horizontalLayout_2", "label_3", "textEdit_discrip", "buttonBox"},
         {}, -1, QMargins(6, 6, 6, 6), c.margins},
        {"horizontalLayout", {"label", c.field}, c.nameRowStretch, -1, {}, false},
        {"horizontalLayout_2", {"label_2", "pushButton_color"}, {0, 1}, -1, {}, false},
    });
    if (!c.margins) {
      // The style's margins, not the edit form's 6.
      QWidget plain;
      // A layout on a widget without margins of its own reports those of the style, which gives a
      // reference that holds on any platform. The widget owns the layout and deletes it. Its name
      // hides the helper plain() within this block.
      auto* ref = new QVBoxLayout(&plain);
      EXPECT_EQ(host->findChild<QLayout*>("verticalLayout")->contentsMargins(),
                ref->contentsMargins());
    }
    checkProps(host, {
        {"label", "text", S("Name")},          {"label", "minimumSize", Sz(40, 0)},
        {"label_2", "text", S("Color")},       {"label_2", "minimumSize", Sz(40, 0)},
        {"label_3", "text", S("Discription")}, {"pushButton_color", "text", S("")},
        {"pushButton_color", "minimumSize", Sz(0, 35)},
        {"textEdit_discrip", "plainText", S("")},
        {"textEdit_discrip", "toolTip", S("")},
    });
    // A plain-text check alone would not notice the shape of the document. The description HTML
    // must yield a single block without text, so the paragraph and its line break must not add an
    // extra line.
    auto* doc = host->findChild<QTextEdit*>("textEdit_discrip")->document();
    EXPECT_EQ(doc->blockCount(), 1);
    EXPECT_TRUE(doc->firstBlock().text().isEmpty());
  }
}

// In an editable combo the edit text is independent of the items: setEditText changes what is
// shown without adding an entry, so the count stays at 2.
TEST(LabelDialogForms, CreateFormNameComboTakesAnyText) {
  QDialog dlg;
  Ui_LabelCreatePanel ui;
  ui.setupUi(&dlg);
  EXPECT_TRUE(ui.comboBox_name->isEditable());
  EXPECT_EQ(ui.comboBox_name->count(), 0);
  EXPECT_EQ(ui.comboBox_name->currentText(), QString());
  ui.comboBox_name->addItems({"1", "2"});
  ui.comboBox_name->setEditText(QStringLiteral("Retina layer"));
  EXPECT_EQ(ui.comboBox_name->currentText(), QStringLiteral("Retina layer"));
  EXPECT_EQ(ui.comboBox_name->count(), 2);
}

TEST(LabelDialogForms, RetranslateResetsDescriptionAndColourTextOnly) {
  QDialog dlg;
  Ui_LabelEditPanel ui;
  ui.setupUi(&dlg);
  // The four values set here are deliberately unlike the form's initial ones, so that a reset and
  // a preserved value can be told apart after retranslateUi.
  ui.lineEdit_name->setText(QStringLiteral("Vessel"));
  ui.pushButton_color->setColor(QColor(10, 20, 30, 40), false);
  // retranslateUi writes the button's text as well, so the "x" must disappear while the colour set
  // above stays.
  ui.pushButton_color->setText(QStringLiteral("x"));
  ui.textEdit_discrip->setPlainText(QStringLiteral("a note"));
  ui.retranslateUi(&dlg);
  EXPECT_EQ(ui.textEdit_discrip->toPlainText(), QString());
  EXPECT_EQ(ui.pushButton_color->text(), QString());
  EXPECT_EQ(ui.lineEdit_name->text(), QStringLiteral("Vessel"));
  // The comparison includes the alpha of 40, not just the three colour channels.
  EXPECT_EQ(ui.pushButton_color->color(), QColor(10, 20, 30, 40));

  QDialog dlg2;
  Ui_LabelCreatePanel ui2;
  ui2.setupUi(&dlg2);
  // The create dialog has a combo where the edit dialog has a line edit, so both its items and the
  // typed text have to survive the second retranslateUi.
  ui2.comboBox_name->addItems({"1", "2"});
  ui2.comboBox_name->setEditText(QStringLiteral("new"));
  ui2.textEdit_discrip->setPlainText(QStringLiteral("a note"));
  ui2.retranslateUi(&dlg2);
  EXPECT_EQ(ui2.textEdit_discrip->toPlainText(), QString());
  EXPECT_EQ(ui2.comboBox_name->count(), 2);
  EXPECT_EQ(ui2.comboBox_name->currentText(), QStringLiteral("new"));
}

// ---------------------------------------------------------------------------------------------
// Image-list import form

namespace {
// A fresh dialog and form for each test. As in Toolbox, ui points at widgets owned by dlg and is
// valid only as long as dlg lives.
struct ImportForm : ::testing::Test {
  QDialog dlg;
  Ui_DialogLoadVolumData ui;
  void SetUp() override { ui.setupUi(&dlg); }
};
}  // namespace

TEST_F(ImportForm, TreeAndSettings) {
  // Unlike the pages of a tab widget, those of a QStackedWidget are its direct children, so the
  // pages can be listed here with stackedWidget as their parent.
  checkClasses(&dlg, {
      {"groupBox", "QGroupBox", ""},
      {"label", "QLabel", "groupBox"},
      {"radioButton_im_list", "QRadioButton", "groupBox"},
      {"radioButton_im_folder", "QRadioButton", "groupBox"},
      {"radioButton_im_explorer", "QRadioButton", "groupBox"},
      {"stackedWidget", "QStackedWidget", "groupBox"},
      {"page", "QWidget", "stackedWidget"},
      {"pushButton_im_list", "QPushButton", "page"},
      {"lineEdit_im_list", "QLineEdit", "page"},
      {"label_5", "QLabel", "page"},
      {"page_2", "QWidget", "stackedWidget"},
      {"pushButton_folder", "QPushButton", "page_2"},
      {"lineEdit_folder", "QLineEdit", "page_2"},
      {"label_3", "QLabel", "page_2"},
      {"lineEdit_filter", "QLineEdit", "page_2"},
      {"checkBox_rec", "QCheckBox", "page_2"},
      {"label_4", "QLabel", "page_2"},
      {"page_5", "QWidget", "stackedWidget"},
      {"pushButton_explorer", "QPushButton", "page_5"},
      {"label_6", "QLabel", "page_5"},
      {"buttonBox", "QDialogButtonBox", ""},
  });
  const QMargins m6(6, 6, 6, 6), m3(3, 3, 3, 3);
  // An empty item name stands for a spacer, and checkLayouts then also requires the item to be
  // one. Spacers close the radio-button row and the file-list page, pushing their contents left
  // and up.
  checkLayouts(&dlg, {
      {"verticalLayout", {"groupBox", "buttonBox"}, {}, -1, m6, true},
      {"verticalLayout_2", {"horizontalLayout", "stackedWidget"}, {}, -1, m6, true},
      {"horizontalLayout",
       {"label", "radioButton_im_list", "radioButton_im_folder", "radioButton_im_explorer", ""},
       {}, -1, {}, false},
      {"verticalLayout_4", {"horizontalLayout_3", "label_5", ""}, {}, 3, m3, true},
      {"horizontalLayout_3", {"pushButton_im_list", "lineEdit_im_list"}, {}, 3, {}, false},
      {"verticalLayout_5", {"horizontalLayout_4", "horizontalLayout_5"}, {}, 3, m3, true},
      {"horizontalLayout_4", {"pushButton_folder", "lineEdit_folder"}, {}, -1, {}, false},
      {"horizontalLayout_5", {"label_3", "lineEdit_filter", "checkBox_rec", "label_4"}, {}, -1,
       {}, false},
      {"horizontalLayout_7", {"pushButton_explorer", "label_6"}, {}, 3, m3, true},
  });
  // The page order matters because pages are selected by index: 0 is the file list, 1 the folder
  // and 2 the explorer selection.
  ASSERT_EQ(ui.stackedWidget->count(), 3);
  EXPECT_EQ(ui.stackedWidget->widget(0), ui.page);
  EXPECT_EQ(ui.stackedWidget->widget(1), ui.page_2);
  EXPECT_EQ(ui.stackedWidget->widget(2), ui.page_5);

  // Spacers: unnamed, with their hints and policies.
  EXPECT_EQ(ui.horizontalSpacer->sizeHint(), QSize(40, 20));
  // Spacers are layout items and not QObjects, so they cannot be found by name and are reached
  // through the members of ui. This one expands sideways; the vertical one below expands
  // downwards.
  EXPECT_EQ(ui.horizontalSpacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(ui.horizontalSpacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
  EXPECT_EQ(ui.verticalSpacer->sizeHint(), QSize(20, 34));
  EXPECT_EQ(ui.verticalSpacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
  EXPECT_EQ(ui.verticalSpacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

  // The group box has 130 as both minimum and maximum height, which fixes its height while its
  // width stays free. The file-list button and page 0 agree as the initial choice.
  checkProps(&dlg, {
      {"groupBox", "minimumSize", Sz(0, 130)},   {"groupBox", "maximumSize", Sz(kMax, 130)},
      {"groupBox", "title", S("")},
      {"label", "text", S("Load images from: ")},
      {"radioButton_im_list", "text", S("file list (*.txt)")},
      {"radioButton_im_list", "checked", true},
      {"radioButton_im_folder", "text", S("folder")},
      {"radioButton_im_folder", "checked", false},
      {"radioButton_im_explorer", "text", S("file explorer selection")},
      {"radioButton_im_explorer", "checked", false},
      {"stackedWidget", "currentIndex", 0},
      {"pushButton_im_list", "text", S("select file list")},
      {"lineEdit_im_list", "text", S("")},
      {"label_5", "text", S("0 files found")},
      {"label_5", "alignment", int(Qt::AlignCenter)},
      {"pushButton_folder", "text", S("select folder")},
      {"lineEdit_folder", "text", S("")},
      {"label_3", "text", S("file filter")},
      {"lineEdit_filter", "text", S("*.png")},
      {"lineEdit_filter", "placeholderText", S("")},
      {"checkBox_rec", "text", S("recursive")},
      {"checkBox_rec", "checked", false},
      {"label_4", "text", S("0 files selected")},
      {"pushButton_explorer", "text", S("Select files")},
      {"pushButton_explorer", "minimumSize", Sz(0, 0)},
      {"label_6", "text", S("0 files selected")},
  });
  for (QWidget* w : dlg.findChildren<QWidget*>())
    EXPECT_TRUE(w->toolTip().isEmpty()) << w->objectName().toStdString();
  // The radio buttons belong to no QButtonGroup. They exclude each other because Qt makes radio
  // buttons with the same parent exclusive by default, so moving one to another parent would break
  // that.
  for (auto* rb : {ui.radioButton_im_list, ui.radioButton_im_folder, ui.radioButton_im_explorer})
    EXPECT_EQ(rb->group(), nullptr);
}

// The form itself links the radio buttons to each other but not to the stack, so whoever uses it
// has to change the page. The choice is made once through setChecked and once through a click,
// because a click emits signals that setChecked does not.
TEST_F(ImportForm, ChoosingASourceDoesNotSwitchThePage) {
  ui.radioButton_im_folder->setChecked(true);
  EXPECT_FALSE(ui.radioButton_im_list->isChecked());
  EXPECT_EQ(ui.stackedWidget->currentIndex(), 0);
  ui.radioButton_im_explorer->click();
  EXPECT_FALSE(ui.radioButton_im_folder->isChecked());
  EXPECT_EQ(ui.stackedWidget->currentIndex(), 0);
}

TEST_F(ImportForm, GroupBoxKeepsItsHeightWhenTheDialogGrows) {
  // The outer margins take 6 pixels on each side, which leaves 888 of the 900 for the group box,
  // comfortably above the 800 checked below. The extra height must go elsewhere, as the box is
  // fixed at 130.
  dlg.resize(900, 600);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  dlg.layout()->activate();
  EXPECT_EQ(ui.groupBox->height(), 130);
  EXPECT_GT(ui.groupBox->width(), 800);
}

// The filter and the three count labels are translated texts, so retranslateUi sets them back to
// their initial wording. Code that calls it on a dialog in use has to restore the filter and the
// counts afterwards.
TEST_F(ImportForm, RetranslateRewritesFilterAndCounts) {
  ui.lineEdit_filter->setText(QStringLiteral("*.tif"));
  ui.label_5->setText(QStringLiteral("12 files found"));
  ui.label_4->setText(QStringLiteral("3 files selected"));
  ui.label_6->setText(QStringLiteral("7 files selected"));
  ui.lineEdit_folder->setText(QStringLiteral("/data"));
  ui.retranslateUi(&dlg);
  EXPECT_EQ(ui.lineEdit_filter->text(), QStringLiteral("*.png"));
  EXPECT_EQ(ui.label_5->text(), QStringLiteral("0 files found"));
  EXPECT_EQ(ui.label_4->text(), QStringLiteral("0 files selected"));
  EXPECT_EQ(ui.label_6->text(), QStringLiteral("0 files selected"));
  // The folder path has no translated text behind it, so retranslateUi leaves it as entered.
  EXPECT_EQ(ui.lineEdit_folder->text(), QStringLiteral("/data"));
}
