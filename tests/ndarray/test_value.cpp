#include <gtest/gtest.h>

#include "nd/value.h"

using nd::Dict;
using nd::List;
using nd::Value;

TEST(Value, KindsAndReadersNameTheMismatch) {
  EXPECT_TRUE(Value().is_none());
  EXPECT_EQ(Value(3).as_int(), 3);
  EXPECT_EQ(Value(true).as_int(), 1);
  EXPECT_EQ(Value(3).as_float(), 3.0);
  EXPECT_EQ(Value("a").as_text(), "a");
  try {
    Value(List{}).as_dict();
    FAIL();
  } catch (const nd::ValueError& e) {
    EXPECT_STREQ(e.what(), "expected dict, got list");
  }
  EXPECT_THROW(Value(2.5).as_int(), nd::ValueError);
}

TEST(Value, DictKeepsInsertionOrderAndPositionOnReplace) {
  Dict d{{"b", 1}, {"a", 2}};
  d.set("c", 3);
  d.set("b", 10);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(d.at("b").as_int(), 10);
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  EXPECT_THROW(d.at("zz"), nd::ValueError);
  d["new"] = "x";
  EXPECT_EQ(d.keys().back(), "new");
}

TEST(Value, CopiesAreDeepExceptArrayBuffers) {
  nd::Array arr(nd::DType::u8, {2});
  Value v(Dict{{"maps", Dict{{"Default", arr}}}, {"notes", ""}});
  Value w = v;
  w.as_dict().at("maps").as_dict().set("Other", 1);
  EXPECT_EQ(v.as_dict().at("maps").as_dict().size(), 1u);
  w.as_dict().at("maps").as_dict().at("Default").as_array().data<std::uint8_t>()[0] = 9;
  EXPECT_EQ(arr.data<std::uint8_t>()[0], 9);
}

TEST(Value, EqualityTruthAndRepr) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_EQ(Value(List{1, "a"}), Value(List{1, "a"}));
  auto a = nd::Array::from_vector<std::uint8_t>({2}, {1, 2});
  EXPECT_EQ(Value(a), Value(a.copy()));
  struct Case { Value v; bool truth; };
  const Case cases[] = {{Value(), false}, {Value(0), false}, {Value(0.0), false},
                        {Value(""), false}, {Value(List{}), false}, {Value(Dict{}), false},
                        {Value(2), true}, {Value("x"), true}, {Value(a), true}};
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truth) << c.v.repr();
  Value r(Dict{{"k", List{Value(), true, 2.5, 1.0, "it's"}}, {"a", a}});
  EXPECT_EQ(r.repr(), "{'k': [None, True, 2.5, 1.0, 'it\\'s'], 'a': array(uint8, (2,))}");
}

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_value {

namespace {
std::string key(int i) {
  std::string k = "k";
  k += std::to_string(i);
  return k;
}
}  // namespace

TEST(Value, LargeDictsKeepOrderAndFindEveryKeyAfterEdits) {
  Dict d;
  for (int i = 0; i < 2000; ++i) d.set(key(i), i);
  d.set("k5", -5);  // replacing keeps the position
  EXPECT_EQ(d.keys()[5], "k5");
  EXPECT_TRUE(d.erase("k10"));
  EXPECT_FALSE(d.contains("k10"));
  d["k10"] = 10;  // re-added at the end
  EXPECT_EQ(d.keys().back(), "k10");
  Dict copy = d;
  copy.erase("k0");
  for (int i = 1; i < 2000; ++i) {
    const std::string k = key(i);
    ASSERT_NE(copy.find(k), nullptr) << k;
    EXPECT_EQ(copy.at(k).as_int(), i == 5 ? -5 : i) << k;
  }
  EXPECT_TRUE(d.contains("k0"));
  EXPECT_EQ(copy.size(), 1999u);
  d.clear();
  EXPECT_FALSE(d.contains("k1"));
  d.set("k1", 1);
  EXPECT_EQ(d.at("k1").as_int(), 1);
}

TEST(Value, ReservedDictsKeepOrderAndFindEveryKey) {
  // Room reserved before and after the hash index exists (from 32 keys on).
  for (const std::size_t room : {std::size_t(0), std::size_t(10), std::size_t(500)}) {
    Dict d;
    d.reserve(room);
    for (int i = 0; i < 300; ++i) {
      d.set(key(i), i);
      if (i == 40) d.reserve(room + 400);
    }
    d.set("k7", -7);
    ASSERT_EQ(d.size(), 300u) << room;
    EXPECT_EQ(d.keys()[7], "k7");
    EXPECT_EQ(d.keys()[299], "k299");
    for (int i = 0; i < 300; ++i) ASSERT_EQ(d.at(key(i)).as_int(), i == 7 ? -7 : i) << room << " " << i;
    EXPECT_FALSE(d.contains("k300"));
  }
}

}  // namespace test_value

namespace test_value {

TEST(Value, DictsTakenCopiedAndMovedFromKeepFindingKeys) {
  // The hash index is made lazily and is not carried by copies: each dict below must find all
  // its keys, small and past the index's threshold, after it is copied, moved from or emptied.
  for (const int n : {3, 31, 32, 200}) {
    SCOPED_TRACE(n);
    Dict d;
    for (int i = 0; i < n; ++i) d.set(key(i), i);
    EXPECT_TRUE(d.contains(key(n - 1)));  // builds the index of a large dict
    const Dict copy = d;
    Dict assigned{{"old", 1}};
    assigned = d;
    Dict taken = d.take_exact();
    EXPECT_TRUE(d.empty());
    for (const Dict* x : std::initializer_list<const Dict*>{&copy, &assigned, &taken}) {
      ASSERT_EQ(x->size(), std::size_t(n));
      EXPECT_EQ(x->keys()[0], "k0");
      for (int i = 0; i < n; ++i) ASSERT_EQ(x->at(key(i)).as_int(), i) << i;
      EXPECT_FALSE(x->contains("old"));
    }
    // The emptied dict and a moved-from one are filled again, past the threshold.
    Dict moved = std::move(taken);
    for (Dict* x : {&d, &taken}) {
      x->clear();
      for (int i = 0; i < 40; ++i) x->set(key(i + 1000), i);
      for (int i = 0; i < 40; ++i) ASSERT_EQ(x->at(key(i + 1000)).as_int(), i);
      EXPECT_FALSE(x->contains(key(0)));
    }
    EXPECT_EQ(moved.size(), std::size_t(n));
    EXPECT_EQ(moved.at(key(n - 1)).as_int(), n - 1);
  }
}

}  // namespace test_value

namespace test_value {

TEST(Value, AMovedFromValueIsNoneAndCanBeCopiedComparedAndPrinted) {
  // Arrays, lists and dicts are held boxed: a move takes the box, and what is left behind must
  // still be a value (None) that copies, compares and prints, as an inline array did.
  const Value kinds[] = {Value(nd::Array::from_vector<std::int64_t>({3}, {1, 2, 3})), Value(List{1, "a"}),
                         Value(Dict{{"k", 1}})};
  for (const Value& original : kinds) {
    SCOPED_TRACE(original.repr());
    Value from = original;
    const Value to = std::move(from);
    EXPECT_EQ(to, original);
    EXPECT_TRUE(from.is_none());
    const Value copy = from;
    EXPECT_EQ(copy, Value());
    EXPECT_EQ(from.repr(), "None");
    Value assigned_from = original, target;
    target = std::move(assigned_from);
    EXPECT_EQ(target, original);
    EXPECT_TRUE(assigned_from.is_none());
    Value self = original;
    Value& alias = self;
    self = std::move(alias);  // a move onto itself keeps the value
    EXPECT_EQ(self, original);
  }
}

}  // namespace test_value
