#pragma once
// Waiting for a condition in a GoogleTest case. QtTest's QTRY_* macros only return from the
// function when the time runs out, which GoogleTest counts as a pass; this one fails the case.
#include <QTest>
#include <gtest/gtest.h>

// Processes events until `cond` holds, for at most `ms` milliseconds (a ceiling for a busy
// machine, not a delay: it returns as soon as the condition holds).
#define EXPECT_EVENTUALLY(cond, ms)                                         \
  EXPECT_TRUE(QTest::qWaitFor([&] { return bool(cond); }, (ms)))         \
      << "still false after " << (ms) << " ms: " #cond
