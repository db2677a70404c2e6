// The session model on its own: no window and no widget is built.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "zolvix_ext_voxmark/session/session.h"

using voxmark::session::Session;

TEST(Session, DirtyFlagSignalsOnlyWhenItFlips) {
  Session s;
  QSignalSpy spy(&s, &Session::dirtyChanged);
  EXPECT_FALSE(s.isDirty());
  s.setDirty(false);  // already clean: no signal
  EXPECT_EQ(spy.count(), 0);
  s.setDirty(true);
  s.setDirty(true);  // already dirty: no second signal
  ASSERT_EQ(spy.count(), 1);
  EXPECT_TRUE(spy.at(0).at(0).toBool());
  EXPECT_TRUE(s.isDirty());
  s.setDirty(false);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_FALSE(spy.at(1).at(0).toBool());
  EXPECT_FALSE(s.isDirty());
}
