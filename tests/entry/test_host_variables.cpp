// The host's Variables dock: one row per workspace variable, and dragging a row carries the text
// "ws." + the variable's name, which is what an extension's drop handler recognises.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QMimeData>
#include <QTreeWidget>
#include <memory>

#include "zolvix/app/hostWindow.h"

namespace {

TEST(HostVariables, DragOfARowCarriesTheWorkspaceName) {
  zolvix::HostWindow window;
  auto* workspace = window.app_context()->component<zolvix::WorkspaceManager>(
      QStringLiteral("workspace_manager"));
  ASSERT_NE(workspace, nullptr);
  zolvix::DataDict data;
  data.set("volume", nd::Value(nd::Array::zeros(nd::DType::u8, {2, 3, 4})));
  data.set("odd name.with dots", nd::Value(3));
  workspace->update_workspace_data(data);

  QTreeWidget* tree = window.variables_tree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_NE(tree->dragDropMode(), QAbstractItemView::NoDragDrop);
  EXPECT_TRUE(tree->dragEnabled());
  for (int row = 0; row < 2; ++row) {
    const QString name = tree->topLevelItem(row)->text(0);
    const QModelIndex index = tree->model()->index(row, 0);
    std::unique_ptr<QMimeData> mime(tree->model()->mimeData({index}));
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(mime->text(), QStringLiteral("ws.") + name);
  }
}

}  // namespace
