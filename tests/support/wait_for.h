#pragma once
// Waiting for a condition in a GoogleTest case. QtTest's QTRY_* macros report a timeout to
// QtTest's own log and return from the function, which GoogleTest counts as a pass: use
// EXPECT_EVENTUALLY, or EXPECT_TRUE(eventually(...)) where a lambda reads better.
#include <QDeadlineTimer>
#include <QTest>
#include <gtest/gtest.h>

/// Processes events until `done()` holds, for at most `timeout_ms` milliseconds (a ceiling for a
/// busy machine, not a delay: it returns as soon as the condition holds); returns the condition's
/// last value.
template <class F>
bool eventually(F&& done, int timeout_ms = 10000) {
  const QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QTest::qWait(10);
  }
  return true;
}

#define EXPECT_EVENTUALLY(cond, ms)                                   \
  EXPECT_TRUE(eventually([&] { return bool(cond); }, (ms)))          \
      << "still false after " << (ms) << " ms: " #cond
