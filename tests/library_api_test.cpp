// Library-wide operations of the interface for tools: status texts, the
// version, and where the console lines go.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>

#include "gpu_test.h"

namespace qvntest {
namespace {

TEST(ErrorString, EveryStatusAndAnUnknownOne) {
  const std::pair<qvnml_return_t, const char*> kTexts[] = {
      {QVNML_SUCCESS, "Success"},
      {QVNML_ERROR_INVALID_ARGUMENT, "Invalid argument"},
      {QVNML_ERROR_NOT_SUPPORTED, "Not supported"},
      {QVNML_ERROR_NO_PERMISSION, "Insufficient permissions (root required)"},
      {QVNML_ERROR_INSUFFICIENT_SIZE, "Insufficient size"},
      {QVNML_ERROR_NOT_FOUND, "Not found"},
      {QVNML_ERROR_FAILED, "Failed"},
  };
  for (const auto& [status, text] : kTexts) EXPECT_STREQ(qvnml_error_string(status), text);
  for (qvnml_return_t unknown : {1, 5, 6, 8, 20, 22, -2, INT32_MAX, INT32_MIN}) {
    EXPECT_STREQ(qvnml_error_string(unknown), "Unknown error") << unknown;
  }
}

TEST(LibraryVersion, IsTheProjectsVersion) {
  const char* version = qvnml_library_version();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, QVN_PROJECT_VERSION);
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
  EXPECT_EQ(version, qvnml_library_version());  // a constant text
}

// The console lines of a call made on purpose: an unknown clock type and a
// bus identifier of no GPU.
const char kLines[] = "invalid clk type\nUnable to find a GPU with matching bus ID\n";

void print_two_lines(qvnml_device_t* gpu) {
  qvnml_clock_info_t clock = {};
  EXPECT_EQ(qvnml_device_get_clock_info(gpu, &clock, 9), QVNML_ERROR_FAILED);
  qvnml_device_t* found = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_pci_bus_id(&found, "0000:0f:00.0"), QVNML_ERROR_NOT_FOUND);
}

std::string drain(int fd) {
  std::string text;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

class Console : public GpuTest {
 protected:
  void SetUp() override {
    boot();
    qvnml_init();
    ASSERT_EQ(pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
  }
  void TearDown() override {
    qvnml_set_console(STDOUT_FILENO);  // back to standard output for the tests after
    if (pipe_[0] >= 0) close(pipe_[0]);
    close(pipe_[1]);
    GpuTest::TearDown();
  }
  int pipe_[2] = {-1, -1};
};

TEST_F(Console, LinesGoToStandardOutputByDefault) {
  EXPECT_EQ(capture_stdout([&] { print_two_lines(handle(0)); }), kLines);
}

TEST_F(Console, LinesGoToTheCallersDescriptor) {
  ASSERT_EQ(qvnml_set_console(pipe_[1]), QVNML_SUCCESS);
  std::string out = capture_stdout([&] {
    qvnml_clock_info_t clock = {};
    qvnml_device_get_clock_info(handle(0), &clock, 9);
    // Written out by the time the call returns.
    EXPECT_EQ(drain(pipe_[0]), "invalid clk type\n");
    qvnml_device_t* found = nullptr;
    qvnml_device_get_handle_by_pci_bus_id(&found, "0000:0f:00.0");
  });
  EXPECT_EQ(drain(pipe_[0]), "Unable to find a GPU with matching bus ID\n");
  EXPECT_EQ(out, "");
  // A number below -1 is refused and changes nothing.
  EXPECT_EQ(qvnml_set_console(-2), QVNML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qvnml_set_console(INT32_MIN), QVNML_ERROR_INVALID_ARGUMENT);
  out = capture_stdout([&] { print_two_lines(handle(0)); });
  EXPECT_EQ(drain(pipe_[0]), kLines);
  EXPECT_EQ(out, "");
  // The descriptor stays the caller's.
  EXPECT_EQ(fcntl(pipe_[1], F_GETFD), FD_CLOEXEC);
}

TEST_F(Console, MinusOneSilencesThem) {
  ASSERT_EQ(qvnml_set_console(-1), QVNML_SUCCESS);
  std::string out = capture_stdout([&] { print_two_lines(handle(0)); });
  EXPECT_EQ(out, "");
}

// A reader that has gone loses the lines, nothing else: no SIGPIPE ends the
// caller, none is left pending, and errno is as it was.
TEST_F(Console, ClosedPipeLosesTheLinesOnly) {
  close(pipe_[0]);
  pipe_[0] = -1;
  ASSERT_EQ(qvnml_set_console(pipe_[1]), QVNML_SUCCESS);
  errno = 1234;
  print_two_lines(handle(0));
  EXPECT_EQ(errno, 1234);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  // A descriptor that was never open loses them too.
  ASSERT_EQ(qvnml_set_console(1000), QVNML_SUCCESS);
  std::string out = capture_stdout([&] { print_two_lines(handle(0)); });
  EXPECT_EQ(out, "");
}

uint64_t console_drops() {
  uint64_t count = 0;
  EXPECT_EQ(qvnml_get_console_drops(&count), QVNML_SUCCESS);
  return count;
}

// Fills a descriptor's buffer until a write would block, then makes it a
// descriptor whose writes wait for room again, as the caller's may be.
void fill_until_full(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char block[4096];
  memset(block, 'x', sizeof block);
  while (write(fd, block, sizeof block) > 0 || write(fd, block, 1) > 0) {
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

struct FullCase {
  const char* name;
  QVN_ROW_NAMED(FullCase)
  bool socket;
};

class FullConsole : public GpuTest, public ::testing::WithParamInterface<FullCase> {};

// A pipe or socket that nobody drains never holds the caller up: the lines
// are dropped and counted, and the call returns as it would otherwise.
TEST_P(FullConsole, DropsTheLinesInsteadOfWaiting) {
  boot();
  qvnml_init();
  int ends[2];
  ASSERT_EQ(GetParam().socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                              : pipe2(ends, O_CLOEXEC),
            0);
  fill_until_full(ends[1]);
  ASSERT_EQ(qvnml_set_console(ends[1]), QVNML_SUCCESS);
  const uint64_t before = console_drops();
  qvnml_device_t* gpu = handle(0);
  std::optional<int32_t> dropped = within_deadline(
      [&] {
        print_two_lines(gpu);
        return static_cast<int32_t>(console_drops() - before);
      },
      5);
  EXPECT_EQ(dropped, std::optional<int32_t>(2)) << "the caller waited for the reader";
  // Once the reader has drained the buffer, lines go through again.
  const int flags = fcntl(ends[0], F_GETFL);
  fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
  drain(ends[0]);
  qvnml_clock_info_t clock = {};
  qvnml_device_get_clock_info(gpu, &clock, 9);
  EXPECT_EQ(drain(ends[0]), "invalid clk type\n");
  qvnml_set_console(STDOUT_FILENO);
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(qvnml_get_console_drops(nullptr), QVNML_ERROR_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullConsole,
                         ::testing::Values(FullCase{"pipe", false}, FullCase{"socket", true}),
                         [](const ::testing::TestParamInfo<FullCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvntest
