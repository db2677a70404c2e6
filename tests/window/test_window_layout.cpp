// The workbench in the host's main window at the host's default size and larger: every caption
// (label, button, check box, combo box) is laid out at least as large as its text needs, and
// nothing around it cuts it; a status tip or tool hint is readable whole in the status bar.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QSizeGrip>
#include <QSplitterHandle>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>

#include "qt_printers.h"
#include "wait_for.h"
#include "window_fixture.h"
#include "zolvix/app/hostWindow.h"
#include "zolvix_ext_voxmark/PluginEntry.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "zolvix_ext_voxmark/WorkbenchWindow_p.h"

using voxmark::BootShell;
using voxmark::VoxmarkExtension;
using voxmark::WorkbenchWindowClass;
using namespace windowtest;

namespace {

/// The host's main window at `size` with one Voxmark tab, booted, its dock widths applied and
/// every layout settled.
struct Host {
  zolvix::HostWindow window;
  bool ready = false;

  explicit Host(QSize size) {
    QApplication::setQuitOnLastWindowClosed(false);
    window.open_extension(new VoxmarkExtension, QStringLiteral("voxmark"));
    window.resize(size);
    window.show();
    ready = eventually([&] { return tab() && tab()->_setup_complete && tab()->_initial_dock_widths_applied; });
    settle();
  }
  BootShell* shell() const { return qobject_cast<BootShell*>(window.tabs()->widget(0)); }
  WorkbenchWindowClass* tab() const {
    BootShell* s = shell();
    return s ? qobject_cast<WorkbenchWindowClass*>(s->_voxmark.data()) : nullptr;
  }
  /// Runs every pending layout request (they are posted, and one layout may post the next).
  static void settle() {
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QCoreApplication::processEvents();
    }
  }
};

/// What a widget shows, to name it in a failure: its text, or its kind and object name.
QString caption(const QWidget* w) {
  QString text;
  if (auto* l = qobject_cast<const QLabel*>(w)) text = l->text();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
  if (auto* c = qobject_cast<const QComboBox*>(w)) text = c->currentText();
  const QString name = QStringLiteral("%1 %2").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
  return text.isEmpty() ? name : QStringLiteral("\"%1\" (%2)").arg(text, name);
}

/// The size a widget needs to show its caption whole. The size hint of a label, button, check
/// box or combo box is its text's width in the widget's font plus the style's margins (the icon
/// and indicator too; a combo box measures its longest item): a layout that gives it less cuts
/// the text. A word-wrapped label needs the height of its text at the width it has.
QSize needed(const QWidget* w) {
  QSize need = w->minimumSizeHint().expandedTo(QSize(0, 0));
  if (auto* l = qobject_cast<const QLabel*>(w)) {
    if (l->wordWrap()) {
      need.setHeight(std::max(need.height(), l->heightForWidth(l->width())));
    } else {
      // independent of the hint: the text's own advance in the label's font
      const QMargins m = l->contentsMargins();
      need.setWidth(std::max(need.width(), QFontMetrics(l->font()).horizontalAdvance(l->text()) + m.left() +
                                               m.right() + 2 * l->margin()));
    }
  }
  return need;
}

/// The rectangle of `w` in its window's coordinates.
QRect inWindow(const QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

/// Whether `w` lies in the scrolled contents of a scroll area (then the user brings it into view,
/// and the viewport does not count as cutting it).
bool scrolledContents(const QWidget* w) {
  const QWidget* p = w->parentWidget();
  auto* area = p && p->parentWidget() ? qobject_cast<const QScrollArea*>(p->parentWidget()) : nullptr;
  return area && area->viewport() == p;
}

/// What of `w` can be seen, in its window's coordinates: its rectangle cut by every ancestor up
/// to the window (or to a scroll area's viewport), and the first widget that lies over it, if any
/// (a sibling of it or of an ancestor, stacked above it).
struct Shown {
  QRect rect;
  const QWidget* coveredBy = nullptr;
};
Shown shown(const QWidget* w) {
  Shown out{inWindow(w)};
  for (const QWidget* p = w; p->parentWidget() && !p->isWindow(); p = p->parentWidget()) {
    const QWidget* parent = p->parentWidget();
    // siblings after p in the child list are painted over it
    const QObjectList& kids = parent->children();
    for (qsizetype i = kids.indexOf(const_cast<QWidget*>(p)) + 1; i < kids.size() && !out.coveredBy; ++i) {
      auto* s = qobject_cast<const QWidget*>(kids[i]);
      // a splitter handle reaches over its neighbours to be easier to grab but paints only its
      // own thin line
      if (s && !s->isWindow() && s->isVisible() && !qobject_cast<const QSplitterHandle*>(s) &&
          inWindow(s).intersects(out.rect))
        out.coveredBy = s;
    }
    if (scrolledContents(p)) break;
    out.rect &= inWindow(parent);
  }
  return out;
}

/// Every visible caption widget under `root` that is smaller than its text needs, cut by an
/// ancestor or covered by another widget, one line each.
QStringList cutCaptions(QWidget* root) {
  QStringList out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w)) continue;
    if (!w->isVisible() || w->window() != root->window()) continue;
    const bool hasText = (qobject_cast<QLabel*>(w) && !static_cast<QLabel*>(w)->text().isEmpty()) ||
                         (qobject_cast<QAbstractButton*>(w) && !static_cast<QAbstractButton*>(w)->text().isEmpty()) ||
                         (qobject_cast<QComboBox*>(w) && static_cast<QComboBox*>(w)->count() > 0);
    if (!hasText) continue;
    const QSize need = needed(w);
    const Shown s = shown(w);
    QStringList why;
    if (w->width() < need.width() || w->height() < need.height())
      why << QStringLiteral("%1x%2, needs %3x%4").arg(w->width()).arg(w->height()).arg(need.width()).arg(need.height());
    if (s.rect.size() != w->size())
      why << QStringLiteral("only %1x%2 of it inside its parents").arg(s.rect.width()).arg(s.rect.height());
    if (s.coveredBy) why << QStringLiteral("covered by %1").arg(caption(s.coveredBy));
    if (!why.isEmpty()) out << caption(w) + QStringLiteral(": ") + why.join(QStringLiteral("; "));
  }
  // the row captions of tables: a vertical header as wide as its widest caption, and whole
  for (QHeaderView* header : root->findChildren<QHeaderView*>()) {
    if (header->orientation() != Qt::Vertical || !header->isVisible() || header->window() != root->window()) continue;
    const Shown s = shown(header);
    if (header->width() < header->sizeHint().width() || s.rect.size() != header->size())
      out << QStringLiteral("row captions of %1: %2 wide, %3 of it shown, needs %4")
                 .arg(header->parentWidget()->objectName())
                 .arg(header->width())
                 .arg(s.rect.width())
                 .arg(header->sizeHint().width());
  }
  // the captions of tabs: each tab lies whole in its bar (not behind the bar's scroll buttons)
  // and the bar whole in its parents
  for (QTabBar* bar : root->findChildren<QTabBar*>()) {
    if (!bar->isVisible() || bar->window() != root->window()) continue;
    const Shown s = shown(bar);
    for (int i = 0; i < bar->count(); ++i) {
      const QRect tab = bar->tabRect(i);
      QStringList why;
      if (!bar->rect().contains(tab)) why << QStringLiteral("tab at %1,%2 %3x%4 outside its bar of %5x%6")
                                                .arg(tab.x()).arg(tab.y()).arg(tab.width()).arg(tab.height())
                                                .arg(bar->width()).arg(bar->height());
      else if (!s.rect.contains(tab.translated(inWindow(bar).topLeft())))
        why << QStringLiteral("its bar is cut by its parents");
      if (!why.isEmpty())
        out << QStringLiteral("tab \"%1\" (%2): ").arg(bar->tabText(i), bar->parentWidget()->objectName()) +
                   why.join(QStringLiteral("; "));
    }
  }
  return out;
}

/// How much text colour (white) `image` holds in `area`: the sum over its pixels of how far each
/// is from the status bar's green towards white, in whole pixels. Antialiasing makes partly
/// covered pixels count in part.
double ink(const QImage& image, const QRect& area) {
  const QColor ground(0x16, 0x82, 0x5d);
  double sum = 0;
  const QRect r = area & image.rect();
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      sum += std::max(0.0, double(QColor(image.pixel(x, y)).red() - ground.red()) / (255 - ground.red()));
  return sum;
}

/// The ink of `text` drawn whole on one line in the status bar's font and colours.
double inkOfWholeText(const QStatusBar& bar, const QString& text) {
  const QFontMetrics fm(bar.font());
  QImage image(fm.horizontalAdvance(text) + 8, fm.height() + 8, QImage::Format_RGB32);
  image.setDevicePixelRatio(1);
  image.fill(QColor(0x16, 0x82, 0x5d));
  QPainter p(&image);
  p.setFont(bar.font());
  p.setPen(Qt::white);
  p.drawText(image.rect(), Qt::AlignCenter | Qt::TextSingleLine, text);
  p.end();
  return ink(image, image.rect());
}

/// The status bar's room for a message: left of its first permanent field.
QRect messageArea(const QStatusBar& bar) {
  int right = bar.width();
  for (QWidget* field : bar.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (field->isVisible() && !qobject_cast<QSizeGrip*>(field)) right = std::min(right, field->x());
  return QRect(0, 0, right, bar.height());
}

class WorkbenchLayout : public ::testing::TestWithParam<QSize> {};

}  // namespace

TEST_P(WorkbenchLayout, EveryCaptionIsWholeInTheHostWindow) {
  Host host(GetParam());
  ASSERT_TRUE(host.ready);
  ASSERT_EQ(host.window.size(), GetParam());
  BootShell* shell = host.shell();
  const QStringList cut = cutCaptions(shell);
  EXPECT_TRUE(cut.isEmpty()) << "captions cut at " << GetParam().width() << "x" << GetParam().height() << ":\n  "
                             << cut.join(QStringLiteral("\n  ")).toStdString();
  // the walk saw the workbench's captions (a walk over nothing would pass)
  WorkbenchWindowClass* w = host.tab();
  for (QWidget* caption : std::initializer_list<QWidget*>{
           w->toolbox_form->label_5, w->toolbox_form->label_9, w->toolbox_form->comboBox_shape,
           w->toolbox_form->toolButton_thres_range, w->label_panel_form->pushButton_save_ws,
           w->boundary_form->label_14})
    EXPECT_TRUE(caption->isVisible()) << caption->objectName().toStdString();
}

TEST_P(WorkbenchLayout, CaptionsThatComeWithAVolumeAreWhole) {
  Host host(GetParam());
  ASSERT_TRUE(host.ready);
  WorkbenchWindowClass* w = host.tab();
  QTemporaryDir dir;
  // a file name of the length a clinic's export gives its scans
  const QString path =
      writeVolumeFile(dir, "Patient_0042_OD_2024-05-17_Macula_Cube_512x128_OCT_export.tif", rampVolume(12, 64, 48));
  ASSERT_TRUE(loadVolumeFile(*w, path));
  w->onMousePosChanged(QPointF(20, 30), voxmark::PlotSource::Volume);  // the read-out fields
  Host::settle();
  ASSERT_GT(w->boundary_form->comboBox_upper_layer->count(), 0);
  ASSERT_GT(w->label_panel_form->comboBox_current_fn->count(), 0);
  const QStringList cut = cutCaptions(host.shell());
  EXPECT_TRUE(cut.isEmpty()) << "captions cut at " << GetParam().width() << "x" << GetParam().height() << ":\n  "
                             << cut.join(QStringLiteral("\n  ")).toStdString();
  // A file name longer than the side column does not widen it (the buttons above stay whole);
  // the file box's tooltip holds the whole path.
  EXPECT_EQ(w->label_panel_form->comboBox_current_fn->toolTip(), path);
}

// A status tip (a tool button or the propagation box under the pointer) and the standing hint
// of the tool that is on are drawn whole in the status bar, beside a loaded volume's summary, the
// pointer read-out and a background task: the bar shows as much text as the message has.
TEST_P(WorkbenchLayout, StatusTipsAndToolHintsAreDrawnWhole) {
  Host host(GetParam());
  ASSERT_TRUE(host.ready);
  WorkbenchWindowClass* w = host.tab();
  QTemporaryDir dir;
  ASSERT_TRUE(loadVolumeFile(*w, writeVolumeFile(dir, "scan.tif", rampVolume(12, 64, 48))));
  w->onMousePosChanged(QPointF(20, 30), voxmark::PlotSource::Volume);
  voxmark::set_status_field(w->status_background_task, QStringLiteral("Measurements queued"));
  Ui_BrushPanel& f = *w->toolbox_form;
  QStatusBar* bar = w->statusbar;

  struct Seen {
    QString what, message;
  };
  std::vector<Seen> seen;
  auto look = [&](const QString& what) {
    Host::settle();
    seen.push_back({what, bar->currentMessage()});
    const QImage image = bar->grab().toImage();
    const double drawn = ink(image, messageArea(*bar));
    const double whole = inkOfWholeText(*bar, bar->currentMessage());
    // wrapping moves glyphs but does not drop them; a cut message loses the ink of its tail
    EXPECT_NEAR(drawn, whole, 0.02 * whole)
        << what.toStdString() << ": \"" << bar->currentMessage().toStdString() << "\" in a bar of "
        << bar->width() << "x" << bar->height() << " with " << messageArea(*bar).width() << " px beside its fields";
  };
  for (QWidget* source : std::initializer_list<QWidget*>{f.toolButton_brush, f.toolButton_change_label,
                                                          f.toolButton_thres_low, f.toolButton_thres_up,
                                                          f.toolButton_thres_range, f.spinBox_propagation}) {
    QStatusTipEvent tip(source->statusTip());  // what the pointer entering the widget sends
    QCoreApplication::sendEvent(source, &tip);
    ASSERT_EQ(bar->currentMessage(), source->statusTip());
    look(QStringLiteral("status tip of ") + source->objectName());
  }
  for (QToolButton* tool : {f.toolButton_brush, f.toolButton_change_label, f.toolButton_thres_low,
                            f.toolButton_thres_up, f.toolButton_thres_range}) {
    tool->click();
    ASSERT_FALSE(bar->currentMessage().isEmpty()) << tool->objectName().toStdString();
    look(QStringLiteral("tool hint of ") + tool->objectName());
  }
  // the messages are longer than the room beside the fields: a one-line bar would cut them
  const QFontMetrics fm(bar->font());
  const bool someLonger = std::any_of(seen.begin(), seen.end(), [&](const Seen& m) {
    return fm.horizontalAdvance(m.message) > messageArea(*bar).width();
  });
  if (GetParam().width() <= 1920) {
    EXPECT_TRUE(someLonger);
  }
}

// A message that two lines beside the fields cannot hold ends in an ellipsis, and hovering the
// bar shows it whole; a message that fits brings no tooltip.
TEST(WorkbenchStatusBar, AMessageTooLongForTwoLinesIsWholeInTheBarsTooltip) {
  Host host(QSize(1600, 1000));
  ASSERT_TRUE(host.ready);
  QStatusBar* bar = host.tab()->statusbar;
  auto hover = [&] {
    QToolTip::hideText();  // takes effect after a short delay
    EXPECT_TRUE(eventually([] { return !QToolTip::isVisible(); }));
    const QRect area = messageArea(*bar);
    QHelpEvent help(QEvent::ToolTip, area.center(), bar->mapToGlobal(area.center()));
    QCoreApplication::sendEvent(bar, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  QString path = QStringLiteral("/data");
  while (QFontMetrics(bar->font()).horizontalAdvance(path) < 3 * messageArea(*bar).width())
    path += QStringLiteral("/study_2024/patient_0042/OD");
  const QString longMessage = QStringLiteral("Error loading volume data from ") + path + QStringLiteral("/scan.tif");
  bar->showMessage(longMessage);
  Host::settle();
  EXPECT_EQ(hover(), longMessage);
  // what is drawn is less than the whole text: the tooltip is the only way to read all of it
  EXPECT_LT(ink(bar->grab().toImage(), messageArea(*bar)), 0.9 * inkOfWholeText(*bar, longMessage));

  bar->showMessage(QStringLiteral("Ready"));
  Host::settle();
  EXPECT_EQ(hover(), QString());
  QToolTip::hideText();
}

INSTANTIATE_TEST_SUITE_P(HostSizes, WorkbenchLayout,
                         ::testing::Values(QSize(1600, 1000), QSize(1920, 1080), QSize(2560, 1440)),
                         [](const ::testing::TestParamInfo<QSize>& size) {
                           return std::to_string(size.param.width()) + "x" + std::to_string(size.param.height());
                         });

