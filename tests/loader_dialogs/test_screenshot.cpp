// The loader settings dialog with two scripts on a real display (Xvfb); the picture is saved.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>
#include <cstdlib>

#include "loader_fixture.h"
#include "zolvix_ext_voxmark/DialogCustomLoader/loader_binding_dialog.h"

using namespace loadertest;

// Writes two loader scripts through the fixture, opens the settings dialog with a saved choice
// that binds one script to data and the other to labels, and compares the dialog's widgets with
// that choice. Only once the window is exposed and has had time to paint is it grabbed. The
// picture then goes to a folder named by the environment or, failing that, by a compiled-in
// default.
class LoaderSettingsScreenshot : public LoaderTest {};

TEST_F(LoaderSettingsScreenshot, TwoScriptsListedWithAPreview) {
  script("oct_reader.py",
         "import numpy as np\n\n\n"
         "def load_volume_data(file_path):\n"
         "    \"\"\"Read a raw OCT cube of 64 x 496 x 512 bytes.\"\"\"\n"
         "    data = np.fromfile(file_path, dtype=np.uint8)\n"
         "    return data.reshape(64, 496, 512)  # frames, depth, width\n\n\n"
         "def load_meta(file_path):\n"
         "    return {'file': file_path, 'frames': 64}\n");
  script("labels_v2.py",
         "def load_label_map(file_path, app_name=\"voxmark\"):\n"
         "    import scipy.io as sio\n"
         "    return {'Default': sio.loadmat(file_path)['mask']}, ''\n");
  voxmark::LoaderSettings saved{QString(), nullptr, {"oct_reader", "load_volume_data"},
                                {"labels_v2", "load_label_map"}};
  voxmark::LoaderBindingDialog dialog(nullptr, saved);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // Keeps the event loop running a little longer, so that pending layout and paint events are
  // handled before the grab.
  QTest::qWait(100);

  // One row per function, not per script: two from oct_reader and one from labels_v2.
  EXPECT_EQ(dialog.list_widget->count(), 3);
  EXPECT_EQ(dialog.list_widget->currentItem()->text(), "oct_reader.load_volume_data");
  EXPECT_EQ(dialog.line_edit_data->text(), "oct_reader.load_volume_data");
  EXPECT_EQ(dialog.line_edit_label->text(), "labels_v2.load_label_map");
  // The preview starts at the def, so the import line above it in the script is left out.
  EXPECT_TRUE(dialog.code_editor->toPlainText().startsWith("def load_volume_data(file_path):"));

  const QImage shot = dialog.grab().toImage();
  ASSERT_FALSE(shot.isNull());
  const char* dir = std::getenv("VOXMARK_SCREENSHOT_DIR");
  const QString out = dir ? QString::fromLocal8Bit(dir) : QStringLiteral(VOXMARK_SCREENSHOT_DEFAULT_DIR);
  QDir().mkpath(out);
  EXPECT_TRUE(shot.save(out + "/loader_settings.png"));
}
