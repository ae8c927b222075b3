// The library's fixed patterns, compiled once per process and kept: glibc
// builds its matcher's states as a pattern runs, so a pattern compiled anew
// on every call pays for that again on every call. glibc's regexec guards
// a compiled pattern's states itself, so one kept pattern serves every
// thread.
#ifndef QVN_SRC_KEPT_PATTERN_H_
#define QVN_SRC_KEPT_PATTERN_H_

#include <regex.h>

#include "owners.h"

namespace qvn {

// A pattern compiled for the life of the process; never freed, since a
// thread may still be matching when the process ends.
struct KeptPattern {
  regex_t regex;
  int status;  // regcomp's result: the pattern is there when it is 0
};

inline KeptPattern keep_pattern(const char* pattern, int flags) noexcept {
  KeptPattern kept{};
  kept.status = ::regcomp(&kept.regex, pattern, flags);
  return kept;
}

// The compiled form of a fixed pattern for one call: the kept one, or, when
// that could not be compiled (memory ran out at its first use), one compiled
// for this call alone, as it would have been without keeping.
class FixedPattern {
 public:
  FixedPattern(const KeptPattern& kept, const char* pattern, int flags) noexcept {
    if (kept.status == 0) {
      regex_ = &kept.regex;
      return;
    }
    status_ = local_.compile(pattern, flags);
    if (status_ == 0) regex_ = local_.get();
  }
  ~FixedPattern() = default;
  FixedPattern(const FixedPattern&) = delete;
  FixedPattern& operator=(const FixedPattern&) = delete;
  FixedPattern(FixedPattern&&) = delete;
  FixedPattern& operator=(FixedPattern&&) = delete;

  // regcomp's result; get() is null unless it is 0.
  int status() const noexcept { return status_; }
  const regex_t* get() const noexcept { return regex_; }
  // The failed compilation, for regerror.
  const regex_t* failed() noexcept { return local_.get(); }

 private:
  CompiledRegex local_;
  const regex_t* regex_ = nullptr;
  int status_ = 0;
};

}  // namespace qvn

#endif  // QVN_SRC_KEPT_PATTERN_H_
