/*
 * Runs small Python scripts through pyloader and checks what comes back to C++. The tests write
 * their scripts into a TempDir, import them with import_script (one file) or load_functions (a
 * file or a folder), call the resulting Function handles, and compare the returned nd::Value, or
 * the ConversionError or PyError thrown instead, with what the script text implies. They share one
 * interpreter per process, so module state, sys.path and the environment seen at start carry over
 * from test to test. That is why the first test has to run before the others, while the rest keep
 * apart through their own temporary folders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "pyloader/runtime.h"
#include "script_fixture.h"

namespace fs = std::filesystem;
using pyloader::ConversionError;
using pyloader::PyError;
using testutil::TempDir;

// The names and tests of this file, apart from the files compiled with it in one batch.
namespace test_runtime {

namespace {

// Imports one script and returns a copy of the named function. The copy matters: find() points
// into m, which is destroyed on return, so the handle has to work without the module object it
// came from. A wrong name throws with that name in the text, so the test fails there instead of
// dereferencing null.
pyloader::Function only_function(const fs::path& script, const std::string& name) {
  auto m = pyloader::import_script(script);
  const auto* f = m.functions.find(name);
  if (!f) throw std::runtime_error("missing function " + name);
  return *f;
}

}  // namespace

// Must stay the first test of this program: nothing may start the interpreter before its
// first use, and once started the environment can no longer leak in.
TEST(Runtime, StartsOnFirstUseIsolatedFromTheEnvironment) {
  // Skipping rather than failing covers runs with another order or filter: a started interpreter
  // has already read its settings, so nothing could be shown here.
  if (pyloader::started()) GTEST_SKIP() << "interpreter already started by an earlier test";
  TempDir env_dir, scripts;
  // The module lies in a folder of its own, apart from the probe script, so PYTHONPATH is the one
  // setting here that could make it importable.
  env_dir.write("leaked_from_env.py", "VALUE = 1\n");
  // Both variables must be set before only_function, whose import is what starts the interpreter.
  // If PYTHONHOME were honoured, Python would look for its standard library below a folder that
  // does not exist.
  setenv("PYTHONPATH", env_dir.path().c_str(), 1);
  setenv("PYTHONHOME", "/nonexistent-python-home", 1);
  auto f = only_function(scripts.write("probe.py",
                                       "import sys, importlib.util\n"
                                       "def probe(p):\n"
                                       "    return [importlib.util.find_spec('leaked_from_env') is None,\n"
                                       "            importlib.util.find_spec('numpy') is not None,\n"
                                       "            sys.flags.isolated, sys.dont_write_bytecode]\n"),
                         "probe");
  // The start is over by now, so the variables can go; the probe itself runs below in the
  // interpreter that was started while they were set.
  unsetenv("PYTHONPATH");
  unsetenv("PYTHONHOME");
  EXPECT_TRUE(pyloader::started());
  // auto without a reference gives r a list of its own, so it outlives the temporary Value
  // returned by the call.
  const auto r = f.call_with_path("x").as_list();
  EXPECT_TRUE(r[0].as_bool()) << "PYTHONPATH must be ignored";
  EXPECT_TRUE(r[1].as_bool()) << "numpy from the system's dist-packages must import";
  EXPECT_EQ(r[2].as_int(), 1);
  EXPECT_TRUE(r[3].as_bool());
}

// Follows one script through listing, source text and calls. The listing must leave out join,
// which is a function but was defined in another module, as well as _helper with its leading
// underscore, and must give the rest in the order of definition rather than sorted:
// load_volume_data comes before load_label_map.
TEST(Runtime, ImportsListsOwnFunctionsInOrderGivesSourceAndCalls) {
  TempDir dir;
  const auto script = dir.write("alpha.py",
                                "import os\n"
                                "from os.path import join\n"
                                "import numpy as np\n"
                                "\n"
                                "def load_volume_data(file_path):\n"
                                "    \"\"\"Reads a volume.\"\"\"\n"
                                "    return {'path': file_path,\n"
                                "            'vol': np.arange(24, dtype=np.uint16).reshape(2, 3, 4)}\n"
                                "\n"
                                "def load_label_map(file_path, app_name=\"voxmark\"):\n"
                                "    return ({'Default': np.zeros((2, 2), np.uint8)}, app_name)\n"
                                "\n"
                                "def _helper():\n"
                                "    pass\n");
  auto m = pyloader::import_script(script);
  EXPECT_EQ(m.name, "alpha");
  // The stem is what callers see as the name; the private name must differ from it.
  EXPECT_NE(m.private_name, "alpha");
  EXPECT_EQ(m.functions.keys(), (std::vector<std::string>{"load_volume_data", "load_label_map"}));

  const auto& vol_fn = m.functions.at("load_volume_data");
  EXPECT_EQ(vol_fn.module_name(), "alpha");
  const std::string src = vol_fn.source();
  // rfind with start position 0 can match nowhere but at the beginning, so this is a prefix test.
  // The two checks below show that the source includes the docstring and stops before the next
  // function.
  EXPECT_EQ(src.rfind("def load_volume_data(file_path):\n", 0), 0u) << src;
  EXPECT_NE(src.find("Reads a volume."), std::string::npos);
  EXPECT_EQ(src.find("load_label_map"), std::string::npos);

  const nd::Value v = vol_fn.call_with_path("/data/scan 01.oct");
  EXPECT_EQ(v.as_dict().at("path").as_text(), "/data/scan 01.oct");
  const auto& vol = v.as_dict().at("vol").as_array();
  ASSERT_EQ(vol.dtype(), nd::DType::u16);
  ASSERT_EQ(vol.shape(), (nd::Shape{2, 3, 4}));
  // arange(24) reshaped without a transpose stays in row-major order, so the flat index equals the
  // value.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(vol.data<std::uint16_t>()[i], i);

  const auto& label_fn = m.functions.at("load_label_map");
  // The script's default is "voxmark" with a small v. Passing "Voxmark" therefore shows that the
  // second argument arrived, and the plain call() further down, with one argument, shows that the
  // default is still used.
  const auto with_kw = label_fn.call_label_loader("/x.kvd", "Voxmark").as_list();
  // The script returns a tuple, which arrives as a list of two items.
  ASSERT_EQ(with_kw.size(), 2u);
  EXPECT_EQ(with_kw[1].as_text(), "Voxmark");
  EXPECT_EQ(with_kw[0].as_dict().at("Default").as_array().shape(), (nd::Shape{2, 2}));
  EXPECT_EQ(label_fn.call({nd::Value("/x.kvd")}).as_list()[1].as_text(), "voxmark");
}

// Name.__eq__ removes load from the module's globals as soon as its __module__ is compared. From
// then on the module no longer keeps the function alive, so the listing must hold its own
// reference, and it must also cope with the dictionary shrinking under it. The script restores
// __hash__ because a Python class that defines __eq__ alone becomes unhashable.
TEST(Runtime, FunctionsDroppedByTheScriptWhileBeingListedStayAlive) {
  TempDir dir;
  // Listing the functions runs the script's own code (here the comparison of a function's
  // __module__, a str subclass), which may delete names from the module while it is listed.
  const auto script = dir.write("dropping.py",
                                "import weakref\n"
                                "class Name(str):\n"
                                "    def __eq__(self, other):\n"
                                "        globals().pop('load', None)\n"
                                "        return str.__eq__(self, other)\n"
                                "    __hash__ = str.__hash__\n"
                                "def load(path):\n"
                                "    return 'loaded ' + path\n"
                                "load.__module__ = Name(__name__)\n"
                                "_load = weakref.ref(load)\n"
                                "def alive(path):\n"
                                "    return _load() is not None\n");
  const auto m = pyloader::import_script(script);
  ASSERT_EQ(m.functions.keys(), (std::vector<std::string>{"load", "alive"}));
  // alive() reads a weak reference, which does not itself keep load alive. It yields None once the
  // function is freed, so this is asserted before load is called below.
  ASSERT_TRUE(m.functions.at("alive").call_with_path("").as_bool())
      << "the listed function was freed while it was listed";
  EXPECT_EQ(m.functions.at("load").call_with_path("x").as_text(), "loaded x");
}

// Covers arrays whose memory is not plain row-major: transposed, reversed, byte-swapped,
// zero-dimensional and empty. In each case the result must hold the elements in logical order,
// whatever strides the source had.
TEST(Runtime, ArraysKeepEveryDtypeAndHonourStrides) {
  TempDir dir;
  const auto f = only_function(
      dir.write("arrays.py",
                "import numpy as np\n"
                "def arrays(p):\n"
                "    out = {}\n"
                "    for name in ['uint8', 'uint16', 'uint32', 'uint64', 'int8', 'int16', 'int32',\n"
                "                 'int64', 'float32', 'float64', 'bool']:\n"
                "        base = (np.arange(12) % 7).reshape(3, 4).astype(name)\n"
                "        out[name] = base.T\n"
                "    out['reversed'] = np.arange(10, dtype=np.int16)[::-3]\n"
                "    out['swapped'] = np.arange(6, dtype='>u2').reshape(2, 3)\n"
                "    out['volume_T'] = np.arange(24, dtype=np.float32).reshape(2, 3, 4).transpose(2, 0, 1)\n"
                "    out['scalar0d'] = np.array(5.5)\n"
                "    out['empty'] = np.zeros((0, 3), np.uint8)\n"
                "    big = (np.arange(33 * 130 * 517, dtype=np.uint32) % 65521).astype(np.uint16)\n"
                "    out['big'] = big.reshape(33, 130, 517).transpose(2, 0, 1)[:, ::-1, :]\n"
                "    return out\n"),
      "arrays");
  // The Value stays in a named variable because the references taken from it below are used until
  // the end of the test.
  const nd::Value v = f.call_with_path("p");
  const nd::Dict& d = v.as_dict();
  for (auto t : {nd::DType::u8, nd::DType::u16, nd::DType::u32, nd::DType::u64, nd::DType::i8,
                 nd::DType::i16, nd::DType::i32, nd::DType::i64, nd::DType::f32, nd::DType::f64,
                 nd::DType::boolean}) {
    // The script stores each array under numpy's own type name, so this lookup also requires
    // dtype_name to spell the types as numpy does.
    const auto& a = d.at(nd::dtype_name(t)).as_array();
    ASSERT_EQ(a.dtype(), t) << nd::dtype_name(t);
    ASSERT_EQ(a.shape(), (nd::Shape{4, 3}));
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 3; ++j) {
        // The base is 3 by 4 and the result is its transpose, so element [i,j] is base[j][i]. For
        // i=1, j=2 that is (2*4+1)%7 = 2, found at flat index 1*3+2 = 5. Values stay below 7 and
        // so fit the 8-bit types; as bool, anything but 0 becomes 1.
        const double want = (j * 4 + i) % 7;
        EXPECT_EQ(a.get_f64(i * 3 + j), t == nd::DType::boolean ? double(want != 0) : want)
            << nd::dtype_name(t) << " [" << i << "," << j << "]";
      }
  }
  // The slice [::-3] starts at the last element and has a negative stride, so the data pointer
  // lies at the end of the buffer: 9, 6, 3, 0.
  const auto& rev = d.at("reversed").as_array();
  ASSERT_EQ(rev.shape(), (nd::Shape{4}));
  EXPECT_EQ((std::vector<std::int16_t>(rev.values<std::int16_t>().begin(),
                                       rev.values<std::int16_t>().end())),
            (std::vector<std::int16_t>{9, 6, 3, 0}));
  // The source is big-endian, and the result must be in native order under the plain u16 type. On
  // a little-endian machine, bytes copied without a swap would turn the last 5 into 1280.
  const auto& sw = d.at("swapped").as_array();
  ASSERT_EQ(sw.dtype(), nd::DType::u16);
  EXPECT_EQ(sw.data<std::uint16_t>()[5], 5);
  // transpose(2, 0, 1) moves the last axis to the front, so view(k,i,j) is the original [i,j,k],
  // whose value is i*12 + j*4 + k. The last element, view(3,1,2), is 12+8+3 = 23.
  const auto& vt = d.at("volume_T").as_array();
  ASSERT_EQ(vt.shape(), (nd::Shape{4, 2, 3}));
  auto view = vt.view<float, 3>();
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(view(k, i, j), float(i * 12 + j * 4 + k));
  // A zero-dimensional array remains an array with one element; it does not turn into a plain
  // float.
  EXPECT_EQ(d.at("scalar0d").as_array().ndim(), 0);
  EXPECT_EQ(d.at("scalar0d").as_array().get_f64(0), 5.5);
  EXPECT_EQ(d.at("empty").as_array().shape(), (nd::Shape{0, 3}));
  // Large enough for the parallel, tiled path; partial tiles and a reversed axis.
  const auto& big = d.at("big").as_array();
  ASSERT_EQ(big.shape(), (nd::Shape{517, 33, 130}));
  // Element (k,i,j) comes from [32-i, j, k] of the 33 by 130 by 517 source, as the middle axis was
  // reversed after the transpose. For (0,0,0) the source index is 32*130*517 = 2150720, and modulo
  // 65521 that gives 54048. The modulus keeps the values within 16 bits.
  auto bv = big.view<std::uint16_t, 3>();
  // Differences are counted and checked once, since an expectation for each of the 2217930
  // elements would be slow and could flood the log.
  std::int64_t mismatches = 0;
  for (int k = 0; k < 517; ++k)
    for (int i = 0; i < 33; ++i)
      for (int j = 0; j < 130; ++j)
        mismatches += bv(k, i, j) != (((32 - i) * 130 + j) * 517 + k) % 65521;
  EXPECT_EQ(mismatches, 0);
}

// Checks the mapping of Python containers and scalars, including the numpy scalars that scripts
// tend to return in place of Python's own.
TEST(Runtime, NestedResultsKeepOrderAndKinds) {
  TempDir dir;
  const auto f = only_function(
      dir.write("nested.py",
                "import numpy as np\n"
                "from collections import OrderedDict\n"
                "def nested(p):\n"
                "    return {'z': 1, 'a': {'y': 2.5, 'b': None}, 't': (1, 'x'),\n"
                "            'l': [True, np.float32(1.5), np.int64(-7), np.bool_(False)],\n"
                "            3: 'int key', 's': '\\u00fc', 'od': OrderedDict([('q', 1), ('p', 2)])}\n"),
      "nested");
  const nd::Value v = f.call_with_path("p");
  const nd::Dict& d = v.as_dict();
  // Keys keep insertion order, and the integer key 3 becomes the text "3".
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"z", "a", "t", "l", "3", "s", "od"}));
  EXPECT_EQ(d.at("z").kind(), nd::Value::Kind::Int);
  EXPECT_EQ(d.at("a").as_dict().keys(), (std::vector<std::string>{"y", "b"}));
  EXPECT_EQ(d.at("a").as_dict().at("y").as_float(), 2.5);
  EXPECT_TRUE(d.at("a").as_dict().at("b").is_none());
  // Tuples have no kind of their own and compare equal to a list with the same items.
  EXPECT_EQ(d.at("t"), nd::Value(nd::List{1, "x"}));
  const auto& l = d.at("l").as_list();
  // In Python, bool is a subclass of int, so a conversion that tried int first would lose the kind
  // here. The numpy bool in l[3] must end up as the same kind.
  EXPECT_TRUE(l[0].is_bool());
  EXPECT_EQ(l[1].kind(), nd::Value::Kind::Float);
  EXPECT_EQ(l[1].as_float(), 1.5);
  EXPECT_EQ(l[2].kind(), nd::Value::Kind::Int);
  EXPECT_EQ(l[2].as_int(), -7);
  EXPECT_TRUE(l[3].is_bool());
  EXPECT_EQ(d.at("3").as_text(), "int key");
  // The script spells the letter as an escape, which Python turns into U+00FC; text arrives as
  // UTF-8, hence the two bytes C3 BC.
  EXPECT_EQ(d.at("s").as_text(), "\xC3\xBC");
  EXPECT_EQ(d.at("od").as_dict().keys(), (std::vector<std::string>{"q", "p"}));
}

// Values with no nd::Value counterpart must raise a ConversionError that says where in the result
// they sit, instead of being dropped or altered.
TEST(Runtime, UnrepresentableResultsAreClearErrors) {
  TempDir dir;
  const auto f = only_function(dir.write("bad.py",
                                         "import numpy as np\n"
                                         "def bad(kind):\n"
                                         "    if kind == 'complex': return {'v': np.zeros(3, np.complex64)}\n"
                                         "    if kind == 'half': return [np.zeros(2, np.float16)]\n"
                                         "    if kind == 'object': return {'a': {'b': object()}}\n"
                                         "    if kind == 'big': return 2 ** 70\n"
                                         "    if kind == 'keys': return {1: 'a', '1': 'b'}\n"
                                         "    if kind == 'cycle':\n"
                                         "        l = []\n"
                                         "        l.append(l)\n"
                                         "        return l\n"
                                         "    if kind == 'deep':\n"
                                         "        l = []\n"
                                         "        for _ in range(100000): l = [l]\n"
                                         "        return {'tree': l}\n"),
                               "bad");
  // kind is passed as the script function's argument and picks the value it returns; fragment must
  // occur somewhere in the error text.
  struct Case {
    const char* kind;
    const char* fragment;
  };
  // Places are written as Python subscripts on result, so ['a']['b'] leads through two
  // dictionaries. The keys 1 and '1' collide because keys become text. A list that contains itself
  // must be told apart from one that is merely too deep, and 100000 levels would exhaust the
  // native stack if they were followed by plain recursion.
  const Case cases[] = {{"complex", "result['v']: arrays of element type 'complex64'"},
                        {"half", "result[0]: arrays of element type 'float16'"},
                        {"object", "result['a']['b']: values of type 'object'"},
                        {"big", "does not fit in 64 bits"},
                        {"keys", "two keys have the same text '1'"},
                        {"cycle", "reference cycle"},
                        {"deep", "nested deeper than"}};
  for (const auto& c : cases) {
    try {
      f.call_with_path(c.kind);
      ADD_FAILURE() << c.kind << " converted";
    } catch (const ConversionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos)
          << c.kind << ": " << e.what();
    }
  }
}

// Separates the three parts of a PyError: its type, its message and its traceback. what() joins
// type and message.
TEST(Runtime, PythonErrorsCarryTypeAndTraceback) {
  TempDir dir;
  const auto script = dir.write("raising.py",
                                "def wrong_type(p):\n"
                                "    raise TypeError('bad argument ' + p)\n"
                                "\n"
                                "def missing(p):\n"
                                "    open(p + '/does/not/exist')\n");
  auto m = pyloader::import_script(script);
  try {
    m.functions.at("wrong_type").call_with_path("x");
    FAIL();
  } catch (const PyError& e) {
    EXPECT_EQ(e.type_name(), "TypeError");
    // is() matches base classes as well as the exact type, whereas type_name() gives the concrete
    // class. TypeError is thus an Exception but not an OSError.
    EXPECT_TRUE(e.is("TypeError"));
    EXPECT_TRUE(e.is("Exception"));
    EXPECT_FALSE(e.is("OSError"));
    EXPECT_EQ(e.message(), "bad argument x");
    EXPECT_STREQ(e.what(), "TypeError: bad argument x");
    EXPECT_NE(e.traceback().find("raising.py\", line 2, in wrong_type"), std::string::npos)
        << e.traceback();
    EXPECT_NE(e.traceback().find("TypeError: bad argument x"), std::string::npos);
  }
  try {
    m.functions.at("missing").call_with_path("/nonexistent");
    FAIL();
  } catch (const PyError& e) {
    // open() raises the subclass, so callers can test for OSError without listing the concrete
    // types.
    EXPECT_EQ(e.type_name(), "FileNotFoundError");
    EXPECT_TRUE(e.is("OSError"));
  }
}

// Error texts come from scripts and need not be valid Unicode. Fetching them must not raise a
// second error that hides the first.
TEST(Runtime, ErrorTextsWithLoneSurrogatesArriveWithReplacements) {
  TempDir dir;
  const auto m = pyloader::import_script(
      dir.write("surrogates.py",
                "def message(p):\n"
                "    raise ValueError('bad byte \\udc80 in ' + p)\n"
                "class Opaque(Exception):\n"
                "    def __str__(self):\n"
                "        raise RuntimeError('no text')\n"
                "def opaque(p):\n"
                "    raise Opaque()\n"));
  try {
    m.functions.at("message").call_with_path("scan.oct");
    ADD_FAILURE() << "no error";
  } catch (const PyError& e) {
    EXPECT_EQ(e.type_name(), "ValueError");
    // U+DC80 is half of a surrogate pair and has no UTF-8 form. It arrives as the replacement
    // character U+FFFD, which is EF BF BD, with the text around it intact.
    EXPECT_EQ(e.message(), "bad byte \xEF\xBF\xBD in scan.oct");
    EXPECT_STREQ(e.what(), "ValueError: bad byte \xEF\xBF\xBD in scan.oct");
    EXPECT_NE(e.traceback().find("surrogates.py\", line 2, in message"), std::string::npos)
        << e.traceback();
  }
  // A NUL in the text: what() (a C string) shows it as Python's repr does and goes on; the
  // message keeps the byte.
  try {
    // The explicit length 3 is needed because a std::string built from a bare literal would end at
    // the NUL.
    m.functions.at("message").call_with_path(std::string("a\0b", 3));
    ADD_FAILURE() << "no error";
  } catch (const PyError& e) {
    // The length counts 9 bytes for "bad byte ", 3 for the replacement character, 4 for " in " and
    // 3 for the argument, 19 in all.
    EXPECT_EQ(e.message(), std::string("bad byte \xEF\xBF\xBD in a\0b", 19));
    EXPECT_STREQ(e.what(), "ValueError: bad byte \xEF\xBF\xBD in a\\x00b");
  }
  // An exception whose text cannot be had keeps its type.
  try {
    m.functions.at("opaque").call_with_path("");
    ADD_FAILURE() << "no error";
  } catch (const PyError& e) {
    // Opaque's __str__ raises too. No message is expected here, just the type and its bases.
    EXPECT_EQ(e.type_name(), "Opaque");
    EXPECT_TRUE(e.is("Exception"));
  }
}

TEST(Runtime, ExceptionsWhoseArgumentsWouldPrintEndlesslyGetABoundedText) {
  // Forty doublings of a shared list: str() would print 2^40 items in one native call that no
  // cancel stops. The text is bounded instead, and the traceback keeps the script's frames.
  // Arguments of a usual size keep their full text.
  TempDir dir;
  // The functions reach the same growth by different ways: shared lists, shared dictionaries, a
  // list subclass that a test for the exact type would miss, and a list holding itself forty
  // times. Python's own repr prints the last one briefly, but code that followed all forty
  // references again would grow fortyfold with each level.
  const auto m = pyloader::import_script(dir.write("doubling.py",
                                                   "def doubled(p):\n"
                                                   "    l = []\n"
                                                   "    for _ in range(40):\n"
                                                   "        l = [l, l]\n"
                                                   "    raise ValueError(l)\n"
                                                   "def keyed(p):\n"
                                                   "    d = {}\n"
                                                   "    for _ in range(40):\n"
                                                   "        d = {'a': d, 'b': d}\n"
                                                   "    raise KeyError(d)\n"
                                                   "def usual(p):\n"
                                                   "    raise ValueError(list(range(1000)))\n"
                                                   "class L(list):\n"
                                                   "    pass\n"
                                                   "def subclass(p):\n"
                                                   "    l = L()\n"
                                                   "    for _ in range(40):\n"
                                                   "        l = L([l, l])\n"
                                                   "    raise OSError(l)\n"
                                                   "def wide_cycle(p):\n"
                                                   "    l = []\n"
                                                   "    l += [l] * 40\n"
                                                   "    raise ValueError(l)\n"
                                                   "def chained(p):\n"
                                                   "    l = []\n"
                                                   "    for _ in range(40):\n"
                                                   "        l = [l, l]\n"
                                                   "    try:\n"
                                                   "        raise ValueError(l)\n"
                                                   "    except ValueError as e:\n"
                                                   "        raise RuntimeError('reading failed') from e\n"));
  for (const char* name : {"doubled", "keyed", "subclass", "wide_cycle"}) {
    SCOPED_TRACE(name);
    try {
      m.functions.at(name).call_with_path("");
      ADD_FAILURE() << "no error";
    } catch (const PyError& e) {
      // The limit is a loose ceiling, not the exact length of the cut. The dots show that
      // something was left out, so a shortened text is not mistaken for a whole one.
      EXPECT_LT(e.message().size(), 20000u);
      EXPECT_NE(e.message().find("..."), std::string::npos) << e.message();
      EXPECT_NE(e.traceback().find("doubling.py\", line "), std::string::npos) << e.traceback();
      // The traceback has to end in the same bounded text as the message; formatting the raw
      // exception for it would bring the endless print back.
      EXPECT_NE(e.traceback().find(e.type_name() + ": " + e.message()), std::string::npos);
    }
  }
  // A cause with such arguments: the message is the exception's own, the traceback shows the
  // cause with its bounded text.
  try {
    m.functions.at("chained").call_with_path("");
    ADD_FAILURE() << "no error";
  } catch (const PyError& e) {
    EXPECT_EQ(e.message(), "reading failed");
    EXPECT_LT(e.traceback().size(), 20000u);
    EXPECT_NE(e.traceback().find("RuntimeError: reading failed"), std::string::npos) << e.traceback();
    // The bounds hold for the cause as well: inner lists fold to [...], and what is still too long
    // is cut with a note. The outer message is short, so the note can come from the cause alone.
    EXPECT_NE(e.traceback().find("ValueError: [[[[[[[[...], [...]], "), std::string::npos) << e.traceback();
    EXPECT_NE(e.traceback().find("... [cut: the message has "), std::string::npos);
    // This is the sentence Python prints for "raise ... from e", so the chain must survive the
    // bounding.
    EXPECT_NE(e.traceback().find("The above exception was the direct cause of the following exception"),
              std::string::npos);
  }
  try {
    m.functions.at("usual").call_with_path("");
    ADD_FAILURE() << "no error";
  } catch (const PyError& e) {
    // The whole list must come through: 2890 digits, 999 separators of two characters and two
    // brackets make 4890 characters, which is still a usual size.
    std::string all = "[0";
    for (int i = 1; i < 1000; ++i) all += ", " + std::to_string(i);
    EXPECT_EQ(e.message(), all + "]");
  }
}

// The folder mixes scripts that load, one that does not compile, one that raises while it runs,
// one without functions and a text file. One broken script must not keep the others from loading.
TEST(Runtime, BrokenScriptsAreSkippedAndReportedOthersLoad) {
  TempDir dir;
  dir.write("a_good.py", "def f(p):\n    return 1\n");
  const auto syntax = dir.write("b_syntax.py", "def g(p)\n    return 2\n");
  dir.write("c_raises.py", "raise RuntimeError('cannot start')\ndef h(p):\n    return 3\n");
  dir.write("d_good.py", "def k(p):\n    return 4\n");
  dir.write("notes.txt", "def not_a_script(p): pass\n");
  dir.write("e_nofunctions.py", "X = 1\n");
  std::vector<pyloader::ImportFailure> failures;
  // With a failure list given, broken scripts are recorded in it and the call returns normally.
  // The result maps script name to function name to function.
  const auto loaded = pyloader::load_functions(dir.path(), &failures);
  EXPECT_EQ(loaded.keys(), (std::vector<std::string>{"a_good", "d_good"}));
  EXPECT_EQ(loaded.at("d_good").at("k").call_with_path("").as_int(), 4);
  // Two entries and not three: e_nofunctions ran without error, so it is absent from the result
  // without counting as a failure, and notes.txt is no script at all. The failures come in the
  // order of the file names.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].script, "b_syntax");
  EXPECT_EQ(failures[0].error.type_name(), "SyntaxError");
  EXPECT_EQ(failures[1].script, "c_raises");
  EXPECT_EQ(failures[1].error.message(), "cannot start");

  // One script given by path: its failure is the caller's error.
  EXPECT_THROW(pyloader::load_functions(syntax), PyError);
  // A single file gives the same two-level result as a folder, keyed by its stem.
  EXPECT_EQ(pyloader::load_functions(dir.path() / "d_good.py").keys(),
            (std::vector<std::string>{"d_good"}));
  EXPECT_THROW(pyloader::load_functions(dir.path() / "missing"), std::runtime_error);
}

// Scripts called os and numpy must load under those names while "import os" and "import numpy" in
// a neighbouring script still reach the real modules.
TEST(Runtime, ScriptsNamedLikeModulesShadowNothingAndWriteNoBytecode) {
  TempDir dir;
  dir.write("os.py", "def getcwd():\n    return 'fake'\n");
  dir.write("numpy.py", "def zeros(p):\n    return 'fake'\n");
  dir.write("user.py",
            "import os, sys, numpy\n"
            "def check(p):\n"
            "    return [os.getcwd() != 'fake', hasattr(numpy, 'ndarray'),\n"
            "            any(p == e for e in sys.path)]\n");
  // The second round loads the folder again in the same interpreter, so anything the first round
  // left registered there would show.
  for (int round = 0; round < 2; ++round) {
    const auto loaded = pyloader::load_functions(dir.path());
    EXPECT_EQ(loaded.keys(), (std::vector<std::string>{"numpy", "os", "user"}));
    EXPECT_EQ(loaded.at("os").at("getcwd").call({}).as_text(), "fake");
    // check() gets the folder's own path as its argument and compares it with the entries of
    // sys.path.
    const auto r = loaded.at("user").at("check").call_with_path(dir.path().string()).as_list();
    EXPECT_TRUE(r[0].as_bool()) << "os.py shadowed the standard module";
    EXPECT_TRUE(r[1].as_bool()) << "numpy.py shadowed numpy";
    EXPECT_FALSE(r[2].as_bool()) << "the loader folder went onto sys.path";
  }
  EXPECT_FALSE(fs::exists(dir.path() / "__pycache__"));
}

// A line reading "#deleted" directly above a def hides that function, though Python still runs the
// script and defines it. Functions above the marker stay, and a script left with no function is
// missing from the result altogether.
TEST(Runtime, DeletedFunctionsAndEmptiedScriptsAreLeftOut) {
  TempDir dir;
  dir.write("mixed.py", "def keep(p):\n    return 1\n\n#deleted\ndef gone(p):\n    return 2\n");
  dir.write("all_gone.py", "x = 0\n#deleted\ndef a(p):\n    return 1\n");
  const auto loaded = pyloader::load_functions(dir.path());
  EXPECT_EQ(loaded.keys(), (std::vector<std::string>{"mixed"}));
  EXPECT_EQ(loaded.at("mixed").keys(), (std::vector<std::string>{"keep"}));
}

// A Function belongs to the import that made it: importing again gives a new function and leaves
// the old one unchanged. Its source, by contrast, depends on the file on disk.
TEST(Runtime, ReimportSeesEditsAndSourceFollows) {
  TempDir dir;
  const auto p = dir.write("edit.py", "def f(p):\n    return 1\n");
  // The handle is copied out of a temporary map that dies at the end of the statement, so it must
  // keep alive whatever it needs.
  auto first = pyloader::load_functions(p).at("edit").at("f");
  dir.write("edit.py", "def f(p):\n    return 22  # changed\n");
  auto second = pyloader::load_functions(p).at("edit").at("f");
  EXPECT_EQ(first.call_with_path("").as_int(), 1);  // the old handle still works
  EXPECT_EQ(second.call_with_path("").as_int(), 22);
  EXPECT_NE(second.source().find("# changed"), std::string::npos);
  fs::remove(p);
  // With the file gone, the source request must fail with Python's OSError rather than return an
  // older text, while calling still works because the compiled function is held in memory.
  try {
    second.source();
    ADD_FAILURE() << "source of a removed script";
  } catch (const PyError& e) {
    EXPECT_TRUE(e.is("OSError")) << e.what();
  }
  EXPECT_EQ(second.call_with_path("").as_int(), 22);  // the function itself lives on
}

// Calls from several threads at once must take and release the interpreter lock by themselves; the
// test does no locking.
TEST(Runtime, WorkerThreadsTakeTheLock) {
  TempDir dir;
  const auto f = only_function(
      dir.write("work.py",
                "import numpy as np\n"
                "def work(p):\n"
                "    return int(np.full((64, 64), int(p), np.int64).sum())\n"),
      "work");
  // One slot per thread, and the vector never changes size, so the workers share no element and
  // need no mutex for their sums.
  std::vector<std::int64_t> results(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value because the loop goes on changing it. Each call sums 64*64 copies
      // of t, so thread 3 adds 12288 twenty times and ends at 245760.
      for (int k = 0; k < 20; ++k) results[t] += f.call_with_path(std::to_string(t)).as_int();
    });
  // The main thread waits here without calling into Python. If it still held the interpreter lock
  // from the import, the workers would never get it and join would not return.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(results[t], 20 * 64 * 64 * t);
}

// Sends values into Python and back, so the two conversions are tested against each other.
TEST(Runtime, ArgumentsRoundTrip) {
  TempDir dir;
  const auto f = only_function(dir.write("echo.py",
                                         "def echo(*args, **kwargs):\n"
                                         "    return [list(args), kwargs]\n"),
                               "echo");
  const auto arr = nd::Array::from_vector<float>({2, 2}, {1.f, 2.f, 3.f, 4.f});
  // One value of each sort: none, bool, integer, float, text beyond ASCII, array and list. The
  // bool next to the integer would reveal a mix-up of the two.
  const std::vector<nd::Value> args = {nd::Value(), true, 7, 2.5, "t\xC3\xA9xt", arr,
                                       nd::List{1, "a"}};
  const nd::Dict kwargs{{"app_name", "voxmark"}, {"opts", nd::Dict{{"b", 1}, {"a", 2}}}};
  const nd::Value r = f.call(args, kwargs);
  // *args reaches the script as a tuple, which echo turns into a list, hence the comparison with
  // an nd::List built from the same values.
  EXPECT_EQ(r.as_list()[0], nd::Value(nd::List(args.begin(), args.end())));
  EXPECT_EQ(r.as_list()[1], nd::Value(kwargs));
  // The inner keys are deliberately out of alphabetical order, and their order is checked
  // separately so the result does not hang on how Dict equality treats it.
  EXPECT_EQ(r.as_list()[1].as_dict().at("opts").as_dict().keys(),
            (std::vector<std::string>{"b", "a"}));
}

}  // namespace test_runtime
