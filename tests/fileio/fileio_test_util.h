#pragma once
// Small helpers shared by the FileIO suites: a temporary folder per test and array makers.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "nd/array.h"
#include "nd/value.h"
#include "zolvix/utils/fileIO.h"

class FileIOTest : public ::testing::Test {
 protected:
  QString path(const QString& name) const { return dir_.filePath(name); }

  static QByteArray bytes(const QString& p) {
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << p.toStdString();
    return f.readAll();
  }
  static void put(const QString& p, const QByteArray& data) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
  }
  /// Names in the folder, hidden temporaries included.
  QStringList entries() const {
    return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  QTemporaryDir dir_;
};

/// Array of `shape` filled with i * step + offset (wrapping in the element type).
template <class T> nd::Array ramp(nd::Shape shape, double step = 1.0, double offset = 0.0) {
  nd::Array a(nd::dtype_v<T>, std::move(shape));
  T* p = a.data<T>();
  for (std::int64_t i = 0; i < a.size(); ++i) {
    if constexpr (std::is_same_v<T, bool>) p[i] = (i % 3) == 1;
    else if constexpr (std::is_floating_point_v<T>) p[i] = static_cast<T>(i * step + offset);
    else p[i] = static_cast<T>(static_cast<std::int64_t>(i * step + offset));
  }
  return a;
}

/// Expects `fn` to throw a FileIOError whose message contains every text of `parts`.
template <class F> void expect_file_error(F&& fn, std::initializer_list<const char*> parts) {
  try {
    fn();
    ADD_FAILURE() << "no error was raised";
  } catch (const zolvix::FileIOError& e) {
    for (const char* p : parts) EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "an error other than FileIOError: " << e.what();
  }
}
