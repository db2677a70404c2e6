#pragma once
// The byte grammar of the loader-result fuzz target, shared by the target (which reads it) and
// the seed generator (which writes it). Every byte string is a valid input: a selector byte is
// taken modulo its table's size, and reading past the end gives zero bytes, so an input that
// ends early finishes as None values.
//
//   input   := mode:u8 depth:u8 node          mode % 3 == 2: the script raises `node` as an
//                                              exception (see Exception), from `depth` frames
//                                              down; otherwise it returns `node`
//   node    := op:u8 ...                       op % kOpCount, as below
//   key     := op:u8 ...                       op % kKeyCount (dictionary keys)
//   count   := c:u8                            c < 200: c % 8; else (c - 200) * 16 items
//
// Numbers are little-endian. Arrays: dtype:u8 ndim:u8 dims:u8... order:u8 fill view-steps; see
// the target for the details of each step.

#include <cstddef>
#include <cstdint>
#include <string>

namespace loader_grammar {

enum Op : std::uint8_t {
  kNone,          //
  kBool,          // b:u8
  kSmallInt,      // width:u8 (1..8 bytes) bytes        signed, sign-extended
  kBigInt,        // len:u16 bytes                       signed little-endian, any length
  kFloat,         // bits:u64                            any double: NaN payloads, subnormals
  kSpecialFloat,  // which:u8                            NaN, +-inf, -0.0, extremes
  kText,          // mode:u8 len:u16 bytes               Latin-1 / UTF-8 with lone surrogates /
                  //                                     code points (3 bytes each)
  kBytes,         // mode:u8 len:u16 bytes               bytes or bytearray
  kList,          // count node...
  kTuple,         // count node...
  kDict,          // count (key node)...
  kArray,         // see Array below
  kNumpyScalar,   // dtype:u8 bytes                      one element of that dtype
  kRef,           // which:u8                            odd: an enclosing list or dict (a
                  //                                     cycle); even: an object made before,
                  //                                     counted back from the last (shared)
  kChain,         // depth:u16 pattern:u8 node           `depth` wrappers (list, tuple, dict,
                  //                                     OrderedDict) around node
  kOther,         // kind:u8 n:u8 node                   another Python object: mappings,
                  //                                     sequences, scalars, hostile objects
  kOpCount
};

enum KeyOp : std::uint8_t {
  kKeyText,         // as kText
  kKeyInt,          // as kSmallInt
  kKeyBigInt,       // as kBigInt
  kKeyFloat,        // as kFloat
  kKeyNone,         //
  kKeyBool,         // b:u8
  kKeyBytes,        // as kBytes
  kKeyTuple,        // count key...
  kKeyNumpyScalar,  // as kNumpyScalar
  kKeyHostile,      // kind:u8                           str() raises, is no str, has lone
                    //                                   surrogates, or empties the dict
  kKeyCount
};

/// Array := dtype:u8 ndim:u8 dim:u8 x ndim order:u8 fill:u8 [fill bytes] steps:u8 step...
/// dim bytes >= 250 declare a dimension of 2^(20 + 4 * (b - 250)) elements, which no machine
/// can allocate; an array of dtype object gets its elements as nodes.
/// step := op:u8 arg:u8                           a view or a subclass; see the target.
enum ArrayStep : std::uint8_t {
  kTranspose,
  kFlip,         // axis
  kSlice,        // axis, step (negative too), start
  kSwapAxes,     // axes
  kBroadcast,    // a leading axis; arg >= 250: a huge one
  kSlidingWindow,
  kNewAxis,
  kRealImag,     // complex: .real / .imag (strided float views)
  kField,        // structured: one field (strided, unaligned views)
  kByteSwapView, // same values' bytes seen in the other byte order
  kRetype,       // another dtype of the same item size (raw bytes kept: bool from 2, NaNs)
  kReadOnly,
  kUnaligned,    // a copy at an odd address
  kDiagonal,
  kSubclass,     // masked array, matrix, record array
  kEmptySlice,
  kStepCount
};

/// Exception := kind:u8 n:u8 text-node args:count node...
/// (kinds: ValueError, KeyError, OSError, Unicode decode/encode errors with any positions,
/// exceptions whose str() raises or is no str, a class whose name is unreadable, exception
/// groups, __context__ cycles, long __cause__ chains, SystemExit, KeyboardInterrupt, notes,
/// a raised object that is no exception)

/// Writes inputs of the grammar (the seed generator).
class Writer {
 public:
  Writer& u8(unsigned v) { out_ += static_cast<char>(v & 0xFF); return *this; }
  Writer& u16(unsigned v) { return u8(v).u8(v >> 8); }
  Writer& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<unsigned>(v >> (8 * i)));
    return *this;
  }
  Writer& raw(const std::string& s) { out_ += s; return *this; }
  Writer& op(Op o) { return u8(o); }
  Writer& key(KeyOp o) { return u8(o); }
  /// count := c < 200 -> c % 8 items.
  Writer& count(unsigned n) { return u8(n); }
  Writer& text(const std::string& latin1) { return op(kText).u8(0).u16(latin1.size()).raw(latin1); }
  Writer& key_text(const std::string& latin1) {
    return key(kKeyText).u8(0).u16(latin1.size()).raw(latin1);
  }
  Writer& small_int(std::int64_t v) { return op(kSmallInt).u8(7).u64(static_cast<std::uint64_t>(v)); }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

}  // namespace loader_grammar
