// The agent's tables from a result code to what it makes of it (a trace line,
// a cause): one row type and one lookup for all of them.
#pragma once
#include <cstddef>
#include <cstdint>

template <typename T>
struct CodeRow {
  uint32_t code;
  T value;
};

// The row of code in table, or nullptr.
template <typename T, size_t N>
const CodeRow<T>* FindCode(const CodeRow<T> (&table)[N], uint32_t code) {
  for (const CodeRow<T>& row : table)
    if (row.code == code) return &row;
  return nullptr;
}
