#pragma once
// Waiting for a condition in a GoogleTest test. QTest's QTRY_* macros report a timeout to
// QTest's own result log only, so inside a GoogleTest test they never fail it: use
// EXPECT_TRUE(eventually(...)) / ASSERT_TRUE(eventually(...)) instead.
#include <QDeadlineTimer>
#include <QTest>

/// Processes events (QTest::qWait in short turns) until `done()` holds or `timeout_ms` has
/// passed; returns the condition's last value.
template <class F>
bool eventually(F&& done, int timeout_ms = 10000) {
  const QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QTest::qWait(10);
  }
  return true;
}
