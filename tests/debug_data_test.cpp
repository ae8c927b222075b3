// Engine utilisation, memory usage and driver version from the driver's
// debugfs files.
#include <regex.h>
#include <sys/resource.h>
#include <valgrind/valgrind.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <regex>

#include "gpu_test.h"

namespace qvntest {
namespace {

// Checks what the library makes of two debugfs files of a simulated driver: the status file gives
// the engine utilisation, and the debug dump gives memory usage and driver version. The tests put
// a text or an error into a scenario, boot it, initialise the library and compare return code,
// record, console text and trace events. The memory figures are also compared with the same
// pattern run over the whole text, through the library's extraction and, for shorter dumps,
// through regexec. Further tests cover the growth of the read buffer, its upper bound and the
// memory that matching takes.
const std::string kStatus = "/sys/kernel/debug/qvngpu/status";
// The path names gpu00, but the tests below expect GPU 1 to report from this same file.
const std::string kDump = "/sys/kernel/debug/qvngpu/gpu00/debug_dump";

// ---- engine utilisation ----

struct UtilCase {
  const char* name;
  QVN_ROW_NAMED(UtilCase)
  std::string status;  // the status file
  // False means that the call still returns success, prints "NO match!" and leaves the record as
  // it was; want is then ignored.
  bool matches;
  qvnml_util_info_t want;  // when it matches
};

class UtilInfo : public GpuTest, public ::testing::WithParamInterface<UtilCase> {};

TEST_P(UtilInfo, ParsesTheFirst499Characters) {
  const UtilCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set_raw(kStatus, c.status);
  boot(scenario);
  qvnml_init();
  // 99 occurs in none of the expected records, so a field that was not written, or was written
  // without a match, shows up.
  qvnml_util_info_t util = {99, 99, 99, 99, 99};
  int32_t rc = -5;
  std::string out = capture_stdout([&] { rc = qvnml_device_get_util_info(handle(0), &util); });
  EXPECT_EQ(rc, QVNML_SUCCESS);
  qvnml_util_info_t want = c.matches ? c.want : qvnml_util_info_t{99, 99, 99, 99, 99};
  EXPECT_EQ(memcmp(&util, &want, sizeof util), 0)
      << util.util_gpu << " " << util.util_tdm << " " << util.util_geom << " " << util.util_3d
      << " " << util.util_cdm;
  EXPECT_EQ(out, c.matches ? "" : "NO match!\n");
}

const std::string kFiller = "Driver Status:   OK\nServer Errors:   0\n";

// The labels must come in the order GPU, TDM, GEOM, 3D, CDM, in either case and with other text
// between them. A label without digits reads as 0, but 37.5% is no match. In the last case 420
// dots and a line end bring the end of the GEOM line to character 483, so character 499 is the
// blank after "3D Utilisation:" and the rest, with the CDM label, is cut off.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtilInfo,
    ::testing::Values(
        UtilCase{"labels_with_blanks_and_text_between",
                 kFiller + "GPU    Utilisation:   37%\nother line\nTDM Utilisation:0%\n"
                           "GEOM Utilisation: 5%\n3D  Utilisation: 12%\nx\nCDM Utilisation: 1%\n",
                 true,
                 {37, 0, 5, 12, 1}},
        UtilCase{"lower_case_labels",
                 "gpu utilisation: 10%\ntdm utilisation: 2%\ngeom utilisation: 3%\n"
                 "3d utilisation: 4%\ncdm utilisation: 5%\n",
                 true,
                 {10, 2, 3, 4, 5}},
        UtilCase{"label_without_digits",
                 "GPU Utilisation: %\nTDM Utilisation: 1%\nGEOM Utilisation: 2%\n"
                 "3D Utilisation: 3%\nCDM Utilisation: 4%\n",
                 true,
                 {0, 1, 2, 3, 4}},
        UtilCase{"other_spelling",
                 "GPU Utilization: 37%\nTDM Utilization: 0%\nGEOM Utilization: 5%\n"
                 "3D Utilization: 12%\nCDM Utilization: 1%\n",
                 false,
                 {}},
        UtilCase{"other_order",
                 "TDM Utilisation: 0%\nGPU Utilisation: 37%\nGEOM Utilisation: 5%\n"
                 "3D Utilisation: 12%\nCDM Utilisation: 1%\n",
                 false,
                 {}},
        UtilCase{"missing_label",
                 "GPU Utilisation: 37%\nTDM Utilisation: 0%\n3D Utilisation: 12%\n"
                 "CDM Utilisation: 1%\n",
                 false,
                 {}},
        UtilCase{"decimal_percentage",
                 "GPU Utilisation: 37.5%\nTDM Utilisation: 0%\nGEOM Utilisation: 5%\n"
                 "3D Utilisation: 12%\nCDM Utilisation: 1%\n",
                 false,
                 {}},
        UtilCase{"label_past_499_characters",
                 std::string(420, '.') + "\nGPU Utilisation: 37%\nTDM Utilisation: 0%\n"
                                         "GEOM Utilisation: 5%\n3D Utilisation: 12%\n"
                                         "CDM Utilisation: 1%\n",
                 false,
                 {}}),
    [](const ::testing::TestParamInfo<UtilCase>& info) { return std::string(info.param.name); });

TEST_F(GpuTest, UtilisationIsTheDriversForEveryGpu) {
  boot();
  qvnml_init();
  qvnml_util_info_t first = {}, second = {};
  EXPECT_EQ(qvnml_device_get_util_info(handle(0), &first), QVNML_SUCCESS);
  EXPECT_EQ(qvnml_device_get_util_info(handle(1), &second), QVNML_SUCCESS);
  EXPECT_EQ(first.util_gpu, 37u);
  EXPECT_EQ(first.util_cdm, 1u);
  EXPECT_EQ(memcmp(&first, &second, sizeof first), 0);
  // Without this check the loop below would also pass on an empty trace and prove nothing.
  EXPECT_TRUE(trace_events().size() > 0);
  for (const Ev& ev : trace_events()) EXPECT_NE(ev.function, "qvnml_device_get_util_info");
}

TEST_F(GpuTest, UtilisationFileMissingOrUnreadable) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.remove(kStatus);
  boot(scenario);
  qvnml_init();
  qvnml_util_info_t util = {7, 7, 7, 7, 7};
  std::string out = capture_stdout(
      [&] { EXPECT_EQ(qvnml_device_get_util_info(handle(0), &util), QVNML_ERROR_FAILED); });
  EXPECT_EQ(out, "open error\n-1, No such file or directory, " + kStatus + "\n");
  EXPECT_EQ(util.util_gpu, 7u);

  scenario = qvnsim::Scenario::default_machine();
  // Here the file can be opened and the read fails, which gives another console text than the
  // missing file above. The record from the first half is used again, so its sevens have to
  // survive both calls.
  scenario.at(kStatus).read_errno = EIO;
  boot(scenario);
  out = capture_stdout(
      [&] { EXPECT_EQ(qvnml_device_get_util_info(handle(0), &util), QVNML_ERROR_FAILED); });
  // After a failed read the number before the error text is matched as a pattern, as the test does
  // not fix its value; after a failed open it is -1. The path can go into the expression
  // unescaped, since it holds no special characters.
  EXPECT_TRUE(std::regex_match(out, std::regex("read " + kStatus +
                                               " error\n[0-9]+, "
                                               "Input/output error, " +
                                               kStatus + "\n")))
      << out;
  EXPECT_EQ(util.util_gpu, 7u);
}

// ---- memory usage ----

const std::string kPools =
    "GPU_LOCAL heap id: 0, Free Size: 100, Total Size: 400, Imported: 0\n"
    "SYSMEM heap id: 1, Free Size: 30, Total Size: 50, Imported: 0\n";

// A dump of exactly `size` bytes that ends with the pool lines.
std::string dump_of_size(size_t size, const std::string& tail = kPools) {
  std::string head = "------[ Server Thread Summary ]------\n";
  while (head.size() + tail.size() < size) head += "State: OK, Thread: 1234, Callbacks: 0\n";
  // The loop has made the head at least this long, so the resize cuts it and the '#' is not needed
  // as filling. The size must be larger than the tail: the subtraction is unsigned, and an empty
  // head would have no last byte for the next step.
  head.resize(size - tail.size(), '#');
  // The last byte is overwritten, not appended, so the dump keeps its exact size while the pool
  // lines still start on a line of their own.
  head.back() = '\n';
  return head + tail;
}

// Base of the memory tests. read_memory boots a fresh machine with the given dump and marks the
// trace position just before the reading; own_events then gives the events of
// qvnml_device_get_mem_info from that mark on. Before read_memory has run the mark is 0, which
// covers the trace from its start.
class MemInfo : public GpuTest {
 protected:
  // Reads the memory figures of GPU 0 with the dump given.
  int32_t read_memory(const std::string& dump, qvnml_mem_info_t* mem, std::string* out) {
    qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
    scenario.set_raw(kDump, dump);
    boot(scenario);
    qvnml_init();
    // Has to follow qvnml_init and come before the call, otherwise start-up events are counted in
    // or the reading's first events are lost.
    from_ = trace_events().size();
    int32_t rc = -5;
    *out = capture_stdout([&] { rc = qvnml_device_get_mem_info(handle(0), mem); });
    return rc;
  }
  std::vector<Ev> own_events() { return trace_events_of("qvnml_device_get_mem_info", from_); }
  size_t from_ = 0;
};

TEST_F(MemInfo, FiguresOfBothPools) {
  const std::string dump = qvnsim::Scenario::default_machine().at(kDump).content;
  qvnml_mem_info_t mem;
  std::string out;
  ASSERT_EQ(read_memory(dump, &mem, &out), QVNML_SUCCESS);
  EXPECT_EQ(out, "");
  EXPECT_EQ(mem.fb_free, 15032385536);
  EXPECT_EQ(mem.fb_total, 17179869184);
  // Used is total minus free: 17179869184 - 15032385536 = 2147483648. The six figures are all too
  // large for a signed 32-bit number, so a narrower type on the way would show.
  EXPECT_EQ(mem.fb_used, 2147483648);
  EXPECT_EQ(mem.sys_free, 30064771072);
  EXPECT_EQ(mem.sys_total, 34359738368);
  EXPECT_EQ(mem.sys_used, 4294967296);
  // The record's address goes into the expected events, because the trace prints addresses of the
  // record.
  EXPECT_EQ(own_events(), memory_reading_events(&mem, "Buffer size:16384\n\n" + dump));
  // The extraction's own events sit between the record's address lines.
  EXPECT_EQ(trace_events_since(from_)[3], (Ev{kUtils, "pick_regex", "sub_reg_num is 4"}));
}

struct DumpSize {
  const char* name;
  QVN_ROW_NAMED(DumpSize)
  size_t size;
  // This is the size named in the trace event of the dump, not the number of bytes read.
  int buffer;  // the buffer's size after reading
};

class DumpSizes : public MemInfo, public ::testing::WithParamInterface<DumpSize> {};

TEST_P(DumpSizes, BufferGrowsUntilTheDumpFits) {
  const DumpSize& c = GetParam();
  const std::string dump = dump_of_size(c.size);
  qvnml_mem_info_t mem;
  std::string out;
  ASSERT_EQ(read_memory(dump, &mem, &out), QVNML_SUCCESS);  // the pools sit at the very end
  // The pool lines give 400 - 100 = 300 and 50 - 30 = 20. As they end the dump, a reading that
  // stopped early would not find them.
  EXPECT_EQ(mem.fb_used, 300);
  EXPECT_EQ(mem.sys_used, 20);
  // The whole dump is one trace event.
  EXPECT_EQ(own_events().at(1).message, "Buffer size:" + std::to_string(c.buffer) + "\n\n" + dump);
}

// The buffer starts at 16384 bytes and doubles. A dump of 16383 bytes leaves one byte free and
// ends the reading; one of 16384 fills the buffer, so it grows to 32768 although no more data
// follows. 40000 bytes do not fit into 32768 and need 65536.
INSTANTIATE_TEST_SUITE_P(Cases, DumpSizes,
                         ::testing::Values(DumpSize{"below_first_read", 16383, 16384},
                                           DumpSize{"exactly_first_read", 16384, 32768},
                                           DumpSize{"forty_thousand", 40000, 65536}),
                         [](const ::testing::TestParamInfo<DumpSize>& info) {
                           return std::string(info.param.name);
                         });

// The figures are not checked for sense. An empty number counts as 0, so used is 10 - 0 = 10, and
// for the second pool 4 - 9 gives -5.
TEST_F(MemInfo, OddFigures) {
  qvnml_mem_info_t mem;
  std::string out;
  ASSERT_EQ(read_memory("x\nGPU_LOCAL Free Size: , Total Size: 10\nSYSMEM Free Size: 9, Total "
                        "Size: 4\n",
                        &mem, &out),
            QVNML_SUCCESS);
  EXPECT_EQ(mem.fb_free, 0);  // no digits
  EXPECT_EQ(mem.fb_used, 10);
  EXPECT_EQ(mem.sys_used, -5);  // free above total is passed on
}

// The pattern allows a single line end between the two pools, so the line "other" between them
// prevents the match. The call then fails, but it still writes its exit event as the last of four.
TEST_F(MemInfo, PoolsTooFarApartLeaveTheRecord) {
  qvnml_mem_info_t mem;
  memset(&mem, 0x5a, sizeof mem);
  // The copy is taken after the fill and before the call, so the comparison below covers the whole
  // record byte by byte.
  qvnml_mem_info_t before = mem;
  std::string out;
  EXPECT_EQ(read_memory("x\nGPU_LOCAL Free Size: 1, Total Size: 2\nother\nSYSMEM Free Size: 3, "
                        "Total Size: 4\n",
                        &mem, &out),
            QVNML_ERROR_FAILED);
  EXPECT_EQ(out, "match unsuccessful!\n");
  EXPECT_EQ(memcmp(&mem, &before, sizeof mem), 0);
  std::vector<Ev> own = own_events();
  ASSERT_EQ(own.size(), 4u);
  EXPECT_EQ(own.back().message, "exit qvnml_device_get_mem_info");
}

TEST_F(MemInfo, SecondGpuReadsTheSameDump) {
  boot();
  qvnml_init();
  qvnml_mem_info_t first = {}, second = {};
  ASSERT_EQ(qvnml_device_get_mem_info(handle(0), &first), QVNML_SUCCESS);
  ASSERT_EQ(qvnml_device_get_mem_info(handle(1), &second), QVNML_SUCCESS);
  EXPECT_EQ(memcmp(&first, &second, sizeof first), 0);
}

struct DumpFailure {
  const char* name;
  QVN_ROW_NAMED(DumpFailure)
  std::function<void(qvnsim::Scenario&)> break_dump;
  std::string console;  // regular expression
};

class DumpFailures : public GpuTest, public ::testing::WithParamInterface<DumpFailure> {};

TEST_P(DumpFailures, BothReadingsFailAndLeaveTheirRecords) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  GetParam().break_dump(scenario);
  boot(scenario);
  qvnml_init();
  // Both records start with recognisable contents, as a failed call must leave them alone.
  qvnml_mem_info_t mem = {1, 2, 3, 4, 5, 6};
  qvnml_driver_version_t version = {"ddk", "kmd", "umd"};
  std::string out = capture_stdout([&] {
    EXPECT_EQ(qvnml_device_get_mem_info(handle(0), &mem), QVNML_ERROR_FAILED);
    EXPECT_EQ(qvnml_device_get_driver_version(handle(0), &version), QVNML_ERROR_FAILED);
  });
  const std::string line = GetParam().console;
  // The two calls read the same file and print the same text, so the expression is doubled.
  // regex_match needs the whole output to fit, which rules out additional lines from either call.
  EXPECT_TRUE(std::regex_match(out, std::regex(line + line))) << out;
  EXPECT_EQ(mem.fb_free, 1);
  EXPECT_EQ(mem.sys_used, 6);
  EXPECT_STREQ(version.kmd, "kmd");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpFailures,
    ::testing::Values(DumpFailure{"missing", [](qvnsim::Scenario& s) { s.remove(kDump); },
                                  "open error\n-1, No such file or directory, " + kDump + "\n"},
                      DumpFailure{
                          "unreadable", [](qvnsim::Scenario& s) { s.at(kDump).read_errno = EIO; },
                          "read " + kDump + " error\n[0-9]+, Input/output error, " + kDump + "\n"}),
    [](const ::testing::TestParamInfo<DumpFailure>& info) { return std::string(info.param.name); });

// The first read fills the 16384 bytes, the buffer grows to 32768, and the next read fails. The
// call still succeeds with the data it has, and the failure appears in the trace.
TEST_F(MemInfo, FailedRereadKeepsWhatWasRead) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // The pools lie in the first 16384 bytes; reading on from there fails.
  std::string dump = "x\n" + kPools;
  dump += std::string(20000 - dump.size(), '.');
  // This is a reference into the scenario, so the error settings made through it have to come
  // before boot.
  qvnsim::Node& node = scenario.set_raw(kDump, dump);
  node.read_errno = EIO;
  node.read_error_offset = 16384;
  boot(scenario);
  qvnml_init();
  qvnml_mem_info_t mem = {};
  ASSERT_EQ(qvnml_device_get_mem_info(handle(0), &mem), QVNML_SUCCESS);
  EXPECT_EQ(mem.fb_used, 300);
  std::vector<Ev> events = trace_events();
  const Ev reread{kCommon, "qvnml_device_get_mem_info", "reread failed!"};
  ASSERT_NE(std::find(events.begin(), events.end(), reread), events.end());
  // The event names the enlarged buffer of 32768 bytes but shows the 16384 bytes that were read
  // before the error.
  const Ev dumped{kCommon, "qvnml_device_get_mem_info",
                  "Buffer size:32768\n\n" + dump.substr(0, 16384)};
  EXPECT_NE(std::find(events.begin(), events.end(), dumped), events.end());
}

// ---- the memory pattern, matched by lines ----

const char kMemoryPattern[] =
    "GPU_LOCAL.*Free Size: ([0-9]*), Total Size: ([0-9]*).*\\s.*SYSMEM.*Free Size: ([0-9]*), "
    "Total Size: ([0-9]*)";

// The four figures that the C library's regexec finds with the memory
// pattern and the extraction's flags over the whole text.
std::optional<std::array<int64_t, 4>> regexec_figures(const std::string& dump) {
  regex_t regex;
  // REG_NEWLINE keeps "." from crossing a line end, so the \s between the pools is the one place
  // where the match can step to the next line. It may also match a blank or a tab, which lets both
  // pools stand on one line.
  if (regcomp(&regex, kMemoryPattern, REG_EXTENDED | REG_ICASE | REG_NEWLINE) != 0) {
    ADD_FAILURE() << "the memory pattern does not compile";
    return std::nullopt;
  }
  regmatch_t match[5];
  // match[0] is the whole match and 1 to 4 are the figures. Working on c_str() ends the text at
  // its first zero byte.
  const bool matched = regexec(&regex, dump.c_str(), 5, match, REG_NOTBOL) == 0;
  // Freed before either return. The offsets in match do not depend on the compiled expression and
  // stay usable.
  regfree(&regex);
  if (!matched) return std::nullopt;
  std::array<int64_t, 4> figures{};
  // The start offset is enough, as strtoll stops at the first character after the digits: "100,
  // Total" gives 100.
  for (int i = 0; i < 4; ++i) figures[i] = strtoll(dump.c_str() + match[i + 1].rm_so, nullptr, 10);
  return figures;
}

// regexec's work over a line that holds the pattern's first word often
// grows with the square of the line: it is asked about dumps up to this
// size (the fuzz target of the parsers compares far more texts).
constexpr size_t kRegexecReferenceSize = 32768;

// The four figures that the library's own extraction with the memory
// pattern finds over the whole text, or nullopt without a match; they are
// regexec's.
std::optional<std::array<int64_t, 4>> pattern_figures(const std::string& dump) {
  // Above the limit the reference stays empty, which has to be told apart from regexec finding no
  // match; the comparison at the end is therefore skipped for such dumps.
  const bool referenced = dump.size() <= kRegexecReferenceSize;
  const std::optional<std::array<int64_t, 4>> reference =
      referenced ? regexec_figures(dump) : std::nullopt;
  // Room for the whole match and the four groups. After a match each entry is a separate
  // allocation that belongs to the caller and is freed below, the unused entry 0 included.
  char* entries[5];
  if (pick_regex(dump.c_str(), kMemoryPattern, 4, entries) != 0) {
    // This also passes for a dump above the size limit, where there is no reference to contradict
    // the result.
    EXPECT_FALSE(reference) << "regexec finds figures that the extraction does not";
    return std::nullopt;
  }
  std::array<int64_t, 4> figures{};
  for (int i = 0; i < 4; ++i) figures[i] = strtoll(entries[i + 1], nullptr, 10);
  for (char* entry : entries) free(entry);
  if (referenced) {
    EXPECT_EQ(std::optional(figures), reference);
  }
  return figures;
}

// A memory record's six figures, in the order of the memory fields.
std::array<int64_t, 6> figures_of(const qvnml_mem_info_t& mem) {
  // The order has to agree with the field numbers from QVNML_FI_MEM_FB_FREE to
  // QVNML_FI_MEM_SYS_USED, since the tests compare the two lists index by index.
  return {mem.fb_free, mem.fb_total, mem.fb_used, mem.sys_free, mem.sys_total, mem.sys_used};
}

// pick_regex's events with the copies' addresses left out, which differ
// from one call to the next.
std::vector<Ev> extraction_events(size_t from) {
  std::vector<Ev> events = trace_events_of("pick_regex", from);
  // Where the address text does not occur, find returns npos and substr keeps the whole message.
  for (Ev& ev : events) ev.message = ev.message.substr(0, ev.message.find(", 地址为"));
  return events;
}

struct PoolText {
  const char* name;
  QVN_ROW_NAMED(PoolText)
  std::string dump;
};

class PoolTexts : public MemInfo, public ::testing::WithParamInterface<PoolText> {};

// The memory fields of GPU 0, as the field values give them.
std::vector<qvnml_field_value_t> memory_fields() {
  std::vector<qvnml_field_value_t> fields;
  // The loop relies on the memory fields having consecutive numbers. Status and value start at -9,
  // so an entry that the library skipped can be recognised.
  for (uint32_t f = QVNML_FI_MEM_FB_FREE; f <= QVNML_FI_MEM_SYS_USED; ++f) {
    fields.push_back({f, -9, -9});
  }
  qvnml_device_t* gpu = nullptr;
  EXPECT_EQ(qvnml_device_get_handle_by_index(0, &gpu), QVNML_SUCCESS);
  // Success of the call says nothing about a single field: when the dump does not match, the call
  // still succeeds and the status of each entry carries the failure. The machine has to be booted
  // and initialised before this function is used.
  EXPECT_EQ(qvnml_device_get_field_values(gpu, static_cast<uint32_t>(fields.size()), fields.data()),
            QVNML_SUCCESS);
  return fields;
}

// The reading finds its figures where the pattern, run over the whole text
// by the library's own extraction, finds them: the same record, console
// line and extraction events (the whole match included); the field values
// find the same figures, or fail alike. Each dump is read as it stands and
// after a line that holds the pattern's first word twice.
TEST_P(PoolTexts, ReadAsThePatternOverTheWholeText) {
  for (const std::string& dump : {GetParam().dump, "GPU_LOCAL, GPU_LOCAL\n" + GetParam().dump}) {
    SCOPED_TRACE(dump.substr(0, 40));
    qvnml_mem_info_t mem;
    memset(&mem, 0x5a, sizeof mem);
    const qvnml_mem_info_t untouched = mem;
    std::string out;
    int32_t rc = read_memory(dump, &mem, &out);
    // Collected at once, because pattern_figures runs pick_regex again further down and its events
    // would otherwise be mixed in.
    std::vector<Ev> read_events = extraction_events(from_);
    // The dump's own event shows the text up to its first zero byte.
    const std::string shown = own_events().at(1).message;
    // The first empty line follows the buffer size, so the text two bytes after it is the dump,
    // even if the dump has empty lines of its own. The conversion through c_str() cuts the
    // expected text at a zero byte in the same way.
    EXPECT_EQ(shown.substr(shown.find("\n\n") + 2), std::string(dump.c_str()));
    const std::vector<qvnml_field_value_t> fields = memory_fields();

    // A new mark separates the events of the direct extraction from those of the reading, so that
    // both lists can be compared from their beginnings.
    size_t from = trace_events().size();
    std::optional<std::array<int64_t, 4>> figures;
    std::string whole_out = capture_stdout([&] { figures = pattern_figures(dump); });
    EXPECT_EQ(read_events, extraction_events(from));
    EXPECT_EQ(out, whole_out);
    if (!figures) {
      EXPECT_EQ(rc, QVNML_ERROR_FAILED);
      // Without a match the record must still hold the 0x5a filling.
      EXPECT_EQ(memcmp(&mem, &untouched, sizeof mem), 0);
      for (const qvnml_field_value_t& field : fields) {
        EXPECT_EQ(field.status, QVNML_ERROR_FAILED) << "field " << field.field;
      }
      continue;
    }
    EXPECT_EQ(rc, QVNML_SUCCESS);
    EXPECT_EQ(mem.fb_free, (*figures)[0]);
    EXPECT_EQ(mem.fb_total, (*figures)[1]);
    EXPECT_EQ(mem.sys_free, (*figures)[2]);
    EXPECT_EQ(mem.sys_total, (*figures)[3]);
    const std::array<int64_t, 6> read = figures_of(mem);
    for (size_t f = 0; f < fields.size(); ++f) {
      EXPECT_EQ(fields[f].status, QVNML_SUCCESS) << "field " << fields[f].field;
      EXPECT_EQ(fields[f].value, read[f]) << "field " << fields[f].field;
    }
  }
}

// A line of `size` bytes: the text, then dots.
std::string padded(const std::string& text, size_t size) {
  // The text must not be longer than size, as the unsigned subtraction would wrap round. With
  // "GPU_LOCAL heap" and 5000, 14 characters are followed by 4986 dots.
  return text + std::string(size - text.size(), '.');
}

// The piece again and again, until the text holds at least `size` bytes.
std::string repeated(const std::string& piece, size_t size) {
  // The result ends on a whole piece and so can be up to one piece less one byte longer than size.
  // An empty piece would keep the loop from ending.
  std::string text;
  while (text.size() < size) text += piece;
  return text;
}

// Unlike kPools, these two lines carry no line end, so that each case can choose what stands
// between the pools and after them.
const std::string kLocal = "GPU_LOCAL heap id: 0, Free Size: 100, Total Size: 400, Imported: 0";
const std::string kSys = "SYSMEM heap id: 1, Free Size: 30, Total Size: 50, Imported: 0";

// The cases vary where the pools lie and what separates them. The text with the zero byte is given
// a length of 3, as the constructor would otherwise stop at that byte; the text then ends before
// the pools and there is no match. The last case has a line of more than 100000 bytes, which is
// past the limit for regexec, so there the reading is compared with the library's extraction
// alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolTexts,
    ::testing::Values(
        PoolText{"default_dump", qvnsim::Scenario::default_machine().at(kDump).content},
        PoolText{"both_pools_on_one_line", "x\n" + kLocal + " " + kSys + "\n"},
        PoolText{"one_line_and_more_on_the_next", "x\n" + kLocal + " " + kSys + "\n" + kSys + "\n"},
        PoolText{"lower_case",
                 "x\ngpu_local Free size: 1, total size: 2\nsysmem free size: 3, "
                 "Total Size: 4\n"},
        PoolText{"first_word_without_figures", "x\nGPU_LOCAL heap id: 0\n" + kLocal + "\n" + kSys},
        PoolText{"word_twice_on_the_line", "x\nGPU_LOCAL, GPU_LOCAL a_b " + kLocal + "\n" + kSys},
        PoolText{"two_matches_first_wins",
                 "x\n" + kLocal + "\n" + kSys + "\nGPU_LOCAL Free Size: 7, Total Size: 8\n" + kSys},
        PoolText{"figures_twice_on_each_line",
                 "x\nGPU_LOCAL Free Size: 1, Total Size: 2, Free Size: 3, Total Size: 4\n"
                 "SYSMEM Free Size: 5, Total Size: 6, Free Size: 7, Total Size: 8\n"},
        PoolText{"carriage_returns", "x\r\n" + kLocal + "\r\n" + kSys + "\r\n"},
        PoolText{"tab_between_pools_without_line_end", kLocal + "\t" + kSys},
        PoolText{"match_on_the_first_line", kLocal + "\n" + kSys + "\n"},
        PoolText{"match_on_the_last_line", "x\n" + kLocal + " " + kSys},
        PoolText{"word_on_the_last_line_only", "x\n" + kSys + "\n" + kLocal},
        PoolText{"pools_two_lines_apart", "x\n" + kLocal + "\nother\n" + kSys + "\n"},
        PoolText{"word_and_figures_on_two_lines",
                 "x\nGPU_LOCAL\nFree Size: 1, Total Size: 2 SYSMEM Free Size: 3, Total Size: 4\n" +
                     kLocal + "\n" + kSys},
        PoolText{"figures_past_4_kib_on_both_lines",
                 "x\n" + padded("GPU_LOCAL heap", 5000) + " Free Size: 1, Total Size: 2\n" +
                     padded("SYSMEM heap", 6000) + " Free Size: 3, Total Size: 4\n"},
        PoolText{"sysmem_past_4_kib_on_the_same_line",
                 "x\n" + padded(kLocal, 9000) + " " + kSys + "\n"},
        PoolText{"words_on_a_line_of_8_kib_then_the_pools",
                 "x\n" + repeated("GPU_LOCAL heap, Free Size: 1, ", 8192) + "\n" + kLocal + "\n" +
                     kSys + "\n"},
        PoolText{"zero_byte_before_the_pools", std::string("x\n\0", 3) + kLocal + "\n" + kSys},
        PoolText{"no_pools", "x\nnothing here\n"}, PoolText{"empty_dump", ""},
        PoolText{"long_line_with_many_words_then_a_match",
                 "x\n" + repeated("GPU_LOCAL heap, ", 100000) + kLocal + "\n" + kSys + "\n"}),
    [](const ::testing::TestParamInfo<PoolText>& info) { return std::string(info.param.name); });

// Dumps put together from pool lines and pieces of them, joined by line
// ends or blanks, at random but the same in every run: the reading and the
// field values find what the pattern over the whole text finds.
TEST_F(MemInfo, GeneratedDumpsReadAsThePatternOverTheWholeText) {
  const char* const kLines[] = {"GPU_LOCAL heap id: 0, Free Size: 1, Total Size: 2, Imported: 0",
                                "SYSMEM heap id: 1, Free Size: 3, Total Size: 4",
                                ("gpu_local Free Size: 5, Total Size: 6 sysmem Free Size: 7, "
                                 "Total Size: 8"),
                                "GPU_LOCAL GPU_LOCAL, Free Size: 9,",
                                "Free Size: 10, Total Size: 11",
                                "SYSMEM",
                                "x",
                                ""};
  // The line feed stands twice and is drawn in two of six cases on average. The empty joint runs
  // two pieces together without any separator.
  const char* const kJoints[] = {"\n", "\n", "\r\n", " ", "\t", ""};
  // The generator's numbers are fixed by the C++ standard, but what the distributions make of them
  // is not: another standard library may draw other dumps and another number of matches.
  std::mt19937 random(20240611);
  // Both bounds of the distribution are inclusive, hence the - 1.
  std::uniform_int_distribution<size_t> line(0, std::size(kLines) - 1);
  std::uniform_int_distribution<size_t> joint(0, std::size(kJoints) - 1);
  std::uniform_int_distribution<int> lines(1, 6);
  boot();
  qvnml_init();
  int matches = 0;
  for (int round = 0; round < 300; ++round) {
    std::string dump;
    for (int n = lines(random); n > 0; --n) {
      dump += std::string(kLines[line(random)]) + kJoints[joint(random)];
    }
    SCOPED_TRACE(dump);
    // The content is replaced under the running driver, so one boot serves the 300 rounds. This
    // works because the library reads the file anew on each call.
    driver().set_content(kDump, dump);
    qvnml_mem_info_t mem = {};
    int32_t rc = -5;
    // The capture keeps the "match unsuccessful!" lines of the failing rounds off the console; its
    // result is not needed.
    capture_stdout([&] { rc = qvnml_device_get_mem_info(handle(0), &mem); });
    const std::vector<qvnml_field_value_t> fields = memory_fields();
    std::optional<std::array<int64_t, 4>> figures;
    capture_stdout([&] { figures = pattern_figures(dump); });
    ASSERT_EQ(rc, figures ? QVNML_SUCCESS : QVNML_ERROR_FAILED);
    if (!figures) {
      for (const qvnml_field_value_t& field : fields) EXPECT_EQ(field.status, QVNML_ERROR_FAILED);
      continue;
    }
    ++matches;
    const auto [fb_free, fb_total, sys_free, sys_total] = *figures;
    const std::array<int64_t, 6> read = figures_of(mem);
    // The wanted figures come from the extraction, with used worked out here as total minus free,
    // in the order of figures_of.
    const int64_t want[] = {fb_free,  fb_total,  fb_total - fb_free,
                            sys_free, sys_total, sys_total - sys_free};
    for (size_t f = 0; f < fields.size(); ++f) {
      EXPECT_EQ(read[f], want[f]) << "figure " << f;
      EXPECT_EQ(fields[f].status, QVNML_SUCCESS) << "field " << fields[f].field;
      EXPECT_EQ(fields[f].value, want[f]) << "field " << fields[f].field;
    }
  }
  // Both outcomes are well represented (126 of the 300 dumps match).
  EXPECT_GT(matches, 60);
  // The bounds are 20 and 80 percent of the 300 rounds, so a change to the pieces that makes
  // nearly every dump match, or nearly none, is noticed.
  EXPECT_LT(matches, 240);
}

// A process's peak memory says something of the library only when no
// sanitizer or valgrind runs it: each holds memory of its own for every
// allocation (and keeps freed blocks for a while).
bool memory_is_instrumented() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  // Whether valgrind runs the program is known only at run time, while the address sanitizer is
  // settled when it is built. The macro gives 0 outside valgrind.
  return RUNNING_ON_VALGRIND != 0;
#endif
}

// A dump of one line of 16 MiB whose pools lie at its two ends: the match
// spans the whole line. The reading and the field values find the figures
// within a small multiple of the dump's size (regexec's own extraction of
// the groups took 17 times the line, and 5 s for 60 MB). The peak is the
// child's own, measured around the calls.
TEST_F(MemInfo, LineOfMegabytesIsMatchedWithinASmallMultipleOfItsSize) {
  constexpr size_t kLine = size_t{16} << 20;
  // The blanks next to the filler matter: the pattern needs a white space character between the
  // first pool's figures and SYSMEM.
  const std::string dump = kLocal + " " + std::string(kLine, 'x') + " " + kSys;
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set_raw(kDump, dump);
  boot(scenario);
  qvnml_init();
  qvnml_set_trace_log(nullptr);  // the dump's own event is no part of the matching
  qvnml_device_t* gpu = handle(0);
  // An empty result means that the deadline passed. Otherwise the number is the growth in MiB, or
  // a negative code that says which of the two calls gave wrong figures.
  std::optional<int32_t> grown_mib = within_deadline(
      [gpu] {
        struct rusage before = {};
        // ru_maxrss is a high-water mark that does not fall when memory is freed, so the
        // difference of two readings shows how far the calls raised the peak.
        getrusage(RUSAGE_SELF, &before);
        qvnml_mem_info_t mem = {};
        if (qvnml_device_get_mem_info(gpu, &mem) != QVNML_SUCCESS || mem.fb_used != 300 ||
            mem.sys_used != 20) {
          return -1;
        }
        // A single field is asked for, and the expected 30 is the free size in kSys at the far end
        // of the line.
        qvnml_field_value_t value = {QVNML_FI_MEM_SYS_FREE, -9, -9};
        if (qvnml_device_get_field_values(gpu, 1, &value) != QVNML_SUCCESS || value.value != 30) {
          return -2;
        }
        struct rusage after = {};
        getrusage(RUSAGE_SELF, &after);
        // Linux gives ru_maxrss in KiB, so the division by 1024 yields MiB.
        return static_cast<int32_t>((after.ru_maxrss - before.ru_maxrss) / 1024);
      },
      20);
  // Tracing is switched on again before the checks, as a failing ASSERT leaves the test at once.
  qvnml_set_trace_log(kTraceLog.c_str());
  ASSERT_TRUE(grown_mib.has_value()) << "the reading did not end";
  ASSERT_GE(*grown_mib, 0) << "wrong figures: " << *grown_mib;
  if (!memory_is_instrumented()) {
    // Four times the line of 16 MiB, so 64 MiB at most.
    EXPECT_LE(*grown_mib, 4 * 16) << "MiB above the peak before the calls";
  }
  RecordProperty("grown_mib", *grown_mib);
}

// ---- a dump without end ----

// A dump that never ends fills the buffer up to its bound of 64 MiB; both
// readings then fail as when the buffer cannot be enlarged, with the size
// that would have been asked for, and keep nothing. The field values stop
// at the same bound.
TEST_F(GpuTest, EndlessDumpFailsAtTheBufferBound) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.at(kDump).endless = true;
  boot(scenario);
  qvnml_init();
  size_t from = trace_events().size();
  // Counted before and after the calls, to show that the failing paths close the dump again.
  int descriptors = open_descriptors();
  qvnml_mem_info_t mem = {1, 2, 3, 4, 5, 6};
  qvnml_driver_version_t version = {"ddk", "kmd", "umd"};
  qvnml_field_value_t fb_free = {QVNML_FI_MEM_FB_FREE, -9, -9};
  std::string out = capture_stdout([&] {
    EXPECT_EQ(qvnml_device_get_mem_info(handle(0), &mem), QVNML_ERROR_FAILED);
    EXPECT_EQ(qvnml_device_get_driver_version(handle(0), &version), QVNML_ERROR_FAILED);
    // The call as a whole succeeds although its single field fails; the field gets the failure
    // status, and its value changes from -9 to 0.
    EXPECT_EQ(qvnml_device_get_field_values(handle(0), 1, &fb_free), QVNML_SUCCESS);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(fb_free.status, QVNML_ERROR_FAILED);
  EXPECT_EQ(fb_free.value, 0);
  EXPECT_EQ(mem.fb_free, 1);
  EXPECT_EQ(mem.sys_used, 6);
  EXPECT_STREQ(version.kmd, "kmd");
  // Doubling from 16384 reaches the bound of 67108864 bytes after twelve steps; the next step
  // would ask for 134217728, and this is the size reported.
  const std::string refused = "An error occurred when remalloc 134217728 bytes to readbuf!";
  // The memory reading writes its enter event but no exit event on this path, unlike after a
  // failed match. The field values report the bound as an error of the file.
  EXPECT_EQ(trace_events_since(from),
            (std::vector<Ev>{
                {kCommon, "qvnml_device_get_mem_info", "enter qvnml_device_get_mem_info"},
                {kCommon, "qvnml_device_get_mem_info", refused},
                {kCommon, "qvnml_device_get_driver_version", refused},
                {kField, "qvnml_device_get_field_values",
                 "1 of the files read failed, first " + kDump + ": Argument list too long"}}));
}

// ---- driver version ----

struct VersionCase {
  const char* name;
  QVN_ROW_NAMED(VersionCase)
  std::string dump;
  // The texts expected in the record, "N/A" for both when the lines are not found.
  std::string kmd, umd;
  std::string console;
};

class DriverVersion : public GpuTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(DriverVersion, KernelAndUserModeLines) {
  const VersionCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set_raw(kDump, c.dump);
  boot(scenario);
  qvnml_init();
  qvnml_driver_version_t version;
  // The filling leaves no zero byte in the record, so a version stored without its terminator
  // would not compare equal.
  memset(&version, 'X', sizeof version);
  int32_t rc = -5;
  std::string out =
      capture_stdout([&] { rc = qvnml_device_get_driver_version(handle(0), &version); });
  // Rows without a match return success too; they differ by the "N/A" texts and the console line.
  EXPECT_EQ(rc, QVNML_SUCCESS);
  EXPECT_STREQ(version.ddk, "N/A");
  EXPECT_EQ(std::string(version.kmd), c.kmd);
  EXPECT_EQ(std::string(version.umd), c.umd);
  EXPECT_EQ(out, c.console);
  std::vector<Ev> events = trace_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Ev{kCommon, "qvnml_device_get_driver_version",
                               "driver ver is: DDK:N/A KMD:" + c.kmd + " UMD:" + c.umd}));
}

const std::string kNoMatch = "match unsuccessful!\n";

// The UM line must come directly before the KM line and must not be the first line of the dump. A
// version runs up to its second dot, so 1.17.3 gives 1.17, and is then cut to nine characters:
// 1234567.8901 becomes 1234567.8, and 12345678.9 becomes "12345678." with the dot at its end.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverVersion,
    ::testing::Values(VersionCase{"kernel_mode_from_km_line",
                                  "x\nUM info: 1.17@6210866 (release)\nKM info: "
                                  "1.18@6311021 (release)\n",
                                  "1.18", "1.17", ""},
                      VersionCase{"carriage_return_before_line_feed",
                                  "x\nUM info: 3.4\r\nKM info: 5.6\r\n", "5.6", "3.4", ""},
                      VersionCase{"second_dot_ends_the_version",
                                  "x\nUM info: 1.17.3\nKM info: 2.0.1\n", "2.0", "1.17", ""},
                      VersionCase{"cut_to_nine_characters",
                                  "x\nUM info: 1234567.8901\nKM info: 12345678.9\n", "12345678.",
                                  "1234567.8", ""},
                      VersionCase{"first_line_is_no_match", "UM info: 1.1\nKM info: 2.2\n", "N/A",
                                  "N/A", kNoMatch},
                      VersionCase{"lines_not_adjacent", "x\nUM info: 1.1\nother\nKM info: 2.2\n",
                                  "N/A", "N/A", kNoMatch},
                      VersionCase{"no_version_lines", "x\nnothing here\n", "N/A", "N/A", kNoMatch}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST_F(GpuTest, DriverVersionTraces) {
  boot();
  qvnml_init();
  size_t from = trace_events().size();
  qvnml_driver_version_t version;
  ASSERT_EQ(qvnml_device_get_driver_version(handle(1), &version), QVNML_SUCCESS);
  const std::string fn = "qvnml_device_get_driver_version";
  std::vector<Ev> own = trace_events_of(fn, from);
  const std::string dump = qvnsim::Scenario::default_machine().at(kDump).content;
  // The dump is traced without the buffer size line that the memory reading puts in front. value1
  // comes from the UM line and value2 from the KM line, so the last event shows them in the
  // opposite order.
  EXPECT_EQ(own, (std::vector<Ev>{{kCommon, fn, dump},
                                  {kCommon, fn, "ret is 0"},
                                  {kCommon, fn, "value1:1.17, value2:1.18"},
                                  {kCommon, fn, "driver ver is: DDK:N/A KMD:1.18 UMD:1.17"}}));
}

}  // namespace
}  // namespace qvntest
