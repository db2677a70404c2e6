/*
 * Drives LegacyZolvixWrapper against a bare AppContext, where its defaults show, and against a
 * full Host, where its reads and writes must reach the registered managers. Host wires real
 * components together by address, so a test can change a manager directly and look at the result
 * through the wrapper, or the other way round. The cases cover workspace identity, the cached
 * toolbox list, toggling docks and the order in which attributes are looked up.
 */
#include <gtest/gtest.h>

#include <QMainWindow>

#include "qt_printers.h"

#include "zolvix_ext_voxmark/offered/host_adapter.h"

using voxmark::LegacyZolvixWrapper;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_host_adapter {

namespace {
// The message handler in the toggle test filters on this category name, so unrelated Qt messages
// stay out of the recorded lines.
Q_LOGGING_CATEGORY(lcTestDocks, "test.docks")

struct NamedTool : zolvix::ToolboxInstance {
  QString name;
  explicit NamedTool(QString n) : name(std::move(n)) {}
  QString get_name() const override { return name; }
};

// A host with every component, four docks and a main window.
struct Host {
  QMainWindow main;
  zolvix::AppContext ctx;
  zolvix::WorkspaceManager ws;
  zolvix::ThemeManager theme{QStringLiteral("Solarized")};
  zolvix::ToolboxManager tools;
  zolvix::UiManager ui;
  zolvix::DockManager docks;
  std::map<QString, QDockWidget*> dock;
  // The components are registered by address, so a Host has to outlive the wrapper built on its
  // context. The docks are children of main, which is declared first and so destroyed last; the
  // map holds plain pointers that own nothing.
  Host() {
    ctx.register_component("workspace_manager", &ws);
    ctx.register_component("theme_manager", &theme);
    ctx.register_component("toolbox_manager", &tools);
    ctx.register_component("ui_manager", &ui);
    ui.set_dock_manager(&docks);
    ctx.set_main_window(&main);
    for (const char* id : {"explorer", "terminal", "variables", "extensions", "logging"}) {
      auto* d = new QDockWidget(&main);
      main.addDockWidget(Qt::LeftDockWidgetArea, d);
      docks.register_dock(id, d);
      dock[id] = d;
    }
    // A child widget reports isVisible() only while its ancestors are shown, so without this the
    // visibility checks on the docks could not succeed.
    main.show();
  }
};
}  // namespace

TEST(LegacyHostAdapter, MissingComponentsGiveDefaults) {
  zolvix::AppContext ctx;
  LegacyZolvixWrapper w(&ctx);
  EXPECT_EQ(w.globalTheme(), "Dark");
  // A fresh mapping on every read, owned by the reader: what one reader puts in it neither
  // shows in a later read nor is taken away from it by one.
  const auto first = w.workspace();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->empty());
  first->set("x", 1);
  // The first mapping is still held here, so a different address below means a different mapping
  // and not a reused one.
  const auto second = w.workspace();
  const auto data = w.getWorkspaceData();
  EXPECT_TRUE(second->empty());
  EXPECT_TRUE(data->empty());
  EXPECT_NE(second.get(), first.get());
  EXPECT_NE(data.get(), first.get());
  data->set("y", 2);
  EXPECT_TRUE(w.getWorkspaceData()->empty());
  EXPECT_EQ(first->keys(), std::vector<std::string>{"x"});
  EXPECT_EQ(data->keys(), std::vector<std::string>{"y"});
  // With no workspace manager there is nothing to write to; both calls just have to return without
  // throwing.
  w.setWorkspace(zolvix::DataDict{{"a", 1}});
  w.updateWorkspaceData(zolvix::DataDict{{"a", 1}});
  EXPECT_TRUE(w.enabledToolboxes().isEmpty());
  auto d = w.dockWidgetExplorer();
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(d->dockWidget(), nullptr);
  EXPECT_NE(w.dockWidgetExplorer(), d);  // a fresh stand-in on each read
  w.toggleDockWidgetsByTabDoubleClick();  // no dock manager: nothing happens

  // A manager whose theme is default-constructed gives the same "Dark" as having no manager at
  // all.
  zolvix::ThemeManager unnamed;
  unnamed.set_current_theme(zolvix::Theme{});
  ctx.register_component("theme_manager", &unnamed);
  EXPECT_EQ(w.globalTheme(), "Dark");
}

TEST(LegacyHostAdapter, WorkspaceWritesKeepTheHostMapping) {
  Host h;
  LegacyZolvixWrapper w(&h.ctx);
  h.ws.workspace().set("old", 1);
  h.ws.workspace().set("kept", 2);
  zolvix::DataDict* before = &h.ws.workspace();
  // With a manager both reads hand out its live mapping itself.
  EXPECT_EQ(w.workspace().get(), before);
  EXPECT_EQ(w.getWorkspaceData().get(), &h.ws.get_workspace_data());
  w.workspace()->set("seen", 0);
  EXPECT_TRUE(h.ws.workspace().contains("seen"));
  // The mapping holds old, kept and seen at this point. The write drops old and seen, changes kept
  // from 2 to 20 and adds new, all in the same object, so pointers to it taken earlier stay good.
  w.setWorkspace(zolvix::DataDict{{"kept", 20}, {"new", 3}});
  EXPECT_EQ(&h.ws.workspace(), before);
  EXPECT_EQ(h.ws.workspace().keys(), (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(h.ws.workspace().at("kept").as_int(), 20);
  // assigning the workspace to itself keeps it
  w.setWorkspace(*w.workspace());
  // Source and target were one mapping, so clearing the target before copying would have left 0
  // entries instead of 2.
  EXPECT_EQ(h.ws.workspace().size(), 2u);

  QString seen;
  QObject::connect(&h.ws, &zolvix::WorkspaceManager::workspaceChanged,
                   [&](const QString& s) { seen = s; });
  // The name is left out, so the signal carries the default "jupyter". It is checked straight
  // after the call, which relies on the signal being delivered synchronously.
  w.updateWorkspaceData(zolvix::DataDict{{"z", 1}});
  EXPECT_EQ(seen, "jupyter");
  w.updateWorkspaceData(*w.getWorkspaceData(), "voxmark");
  EXPECT_EQ(seen, "voxmark");
  EXPECT_EQ(w.globalTheme(), "Solarized");
}

TEST(LegacyHostAdapter, EnabledToolboxesAreCachedAndExpanded) {
  Host h;
  h.tools.add_toolbox("a", {std::make_shared<NamedTool>("Viewer")});
  h.tools.add_toolbox("b", {nullptr});
  h.tools.add_toolbox("c", {std::make_shared<NamedTool>(LegacyZolvixWrapper::kUmbrellaToolId.toUpper())});
  LegacyZolvixWrapper w(&h.ctx);
  QStringList& names = w.enabledToolboxes();
  // Names come out in lower case and the null instance in "b" adds nothing. The umbrella tool is
  // recognised although its name was given in upper case, and the 12 bundled ids follow it, making
  // 14 entries: viewer, the umbrella id and the 12.
  QStringList expected{"viewer", LegacyZolvixWrapper::kUmbrellaToolId};
  expected << LegacyZolvixWrapper::kBundledToolIds;
  EXPECT_EQ(names, expected);
  EXPECT_EQ(LegacyZolvixWrapper::kBundledToolIds.size(), 12);
  // Added after the first read, so it must not appear: later reads return the same list object
  // without collecting the names again.
  h.tools.add_toolbox("d", {std::make_shared<NamedTool>("Later")});
  EXPECT_EQ(&w.enabledToolboxes(), &names);
  EXPECT_FALSE(w.enabledToolboxes().contains("later"));
}

TEST(LegacyHostAdapter, ToggleHidesOrShowsTheFourDocksAndLogs) {
  Host h;
  h.docks.set_logger(&lcTestDocks());
  QStringList lines;
  static QStringList* sink = &lines;
  // Qt takes a plain function pointer here, so the lambda cannot capture; it reaches the local
  // list through the static pointer.
  auto prev = qInstallMessageHandler([](QtMsgType, const QMessageLogContext& ctx, const QString& m) {
    if (QByteArray(ctx.category) == "test.docks") sink->append(m);
  });
  LegacyZolvixWrapper w(&h.ctx);
  // A mixed start: of the four docks that are toggled only explorer is visible, and that is enough
  // for the first call to hide them all. The second call finds all four hidden and shows them. The
  // extensions dock starts visible and has to stay so.
  for (auto& [id, d] : h.dock) d->setVisible(id == "explorer" || id == "extensions");
  w.toggleDockWidgetsByTabDoubleClick();
  for (const char* id : {"explorer", "terminal", "logging", "variables"})
    EXPECT_FALSE(h.dock[id]->isVisible()) << id;
  EXPECT_TRUE(h.dock["extensions"]->isVisible());
  w.toggleDockWidgetsByTabDoubleClick();
  for (const char* id : {"explorer", "terminal", "logging", "variables"})
    EXPECT_TRUE(h.dock[id]->isVisible()) << id;
  // The handler is process-wide and writes to a local list, so the previous one goes back before
  // the test ends. The toggle further down is therefore not recorded.
  qInstallMessageHandler(prev);
  EXPECT_EQ(lines, (QStringList{"Hidden all dock widgets via tab double-click",
                                "Showed all dock widgets via tab double-click"}));
  // a missing dock is skipped
  h.docks.register_dock("terminal", nullptr);
  w.toggleDockWidgetsByTabDoubleClick();
  EXPECT_FALSE(h.dock["explorer"]->isVisible());
  EXPECT_TRUE(w.dockWidgetTerminal()->dockWidget() == nullptr);
  EXPECT_EQ(w.dockWidgetTLogging()->dockWidget(), h.dock["logging"]);
}

TEST(LegacyHostAdapter, AttributeLookupOrder) {
  Host h;
  LegacyZolvixWrapper w(&h.ctx);
  w.setWindowTitle("wrapper");
  h.main.setWindowTitle("host");
  EXPECT_EQ(w.getattr("windowTitle").toString(), "wrapper");  // answered by the wrapper itself
  // The same property on the main window and on the context shows which is asked first: the
  // window's 1 wins over the context's 2. A name found on neither the wrapper nor the window falls
  // through to the context, giving 3.
  h.main.setProperty("shared", 1);
  h.ctx.setProperty("shared", 2);
  h.ctx.setProperty("only_ctx", 3);
  EXPECT_EQ(w.getattr("shared").toInt(), 1);
  EXPECT_EQ(w.getattr("only_ctx").toInt(), 3);
  try {
    w.getattr("nothing_here");
    FAIL();
  } catch (const voxmark::AttributeError& e) {
    EXPECT_STREQ(e.what(), "'LegacyZolvixWrapper' object has no attribute 'nothing_here'");
  }
}

}  // namespace test_host_adapter
