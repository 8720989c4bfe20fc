// PyValue: hashing, equality and debug text. Needs no interpreter
// (classification and conversion are in value_py.cpp).
#include "index/value.h"

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "index/core/structures/fx_hash.h"
#include "index/indexable.h"

namespace kavrel {

// Computes a value's hash at construction, decides equality from that stored hash first and the
// contents second, and renders values as debug text. The constructor and operator== depend on each
// other: whatever operator== treats as the same must also feed the same input to hash_cast_value,
// or the early hash test rejects it. Text flows from debug_text through cast_text to the helpers
// for floats, strings, big integers and attribute maps. The switches select by the numeric
// position of each alternative in CastValue, so reordering that variant means changing all of
// them.
uint32_t StoredIndexable::id() const {
  return owned_handle->id;
}

// -------------------------------------------------------------------- hash

uint64_t hash_cast_value(const CastValue& v, const void* iterable_identity) {
  // The caller passes iterable_identity because the container case hashes an address, not
  // contents; the other cases ignore it.
  FxHasher32 h;
  switch (v.index()) {
    case 0:
      h.write_u64(static_cast<uint64_t>(std::get<int64_t>(v)));
      break;
    case 1: {
      uint64_t bits;
      double d = std::get<double>(v);
      std::memcpy(&bits, &d, 8);
      h.write_u64(bits);
      break;
    }
    case 2:
      h.write_u64(hash_bytes64(std::get<SmallString>(v).view()));
      h.write_u32(0xFF);
      break;
    case 3:
      h.write_u32(std::get<bool>(v) ? 1 : 0);
      h.write_u32(0);
      break;
    case 4:
      // Keeps the low 32 bits of the address. Two containers may share them, which is harmless
      // because operator== then compares the full pointers.
      h.write_u32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(iterable_identity)));
      h.write_u32(0);
      break;
    case 5:
      // Hashes the Python object's address, the same identity operator== compares, so changing an
      // attribute leaves the hash as it was.
      h.write_u32(static_cast<uint32_t>(
          reinterpret_cast<uintptr_t>(std::get<StoredIndexable>(v).python_handle.get())));
      h.write_u32(0);
      break;
    case 7: {
      const BigIntValue& b = std::get<BigIntValue>(v);
      // The magnitude carries no sign, so the sign is written separately; otherwise a big integer
      // and its negation would feed the hasher the same input.
      h.write_u64(hash_bytes64(*b.magnitude));
      h.write_u32(b.negative ? 1 : 0);
      break;
    }
    default:
      break;
  }
  // Mixes in the kind, so Int 1 and Bool true differ in hash input by more than their payload. An
  // alternative handled by default contributes this tag alone.
  h.write_u32(static_cast<uint32_t>(v.index() + 1));
  return h.finish();
}

// The body reads the member primitave, not the parameter p, which has been moved from by then. For
// a container the identity is the address of its shared element storage, matching what operator==
// compares. The hash is not refreshed afterwards here, so code that replaces primitave must
// recompute it.
PyValue::PyValue(py::SharedPyRef o, CastValue p) : obj(std::move(o)), primitave(std::move(p)) {
  const void* identity = nullptr;
  if (auto* it = std::get_if<IterableValue>(&primitave)) identity = it->elements.get();
  hash = hash_cast_value(primitave, identity);
}

// Returns -1, 0 or 1. Bytes are big-endian, so memcmp on equal lengths gives numeric order, and
// the result is flipped for two negatives. For -256 (bytes 01 00) against -255 (byte FF) the
// longer magnitude gives 1, which becomes -1: -256 is the smaller.
int compare_big(const BigIntValue& a, const BigIntValue& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  // Magnitudes without leading zero bytes: the longer is the larger.
  const std::string &x = *a.magnitude, &y = *b.magnitude;
  int m = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1)
                               : std::memcmp(x.data(), y.data(), x.size());
  if (m != 0) m = m < 0 ? -1 : 1;
  return a.negative ? -m : m;
}

bool PyValue::is_nan() const {
  return kind() == ValueKind::Float && std::isnan(as_float());
}

// ---------------------------------------------------------------- equality

bool PyValue::operator==(const PyValue& other) const {
  // Equal hashes prove nothing by themselves, so the contents are still compared below. The
  // cross-kind branches count only when both hashes agree, although each hash includes its own
  // kind tag.
  if (hash != other.hash) return false;
  const CastValue& b = other.primitave;
  switch (primitave.index()) {
    case 0: {
      int64_t a = std::get<int64_t>(primitave);
      if (auto* i = std::get_if<int64_t>(&b)) return *i == a;
      if (auto* f = std::get_if<double>(&b)) return *f == static_cast<double>(a);
      if (auto* t = std::get_if<bool>(&b)) return (*t ? 1 : 0) == a;
      return false;
    }
    case 1: {
      double a = std::get<double>(primitave);
      // Floating-point comparison makes a NaN unequal to itself, even when both hashes match.
      if (auto* f = std::get_if<double>(&b)) return *f == a;
      if (auto* i = std::get_if<int64_t>(&b)) return static_cast<double>(*i) == a;
      return false;
    }
    case 2:
      if (auto* s = std::get_if<SmallString>(&b)) return *s == std::get<SmallString>(primitave);
      return false;
    case 3: {
      bool a = std::get<bool>(primitave);
      if (auto* t = std::get_if<bool>(&b)) return *t == a;
      if (auto* i = std::get_if<int64_t>(&b)) return *i == (a ? 1 : 0);
      return false;
    }
    case 4:
      // Identity, not contents: two lists with equal items are unequal unless they share the same
      // element storage.
      if (auto* it = std::get_if<IterableValue>(&b))
        return it->elements == std::get<IterableValue>(primitave).elements;
      return false;
    case 5:
      if (auto* ind = std::get_if<StoredIndexable>(&b))
        return ind->python_handle.get() == std::get<StoredIndexable>(primitave).python_handle.get();
      return false;
    case 7:
      // Outside int64, so never equal to an Int; a Float has another hash.
      if (auto* big = std::get_if<BigIntValue>(&b))
        return compare_big(*big, std::get<BigIntValue>(primitave)) == 0;
      return false;
    default:
      return false;  // Unknown equals nothing, itself included
  }
}

// --------------------------------------------------------------- debug text

namespace {

// Requires i < s.size(). On success i moves past the character; when the string ends inside a
// sequence it returns false and leaves i alone. For bytes C3 A9 the lead gives extra = 1 and cp =
// 3, then (3 << 6) | 0x29 = 0xE9, and i advances by 2.
bool decode_utf8(std::string_view s, size_t& i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  if (i + static_cast<size_t>(extra) >= s.size()) return extra == 0;
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += extra + 1;
  return true;
}

bool is_combining(uint32_t cp) {
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Zero has to leave here: it is below 1e-4 and would otherwise be printed in exponent form.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits, in scientific form: d.ddde[+-]x
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  double mag = std::fabs(d);
  // Very large and very small magnitudes keep the exponent, without a plus sign or padding: 1e16
  // gives "1e16" and 1.5e-7 gives "1.5e-7".
  if (mag >= 1e16 || mag < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append("e").append(std::to_string(exp));
    return out;
  }
  // With digits "15", 1500.0 has exp 3 and point 4, so two zeros and ".0" follow: "1500.0". For
  // 0.0015, exp is -3 and point -2, giving "0." plus two zeros plus "15". For 12.5, point 2 splits
  // "125" into "12.5".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits).append(static_cast<size_t>(point) - digits.size(), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<size_t>(point))
        .append(".")
        .append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::atomic<PrintableTest> g_printable{nullptr};

// Without an installed test, every character from U+0080 up that is not
// combining counts as printable.
bool printable(uint32_t cp) {
  PrintableTest test = g_printable.load(std::memory_order_acquire);
  return test ? test(cp) : true;
}

std::string py_ref_text(const void* p) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "Py(0x%" PRIxPTR ")", reinterpret_cast<uintptr_t>(p));
  return buf;
}

}  // namespace

void set_printable_test(PrintableTest test) noexcept {
  // Release pairs with the acquire load in printable(), so a thread that sees the new test also
  // sees what was written before it was installed. Storing null restores the default.
  g_printable.store(test, std::memory_order_release);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t begin = i;
    uint32_t cp;
    if (!decode_utf8(s, i, cp)) {
      // Skips a single byte so the loop always advances; a truncated sequence of two bytes
      // therefore yields two replacement escapes.
      i = begin + 1;
      out += "\\u{fffd}";
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if ((cp < 0x7F && cp >= 0x20) || (cp >= 0x80 && printable(cp) && !is_combining(cp))) {
      // Copies the character's original bytes, since decode_utf8 has already moved i to the next
      // one.
      out.append(s.substr(begin, i - begin));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    }
  }
  out += "\"";
  return out;
}

namespace {

std::string attributes_text(const IndexableData& data);

// Decimal digits of a big-endian magnitude (schoolbook division by 10^9).
std::string decimal_digits(const std::string& magnitude) {
  std::vector<uint32_t> words;  // base 2^32, most significant first
  // The first word takes the size % 4 leading bytes, so that the remaining words align on the low
  // end: five bytes split as 1 + 4.
  size_t lead = magnitude.size() % 4;
  uint32_t w = 0;
  for (size_t i = 0; i < magnitude.size(); ++i) {
    w = (w << 8) | static_cast<unsigned char>(magnitude[i]);
    if ((i + 1) % 4 == lead || (lead == 0 && (i + 1) % 4 == 0)) {
      words.push_back(w);
      w = 0;
    }
  }
  std::string out;
  while (!words.empty()) {
    uint64_t rem = 0;
    // One pass divides the whole number by 10^9 and leaves the next nine low digits in rem. As rem
    // stays below 10^9, each quotient fits 32 bits. For 2^32 the words {1, 0} become {0, 4} with
    // rem 294967296; the next pass yields 4, so the text is 4294967296.
    for (uint32_t& word : words) {
      uint64_t cur = (rem << 32) | word;
      word = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    while (!words.empty() && words.front() == 0) words.erase(words.begin());
    for (int k = 0; k < 9; ++k) {
      out += static_cast<char>('0' + rem % 10);
      rem /= 10;
      // Zeros are dropped only in the last group, where they would lead the number; earlier groups
      // must supply all nine digits.
      if (words.empty() && rem == 0) break;
    }
  }
  if (out.empty()) return std::string(1, '0');
  return std::string(out.rbegin(), out.rend());
}

std::string cast_text(const CastValue& v) {
  switch (v.index()) {
    case 0:
      return "Int(" + std::to_string(std::get<int64_t>(v)) + ")";
    case 1:
      return "Float(" + format_float(std::get<double>(v)) + ")";
    case 2:
      return "Str(" + debug_quote(std::get<SmallString>(v).view()) + ")";
    case 3:
      return std::string("Bool(") + (std::get<bool>(v) ? "true" : "false") + ")";
    case 4: {
      const auto& it = std::get<IterableValue>(v);
      // Indexed by the numeric value of it.kind, so the order must follow that enum.
      static const char* const kKinds[] = {"List", "Dict", "Tuple", "Set"};
      return std::string("Iterable(") + kKinds[static_cast<int>(it.kind)] + "(" +
             py_ref_text(it.container.get()) + "))";
    }
    case 7:
      return "Int(" + std::string(std::get<BigIntValue>(v).negative ? "-" : "") +
             decimal_digits(*std::get<BigIntValue>(v).magnitude) + ")";
    case 5: {
      const auto& ind = std::get<StoredIndexable>(v);
      // Nested objects show their id and map size, not their values, so objects that refer to each
      // other cannot cause endless recursion.
      return "Ind(StoredIndexable { python_handle: " + py_ref_text(ind.python_handle.get()) +
             ", owned_handle: IndexAPI { id: " + std::to_string(ind.owned_handle->id) +
             ", attributes: " + attributes_text(*ind.owned_handle) + " } })";
    }
    default:
      return "Unknown";
  }
}

std::string attributes_text(const IndexableData& data) {
  // Attribute maps may be shared with other threads; a poisoned or busy map is
  // shown by its size only.
  auto map = data.attributes->lock("cannot read from indexable");
  return std::string(map->is_small() ? "SmallMap" : "Map") + "(" + std::to_string(map->size()) +
         " entries)";
}

}  // namespace

// Prints addresses and stored data without calling into Python; for an indexable it does take the
// attribute map's lock.
std::string PyValue::debug_text() const {
  std::string obj_text = obj ? "Some(" + py_ref_text(obj.get()) + ")" : "None";
  return "PyValue { obj: " + obj_text + ", primitave: " + cast_text(primitave) +
         ", hash: " + std::to_string(hash) + " }";
}

}  // namespace kavrel
