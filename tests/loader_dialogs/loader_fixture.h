#pragma once
// Test support for the loader dialogs: a temporary home (and temporary-file folder) per test,
// script files written into the loader folder, and a recorder that answers message boxes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qt_printers.h"

namespace loadertest {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& tag) {
  std::random_device rd;
  const fs::path p = fs::temp_directory_path() /
                     ("voxmark_loader_dialogs_" + tag + "_" + std::to_string(::getpid()) + "_" +
                      std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// HOME and TMPDIR point at fresh folders for the life of the fixture.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir("home");
    tmp_ = make_temp_dir("tmp");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    if (const char* t = std::getenv("TMPDIR")) old_tmp_ = t;
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    if (old_tmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmp_.c_str(), 1);
    std::error_code ec;
    fs::permissions(loader_dir(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_, ec);
    fs::remove_all(tmp_, ec);
  }

  fs::path loader_dir() const { return home_ / ".zolvix" / "customDataLoader"; }
  fs::path script(const std::string& name, const std::string& text) const {
    const fs::path p = loader_dir() / name;
    write_file(p, text);
    return p;
  }
  QString qpath(const fs::path& p) const { return QString::fromStdString(p.string()); }
  /// Folders the load test left in the temporary-file folder.
  std::vector<fs::path> scratch_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().rfind("zolvix_loader_test_", 0) == 0) out.push_back(e.path());
    return out;
  }

  fs::path home_, tmp_;
  std::string old_home_, old_tmp_;
};

/// One message box as shown.
struct ShownBox {
  QMessageBox::Icon icon;
  QString title;
  QString text;
  QWidget* parent;
  int default_button;
  QMessageBox::StandardButtons buttons;
};

/// Records every box and answers from a queue (Ok, or No for a question, when the queue is
/// empty).
class BoxRecorder {
 public:
  std::vector<ShownBox> shown;
  std::deque<int> answers;

  template <class Dialog> void attach(Dialog& d) {
    d.runMessageBox = [this](QMessageBox& box) { return answer(box); };
  }
  int answer(QMessageBox& box) {
    shown.push_back({box.icon(), box.windowTitle(), box.text(), box.parentWidget(),
                     box.defaultButton() ? int(box.standardButton(box.defaultButton())) : 0,
                     box.standardButtons()});
    if (!answers.empty()) {
      const int a = answers.front();
      answers.pop_front();
      return a;
    }
    return box.icon() == QMessageBox::Question ? QMessageBox::No : QMessageBox::Ok;
  }
  const ShownBox& last() const { return shown.back(); }
};

}  // namespace loadertest
