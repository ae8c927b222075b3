// What the fuzz targets share. Each target's process enters a private mount
// namespace once, before libFuzzer starts a thread, and puts the virtual GPU
// at the driver's real paths; each input then rewrites the files that the
// library reads and calls the library as a program would. A finding is a
// sanitizer report, a leak, a descriptor left open, or a violation of the
// target's model of the right answer, which aborts so that libFuzzer keeps
// the input as a crash artifact.
#ifndef QVN_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define QVN_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "sandbox.h"
#include "scenario.h"

namespace qvnfuzz {

// The machine of the whole run, started by a target's LLVMFuzzerInitialize.
// Plain: the scenario's files on a tmpfs, which rewrite() changes in place;
// otherwise the driver model serves them. Exits when no sandbox can start.
qvnsim::Sandbox& start_machine(const qvnsim::Scenario& scenario, bool plain);
qvnsim::Sandbox& machine();

// Frame one input: begin_input empties the trace log and the console lines;
// end_input finds a descriptor that the input's calls left open.
void begin_input();
void end_input();

// The library's console lines since begin_input or the last take_console.
std::string take_console();

// A target that cannot set up its machine: says why and exits.
[[noreturn]] void cannot_start(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A model violation: says what was wrong and aborts.
[[noreturn]] void violation(const char* format, ...) __attribute__((format(printf, 1, 2)));
void expect(bool holds, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces a file's bytes in place: the same inode, so bind mounts, maps and
// watches of it stay.
void rewrite(const std::string& path, std::string_view bytes);
void rewrite_at(const std::string& path, uint64_t offset, std::string_view bytes);
std::string read_whole(const std::string& path);

// True when the text holds a terminator within its first `width` bytes.
inline bool terminated(const char* text, size_t width) {
  return memchr(text, '\0', width) != nullptr;
}

// True when each of the `size` bytes at `memory` is `fill`: what a caller
// set there stayed.
inline bool all_bytes(const void* memory, size_t size, unsigned char fill) {
  const unsigned char* bytes = static_cast<const unsigned char*>(memory);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != fill) return false;
  }
  return true;
}

// Reads an input from its front, so that a seed file reads in order: numbers
// little-endian, byte runs counted by a leading length. Past the end every
// read gives zeros or nothing.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  uint8_t byte();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  std::string bytes(size_t count);  // up to count bytes
  std::string counted();            // one length byte, then that many bytes
  std::string counted16();          // two length bytes, then that many bytes
  std::string rest();

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A caller's record or buffer in memory of exactly its size, every byte set
// to `fill`, so that AddressSanitizer reports any access past its end.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using Exact = std::unique_ptr<T, FreeDeleter>;

template <typename T>
Exact<T> exact(unsigned char fill, size_t size = sizeof(T)) {
  void* memory = malloc(size);
  if (memory == nullptr) abort();
  memset(memory, fill, size);
  return Exact<T>(static_cast<T*>(memory));
}

}  // namespace qvnfuzz

#endif  // QVN_TESTS_FUZZ_FUZZ_SUPPORT_H_
