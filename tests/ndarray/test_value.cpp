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
  // A move takes the array's box or the list's or dict's entries, and what is left behind must
  // still be a value (None) that copies, compares and prints.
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

TEST(Value, AValueCanBeGivenOneItHolds) {
  // Lists and dicts are held in place: a value given one of its own entries (a walk down a tree
  // with one variable) must take it whole before its old list or dict, the entry's home, goes.
  const Value inner_list = List{1, "a", List{2}};
  const Value inner_dict = Dict{{"k", List{3, 4}}};
  const Value tree = List{inner_list, 5, inner_dict, "b", List{6}};
  for (int by_move = 0; by_move < 2; ++by_move) {
    SCOPED_TRACE(by_move ? "move" : "copy");
    Value v = tree;
    if (by_move) v = std::move(v.as_list()[0]);
    else v = v.as_list()[0];
    EXPECT_EQ(v, inner_list);
    if (by_move) v = std::move(v.as_list()[2]);
    else v = v.as_list()[2];
    EXPECT_EQ(v, Value(List{2}));
    Value d = tree;
    if (by_move) d = std::move(d.as_list()[2]);
    else d = d.as_list()[2];
    EXPECT_EQ(d, inner_dict);
    if (by_move) d = std::move(d.as_dict().at("k"));
    else d = d.as_dict().at("k");
    EXPECT_EQ(d, Value(List{3, 4}));
    Value n = tree;
    if (by_move) n = std::move(n.as_list()[1]);
    else n = n.as_list()[1];
    EXPECT_EQ(n, Value(5));
  }
}

}  // namespace test_value

namespace test_value {

TEST(Value, IsTwentyFourBytesWithListsAndDictsInPlace) {
  static_assert(sizeof(Value) == 24);
  static_assert(sizeof(List) == 16 && sizeof(Dict) == 16);
  EXPECT_EQ(Value::kInlineText, 22u);
}

TEST(Value, TextsKeepEveryByteAcrossTheInlineBoundary) {
  // 22 bytes are held inside the value, 23 on the heap; NULs are bytes like any other.
  for (const std::size_t n : {0, 1, 21, 22, 23, 24, 200}) {
    for (const bool nuls : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (nuls ? " with NULs" : ""));
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s += nuls && i % 3 == 0 ? '\0' : static_cast<char>('a' + i % 26);
      const Value v(s);
      ASSERT_TRUE(v.is_text());
      EXPECT_EQ(v.as_text(), s);
      EXPECT_EQ(v.as_text().size(), n);
      EXPECT_EQ(v.truthy(), n > 0);
      Value copy = v;
      EXPECT_EQ(copy.as_text(), s);
      EXPECT_NE(copy.as_text().data(), v.as_text().data());  // a copy holds its own bytes
      Value moved = std::move(copy);
      EXPECT_TRUE(copy.is_none());
      EXPECT_EQ(moved.as_text(), s);
      EXPECT_EQ(moved, v);
      EXPECT_NE(moved, Value(s + "x"));
      List l{v, moved};
      for (int i = 0; i < 100; ++i) l.push_back(v);  // moved as bytes as the list grows
      for (const Value& e : l) ASSERT_EQ(e.as_text(), s);
      EXPECT_EQ(Value(std::string_view(s)).repr(), Value(s).repr());
    }
  }
}

TEST(Value, ListsGrowPastSixtyFiveThousandValuesOfEveryKind) {
  const auto arr = nd::Array::from_vector<std::int64_t>({2}, {7, 8});
  const std::string long_text(40, 'L');
  auto nth = [&](std::size_t i) -> Value {
    switch (i % 7) {
      case 0: return Value(static_cast<std::int64_t>(i));
      case 1: return Value("t" + std::to_string(i));
      case 2: return Value(long_text + std::to_string(i));
      case 3: return Value(List{static_cast<std::int64_t>(i), "x"});
      case 4: return Value(Dict{{"i", static_cast<std::int64_t>(i)}});
      case 5: return Value(arr);
      default: return Value(static_cast<double>(i) + 0.5);
    }
  };
  constexpr std::size_t n = (std::size_t(1) << 16) + 1000;
  List l;
  for (std::size_t i = 0; i < n; ++i) {
    Value v = nth(i);
    l.push_back(std::move(v));
    ASSERT_TRUE(v.is_none());
  }
  ASSERT_EQ(l.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(l[i], nth(i)) << i;
  l.insert(l.begin() + 5, Value("in"));
  l.erase(l.begin() + 6, l.begin() + 8);  // the values at 5 and 6 before the insert
  EXPECT_EQ(l[5], Value("in"));
  EXPECT_EQ(l[6], nth(7));
  EXPECT_EQ(l.size(), n - 1);
  const List copy = l;
  EXPECT_EQ(copy, l);
  List taken = l.take_exact();  // a long list gives its block away
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(taken, copy);
  EXPECT_EQ(taken.capacity(), taken.size());
  EXPECT_EQ(taken.back(), nth(n - 1));
  EXPECT_THROW(l.reserve(std::size_t(1) << 32), std::length_error);
  EXPECT_THROW(l.at(0), std::out_of_range);
}

TEST(Value, AContainerCanBeGivenOneOfItsOwnValues) {
  // The value is taken before the list grows or the entry is replaced, at every size.
  for (const std::size_t n : {1, 3, 4, 8, 100}) {
    SCOPED_TRACE(n);
    List l;
    for (std::size_t i = 0; i < n; ++i) l.emplace_back(List{"item", static_cast<std::int64_t>(i)});
    // Each time full: the next value makes it grow.
    l.shrink_to_fit();
    l.push_back(l[0]);
    l.shrink_to_fit();
    l.emplace_back(l.back());
    l.shrink_to_fit();
    l.push_back(std::move(l[n + 1]));
    EXPECT_EQ(l[n], Value(List{"item", 0}));
    EXPECT_TRUE(l[n + 1].is_none());
    EXPECT_EQ(l[n + 2], Value(List{"item", 0}));
    l[0] = l[0];
    l[0] = l[0].as_list()[0];
    EXPECT_EQ(l[0], Value("item"));
  }
  Dict d{{"x", 1}, {"y", List{2, "long text beyond twenty-two bytes"}}};
  d["x"] = d.at("y");
  d.set("z", d.at("y"));
  d.at("y") = std::move(d.at("y").as_list()[1]);
  EXPECT_EQ(d.at("x"), Value(List{2, "long text beyond twenty-two bytes"}));
  EXPECT_EQ(d.at("z"), d.at("x"));
  EXPECT_EQ(d.at("y"), Value("long text beyond twenty-two bytes"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(Value, DictsThatShareKeysChangeAlone) {
  // Copies (and dicts a reader builds, below) share one key set; each change below made to one
  // dict must leave the other as it was, small dicts and ones searched through a hash index.
  struct Change {
    const char* what;
    void (*apply)(Dict&);
  };
  const Change changes[] = {
      {"set a new key", [](Dict& d) { d.set("new", 1); }},
      {"add a key by []", [](Dict& d) { d["new"] = 1; }},
      {"set a present key", [](Dict& d) { d.set("k0", "changed"); }},
      {"erase", [](Dict& d) { d.erase("k1"); }},
      {"clear", [](Dict& d) { d.clear(); }},
      {"reserve, then add", [](Dict& d) { d.reserve(100), d.set("new", 1); }},
      {"change a value while iterating",
       [](Dict& d) {
         for (auto&& [k, v] : d)
           if (k == "k0") v = "changed";
       }},
      {"take its entries", [](Dict& d) { Dict gone = d.take_exact(); }},
      {"be assigned another", [](Dict& d) { d = Dict{{"other", 1}}; }},
  };
  for (const int n : {3, 40}) {
    Dict original;
    for (int i = 0; i < n; ++i) original.set(key(i), i);
    for (const Change& c : changes) {
      for (const bool by_reader : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(n) + " keys" + (by_reader ? ", taken" : ", copied"));
        Dict a, b;
        if (by_reader) {
          nd::DictKeys recent;
          // Scratch dicts filled key by key, as a reader fills them.
          auto fill = [&] {
            Dict d;
            for (int i = 0; i < n; ++i) d.set(key(i), i);
            return d;
          };
          Dict s1 = fill();
          const Dict first = s1.take_exact(&recent);
          Dict reordered = fill();
          reordered.erase("k0");
          reordered.set("k0", 0);
          const Dict r = reordered.take_exact(&recent);
          EXPECT_FALSE(r.shares_keys_with(first));  // the same keys in another order
          Dict s2 = fill();
          a = s2.take_exact(&recent);  // after `r`: a key set of its own
          EXPECT_FALSE(a.shares_keys_with(first));
          Dict s3 = fill();
          b = s3.take_exact(&recent);  // after `a`: shares its key set
          EXPECT_EQ(s3.size(), 0u);
        } else {
          a = original;
          b = a;
        }
        ASSERT_TRUE(a.shares_keys_with(b));
        c.apply(a);
        EXPECT_EQ(b, original);
        for (int i = 0; i < n; ++i) ASSERT_EQ(b.at(key(i)).as_int(), i) << i;
        EXPECT_FALSE(b.contains("new"));
        if (a.contains("new")) {
          EXPECT_EQ(a.keys().back(), "new");
        }
      }
    }
  }
}

}  // namespace test_value
