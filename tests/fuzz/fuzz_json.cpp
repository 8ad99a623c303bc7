// The JSON reader on arbitrary bytes: the whole-value walk, the skip path and a record
// read. No crash, no recursion (the reader keeps its own depth), and every failure
// carries a position inside the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/json/reader.h"
#include "util/json/record.h"

using namespace zentoq::json;

namespace {

// Keeps only the error of a read, so that reads of different value types can all serve as
// callbacks returning Result<void>.
template <typename T>
Result<void> drop(Result<T> v) {
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

constexpr std::string_view kFields[] = {"a", "b", "c"};
constexpr std::string_view kVariants[] = {"Cosine", "Euclidean", "DotProduct"};

void check(const Reader& r, const Error& e, std::string_view text) {
  if (e.message.empty() || e.position.line == 0) std::abort();
  // An offset equal to the size is allowed: input that ends too early fails right at its end.
  if (r.offset() > text.size()) std::abort();
}

// Walks any value with an explicit stack of open containers.
void walk(std::string_view text) {
  Reader r(text);
  // `open` and `first` are stacks pushed and popped together: the bracket of each open container,
  // and 1 until its first element or member has been asked for. Nesting therefore grows these
  // strings, not the call stack.
  std::string open;
  std::string first;
  auto fail = [&](const Error& e) { check(r, e, text); };
  for (;;) {
    int c = r.peek_significant();
    Result<void> step;
    if (c == '[' || c == '{') {
      step = r.enter_peeked();
      if (!step) return fail(step.error());
      open.push_back(static_cast<char>(c));
      first.push_back(1);
    } else if (c == '"') {
      auto s = r.read_string();
      if (!s) return fail(s.error());
    } else if (c == 't' || c == 'f') {
      auto b = r.read_bool();
      if (!b) return fail(b.error());
    } else if (c == 'n') {
      auto n = r.read_null();
      if (!n) return fail(n.error());
    } else {
      // Anything else, a stray ']' for example, is left to the number read to refuse.
      auto n = r.read_number("a number");
      if (!n) return fail(n.error());
    }
    // Close finished containers, then position on the next value.
    for (;;) {
      // After the 1 in [[1]] this loop runs three times: it closes the inner array, then the outer
      // one, then finds the stack empty and finishes.
      if (open.empty()) {
        auto f = r.finish();
        if (!f) fail(f.error());
        return;
      }
      // The flag goes through a local bool because the stack holds chars, and is stored back
      // because the call may change it.
      bool f = first.back() != 0;
      auto more = open.back() == '[' ? r.next_element(f) : r.next_member(f);
      first.back() = f ? 1 : 0;
      if (!more) return fail(more.error());
      if (*more) {
        // A member's name and colon are consumed here, so the outer loop always starts at a value.
        if (open.back() == '{') {
          auto name = r.read_name();
          if (!name) return fail(name.error());
          auto col = r.colon();
          if (!col) return fail(col.error());
        }
        break;
      }
      auto end = open.back() == '[' ? r.end_array() : r.end_object();
      if (!end) return fail(end.error());
      open.pop_back();
      first.pop_back();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  walk(text);
  {
    Reader r(text);
    auto s = r.skip_value();
    // Finishing only after a successful skip keeps the first error.
    if (s) s = r.finish();
    if (!s) check(r, s.error(), text);
  }
  {
    Reader r(text);
    auto e = read_record(r, RecordShape{"Fuzz", kFields}, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0:
          return read_id_map(r, [&](uint64_t) { return drop(r.read_u32()); });
        case 1:
          return drop(read_unit_variant(r, kVariants));
        default:
          return read_array(r, [&]() { return drop(r.read_f32()); });
      }
    });
    if (!e) check(r, e.error(), text);
  }
  return 0;
}
