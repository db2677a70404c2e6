/*
 * Checks that loading a folder of Python scripts gives callable functions grouped by script, and
 * that a script with a syntax error is reported in a list without stopping the others.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "zolvix/utils/fileIO.h"

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_fileio_functions {

namespace {
// The file is closed when f goes out of scope, so the text is on disk before the loader looks for
// it.
void write(const QString& path, const char* text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}
}  // namespace

TEST(FileIOLoaderScripts, LoadsEveryFunctionOfAFolderSkippingBrokenScripts) {
  QTemporaryDir dir;
  write(dir.filePath("good.py"),
        "import numpy as np\n"
        "def load_volume_data(file_path):\n"
        "    return np.zeros((2, 3, 4), dtype=np.uint16)\n"
        "#deleted\n"
        "def old_loader(file_path):\n"
        "    return None\n");
  write(dir.filePath("broken.py"), "def oops(:\n");
  std::vector<pyloader::ImportFailure> failures;
  const auto loaded = zolvix::FileIO::load_functions(dir.path(), &failures);
  ASSERT_EQ(failures.size(), 1u);
  const auto* good = loaded.find("good");
  ASSERT_NE(good, nullptr);
  EXPECT_NE(good->find("old_loader"), nullptr);  // marked functions are the caller's to hide
  const auto* fn = good->find("load_volume_data");
  ASSERT_NE(fn, nullptr);
  // The script ignores its argument, so the path need not exist.
  const nd::Value result = fn->call_with_path("/nowhere/volume.oct");
  ASSERT_TRUE(result.is_array());
  EXPECT_EQ(result.as_array().shape(), (nd::Shape{2, 3, 4}));
  EXPECT_EQ(result.as_array().dtype(), nd::DType::u16);
  // A missing folder throws, unlike a broken script, which only adds an entry to failures.
  EXPECT_THROW(zolvix::FileIO::load_functions(dir.filePath("missing")), std::runtime_error);
}

}  // namespace test_fileio_functions
