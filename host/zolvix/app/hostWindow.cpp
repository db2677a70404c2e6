/*
 * Builds the host's main window and runs the extensions in it. The constructor creates the context
 * and its managers, registers them by name and sets up the docks; only then can load_extensions
 * open plugins, since open_extension hands each one that context and puts its widget in a tab. A
 * workspace change comes back as a signal that rebuilds the Variables dock. Closing a tab or the
 * window first asks the widgets, which may refuse, and the destructor deletes tabs before
 * extension objects.
 */
#include "zolvix/app/hostWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTreeView>
#include <QTreeWidget>

#include "common/logging.h"

VOXMARK_LOGGER(lcHost, "zolvix.app")

namespace zolvix {

namespace {
// The Variables dock: a drag of a row carries the text "ws." + the variable's name, which is
// how extensions recognise a workspace variable dropped on them (the name is a plain key of the
// workspace, never evaluated).
class VariablesTree : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;

 protected:
  QStringList mimeTypes() const override { return {QStringLiteral("text/plain")}; }
  // Only the first item counts, as the tree allows a single selection; column 0 holds the
  // variable's name. A null result means that no drag starts.
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
    if (items.isEmpty() || !items.front()) return nullptr;
    auto* mime = new QMimeData;
    mime->setText(HostWindow::workspace_drag_text(items.front()->text(0)));
    return mime;
  }
};
}  // namespace

QString HostWindow::workspace_drag_text(const QString& name) { return QStringLiteral("ws.") + name; }

namespace {
QString describe(const nd::Value& v) {
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (!a.valid()) return QStringLiteral("empty array");
    return QStringLiteral("%1 %2")
        .arg(QString::fromStdString(std::string(nd::dtype_name(a.dtype()))),
             QString::fromStdString(nd::shape_str(a.shape())));
  }
  QString text = QString::fromStdString(v.repr());
  // Keeps 77 characters and adds three dots, so a shortened text is exactly 80 long.
  if (text.size() > 80) text = text.left(77) + QStringLiteral("...");
  return text;
}
}  // namespace

HostWindow::HostWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Zolvix"));
  resize(1600, 1000);

  // The managers are children of the context, and the context is a child of the window, so they
  // outlive the body of the destructor, where extensions are still being deleted.
  context_ = new AppContext(this);
  workspace_ = new WorkspaceManager(context_);
  theme_ = new ThemeManager(QStringLiteral("dark"), context_);
  toolboxes_ = new ToolboxManager(context_);
  ui_ = new UiManager(context_);
  docks_ = new DockManager(ui_);
  docks_->set_logger(&lcHost());
  ui_->set_dock_manager(docks_);
  context_->register_component(QStringLiteral("workspace_manager"), workspace_);
  context_->register_component(QStringLiteral("theme_manager"), theme_);
  context_->register_component(QStringLiteral("toolbox_manager"), toolboxes_);
  context_->register_component(QStringLiteral("ui_manager"), ui_);
  context_->set_main_window(this);

  tabs_ = new QTabWidget(this);
  tabs_->setDocumentMode(true);
  tabs_->setTabsClosable(true);
  setCentralWidget(tabs_);
  connect(tabs_, &QTabWidget::tabCloseRequested, this, [this](int index) { close_tab(index); });

  auto* fsModel = new QFileSystemModel(this);
  fsModel->setRootPath(QDir::homePath());
  auto* explorer = new QTreeView;
  explorer->setModel(fsModel);
  explorer->setRootIndex(fsModel->index(QDir::homePath()));
  explorer->setDragEnabled(true);
  // Leaves only column 0, the file name.
  for (int c = 1; c < fsModel->columnCount(); ++c) explorer->hideColumn(c);
  add_dock(QStringLiteral("explorer"), tr("Explorer"), explorer, Qt::LeftDockWidgetArea);

  extensions_ = new QListWidget;
  add_dock(QStringLiteral("extensions"), tr("Extensions"), extensions_, Qt::LeftDockWidgetArea);

  variables_ = new VariablesTree;
  variables_->setObjectName(QStringLiteral("variables_tree"));
  variables_->setSelectionMode(QAbstractItemView::SingleSelection);
  variables_->setDragDropMode(QAbstractItemView::DragOnly);
  variables_->setHeaderLabels({tr("Name"), tr("Value")});
  variables_->setRootIsDecorated(false);
  variables_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  variables_->setDragEnabled(true);
  add_dock(QStringLiteral("variables"), tr("Variables"), variables_, Qt::RightDockWidgetArea);

  auto* terminal = new QPlainTextEdit;
  terminal->setReadOnly(true);
  terminal->setPlaceholderText(tr("No interpreter is attached to this session."));
  add_dock(QStringLiteral("terminal"), tr("Terminal"), terminal, Qt::BottomDockWidgetArea);

  log_ = new QPlainTextEdit;
  log_->setReadOnly(true);
  // Beyond 5000 lines the oldest are dropped, which bounds the memory of a long session.
  log_->setMaximumBlockCount(5000);
  add_dock(QStringLiteral("logging"), tr("Logging"), log_, Qt::BottomDockWidgetArea);
  tabifyDockWidget(docks_->get_dock_widget(QStringLiteral("terminal")),
                   docks_->get_dock_widget(QStringLiteral("logging")));

  connect(workspace_, &WorkspaceManager::workspaceChanged, this, [this] { refresh_variables(); });
  // Fills the tree once by hand, as no change has been signalled yet.
  refresh_variables();
}

HostWindow::~HostWindow() {
  // Tabs go first: extension widgets may still talk to the context while they close.
  while (tabs_->count() > 0) {
    // removeTab does not delete the page, so the widget is deleted here.
    QWidget* w = tabs_->widget(0);
    tabs_->removeTab(0);
    delete w;
  }
  for (BaseExtension* e : extension_objects_) delete e;
}

// Sends the close event directly instead of calling close(), so a widget that agrees is not
// hidden. The event starts out accepted and a widget refuses by ignoring it; a null widget counts
// as agreement.
bool HostWindow::tab_agrees_to_close(QWidget* w) {
  if (!w) return true;
  QCloseEvent event;
  QCoreApplication::sendEvent(w, &event);
  return event.isAccepted();
}

// Returns false for an index without a tab and when the widget refuses; in both cases nothing
// changes.
bool HostWindow::close_tab(int index) {
  QWidget* w = tabs_->widget(index);
  if (!w || !tab_agrees_to_close(w)) return false;
  // The widget may have run dialogs meanwhile: the tab is looked up again.
  const int now = tabs_->indexOf(w);
  if (now >= 0) tabs_->removeTab(now);
  delete w;
  return true;
}

void HostWindow::closeEvent(QCloseEvent* event) {
  // The first refusal keeps the window open. No tab is removed here, so those that had already
  // agreed stay as they were.
  for (int i = 0; i < tabs_->count(); ++i) {
    if (!tab_agrees_to_close(tabs_->widget(i))) {
      event->ignore();
      return;
    }
  }
  QMainWindow::closeEvent(event);
}

QDockWidget* HostWindow::add_dock(const QString& id, const QString& title, QWidget* content,
                                  Qt::DockWidgetArea area) {
  auto* dock = new QDockWidget(title, this);
  dock->setObjectName(QStringLiteral("dock_") + id);
  dock->setWidget(content);
  addDockWidget(area, dock);
  docks_->register_dock(id, dock);
  return dock;
}

void HostWindow::refresh_variables() {
  variables_->clear();
  for (const auto& [name, value] : workspace_->workspace()) {
    auto* item = new QTreeWidgetItem(variables_);
    item->setText(0, QString::fromStdString(name));
    item->setText(1, describe(value));
  }
}

QString log_dock_text(const QString& line) {
  if (line.size() <= kLogDockLineCharacters) return line;
  qsizetype end = kLogDockLineCharacters;
  if (line[end - 1].isHighSurrogate()) --end;
  return line.left(end) + QStringLiteral(" ... (%1 more characters on standard error)").arg(line.size() - end);
}

void HostWindow::append_log_line(const QString& line) {
  // The queued call appends the text on the log widget's own thread, so lines may come from other
  // threads. The line is shortened and copied before it is queued.
  QMetaObject::invokeMethod(
      log_, [log = QPointer<QPlainTextEdit>(log_), line = log_dock_text(line)] {
        if (log) log->appendPlainText(line);
      },
      Qt::QueuedConnection);
}

QStringList HostWindow::load_extensions(const QString& folder) {
  QStringList problems;
  QDir dir(folder);
  const auto files = dir.entryInfoList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
  for (const QFileInfo& fi : files) {
    auto loader = std::make_unique<QPluginLoader>(fi.absoluteFilePath());
    // Loads the library and gives null on failure. The cast passes null through, so the one check
    // below catches both a failed load and a plugin of another kind.
    QObject* root = loader->instance();
    auto* plugin = qobject_cast<ExtensionPlugin*>(root);
    if (!plugin) {
      const QString why = root ? tr("not a zolvix extension") : loader->errorString();
      problems << QStringLiteral("%1: %2").arg(fi.fileName(), why);
      qCWarning(lcHost, "Could not load extension %s: %s", qPrintable(fi.fileName()),
                qPrintable(why));
      continue;
    }
    BaseExtension* ext = plugin->create_extension();
    // The id is the file name without its ending and a leading "lib": libfoo.so becomes foo.
    open_extension(ext, fi.completeBaseName().remove(QRegularExpression(QStringLiteral("^lib"))));
    loaders_.push_back(std::move(loader));
  }
  return problems;
}

void HostWindow::open_extension(BaseExtension* ext, const QString& id) {
  // The id and the context are set before create_widget, so the extension can already use them
  // while it builds its widget.
  ext->set_id(id);
  ext->set_app_context(context_);
  extension_objects_.push_back(ext);
  extensions_->addItem(QStringLiteral("%1 %2 (%3)")
                           .arg(ext->extension_name(), ext->get_version(), ext->get_category()));
  QWidget* w = ext->create_widget(this);
  const int index = tabs_->addTab(w, ext->extension_name());
  tabs_->setCurrentIndex(index);
}

}  // namespace zolvix
