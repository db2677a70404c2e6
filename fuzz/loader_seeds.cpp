// Writes the seed corpus of fuzz_loader_result into <folder>/: inputs of the target's byte
// grammar (loader_grammar.h) that reach each kind of value once - scalars, texts with lone
// surrogates, keys of every kind, arrays of every dtype and view, deep and cyclic containers,
// other objects, and raised exceptions of every kind.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "loader_grammar.h"

namespace fs = std::filesystem;
using namespace loader_grammar;

namespace {

// Table sizes of the target (its helper code): dtypes (the last index is the structured dtype
// with a field name from the input), other objects, exception kinds.
constexpr unsigned kDtypes = 32;
constexpr unsigned kOthers = 47;
constexpr unsigned kExceptionKinds = 18;

fs::path g_dir;
int g_count = 0;

void put(const std::string& name, const Writer& w) {
  std::ofstream(g_dir / (std::to_string(g_count++) + "-" + name), std::ios::binary) << w.bytes();
}

Writer returning() {
  Writer w;
  w.u8(0).u8(0);
  return w;
}

/// An array of `dtype` and `shape` (byte codes: < 5 a length, >= 250 a huge one), filled with
/// a ramp, followed by the view steps (op, arg).
Writer& array(Writer& w, unsigned dtype, std::initializer_list<unsigned> dims, bool fortran,
              std::initializer_list<std::pair<unsigned, unsigned>> steps = {}) {
  w.op(kArray).u8(dtype).u8(dims.size());
  for (unsigned d : dims) w.u8(d);
  w.u8(fortran ? 1 : 0).u8(2).u8(steps.size());
  for (auto [op, arg] : steps) w.u8(op).u8(arg);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  fs::create_directories(g_dir);

  put("none", returning().op(kNone));
  {
    Writer w = returning();
    w.op(kList).count(7).op(kBool).u8(1).small_int(-5).small_int(INT64_MIN);
    w.op(kFloat).u64(0x7ff8000000000123ULL).op(kSpecialFloat).u8(0).op(kSpecialFloat).u8(4);
    w.text("caf\xe9");
    put("scalars", w);
  }
  for (unsigned which = 0; which < 11; ++which) put("special-float", returning().op(kSpecialFloat).u8(which));
  put("int-65-bits", returning().op(kBigInt).u16(9).raw(std::string(8, '\0') + "\x01"));
  put("int-5000-digits", returning().op(kBigInt).u16(2100).raw(std::string(2100, '\x7f')));
  put("text-surrogates", returning().op(kText).u8(1).u16(4).raw("a\xff\xfe" "b"));
  put("text-code-points", returning().op(kText).u8(2).u16(9).raw(std::string("\x00\xd8\x00" "\x41\x00\x00" "\xff\xff\x10", 9)));
  put("bytes", returning().op(kBytes).u8(0).u16(3).raw("abc"));
  put("bytearray", returning().op(kBytes).u8(1).u16(3).raw("abc"));
  {
    Writer w = returning();
    w.op(kDict).count(7);
    w.key_text("k").small_int(1);
    w.key(kKeyInt).u8(0).u8(1).text("one");  // a one-byte int
    w.key(kKeyFloat).u64(0x7ff8000000000000ULL).op(kNone);
    w.key(kKeyNone).op(kNone);
    w.key(kKeyBool).u8(1).op(kNone);
    w.key(kKeyBytes).u16(2).raw("by").op(kNone);
    w.key(kKeyTuple).count(2).key_text("a").key(kKeyInt).u8(0).u8(2).op(kNone);
    put("dict-keys", w);
  }
  put("dict-key-big-int", returning().op(kDict).count(1).key(kKeyBigInt).u16(2100).raw(std::string(2100, '\x11')).op(kNone));
  put("dict-key-numpy", returning().op(kDict).count(1).key(kKeyNumpyScalar).u8(17).u64(0).op(kNone));
  put("dict-duplicate-texts", returning().op(kDict).count(2).key_text("1").op(kNone).key(kKeyInt).u8(0).u8(1).op(kNone));
  for (unsigned k = 0; k < 5; ++k)
    put("dict-key-hostile", returning().op(kDict).count(2).key(kKeyHostile).u8(k).op(kNone).key_text("b").op(kNone));
  for (unsigned dt = 0; dt < kDtypes; ++dt) {
    Writer w = returning();
    w.op(kDict).count(1).key_text("volume");
    array(w, dt, {2, 3, 4}, false, {{kTranspose, 0}});
    put("array-dtype-" + std::to_string(dt), w);
  }
  for (unsigned step = 0; step < kStepCount; ++step)
    for (unsigned dt : {0u, 4u, 18u, 22u, 29u}) {
      Writer w = returning();
      array(w, dt, {3, 4}, dt == 18, {{step, 9}});
      put("array-step-" + std::to_string(step), w);
    }
  {
    Writer w = returning();
    array(w, 3, {4, 3}, false, {{kBroadcast, 250}, {kTranspose, 0}});
    put("array-broadcast-huge", w);
    Writer s = returning();
    array(s, 4, {4, 3}, false, {{kBroadcast, 252}});
    put("array-broadcast-huge-swapped", s);
    Writer m = returning();
    array(m, 1, {}, false, {{kBroadcast, 250}});  // 2 GiB from one byte
    put("array-broadcast-2gib", m);
  }
  put("array-shape-huge", [] { Writer w = returning(); array(w, 9, {2, 250}, false); return w; }());
  put("array-zero-size-huge", [] { Writer w = returning(); array(w, 9, {0, 250, 3}, false); return w; }());
  put("array-0d", [] { Writer w = returning(); array(w, 17, {}, false); return w; }());
  put("array-bool-bytes", [] {
    Writer w = returning();
    w.op(kArray).u8(1).u8(1).u8(4).u8(0).u8(1).u8(2).raw("\x00\x02\xff").u8(1).u8(kRetype).u8(0);
    return w;
  }());
  put("array-object", [] {
    Writer w = returning();
    w.op(kArray).u8(25).u8(1).u8(3).u8(0).u8(2).text("x").small_int(3);
    return w.u8(0);
  }());
  for (unsigned depth : {300u, 999u, 1000u, 1001u, 1300u})
    for (unsigned pattern : {0x00u, 0xE4u}) {
      Writer w = returning();
      w.op(kChain).u16(depth).u8(pattern).text("leaf");
      put("chain-" + std::to_string(depth), w);
    }
  put("cycle-list", returning().op(kList).count(2).op(kNone).op(kRef).u8(1));
  put("cycle-dict", returning().op(kDict).count(1).key_text("self").op(kRef).u8(1));
  put("shared", returning().op(kList).count(3).op(kList).count(1).small_int(1).op(kRef).u8(0).op(kRef).u8(2));
  put("wide-list", returning().op(kList).u8(255).op(kNone));
  for (unsigned dt = 0; dt < kDtypes; ++dt) put("numpy-scalar", returning().op(kNumpyScalar).u8(dt).u64(0x4142434445464748ULL));
  for (unsigned k = 0; k < kOthers; ++k) put("other-" + std::to_string(k), returning().op(kOther).u8(k).u8(200).small_int(3));
  for (unsigned k = 0; k < kExceptionKinds; ++k)
    for (unsigned depth : {0u, 200u}) {
      Writer w;
      w.u8(2).u8(depth).u8(k).u8(130);
      w.u8(1).u16(6).raw("msg\xff\xfe!");  // the text: UTF-8 with lone surrogates
      w.count(2).text("arg").op(kBigInt).u16(2100).raw(std::string(2100, '\x22'));
      put("raise-" + std::to_string(k), w);
    }
  std::printf("%d seeds in %s\n", g_count, g_dir.c_str());
  return 0;
}
