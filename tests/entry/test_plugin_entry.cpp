#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QSignalSpy>
#include <QTest>

#include "qt_printers.h"
#include "zolvix/app/appContext.h"
#include "zolvix_ext_voxmark/PluginEntry.h"
#include "zolvix_ext_voxmark/WorkbenchWindow.h"
#include "window_fixture.h"

using voxmark::BootShell;
using voxmark::VoxmarkExtension;
using voxmark::WorkbenchWindowClass;

namespace {
// Collects the log lines of the entry module.
QStringList* g_lines = nullptr;
void capture(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
  if (g_lines) g_lines->append(QString::fromLatin1(ctx.category) + ": " + msg);
}

void spin(int turns = 20) {
  for (int i = 0; i < turns; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    voxmark::set_window_module_loader(nullptr);
    g_lines = &lines;
    prev = qInstallMessageHandler(capture);
  }
  void TearDown() override {
    qInstallMessageHandler(prev);
    g_lines = nullptr;
  }
  QStringList lines;
  QtMessageHandler prev = nullptr;
};
}  // namespace

TEST_F(EntryTest, ConstantTextsAndOneStartLinePerProcess) {
  VoxmarkExtension a, b;
  EXPECT_EQ(a.extension_name(), "Voxmark");
  EXPECT_EQ(a.get_version(), "202608280250");
  EXPECT_EQ(a.get_description(),
            "Comprehensive volume labeling tool with automated analysis and quantitative features");
  EXPECT_EQ(a.get_category(), "Medical Imaging");
  a.set_id("ext-1");
  voxmark::_initialized_logged = false;
  std::unique_ptr<QWidget> s1(a.create_widget());
  std::unique_ptr<QWidget> s2(b.create_widget());
  EXPECT_NE(s1.get(), s2.get());
  EXPECT_EQ(lines.filter("Extension initialized").size(), 1);
  EXPECT_TRUE(lines.contains("zolvix_ext_voxmark.PluginEntry: [Voxmark] Extension initialized with ID: ext-1"));
  // the shell is empty, with a margin-less layout, and boots nothing until shown
  auto* shell = qobject_cast<BootShell*>(s1.get());
  ASSERT_NE(shell, nullptr);
  EXPECT_TRUE(shell->findChildren<QWidget*>().isEmpty());
  EXPECT_EQ(shell->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(shell->layout()->spacing(), 0);
  spin();
  EXPECT_FALSE(shell->_booted);
  EXPECT_TRUE(shell->_voxmark.isNull());
  EXPECT_EQ(voxmark::window_module_load_count(), 0);
}

TEST_F(EntryTest, ShellBootsOnceAfterFirstShowAndOwnsTheWindow) {
  zolvix::AppContext ctx, later;
  QWidget host;
  VoxmarkExtension ext;
  ext.set_app_context(&ctx);
  auto* shell = qobject_cast<BootShell*>(ext.create_widget(&host, {{"theme", QString("light")}}));
  ext.set_app_context(&later);  // the window gets the context read by create_widget
  host.show();
  shell->show();
  EXPECT_TRUE(shell->_booted);
  EXPECT_TRUE(shell->_voxmark.isNull());  // not before the next event-loop turn
  spin();
  auto* window = qobject_cast<WorkbenchWindowClass*>(shell->_voxmark.data());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->parentWindow, &host);
  EXPECT_EQ(window->parentWidget(), &host);
  EXPECT_EQ(window->app_context, &ctx);
  EXPECT_EQ(window->_embed_parent, shell);
  EXPECT_EQ(window->theme, "light");
  EXPECT_FALSE(window->isVisible());
  // dock area (stretch 1) then status bar (stretch 0, in the holder that keeps its layout
  // requests to itself) live in the shell
  auto* layout = qobject_cast<QBoxLayout*>(shell->layout());
  ASSERT_EQ(layout->count(), 2);
  EXPECT_EQ(layout->itemAt(0)->widget(), window->dock_area.data());
  EXPECT_EQ(layout->stretch(0), 1);
  EXPECT_EQ(layout->itemAt(1)->widget(), window->statusbar->parentWidget());
  EXPECT_EQ(layout->stretch(1), 0);
  EXPECT_TRUE(window->_setup_complete);

  shell->hide();
  shell->show();
  spin();
  EXPECT_EQ(shell->_voxmark.data(), window);
  EXPECT_EQ(voxmark::window_module_load_count(), 1);

  // a second tab reuses the loaded module
  std::unique_ptr<QWidget> second(ext.create_widget());
  second->show();
  spin();
  EXPECT_NE(qobject_cast<BootShell*>(second.get())->_voxmark, nullptr);
  EXPECT_EQ(voxmark::window_module_load_count(), 1);

  QPointer<QMainWindow> watch(window);
  delete shell;  // closing the tab takes the window with it
  EXPECT_TRUE(watch.isNull());
}

TEST_F(EntryTest, WithoutParentTheWindowHasNone) {
  VoxmarkExtension ext;
  std::unique_ptr<QWidget> shell(ext.create_widget());
  shell->show();
  spin();
  auto* window = qobject_cast<WorkbenchWindowClass*>(qobject_cast<BootShell*>(shell.get())->_voxmark);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->parentWindow, nullptr);
  EXPECT_EQ(window->parentWidget(), nullptr);
  EXPECT_EQ(window->theme, "dark");
}

TEST_F(EntryTest, BootErrorsAreLoggedAndLeaveTheShellEmpty) {
  struct Case { zolvix::KwArgs kwargs; const char* expect; };
  const Case cases[] = {
      {{{"parentWindow", QVariant()}}, "multiple values for keyword argument 'parentWindow'"},
      {{{"app_context", QVariant()}}, "keyword argument 'app_context'"},
      {{{"embed_parent", QVariant()}}, "keyword argument 'embed_parent'"},
      {{{"theme", 3}}, "theme must be a text"},
  };
  for (const auto& c : cases) {
    lines.clear();
    VoxmarkExtension ext;
    std::unique_ptr<QWidget> w(ext.create_widget(nullptr, c.kwargs));
    auto* shell = qobject_cast<BootShell*>(w.get());
    shell->show();
    spin();
    EXPECT_TRUE(shell->_voxmark.isNull()) << c.expect;
    EXPECT_TRUE(shell->_booted);
    EXPECT_EQ(lines.filter(QString::fromLatin1(c.expect)).size(), 1) << lines.join('\n').toStdString();
    shell->hide();
    shell->show();
    spin();
    EXPECT_TRUE(shell->_voxmark.isNull());  // no second attempt
  }
}

TEST_F(EntryTest, AFailingModuleLoadIsRetriedByTheNextTab) {
  int calls = 0;
  voxmark::set_window_module_loader([&]() -> voxmark::WindowModule {
    if (++calls == 1) throw std::runtime_error("cannot load the window module");
    voxmark::WindowModule m;
    m.WorkbenchWindowClass = [](const zolvix::KwArgs& kw) { return new WorkbenchWindowClass(kw); };
    return m;
  });
  VoxmarkExtension ext;
  std::unique_ptr<QWidget> first(ext.create_widget());
  first->show();
  spin();
  EXPECT_TRUE(qobject_cast<BootShell*>(first.get())->_voxmark.isNull());
  EXPECT_EQ(lines.filter("cannot load the window module").size(), 1);
  std::unique_ptr<QWidget> second(ext.create_widget());
  second->show();
  spin();
  EXPECT_FALSE(qobject_cast<BootShell*>(second.get())->_voxmark.isNull());
  EXPECT_EQ(voxmark::window_module_load_count(), 1);
}

TEST_F(EntryTest, ConstructionStepsRunInOrderAndSignalOnce) {
  windowtest::Shell shell;
  WorkbenchWindowClass w(shell.kwargs({{"extra", 5}}));
  QSignalSpy finished(&w, &WorkbenchWindowClass::setupFinished);
  EXPECT_NE(w.dock_area, nullptr);  // placed by the constructor
  EXPECT_EQ(w.statusbar, nullptr);  // later turns
  EXPECT_FALSE(w._setup_complete);
  spin();
  EXPECT_NE(w.statusbar, nullptr);
  EXPECT_TRUE(w._setup_complete);
  EXPECT_EQ(finished.count(), 1);
  w.setupUI();  // runs once
  spin();
  EXPECT_EQ(finished.count(), 1);
  QTimer* rebuildTimer = w.session().boundary().rebuildTimer;
  QTimer* writeBackTimer = w.session().writeBack().timer;
  for (QTimer* t : {rebuildTimer, writeBackTimer, w._measurement_timer}) {
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->isSingleShot());
  }
  // each goes with the window: its own, or the session part that owns it
  EXPECT_EQ(rebuildTimer->parent(), &w.session().boundary());
  EXPECT_EQ(w._measurement_timer->parent(), &w);
  EXPECT_EQ(writeBackTimer->parent(), &w.session().writeBack());
  EXPECT_THROW(WorkbenchWindowClass({{"embed_parent", QVariant::fromValue<QObject*>(new QWidget)}}),
               zolvix::TypeError);  // an embedding widget needs a box layout
}
