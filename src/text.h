// Conversions of driver text shared by the readers.
#ifndef QVN_SRC_TEXT_H_
#define QVN_SRC_TEXT_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace qvn {

// Leading signed decimal number of a node's text, trailing text ignored, as
// strtol reads it; the low 32 bits are kept. No digits give 0.
inline int32_t leading_i32(const char* text) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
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
