#include <gtest/gtest.h>

#include <cmath>

#include "zolvix/utils/utilsCommon.h"
#include "zolvix/utils/utilsDataProcessing.h"

TEST(HostUtils, WorkspaceLookupIsAPlainKeyLookup) {
  zolvix::DataDict ws{{"vol", 1}, {"__import__('os')", 2}};
  EXPECT_EQ(zolvix::Utils::get_var_from_ws_with_var_name(ws, "vol")->as_int(), 1);
  EXPECT_EQ(zolvix::Utils::get_var_from_ws_with_var_name(ws, "__import__('os')")->as_int(), 2);
  EXPECT_FALSE(zolvix::Utils::get_var_from_ws_with_var_name(ws, "missing").has_value());
}

TEST(HostUtils, Mat2grayClipsAndDefinesDegenerateWindows) {
  auto img = nd::Array::from_vector<float>({5}, {-1.f, 0.f, 5.f, 10.f, NAN});
  auto g = zolvix::DataProcessing::mat2gray(img, 0, 10);
  const double want[] = {0, 0, 0.5, 1, 0};
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(g.data<double>()[i], want[i]) << i;
  auto flat = zolvix::DataProcessing::mat2gray(img, 5, 5);  // zero width: a step at low
  const double step[] = {0, 0, 0, 1, 0};
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(flat.data<double>()[i], step[i]) << i;
}
