// The workbench's colour-map menu: parent first, every further argument passed on in order.
#include <gtest/gtest.h>

#include <QAction>
#include <QSignalSpy>

#include "zolvix_ext_voxmark/offered/plot_extras.h"

using voxmark::plot_extras::ColorMapMenu;

TEST(PlotExtrasColorMapMenu, ParentFirstAndArgumentsPassedOn) {
  ColorMapMenu bare;
  EXPECT_EQ(bare.parentWidget(), nullptr);
  EXPECT_EQ(bare.mapNames(), plotkit::ColorMap::builtinNames());

  QWidget parent;
  auto* withParent = new ColorMapMenu(&parent);
  EXPECT_EQ(withParent->parentWidget(), &parent);

  ColorMapMenu chosen(&parent, QStringList{"CET-L4", "CET-L1"}, QStringLiteral("CET-L1"));
  EXPECT_EQ(chosen.parentWidget(), &parent);
  EXPECT_EQ(chosen.mapNames(), (QStringList{"CET-L4", "CET-L1"}));
  EXPECT_EQ(chosen.currentName(), "CET-L1");

  // It is the toolkit's menu: choosing an entry reports a new map of that name.
  QSignalSpy spy(&chosen, &plotkit::ColorMapMenu::sigColorMapTriggered);
  chosen.actionFor("CET-L4")->trigger();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.first().at(0).value<plotkit::ColorMapPtr>()->name(), "CET-L4");
}

TEST(PlotExtrasColorMapMenu, WhatTheToolkitRefusesReachesTheCaller) {
  EXPECT_THROW(ColorMapMenu(nullptr, QStringList{"CET-L1", "no-such-map"}), std::invalid_argument);
}
