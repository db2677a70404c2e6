// Shared main of the test programs: a QApplication exists for every suite, so widget tests
// can run; the platform comes from QT_QPA_PLATFORM (offscreen by default). A write past the
// file size limit fails with EFBIG instead of raising SIGXFSZ, as in the zolvix executable.
#include <gtest/gtest.h>

#include <QApplication>
#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_RUNTIME_DIR", "/tmp", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
