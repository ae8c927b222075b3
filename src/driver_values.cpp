/*
 * Turns the driver's codes, rates and texts into the library's values by small table lookups and
 * plain string scans. The functions keep no state between calls, and the lookups and the total
 * search leave their output untouched when they return false.
 */
#include "driver_values.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>

namespace qvn {
namespace {

const char* next_line(const char* line) noexcept {
  const char* end = strchr(line, '\n');
  return end == nullptr ? nullptr : end + 1;
}

// The card number N with which the card path ends.
unsigned long card_number(const char* card_path) noexcept {
  const char* digits = card_path + strlen(card_path);
  while (digits > card_path && isdigit(static_cast<unsigned char>(digits[-1]))) --digits;
  // A path without trailing digits leaves an empty string here, which gives 0.
  return strtoul(digits, nullptr, 10);
}

}  // namespace

bool cores_of_code(int64_t code, int32_t* out_cores) noexcept {
  static constexpr struct {
    int64_t code;
    int32_t cores;
  } kCodes[] = {{0, 1}, {12, 2}, {123, 4}};
  for (const auto& row : kCodes) {
    if (row.code == code) {
      *out_cores = row.cores;
      return true;
    }
  }
  return false;
}

// The link speed nodes give GT/s; each PCIe generation has its own rate.
int32_t generation_of_speed(double gt_per_s) noexcept {
  static constexpr struct {
    double rate;
    int32_t generation;
  } kRates[] = {{2.5, 1}, {5.0, 2}, {8.0, 3}, {16.0, 4}, {32.0, 5}, {64.0, 6}};
  for (const auto& row : kRates) {
    // Exact comparison works because each rate in the table has an exact binary form.
    if (gt_per_s == row.rate) return row.generation;
  }
  return 0;
}

bool find_total(const char* text, const char* key, uint64_t* out_total) noexcept {
  size_t key_length = strlen(key);
  for (const char* line = text; line != nullptr; line = next_line(line)) {
    // The blank keeps a longer name that begins with the key from matching, and the digit test
    // shuts out signs, which strtoull would accept.
    if (strncmp(line, key, key_length) == 0 && line[key_length] == ' ' &&
        isdigit(static_cast<unsigned char>(line[key_length + 1]))) {
      // strtoull reports overflow through errno and does not clear it on success, so an old ERANGE
      // must be removed first.
      errno = 0;
      unsigned long long total = strtoull(line + key_length + 1, nullptr, 10);
      if (errno == ERANGE) return false;
      *out_total = total;
      return true;
    }
  }
  return false;
}

void form_connector_path(char* out, size_t size, const char* card_path,
                         const char* connector) noexcept {
  // For "/sys/class/drm/card1" and "DP-1" this gives "/sys/class/drm/card1/card1-DP-1/status".
  snprintf(out, size, "%s/card%lu-%s/status", card_path, card_number(card_path), connector);
}

bool says_connected(const char* status) noexcept {
  // The whole text must match, since "disconnected" contains the word too.
  return strcmp(status, "connected") == 0;
}

}  // namespace qvn
