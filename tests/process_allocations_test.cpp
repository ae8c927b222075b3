// The process listing's memory: what one qvnml_device_get_processes call
// takes from the heap and maps, counted by interposing the allocator in
// this executable. A call that fails takes a few KiB at most; a listing
// takes a fixed few KiB and a small bound per process, never room for every
// record the driver's answer could hold; every mapping goes back before the
// call returns.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "gpu_test.h"

namespace {

// What the counting thread took while counting; thread-local and trivial,
// so that reaching it takes no allocation, and the virtual GPU's threads are
// not counted.
struct Taken {
  size_t heap_calls;
  size_t heap_bytes;
  size_t maps;
  size_t mapped_bytes;
  size_t unmapped_bytes;
};
thread_local bool counting = false;
thread_local Taken taken = {};

}  // namespace

#ifdef QVN_COUNT_ALLOCATIONS
namespace {
void count_heap(size_t bytes) noexcept {
  if (!counting) return;
  ++taken.heap_calls;
  taken.heap_bytes += bytes;
}
}  // namespace

// glibc's allocator under its own names; the definitions below take the
// public ones for every caller in the process (libstdc++'s operator new
// calls malloc).
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's own names of its allocator
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t members, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
// NOLINTEND(bugprone-reserved-identifier)

void* malloc(size_t size) {
  count_heap(size);
  return __libc_malloc(size);
}
void* calloc(size_t members, size_t size) {
  count_heap(members * size);
  return __libc_calloc(members, size);
}
void* realloc(void* block, size_t size) {
  count_heap(size);
  return __libc_realloc(block, size);
}
void free(void* block) {
  __libc_free(block);
}

// glibc's own mappings (its allocator's, threads' stacks) do not come
// through here; a program's do.
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  long base = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (counting && base != -1) {
    ++taken.maps;
    taken.mapped_bytes += length;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the system call gives the address as a number
  return base == -1 ? MAP_FAILED : reinterpret_cast<void*>(base);
}
void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}
int munmap(void* address, size_t length) {
  long rc = syscall(SYS_munmap, address, length);
  if (counting && rc == 0) taken.unmapped_bytes += length;
  return static_cast<int>(rc);
}
}
#endif

namespace qvntest {
namespace {

// Counts what the thread takes from construction to `result()`.
class Counting {
 public:
  Counting() {
    taken = {};
    counting = true;
  }
  ~Counting() { counting = false; }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
  Taken result() {
    counting = false;
    return taken;
  }
};

// True when an allocation and a mapping of known sizes show in the count:
// not so where a sanitizer or valgrind brings an allocator of its own, or
// where this executable was built without the counting allocator.
bool counts_allocations() {
  void* (*volatile allocate)(size_t) = malloc;  // a call the compiler keeps
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  Counting window;
  std::unique_ptr<void, decltype(&free)> probe(allocate(4242), free);
  void* mapped = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped != MAP_FAILED) munmap(mapped, page);
  Taken seen = window.result();
  return seen.heap_calls == 1 && seen.heap_bytes == 4242 && seen.maps == 1 &&
         seen.mapped_bytes == page && seen.unmapped_bytes == page;
}

constexpr int kLiving = 40;
// A call that fails may write a trace event (the log's stream and buffer).
constexpr size_t kFixedBytes = 8 * 1024;
// What a listed process may cost: its record, and then some.
constexpr size_t kBytesPerProcess = 256;

struct AllocationCase {
  const char* name;
  QVN_ROW_NAMED(AllocationCase)
  std::function<void(qvnsim::Scenario&)> change;
  bool own_handle;    // false: a handle that is no current device's
  uint32_t capacity;  // the caller's count; 0 with no buffer
  qvnml_return_t status;
  bool past_arguments;  // the call goes on to ask the driver
  size_t listed;        // the processes the bound allows for
};

class ProcessAllocations : public GpuTest, public ::testing::WithParamInterface<AllocationCase> {
 protected:
  // kLiving living processes on card0's node.
  void SetUp() override {
    if (!counts_allocations()) {
      GTEST_SKIP() << "the allocator is not this executable's here (a sanitizer, valgrind, or a "
                      "build without the counting allocator)";
    }
    qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
    scenario.statistics.processes.clear();
    for (int i = 0; i < kLiving; ++i) {
      living_.push_back(std::make_unique<LivingProcess>("job " + std::to_string(i)));
      scenario.statistics.processes.push_back(process_record(living_.back()->pid(), 1000 + i, i));
    }
    GetParam().change(scenario);
    boot(scenario);
    qvnml_init();
  }

  std::vector<std::unique_ptr<LivingProcess>> living_;
};

TEST_P(ProcessAllocations, AreBoundedByWhatIsListed) {
  const AllocationCase& c = GetParam();
  qvnml_device_t stranger = globals.devices[0];
  qvnml_device_t* gpu = c.own_handle ? handle(0) : &stranger;
  std::vector<qvnml_process_info_t> infos(std::max<uint32_t>(c.capacity, 1));
  uint32_t count = c.capacity;

  Counting window;
  qvnml_return_t rc =
      qvnml_device_get_processes(gpu, &count, c.capacity == 0 ? nullptr : infos.data());
  Taken seen = window.result();

  EXPECT_EQ(rc, c.status);
  EXPECT_LE(seen.heap_bytes, kFixedBytes + c.listed * kBytesPerProcess)
      << seen.heap_calls << " allocations";
  EXPECT_LE(seen.maps, c.past_arguments ? 1u : 0u);
  EXPECT_EQ(seen.unmapped_bytes, seen.mapped_bytes) << "a mapping outlives the call";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessAllocations,
    ::testing::Values(
        AllocationCase{"listing", [](qvnsim::Scenario&) {}, true, kLiving, QVNML_SUCCESS, true,
                       kLiving},
        AllocationCase{"count_of_zero_asks_the_number", [](qvnsim::Scenario&) {}, true, 0,
                       QVNML_ERROR_INSUFFICIENT_SIZE, true, kLiving},
        AllocationCase{"buffer_too_small", [](qvnsim::Scenario&) {}, true, 2,
                       QVNML_ERROR_INSUFFICIENT_SIZE, true, kLiving},
        AllocationCase{"stranger_handle", [](qvnsim::Scenario&) {}, false, kLiving,
                       QVNML_ERROR_INVALID_ARGUMENT, false, 0},
        AllocationCase{"request_fails",
                       [](qvnsim::Scenario& s) { s.statistics.process_result = -EIO; }, true,
                       kLiving, QVNML_ERROR_FAILED, true, 0},
        AllocationCase{"request_not_understood",
                       [](qvnsim::Scenario& s) { s.at("/dev/dri/card0").statistics = false; }, true,
                       kLiving, QVNML_ERROR_FAILED, true, 0}),
    [](const ::testing::TestParamInfo<AllocationCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace qvntest
