#pragma once
// A small file with a chosen age, for tests of rules that pick the newest of several files.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace testsupport {

/// Creates `path` (and its folders) with a modification time `age_s` seconds before one fixed
/// moment of the test run, so files of the same age get exactly the same time.
inline void touch(const QString& path, int age_s) {
  static const QDateTime now = QDateTime::currentDateTime();
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write("x");
  f.flush();  // pending data written at close would renew the time
  ASSERT_TRUE(f.setFileTime(now.addSecs(-age_s), QFileDevice::FileModificationTime));
}

}  // namespace testsupport
