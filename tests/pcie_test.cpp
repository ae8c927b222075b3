// PCIe error counters, the BAR type and the event word.
#include "gpu_test.h"

namespace qvntest {
namespace {

// One row per error class. It ties the text counter to the type value that selects the same file
// for the numeric counter, so both are tested against the same key and path.
struct AerClass {
  const char* name;
  QVN_ROW_NAMED(AerClass)
  qvnml_return_t (*counter)(qvnml_device_t*, char*);
  const char* function;
  qvnml_pcie_err_type_t type;
  const char* file;  // under card0's device directory
  // Word that starts the line with the total; a blank and the digits follow it.
  const char* key;
};

const AerClass kAerClasses[] = {
    {"correctable", qvnml_device_get_pcie_err_corr, "qvnml_device_get_pcie_err_corr",
     QVNML_PCIE_ERR_CORRECTABLE, "aer_dev_correctable", "TOTAL_ERR_COR"},
    {"fatal", qvnml_device_get_pcie_err_fatal, "qvnml_device_get_pcie_err_fatal",
     QVNML_PCIE_ERR_FATAL, "aer_dev_fatal", "TOTAL_ERR_FATAL"},
    {"nonfatal", qvnml_device_get_pcie_err_nonfatal, "qvnml_device_get_pcie_err_nonfatal",
     QVNML_PCIE_ERR_NONFATAL, "aer_dev_nonfatal", "TOTAL_ERR_NONFATAL"},
};

std::string aer_path(const AerClass& c) {
  return kCard0 + "/device/" + c.file;
}

// The driver's text: a few lines of other counters, then the total.
std::string aer_text(const std::string& total_line) {
  // The last line is passed in whole, with its own line feed, so that callers can leave out or
  // damage the key, the blank or the digits.
  return std::string("RxErr 2\nBadTLP 9\n") + total_line;
}

// Every test of this fixture runs once for each row of kAerClasses. Tests of the text counter go
// through count_as_text, which boots a fresh scenario on each call; tests of the numeric counter
// boot by themselves.
class AerCounter : public GpuTest, public ::testing::WithParamInterface<AerClass> {
 protected:
  // Boots with the class's file holding `text` (nullptr: no file) and runs
  // the text counter into a buffer whose bytes after the first are zero.
  int32_t count_as_text(const char* text, char (&count)[4], std::vector<Ev>* events) {
    qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
    if (text == nullptr) {
      scenario.remove(aer_path(GetParam()));
    } else {
      scenario.set_raw(aer_path(GetParam()), text);
    }
    boot(scenario);
    qvnml_init();
    // Taken after boot and init, so that only the events of the counter call are handed back.
    size_t from = trace_events().size();
    // The literal is exactly four bytes: the question mark, two written zeros and its terminator.
    // No test expects a question mark, so a call that stores nothing is noticed.
    memcpy(count, "?\0\0", 4);
    int32_t rc = 0;
    std::string console = capture_stdout([&] { rc = GetParam().counter(handle(0), count); });
    // ASSERT macros return without a value and cannot be used in a function that returns one, so
    // this has to be an EXPECT.
    EXPECT_EQ(console, "");
    *events = trace_events_since(from);
    return rc;
  }
  Ev event(const std::string& message) { return {kPcie, GetParam().function, message}; }
};

TEST_P(AerCounter, StoresFirstDigitOfTheTotal) {
  const AerClass& c = GetParam();
  // Only the leading digit is stored: a total of 12 gives the character 1.
  for (auto [total, stored] : {std::pair{"0", '0'}, std::pair{"12", '1'}, std::pair{"7", '7'}}) {
    std::string text = aer_text(std::string(c.key) + " " + total + "\n");
    char count[4];
    std::vector<Ev> events;
    EXPECT_EQ(count_as_text(text.c_str(), count, &events), QVNML_SUCCESS);
    EXPECT_EQ(count[0], stored) << total;
    // Compares all four bytes. Those after the digit were zero before the call and must still be
    // zero.
    EXPECT_EQ(std::string(count, 4), std::string(1, stored) + std::string(3, '\0'));
    std::vector<Ev> want = {event(std::string("enter ") + c.function)};
    // The expected read events take the text without its final line feed but the size with it. For
    // TOTAL_ERR_COR 12 that is 33 characters of text and a size of 34.
    for (const Ev& ev :
         read_events(text.substr(0, text.size() - 1), static_cast<int>(text.size()))) {
      want.push_back(ev);
    }
    want.push_back(event(std::string("exit ") + c.function));
    EXPECT_EQ(events, want);
  }
}

TEST_P(AerCounter, MissingFileStoresNotAvailable) {
  const AerClass& c = GetParam();
  char count[4];
  std::vector<Ev> events;
  EXPECT_EQ(count_as_text(nullptr, count, &events), QVNML_ERROR_FAILED);
  EXPECT_EQ(std::string(count, 4), std::string("N/A\0", 4));
  EXPECT_EQ(events, (std::vector<Ev>{
                        event(std::string("enter ") + c.function),
                        {kUtils, "read_from_node", "open error"},
                        {kUtils, "read_from_node", "-1, No such file or directory, " + aer_path(c)},
                        event(std::string("read ") + c.file + " error")}));
}

// A text without the total's line, or one that ends before the total's first
// digit, stores "N/A" as an unreadable file does; nothing past the text is read.
TEST_P(AerCounter, TextWithoutTotalStoresNotAvailable) {
  const AerClass& c = GetParam();
  const std::string key = c.key;
  for (const std::string& text :
       {aer_text("\n"), aer_text(key + "\n"), aer_text(key + " \n"), std::string("\n")}) {
    char count[4];
    std::vector<Ev> events;
    EXPECT_EQ(count_as_text(text.c_str(), count, &events), QVNML_ERROR_FAILED) << text;
    EXPECT_EQ(std::string(count, 4), std::string("N/A\0", 4)) << text;
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back(), event("no " + key + " count in " + c.file));
  }
}

TEST_P(AerCounter, WholeTotalAsNumber) {
  const AerClass& c = GetParam();
  // Longer than what the text counters read, so the total stands past it.
  std::string text = std::string(300, '#') + "\n" + aer_text(std::string(c.key) + " 12345678901\n");
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  scenario.set_raw(aer_path(c), text);
  boot(scenario);
  qvnml_init();
  size_t from = trace_events().size();
  uint64_t count = 0;
  std::string console = capture_stdout(
      [&] { EXPECT_EQ(qvnml_device_get_pcie_err_count(handle(0), c.type, &count), 0); });
  EXPECT_EQ(console, "");
  // The total is larger than 4294967295, so a count cut to 32 bits at any step would fail here.
  EXPECT_EQ(count, 12345678901u);
  // No events of its own.
  EXPECT_EQ(trace_events_since(from),
            read_events(text.substr(0, text.size() - 1), static_cast<int>(text.size())));
  // Card1's file of the default machine.
  EXPECT_EQ(qvnml_device_get_pcie_err_count(handle(1), c.type, &count), QVNML_SUCCESS);
  // The variable still held card0's total, so this also shows that a zero total is really stored.
  EXPECT_EQ(count, c.type == QVNML_PCIE_ERR_CORRECTABLE ? 3u : 0u);
}

TEST_P(AerCounter, NumberFailsWithoutFileOrTotal) {
  const AerClass& c = GetParam();
  const std::string key = c.key;
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // Only card1 loses its file. Card0 keeps its own for the damaged texts below, so one boot serves
  // both kinds of failure.
  scenario.remove(kCard1 + "/device/" + c.file);
  boot(scenario);
  qvnml_init();
  // A value that no text here contains. It is checked after the last call, so none of the failing
  // calls may have stored anything.
  uint64_t count = 99;
  EXPECT_EQ(qvnml_device_get_pcie_err_count(handle(1), c.type, &count), QVNML_ERROR_FAILED);
  // The key must start its line and be followed by a blank and digits.
  for (const std::string& text : {aer_text("\n"), aer_text(key + "\n"), aer_text(key + " x\n"),
                                  aer_text("X" + key + " 5\n"), aer_text(key + "2 5\n")}) {
    // Replaces the file's content in the running driver, so each text is tried without a new boot.
    driver().set_content(aer_path(c), text);
    EXPECT_EQ(qvnml_device_get_pcie_err_count(handle(0), c.type, &count), QVNML_ERROR_FAILED)
        << text;
  }
  EXPECT_EQ(count, 99u);
}

INSTANTIATE_TEST_SUITE_P(Classes, AerCounter, ::testing::ValuesIn(kAerClasses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpuTest, ErrorCountRefusesUnknownType) {
  boot();
  qvnml_init();
  size_t events = trace_events().size();
  uint64_t count = 99;
  for (int type : {3, -1, 1000}) {
    EXPECT_EQ(qvnml_device_get_pcie_err_count(handle(0), static_cast<qvnml_pcie_err_type_t>(type),
                                              &count),
              QVNML_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(trace_events().size(), events);
  // The type is refused before any file is touched: none of the three has been opened since boot.
  for (const AerClass& c : kAerClasses) EXPECT_EQ(driver().counts(aer_path(c)).opens, 0) << c.file;
}

TEST_F(GpuTest, MmbarTypeCopiedWhenRead) {
  boot();
  qvnml_init();
  size_t from = trace_events().size();
  char text[20];
  memset(text, 'X', sizeof text);
  EXPECT_EQ(qvnml_device_get_pcie_mmbar_type(handle(0), text), QVNML_SUCCESS);
  EXPECT_STREQ(text, "64bit-prefetch");
  // The text has 14 characters and its terminator sits at index 14, so index 15 is the first byte
  // that must keep its fill.
  EXPECT_EQ(text[15], 'X');
  EXPECT_EQ(trace_events_since(from), read_events("64bit-prefetch", 15));
}

TEST_F(GpuTest, MmbarTypeUnreadableLeavesBuffer) {
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  // Two ways of being unreadable: card0's node exists but reading it fails, while card1 has no
  // node at all.
  scenario.at(kHwmon0 + "/qvn_pcie_mmbar_type").read_errno = EIO;
  scenario.remove(kHwmon1 + "/qvn_pcie_mmbar_type");
  boot(scenario);
  qvnml_init();
  for (uint32_t index : {0u, 1u}) {
    char text[20] = "keep";
    EXPECT_EQ(qvnml_device_get_pcie_mmbar_type(handle(index), text), QVNML_ERROR_FAILED);
    EXPECT_STREQ(text, "keep");
    // Only the last event is compared, which is the same message for both failures.
    EXPECT_EQ(trace_events().back(),
              (Ev{kPcie, "qvnml_device_get_pcie_mmbar_type", "read qvn_pcie_mmbar_type error"}));
  }
}

struct EventCase {
  const char* name;
  QVN_ROW_NAMED(EventCase)
  const char* shown;  // nullptr: no node
  // The node's text read as a signed number and kept as 32 unsigned bits, so -1 becomes
  // 0xffffffff.
  uint32_t word;
  // Expected flags in the order bit0 to bit5, each 0 or 1.
  std::array<uint8_t, 6> bits;
  std::string traced;
};

class PcieEvent : public GpuTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(PcieEvent, WordAndItsSixFlags) {
  const EventCase& c = GetParam();
  qvnsim::Scenario scenario = qvnsim::Scenario::default_machine();
  if (c.shown == nullptr) {
    scenario.remove(kHwmon0 + "/qvn_pcie_event");
  } else {
    scenario.set(kHwmon0 + "/qvn_pcie_event", c.shown);
  }
  boot(scenario);
  qvnml_init();
  qvnml_pcie_event_t event;
  // The fill byte is neither 0 nor 1, so a flag that the call leaves unwritten cannot pass for a
  // result.
  memset(&event, 0xa5, sizeof event);
  // Success is expected in every row, even without the node, where the word and all six flags come
  // back as zero.
  EXPECT_EQ(qvnml_device_get_pcie_event(handle(0), &event), QVNML_SUCCESS);
  EXPECT_EQ(event.pcie_event, c.word);
  std::array<uint8_t, 6> bits = {event.bit0, event.bit1, event.bit2,
                                 event.bit3, event.bit4, event.bit5};
  EXPECT_EQ(bits, c.bits);
  EXPECT_EQ(trace_events().back(), (Ev{kPcie, "qvnml_device_get_pcie_event", c.traced}));
}

// 37 is 32 + 4 + 1, which sets flags 5, 2 and 0. 64 is bit 6 alone, so the word is kept while all
// six flags stay clear. The trace prints the word as signed, hence -1 for all bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PcieEvent,
    ::testing::Values(EventCase{"bits_0_2_5", "37", 37, {1, 0, 1, 0, 0, 1}, "pcie_event:37"},
                      EventCase{"bit_6_only", "64", 64, {0, 0, 0, 0, 0, 0}, "pcie_event:64"},
                      EventCase{"all_bits", "-1", 0xffffffffu, {1, 1, 1, 1, 1, 1}, "pcie_event:-1"},
                      EventCase{"missing", nullptr, 0, {0, 0, 0, 0, 0, 0}, "pcie_event:0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvntest
