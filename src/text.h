// Conversions of driver text shared by the readers.
#ifndef QVN_SRC_TEXT_H_
#define QVN_SRC_TEXT_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>

namespace qvn {

// Leading signed decimal number of a node's text, trailing text ignored, as
// strtol reads it; the low 32 bits are kept. No digits give 0.
inline int32_t leading_i32(const char* text) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
}

// The leading signed decimal number of a text as strtoll reads it
// (leading blanks and a sign accepted, trailing text ignored). False when
// the text has no leading digits or the number does not fit 64 bits.
inline bool leading_i64(const char* text, int64_t* out) noexcept {
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return false;
  *out = value;
  return true;
}

// A run of `count` decimal digits; false when it is empty or does not fit
// a signed 64-bit number.
inline bool digits_i64(const char* digits, size_t count, int64_t* out) noexcept {
  if (count == 0) return false;
  int64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    int digit = digits[i] - '0';
    if (digit < 0 || digit > 9 || value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Copies src into dst[width], cut to width - 1 characters and terminated.
inline void copy_text(char* dst, size_t width, const char* src) noexcept {
  size_t n = strnlen(src, width - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The system's text for an error number (thread-safe form).
class ErrnoText {
 public:
  explicit ErrnoText(int err) noexcept : text_(strerror_r(err, buf_, sizeof buf_)) {}
  const char* c_str() const noexcept { return text_; }

 private:
  char buf_[128];
  const char* text_;
};

}  // namespace qvn

#endif  // QVN_SRC_TEXT_H_
