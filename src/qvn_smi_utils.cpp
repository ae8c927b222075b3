// Attribute node reader and writer, the bus identifier parser and the
// pattern extraction used on the driver's debug text.
#include "qvnml.h"

#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bdf.h"
#include "console.h"
#include "debug_text.h"
#include "file_read.h"
#include "nodes.h"
#include "owners.h"
#include "text.h"
#include "trace.h"

namespace {

// Converts the hexadecimal field that starts at `start`; it must end exactly
// at `stop` on the separator `sep`.
bool convert_dbdf_field(const char* text, size_t start, size_t stop, char sep,
                        uint64_t* out_value) noexcept {
  char* end = nullptr;
  unsigned long value = strtoul(text + start, &end, 16);
  if (end != text + stop || *end != sep) return false;
  *out_value = value;
  return true;
}

// Storage for a call's match records and copies: on the stack for the
// group counts the library uses, on the heap for large ones.
template <typename T, size_t kInline>
class SmallArray {
 public:
  explicit SmallArray(size_t count) noexcept {
    if (count > kInline) {
      heap_.reset(static_cast<T*>(calloc(count, sizeof(T))));
      data_ = heap_.get();
    }
  }
  T* data() noexcept { return data_; }

 private:
  T inline_[kInline] = {};
  qvn::MallocPtr<T> heap_;
  T* data_ = inline_;
};

}  // namespace

extern "C" {

// Reads the node whole into buf. sysfs builds an attribute's text anew on
// every read from the start, so the size is learnt by a probe read and the
// real read starts from the beginning again.
int32_t read_from_node(const char* path, char* buf, int32_t ret_len) noexcept {
  if (path == nullptr || buf == nullptr || ret_len < 1) return -1;

  qvn::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    QVN_TRACE("open error");
    QVN_TRACE("%d, %s, %s", fd.get(), qvn::ErrnoText(err).c_str(), path);
    return -1;
  }

  char probe[qvn::kAttributeSize];
  ssize_t probed = read(fd.get(), probe, sizeof probe);
  int err = errno;
  QVN_TRACE("readsize is %d", static_cast<int>(probed));
  if (probed < 0) {
    QVN_TRACE("read %s error", path);
    QVN_TRACE("%d, %s, %s", fd.get(), qvn::ErrnoText(err).c_str(), path);
    return -1;
  }

  lseek(fd.get(), 0, SEEK_SET);
  qvn::MallocPtr<char> text(static_cast<char*>(malloc(std::max<size_t>(probed, 1))));
  if (!text) return -1;
  ssize_t got = read(fd.get(), text.get(), static_cast<size_t>(probed));
  if (got < 0) {
    err = errno;
    QVN_TRACE("read %s error", path);
    QVN_TRACE("%d, %s, %s", fd.get(), qvn::ErrnoText(err).c_str(), path);
    return -1;
  }
  // The last byte read is the line end that sysfs puts after a value.
  text.get()[got > 0 ? got - 1 : 0] = '\0';
  fd.reset();

  if (got > ret_len) {
    qvn::console_printf("ret size too small.ret_len is %d, read size is %d\n", ret_len,
                        static_cast<int>(got));
  }
  // strncpy also clears the rest of the span up to the bytes read.
  size_t span = std::max<size_t>(std::min<size_t>(got, static_cast<size_t>(ret_len)), 1);
  strncpy(buf, text.get(), span);
  buf[span - 1] = '\0';

  QVN_TRACE("%s", text.get());
  return 0;
}

// Stores the text with a single write, as a sysfs store expects it.
int32_t write_to_node(const char* path, const char* writebuff) noexcept {
  if (path == nullptr || writebuff == nullptr) return -1;

  qvn::UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    QVN_TRACE("open error");
    QVN_TRACE("%d, %s, %s", fd.get(), qvn::ErrnoText(err).c_str(), path);
    return -1;
  }

  size_t length = strlen(writebuff);
  ssize_t written = write(fd.get(), writebuff, length);
  int err = errno;
  QVN_TRACE("writebuff = %s node path : %s, size of writebuff : %ld, strlen tmp : %ld", writebuff,
            path, 8L, static_cast<long>(length));
  if (written < 0) {
    QVN_TRACE("write %s errno = %s", path, qvn::ErrnoText(err).c_str());
    return -1;
  }
  return 0;
}

int32_t parse_dbdf(const char* pci_dbdf, uint64_t* domain, uint64_t* bus, uint64_t* device,
                   uint64_t* func) noexcept {
  if (pci_dbdf == nullptr || domain == nullptr || bus == nullptr || device == nullptr ||
      func == nullptr) {
    return -1;
  }
  if (strlen(pci_dbdf) != 12) {
    QVN_TRACE("pci_dbdf format wrong.");
    return -1;
  }
  char text[13];
  memcpy(text, pci_dbdf, sizeof text);
  QVN_TRACE("%s", text);

  uint64_t value = 0;
  if (!convert_dbdf_field(text, 0, 4, ':', &value)) return -1;
  QVN_TRACE("domain is %lx", value);
  *domain = value;
  if (!convert_dbdf_field(text, 5, 7, ':', &value)) return -1;
  QVN_TRACE("bus is %lx", value);
  *bus = value;
  if (!convert_dbdf_field(text, 8, 10, '.', &value)) return -1;
  QVN_TRACE("device is %lx", value);
  *device = value;
  if (!convert_dbdf_field(text, 11, 12, '\0', &value)) return -1;
  QVN_TRACE("func is %lx", value);
  *func = value;

  QVN_TRACE("device bdfid is %lx", qvn::combine_bdfid(*domain, *bus, *device, *func));
  return 0;
}

int32_t pick_regex(const char* text, const char* pattern, int32_t n, char** out) noexcept {
  if (text == nullptr || pattern == nullptr || out == nullptr || n < 0) return -1;

  qvn::CompiledRegex regex;
  int rc = regex.compile(pattern, REG_EXTENDED | REG_ICASE | REG_NEWLINE);
  if (rc != 0) {
    char error[1024];
    regerror(rc, regex.get(), error, sizeof error);
    qvn::console_printf("err:%s\n", error);
    return -1;
  }

  // Records past the pattern's last group are all unset, so one record
  // beyond it decides a call that asks for more groups than there are.
  size_t groups = regex.get()->re_nsub;
  size_t records = std::min<size_t>(static_cast<size_t>(n), groups + 1) + 1;
  SmallArray<regmatch_t, 16> match(records);
  SmallArray<char*, 16> copies(records);
  if (match.data() == nullptr || copies.data() == nullptr) return -1;

  if (qvn::match_extraction(regex.get(), pattern, text, records, match.data()) != 0) {
    qvn::console_printf("match unsuccessful!\n");
    return -1;
  }
  QVN_TRACE("sub_reg_num is %ld", static_cast<long>(groups));

  size_t filled = 0;
  for (; filled < records; ++filled) {
    const regmatch_t& m = match.data()[filled];
    if (m.rm_so == -1) break;
    int length = m.rm_eo - m.rm_so;
    QVN_TRACE("len is: %d, i = %d", length, static_cast<int>(filled));
    char* copy = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
    if (copy == nullptr) break;
    memcpy(copy, text + m.rm_so, static_cast<size_t>(length));
    copies.data()[filled] = copy;
    QVN_TRACE("value%d提取的值为：%s, str长度为%ld, 地址为%p", static_cast<int>(filled), copy,
              static_cast<long>(length), static_cast<void*>(copy));
  }
  // The caller's array changes only when every wanted entry was filled.
  if (filled != static_cast<size_t>(n) + 1) {
    for (size_t k = 0; k < filled; ++k) free(copies.data()[k]);
    return -1;
  }
  std::copy(copies.data(), copies.data() + filled, out);
  return 0;
}

}  // extern "C"
