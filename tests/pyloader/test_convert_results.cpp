// Loader results at the edges of what the conversion into nd::Value takes: every outcome is a
// value or a ConversionError that names the place, never another exception, invalid UTF-8,
// a bool that is no bool, or a copy without bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pyloader/runtime.h"
#include "script_fixture.h"

using pyloader::ConversionError;
using pyloader::PyError;
using testutil::TempDir;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_convert_results {

namespace {

/// The functions of one script written into `dir`.
pyloader::FunctionMap functions(const TempDir& dir, const std::string& text) {
  // Takes the map out of the import result, which is gone after this statement; the tests call
  // their functions through the handles in the map.
  return pyloader::import_script(dir.write("results.py", text)).functions;
}

// Copies the array's storage byte by byte instead of reading elements as bool, so a 2 left in a
// boolean array shows up as 2 and not as "true".
std::vector<std::uint8_t> raw_bytes(const nd::Array& a) {
  const auto* p = static_cast<const std::uint8_t*>(a.raw());
  return std::vector<std::uint8_t>(p, p + a.nbytes());
}

}  // namespace

TEST(ConvertResults, BoolArraysHoldOnlyZeroAndOne) {
  TempDir dir;
  // numpy keeps the bytes of a uint8 array viewed as bool: 2 and 255 are "true" there.
  const auto f = functions(dir,
                           "import numpy as np\n"
                           "def masks(p):\n"
                           "    raw = np.array([0, 2, 255, 1, 0, 128], np.uint8)\n"
                           "    return {'flat': raw.view(bool), 'strided': raw.reshape(2, 3).T.view(bool)}\n")
                     .at("masks");
  const nd::Value v = f.call_with_path("");
  const nd::Array& flat = v.as_dict().at("flat").as_array();
  ASSERT_EQ(flat.dtype(), nd::DType::boolean);
  // The six source bytes 0, 2, 255, 1, 0, 128 become 0, 1, 1, 1, 0, 1: whatever is not zero turns
  // into exactly 1.
  EXPECT_EQ(raw_bytes(flat), (std::vector<std::uint8_t>{0, 1, 1, 1, 0, 1}));
  const nd::Array& strided = v.as_dict().at("strided").as_array();
  ASSERT_EQ(strided.shape(), (nd::Shape{3, 2}));
  // The transpose of [[0, 2, 255], [1, 0, 128]] reads row by row as 0, 1, 2, 0, 255, 128. Its
  // elements do not lie in that order in memory, so the conversion has to follow the strides and
  // normalise the bytes in the same pass.
  EXPECT_EQ(raw_bytes(strided), (std::vector<std::uint8_t>{0, 1, 1, 0, 1, 1}));
}

// Each array combines big-endian elements with a layout that is not plain row order: a transpose,
// a negative step, a single column and a broadcast. Swapping bytes without following the strides,
// or the reverse, gives wrong numbers here.
TEST(ConvertResults, ByteSwappedArraysOfEveryWidthKeepTheirValues) {
  TempDir dir;
  const auto f = functions(dir,
                           "import numpy as np\n"
                           "def swapped(p):\n"
                           "    return [np.arange(6, dtype='>i2').reshape(2, 3).T,\n"
                           "            np.arange(-3, 3, dtype='>i4')[::-2],\n"
                           "            np.linspace(0.5, 3, 6).astype('>f8').reshape(3, 2)[:, 1],\n"
                           "            np.broadcast_to(np.array([7], '>u8'), (2, 2))]\n")
                     .at("swapped");
  const nd::Value v = f.call_with_path("");
  const auto& l = v.as_list();
  // Reads the elements by flat index as doubles, so one helper serves the integer and float
  // arrays; the values are small enough to be exact.
  const auto values = [](const nd::Value& e) {
    std::vector<double> out;
    for (std::int64_t i = 0; i < e.as_array().size(); ++i) out.push_back(e.as_array().get_f64(i));
    return out;
  };
  EXPECT_EQ(l[0].as_array().dtype(), nd::DType::i16);
  // Rows [0, 1, 2] and [3, 4, 5] transposed give [0, 3], [1, 4], [2, 5].
  EXPECT_EQ(values(l[0]), (std::vector<double>{0, 3, 1, 4, 2, 5}));
  // From -3, -2, -1, 0, 1, 2 the step of -2 starts at the last element and takes 2, 0, -2.
  EXPECT_EQ(values(l[1]), (std::vector<double>{2, 0, -2}));
  // The source is 0.5, 1, 1.5, 2, 2.5, 3 in rows of two; column 1 holds 1, 2, 3.
  EXPECT_EQ(values(l[2]), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(l[3].as_array().dtype(), nd::DType::u64);
  // The broadcast repeats one stored element through strides of zero, yet the result has four
  // elements that can each be read.
  EXPECT_EQ(values(l[3]), (std::vector<double>{7, 7, 7, 7}));
}

// The objects fail at the point where an error message would ask them for text, or are too large
// to copy. The script picks one by the `kind` passed as its path argument, so one function covers
// the whole table.
TEST(ConvertResults, OddObjectsAreConversionErrorsNamingThePlace) {
  TempDir dir;
  const auto f = functions(dir,
                           "import numpy as np\n"
                           "class Hostile:\n"
                           "    def __str__(self):\n"
                           "        raise RuntimeError('no text')\n"
                           "class BigInt(int):\n"
                           "    def __repr__(self):\n"
                           "        raise RuntimeError('no text')\n"
                           "    __str__ = __repr__\n"
                           "class Meta(type):\n"
                           "    @property\n"
                           "    def __name__(cls):\n"
                           "        return 'odd \\udc80 name'\n"
                           "Odd = Meta('Odd', (), {})\n"
                           "def odd(kind):\n"
                           "    if kind == 'huge int': return {'n': 10 ** 5000}\n"
                           "    if kind == 'huge int key': return {10 ** 5000: 1}\n"
                           "    if kind == 'key without text': return {'a': {Hostile(): 1}}\n"
                           "    if kind == 'int subclass': return [BigInt(1 << 70)]\n"
                           "    if kind == 'class name': return {'o': Odd()}\n"
                           "    if kind == 'huge view':\n"
                           "        return {'v': np.broadcast_to(np.zeros(1, np.uint16), (1 << 40, 1 << 20))}\n"
                           "    if kind == 'huge swapped view':\n"
                           "        return {'v': np.broadcast_to(np.zeros(1, '>u2'), (1 << 40, 1 << 20))}\n")
                     .at("odd");
  struct Case {
    const char* kind;
    std::vector<const char*> fragments;
  };
  // 10 ** 5000 has 5001 digits: it needs 16610 bits, and Python refuses to turn it into text
  // beyond 4300 digits, so the value is described by its bits and the key by the ValueError. 1 <<
  // 70 is printed in full although its class raises from __repr__. 'Odd' is the name given to the
  // type, not the lone surrogate that the metaclass property returns. The views hold one stored
  // element but claim 2^40 * 2^20 elements of 2 bytes, which is 2^61 = 2305843009213693952 bytes.
  const Case cases[] = {
      {"huge int", {"result['n']: an integer of 16610 bits does not fit in 64 bits"}},
      {"huge int key", {"result: a key of type 'int' has no text (ValueError: ", "4300 digits"}},
      {"key without text", {"result['a']: a key of type 'Hostile' has no text (RuntimeError: no text)"}},
      {"int subclass", {"result[0]: integer 1180591620717411303424 does not fit in 64 bits"}},
      {"class name", {"result['o']: values of type 'Odd' cannot be handed back"}},
      {"huge view", {"result['v']: an array of shape (1099511627776, 1048576) needs 2305843009213693952 bytes"}},
      {"huge swapped view", {"result['v']: an array of shape (1099511627776, 1048576)", "more than can be allocated"}},
  };
  for (const auto& c : cases) {
    // The handler for std::exception stands second, so it sees just the exceptions that are not a
    // ConversionError and reports the kind that caused them. A failing kind does not keep the
    // later ones from running.
    try {
      (void)f.call_with_path(c.kind);
      ADD_FAILURE() << c.kind << ": converted";
    } catch (const ConversionError& e) {
      // Fragments are looked up one by one, since the text between them, such as the wording of
      // Python's own ValueError, is not fixed by this test.
      for (const char* fragment : c.fragments)
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << c.kind << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.kind << ": not a ConversionError: " << e.what();
    }
  }
}

TEST(ConvertResults, CharactersBeyondUnicodeAreRefusedInValuesAndReplacedInErrors) {
  TempDir dir;
  // numpy makes the text of a str array's element without checking its code points.
  const auto fs = functions(dir,
                            "import numpy as np\n"
                            "def beyond():\n"
                            "    return np.frombuffer(np.array([0x41, 0x110000], np.uint32).tobytes(), '<U2')[0]\n"
                            "def value(p):\n"
                            "    return {'name': beyond()}\n"
                            "def error(p):\n"
                            "    raise ValueError(beyond())\n");
  // The text is 'A' followed by 0x110000, one past the last code point U+10FFFF. It has no valid
  // UTF-8 form, so as a value it is refused, and the place is still named.
  try {
    (void)fs.at("value").call_with_path("");
    ADD_FAILURE() << "converted";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "result['name']: text with a character beyond U+10FFFF (not Unicode)");
  }
  // As the message of a script's error the same text must not hide that error: a PyError arrives,
  // not a ConversionError.
  try {
    (void)fs.at("error").call_with_path("");
    ADD_FAILURE() << "no error";
  } catch (const PyError& e) {
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which stands in for the bad
    // code point while the 'A' before it is kept.
    EXPECT_EQ(e.message(), "A\xEF\xBF\xBD");
    // The traceback carries the message too and needs the same replacement to stay valid UTF-8.
    EXPECT_NE(e.traceback().find("ValueError: A\xEF\xBF\xBD"), std::string::npos) << e.traceback();
  }
}

TEST(ConvertResults, RepeatedContainersAreBoundedLargeAndSharedResultsConvert) {
  TempDir dir;
  // In `doubling` both items of each new list are the same object, so memory in Python stays tiny
  // while a copy by value doubles per level: 22 levels over [0] give 2^22 = 4194304 leaves.
  // `shared` repeats one small mapping 1002 times, which is harmless and has to convert.
  const auto fs = functions(dir,
                            "def doubling(p):\n"
                            "    l = [0]\n"
                            "    for _ in range(22):\n"
                            "        l = [l, l]\n"
                            "    return {'tree': l}\n"
                            "def shared(p):\n"
                            "    m = {'a': 1, 'b': [2.5]}\n"
                            "    return {'x': m, 'y': m, 'many': [m] * 1000}\n"
                            "def large(p):\n"
                            "    return list(range(1_500_000))\n");
  // 2^22 copies of one leaf from 23 lists.
  try {
    (void)fs.at("doubling").call_with_path("");
    ADD_FAILURE() << "converted";
  } catch (const ConversionError& e) {
    const std::string what = e.what();
    // The indexes after 'tree' depend on how far the conversion got before it gave up, so just the
    // start of the place is fixed.
    EXPECT_EQ(what.rfind("result['tree'][", 0), 0u) << what;
    EXPECT_NE(what.find("refers to the same lists or mappings so often"), std::string::npos) << what;
  }
  // A value has no shared references to compare, so each copy of the mapping is checked for equal
  // contents, down to the last of the thousand.
  const nd::Value shared = fs.at("shared").call_with_path("");
  const nd::Value m(nd::Dict{{"a", 1}, {"b", nd::List{2.5}}});
  EXPECT_EQ(shared.as_dict().at("x"), m);
  EXPECT_EQ(shared.as_dict().at("y"), m);
  ASSERT_EQ(shared.as_dict().at("many").as_list().size(), 1000u);
  EXPECT_EQ(shared.as_dict().at("many").as_list()[999], m);
  // Values that appear once are not counted, however many.
  const nd::Value large = fs.at("large").call_with_path("");
  ASSERT_EQ(large.as_list().size(), 1'500'000u);
  EXPECT_EQ(large.as_list().back().as_int(), 1'499'999);
}

TEST(ConvertResults, MappingsWhoseItemsChangeWhileConvertingKeepTheItemsTheyGave) {
  TempDir dir;
  // items() may hand out a list that the mapping keeps, and converting a value runs the
  // result's own code, which may empty that list (dropping the pairs in it) or drop the pair
  // being read.
  const auto f = functions(dir,
                           "import collections.abc\n"
                           "class Shared(collections.abc.Mapping):\n"
                           "    def __init__(self, pairs):\n"
                           "        self.pairs = pairs\n"
                           "    def __getitem__(self, k):\n"
                           "        return dict(self.pairs)[k]\n"
                           "    def __iter__(self):\n"
                           "        return iter([p[0] for p in self.pairs])\n"
                           "    def __len__(self):\n"
                           "        return len(self.pairs)\n"
                           "    def items(self):\n"
                           "        return self.pairs\n"
                           "class Emptying(Shared):\n"
                           "    def items(self):\n"
                           "        self.pairs.clear()\n"
                           "        return []\n"
                           "class Pair:\n"
                           "    def __init__(self, owner, k, v):\n"
                           "        self.owner, self.kv = owner, (k, v)\n"
                           "    def __getitem__(self, i):\n"
                           "        self.owner.clear()\n"
                           "        return self.kv[i]\n"
                           "def result(kind):\n"
                           "    pairs = [('k%d' % i, i) for i in range(100)]\n"
                           "    if kind == 'emptied':\n"
                           "        pairs[0] = ('first', Emptying(pairs))\n"
                           "    else:\n"
                           "        pairs = []\n"
                           "        pairs.append(Pair(pairs, 'k', 'v'))\n"
                           "    return Shared(pairs)\n")
                     .at("result");
  // Converting the first value calls Emptying.items(), which clears the list the outer mapping
  // handed out, and itself yields no items. The expected result therefore has an empty mapping
  // under 'first' and still holds the 99 pairs that were in the list when it was given.
  nd::Dict emptied{{"first", nd::Dict{}}};
  // Starts at 1 because the script replaced pair 0 ('k0') with the 'first' entry.
  for (int i = 1; i < 100; ++i) emptied.set(std::string("k").append(std::to_string(i)), i);
  EXPECT_EQ(f.call_with_path("emptied"), nd::Value(emptied));
  // Any kind but 'emptied' takes the script's other branch. Reading item 0 of the Pair clears the
  // list that holds it, so the pair must be kept alive until item 1 has been read as well.
  EXPECT_EQ(f.call_with_path("pair drops itself"), nd::Value(nd::Dict{{"k", "v"}}));
}

}  // namespace test_convert_results
