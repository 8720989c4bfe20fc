// PyValue: hashing, equality and debug text. Needs no interpreter
// (classification and conversion are in value_py.cpp).
#include "index/core/objects/value.h"

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "index/core/objects/indexable.h"
#include "index/core/structures/fx_hash.h"

namespace kavrel {

// Hashes a classified value once at construction, compares values by that hash before their
// payloads, and renders them as debug text. Hashing, equality and text each switch on the
// variant's index, so a new alternative needs a case in all three. For text, debug_text() calls
// cast_text(), which sends strings through debug_quote(), big integers through decimal_digits()
// and keyed values through keyed_text(), where the key bytes are decoded back into dates and
// times. The printable test is a process-wide atomic pointer that debug_quote() consults.
uint32_t StoredIndexable::id() const {
  return native_part->id;
}

// -------------------------------------------------------------------- hash

uint64_t hash_cast_value(const CastValue& v, const void* iterable_identity) {
  // Each case feeds the payload and the shared tail feeds index() + 1. Unknown (index 6) takes the
  // default branch, so its code 7 is all that it feeds.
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
      // The cast keeps the low 32 bits of the address, so two containers can collide on a 64-bit
      // platform; operator== settles that by comparing whole pointers.
      h.write_u32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(iterable_identity)));
      h.write_u32(0);
      break;
    case 5:
      h.write_u32(static_cast<uint32_t>(
          reinterpret_cast<uintptr_t>(std::get<StoredIndexable>(v).python_handle.get())));
      h.write_u32(0);
      break;
    case 7: {
      const BigIntValue& b = std::get<BigIntValue>(v);
      h.write_u64(hash_bytes64(*b.magnitude));
      // The sign is not part of the magnitude bytes, so it is fed separately to tell a big number
      // from its negative.
      h.write_u32(b.negative ? 1 : 0);
      h.write_u32(b.denominator_size);
      break;
    }
    case 8:
      h.write_u64(hash_bytes64(std::get<KeyedValue>(v).key.view()));
      h.write_u32(0xFE);
      break;
    default:
      break;
  }
  h.write_u32(static_cast<uint32_t>(v.index() + 1));
  return h.finish();
}

// The identity must come from the member `primitave`, because `p` has already been moved from
// here. Copies share the elements pointer and so keep hash and equality, while two lists
// classified separately have different pointers even with equal contents.
PyValue::PyValue(py::SharedPyRef o, CastValue p) : obj(std::move(o)), primitave(std::move(p)) {
  const void* identity = nullptr;
  if (auto* it = std::get_if<IterableValue>(&primitave)) identity = it->elements.get();
  hash = hash_cast_value(primitave, identity);
}

// Callers check is_number() first: a non-numeric kind would reach as_float(), whose std::get
// throws. A big number brings its key ready-made in two halves.
NumKey numeric_key(const PyValue& v) {
  switch (v.kind()) {
    case ValueKind::Int:
      return NumKey::of_int(v.as_int());
    case ValueKind::BigInt:
      return NumKey{v.as_big().key_hi, v.as_big().key_lo};
    default:
      return NumKey::of_double(v.as_float());
  }
}

bool PyValue::is_nan() const {
  return kind() == ValueKind::Float && std::isnan(as_float());
}

// ---------------------------------------------------------------- equality

// The kind is part of the hash, so values of two kinds meet here only when
// their hashes collide, and then they differ: 1, 1.0 and True are three values.
bool PyValue::operator==(const PyValue& other) const {
  // Comparing the cached hashes rejects nearly all unequal pairs without touching a payload. The
  // index check must precede the switch, since std::get on `b` throws if the alternatives differ.
  if (hash != other.hash || primitave.index() != other.primitave.index()) return false;
  const CastValue& b = other.primitave;
  switch (primitave.index()) {
    case 0:
      return std::get<int64_t>(b) == std::get<int64_t>(primitave);
    case 1:
      // IEEE comparison makes NaN unequal to itself, even though the hashes match.
      return std::get<double>(b) == std::get<double>(primitave);
    case 2:
      return std::get<SmallString>(b) == std::get<SmallString>(primitave);
    case 3:
      return std::get<bool>(b) == std::get<bool>(primitave);
    case 4:
      return std::get<IterableValue>(b).elements == std::get<IterableValue>(primitave).elements;
    case 5:
      return std::get<StoredIndexable>(b).python_handle.get() ==
             std::get<StoredIndexable>(primitave).python_handle.get();
    case 7:
      return compare_big(std::get<BigIntValue>(b), std::get<BigIntValue>(primitave)) == 0;
    case 8:
      return std::get<KeyedValue>(b).key == std::get<KeyedValue>(primitave).key;
    default:
      return false;  // Unknown equals nothing, itself included
  }
}

// --------------------------------------------------------------- debug text

namespace {

// Decodes the code point at `i`, which must be below s.size(), and moves `i` past it. The lead
// byte alone gives the length and continuation bytes are not checked: C3 A9 gives 3, then (3 << 6)
// | 0x29 = 0xE9.
bool decode_utf8(std::string_view s, size_t& i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  // A sequence cut off by the end of the text fails here before `i` moves, so the caller still
  // knows where it began.
  if (i + static_cast<size_t>(extra) >= s.size()) return extra == 0;
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += extra + 1;
  return true;
}

// A combining mark printed raw would attach to the character before it, perhaps the opening quote,
// so debug_quote() escapes these ranges.
bool is_combining(uint32_t cp) {
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

// Takes the shortest digits and the exponent from to_chars, then places the point itself. NaN,
// infinities and zero return early because they have no useful digits and exponent to rearrange.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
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
  // Very large and very small magnitudes keep an exponent, without plus sign or padding: 1.5e20
  // stays "1.5e20" and 0.00001 becomes "1e-5".
  if (mag >= 1e16 || mag < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append("e").append(std::to_string(exp));
    return out;
  }
  // With digits "123456" and exp 2, point is 3 and gives 123.456. Digits "15" with exp 3 are
  // padded to 1500.0, and digits "12" with exp -4 give point -3, so three zeros follow "0." to
  // make 0.00012.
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

// The release store pairs with the acquire load in printable(), so a thread that sees the pointer
// also sees what was written before it was installed. Passing null restores the default.
void set_printable_test(PrintableTest test) noexcept {
  g_printable.store(test, std::memory_order_release);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t begin = i;
    uint32_t cp;
    // On failure one byte is skipped and one replacement escape written, so a truncated tail of
    // two bytes can yield two escapes and the loop still advances.
    if (!decode_utf8(s, i, cp)) {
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
      // Copies the source bytes instead of encoding `cp` again.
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
std::string decimal_digits(std::string_view magnitude) {
  std::vector<uint32_t> words;  // base 2^32, most significant first
  // The first word takes the odd bytes so that the later ones are whole: five bytes give lead 1,
  // and words close after bytes 1 and 5.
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
    for (uint32_t& word : words) {
      // `rem` is below 10^9, so `cur` fits in 64 bits and the quotient fits back in 32.
      uint64_t cur = (rem << 32) | word;
      word = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    while (!words.empty() && words.front() == 0) words.erase(words.begin());
    // Each pass yields nine digits, lowest first, zeros included; only the last chunk stops early,
    // which drops leading zeros. 2^32 gives 294967296, then 4, and reversing makes 4294967296.
    for (int k = 0; k < 9; ++k) {
      out += static_cast<char>('0' + rem % 10);
      rem /= 10;
      if (words.empty() && rem == 0) break;
    }
  }
  if (out.empty()) return std::string(1, '0');
  return std::string(out.rbegin(), out.rend());
}

constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;
// Signed values are stored with 2^63 added so that their unsigned bytes sort in signed order.
// Subtracting it wraps modulo 2^64 and restores negatives.
constexpr uint64_t kSignBias = uint64_t{1} << 63;

// The key must hold at least at + bytes bytes, as nothing here checks it, and `bytes` may be at
// most 8.
uint64_t read_be(std::string_view key, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(key[at + i]);
  return v;
}

std::string two_digits(int64_t v) {
  return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

// "2026-12-15" for a proleptic ordinal.
std::string date_text(int64_t ordinal) {
  // Counts days from 1 March of year 0, so a leap day ends its year. Ordinal 719163 gives z =
  // 719468, era 4, yoe 369, doy 306 and mp 10, which is 1970-01-01.
  const int64_t z = ordinal - 719163 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the added one.
  const int64_t y = yoe + era * 400 + (m <= 2);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRId64 "-%02" PRId64, y, m, d);
  return buf;
}

// "10:30:00" or "10:30:00.000250" (hours may pass 23 for a shifted aware time).
std::string clock_text(int64_t micros) {
  std::string out = micros < 0 ? "-" : "";
  // Negating in unsigned arithmetic avoids overflow for the smallest int64_t.
  const uint64_t a =
      micros < 0 ? uint64_t{0} - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  const uint64_t us = a % 1000000, secs = a / 1000000;
  if (secs / 3600 < 10) out += '0';
  out += std::to_string(secs / 3600);
  out += ':';
  out += two_digits(static_cast<int64_t>(secs / 60 % 60));
  out += ':';
  out += two_digits(static_cast<int64_t>(secs % 60));
  if (us != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06" PRIu64, us);
    out += buf;
  }
  return out;
}

// Plain division rounds toward zero; flooring keeps the time of day non-negative. An instant of -1
// microsecond is day -1 at 23:59:59.999999, not day 0 at a negative time.
int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The digits past the microsecond of an instant key that carries them (5
// bytes of attoseconds after the `at` bytes of the datetime, as value_py.cpp
// writes them for pandas and NumPy instants); the microseconds themselves, which clock_text leaves
// out when they are zero, come first then.
std::string sub_micro_text(std::string_view key, size_t at) {
  if (key.size() < at + 5) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012" PRIu64, read_be(key, at, 5));
  std::string digits(buf);
  // In groups of three, as pandas and NumPy print nano-, pico-, femto- and
  // attoseconds.
  while (digits.size() > 3 && digits.compare(digits.size() - 3, 3, "000") == 0)
    digits.resize(digits.size() - 3);
  // `at` also tells the layouts apart: 10 is a naive key with the microsecond of the day at byte
  // 5, and 9 an aware key with the biased instant at byte 1.
  const int64_t micros = at == 10 ? static_cast<int64_t>(read_be(key, 5, 5))
                                  : static_cast<int64_t>(read_be(key, 1, 8) - kSignBias);
  // Seven nanoseconds past a whole second are 007000000000 attoseconds, trimmed to "007", so the
  // text ends in ".000000007".
  return (micros % 1000000 == 0 ? ".000000" : "") + digits;
}

std::string keyed_text(const KeyedValue& k) {
  const std::string_view key = k.key.view();
  switch (k.family()) {
    case KeyFamily::None:
      return "None";
    case KeyFamily::Enum:
      // The address is printed and never dereferenced, so no interpreter is needed.
      return "Enum(" + py_ref_text(reinterpret_cast<const void*>(read_be(key, 1, 8))) + ")";
    case KeyFamily::Bytes: {
      std::string out = "Bytes(b\"";
      for (char c : key.substr(1)) {
        // Going through unsigned char stops a byte such as 0xE9 from being sign-extended when
        // printed as \xe9.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\r') {
          out += "\\r";
        } else if (u >= 0x20 && u < 0x7F) {
          out += c;
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", u);
          out += buf;
        }
      }
      return out + "\")";
    }
    case KeyFamily::Date:
      return "Date(" + date_text(static_cast<int64_t>(read_be(key, 1, 4))) + ")";
    case KeyFamily::DateTime:
      return "DateTime(" + date_text(static_cast<int64_t>(read_be(key, 1, 4))) + "T" +
             clock_text(static_cast<int64_t>(read_be(key, 5, 5))) + sub_micro_text(key, 10) + ")";
    case KeyFamily::DateTimeAware: {
      // The instant, shown in UTC.
      const int64_t instant = static_cast<int64_t>(read_be(key, 1, 8) - kSignBias);
      const int64_t day = floor_div(instant, kMicrosPerDay);
      return "DateTime(" + date_text(day) + "T" + clock_text(instant - day * kMicrosPerDay) +
             sub_micro_text(key, 9) + "+00:00)";
    }
    case KeyFamily::Time:
      return "Time(" + clock_text(static_cast<int64_t>(read_be(key, 1, 5))) + ")";
    case KeyFamily::TimeAware:
      return "Time(" + clock_text(static_cast<int64_t>(read_be(key, 1, 8) - kSignBias)) + "+00:00)";
    case KeyFamily::TimeDelta: {
      // As str(timedelta): "-1 day, 23:59:59", "2 days, 0:00:01.500000", "0:00:00".
      const int64_t days = static_cast<int64_t>(read_be(key, 1, 4)) - (int64_t{1} << 31);
      // The microseconds are never negative, as the days carry the sign: minus one second is day
      // -1 with 86399000000 microseconds, shown as "-1 day, 23:59:59".
      const uint64_t micros = read_be(key, 5, 5);
      std::string out = "TimeDelta(";
      if (days != 0) out += std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
      const uint64_t secs = micros / 1000000;
      // Hours are not padded here, unlike in clock_text().
      out += std::to_string(secs / 3600) + ":" + two_digits(static_cast<int64_t>(secs / 60 % 60)) +
             ":" + two_digits(static_cast<int64_t>(secs % 60));
      if (micros % 1000000 != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%06" PRIu64, micros % 1000000);
        out += buf;
      }
      return out + ")";
    }
  }
  return "Unknown";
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
      // Indexed by IterableKind, so the names must stay in the order of that enum.
      static const char* const kKinds[] = {"List", "Dict", "Tuple", "Set"};
      return std::string("Iterable(") + kKinds[static_cast<int>(it.kind)] + "(" +
             py_ref_text(it.container.get()) + "))";
    }
    case 7: {
      const BigIntValue& b = std::get<BigIntValue>(v);
      const std::string sign = b.negative ? "-" : "";
      if (b.is_rational())
        return "Rational(" + sign + decimal_digits(b.numerator()) + "/" +
               decimal_digits(b.denominator()) + ")";
      return "Int(" + sign + decimal_digits(*b.magnitude) + ")";
    }
    case 8:
      return keyed_text(std::get<KeyedValue>(v));
    case 5: {
      const auto& ind = std::get<StoredIndexable>(v);
      // Attributes are summarised by count, so objects that refer to each other cannot make this
      // recurse without end.
      return "Ind(StoredIndexable { python_handle: " + py_ref_text(ind.python_handle.get()) +
             ", owned_handle: IndexAPI { id: " + std::to_string(ind.native_part->id) +
             ", attributes: " + attributes_text(*ind.native_part) + " } })";
    }
    default:
      return "Unknown";
  }
}

std::string attributes_text(const IndexableData& data) {
  // Attribute maps may be shared with other threads; a poisoned or busy map is
  // shown by its size only.
  auto map = data.attributes->lock("cannot read from indexable");
  // Both reads happen under one guard, so form and size describe the same state of the map.
  return std::string(map->is_small() ? "SmallMap" : "Map") + "(" + std::to_string(map->size()) +
         " entries)";
}

}  // namespace

// Shows the hash cached at construction instead of computing it again.
std::string PyValue::debug_text() const {
  std::string obj_text = obj ? "Some(" + py_ref_text(obj.get()) + ")" : "None";
  return "PyValue { obj: " + obj_text + ", primitave: " + cast_text(primitave) +
         ", hash: " + std::to_string(hash) + " }";
}

}  // namespace kavrel
