// The engine's command records reached by named fields: each line of records.def gives the offset
// constant (disk::kId) and the typed field (disk::id) in the record's namespace. A field of 1, 2, 4
// or 8 bytes is read and written little-endian with get and put; any field's bytes start at at.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace quorl {

template <uint32_t Offset, uint32_t Width>
struct Field {
  static constexpr uint32_t offset = Offset, width = Width;
};

template <uint32_t Width>
using FieldValue = std::conditional_t<Width == 1, uint8_t,
                   std::conditional_t<Width == 2, uint16_t, std::conditional_t<Width == 4, uint32_t, uint64_t>>>;

template <uint32_t O, uint32_t W>
FieldValue<W> get(const uint8_t* record, Field<O, W>) {
  static_assert(W == 1 || W == 2 || W == 4 || W == 8, "a number field is 1, 2, 4 or 8 bytes");
  FieldValue<W> v = 0;
  for (uint32_t i = W; i-- > 0;) v = FieldValue<W>((v << 8) | record[O + i]);
  return v;
}

template <uint32_t O, uint32_t W>
void put(uint8_t* record, Field<O, W>, FieldValue<W> value) {
  static_assert(W == 1 || W == 2 || W == 4 || W == 8, "a number field is 1, 2, 4 or 8 bytes");
  for (uint32_t i = 0; i < W; ++i) record[O + i] = uint8_t(uint64_t(value) >> (8 * i));
}

// Element `index` of a list field.
template <uint32_t O, uint32_t W>
FieldValue<W> get(const uint8_t* record, Field<O, W>, size_t index) {
  return get(record + W * index, Field<O, W>{});
}
template <uint32_t O, uint32_t W>
void put(uint8_t* record, Field<O, W>, size_t index, FieldValue<W> value) {
  put(record + W * index, Field<O, W>{}, value);
}

template <uint32_t O, uint32_t W>
uint8_t* at(uint8_t* record, Field<O, W>) { return record + O; }
template <uint32_t O, uint32_t W>
const uint8_t* at(const uint8_t* record, Field<O, W>) { return record + O; }

// A text field: its bytes up to the first zero, the whole field when it holds none.
template <uint32_t O, uint32_t W>
std::string text(const uint8_t* record, Field<O, W>) {
  const char* p = reinterpret_cast<const char*>(record + O);
  return std::string(p, strnlen(p, W));
}
// A text that runs to the end of a record of `size` bytes: up to its zero byte, never past the
// record or `max` bytes.
inline std::string recordText(const uint8_t* record, uint32_t size, uint32_t at, uint32_t max = 0xFFFFFFFFu) {
  if (!record || at >= size) return {};
  const char* p = reinterpret_cast<const char*>(record + at);
  return std::string(p, strnlen(p, std::min<size_t>(size - at, max)));
}
template <uint32_t O, uint32_t W>
std::string recordText(const uint8_t* record, uint32_t size, Field<O, W>, uint32_t max = 0xFFFFFFFFu) {
  return recordText(record, size, O, max);
}

// Records held in containers (std::array, std::vector).
template <class C, uint32_t O, uint32_t W>
auto get(const C& record, Field<O, W> f) -> decltype(get(record.data(), f)) { return get(record.data(), f); }
template <class C, uint32_t O, uint32_t W>
auto put(C& record, Field<O, W> f, FieldValue<W> value) -> decltype(put(record.data(), f, value)) {
  put(record.data(), f, value);
}
template <class C, uint32_t O, uint32_t W>
auto get(const C& record, Field<O, W> f, size_t index) -> decltype(get(record.data(), f, index)) {
  return get(record.data(), f, index);
}
template <class C, uint32_t O, uint32_t W>
auto put(C& record, Field<O, W> f, size_t index, FieldValue<W> value)
    -> decltype(put(record.data(), f, index, value)) {
  put(record.data(), f, index, value);
}
template <class C, uint32_t O, uint32_t W>
auto at(C& record, Field<O, W> f) -> decltype(at(record.data(), f)) { return at(record.data(), f); }
template <class C, uint32_t O, uint32_t W>
auto text(const C& record, Field<O, W> f) -> decltype(text(record.data(), f)) { return text(record.data(), f); }

#define QUORL_FIELD(record, constant, field, offset, width, meaning) \
  namespace record {                                                  \
  constexpr uint32_t constant = offset;                               \
  constexpr Field<offset, width> field{};                             \
  }
#include "quorl/records.def"
#undef QUORL_FIELD

}  // namespace quorl
