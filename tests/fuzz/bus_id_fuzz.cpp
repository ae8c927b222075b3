// The bus identifier parser and the lookups by bus identifier, on any text
// a caller hands in. The registry is the built-in machine's, read once.
#include <string>

#include "fuzz_support.h"
#include "qvnml.h"

namespace {

using qvnfuzz::expect;

constexpr uint64_t kUntouched = 0x5eed5eed5eed5eedull;
// NOLINTNEXTLINE(performance-no-int-to-ptr): a marker address, never dereferenced
qvnml_device_t* const kNoHandle = reinterpret_cast<qvnml_device_t*>(alignof(qvnml_device_t));

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The numbers of a text in the form DDDD:BB:DD.F with hexadecimal digits of
// either case, which every parser must accept as exactly these numbers.
bool canonical_numbers(const std::string& text, uint64_t (&out)[4]) {
  static const char kForm[] = "hhhh:hh:hh.h";
  if (text.size() != sizeof kForm - 1) return false;
  int field = 0;
  out[0] = out[1] = out[2] = out[3] = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kForm[i] != 'h') {
      if (text[i] != kForm[i]) return false;
      ++field;
      continue;
    }
    int digit = hex_value(text[i]);
    if (digit < 0) return false;
    out[field] = out[field] << 4 | static_cast<uint64_t>(digit);
  }
  return true;
}

// parse_dbdf stores the fields in order, each once its characters have
// converted; a 12-character text without a minus sign in a field cannot
// give more than that field's digits hold.
void check_parse(const char* text) {
  uint64_t got[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  int32_t rc = parse_dbdf(text, &got[0], &got[1], &got[2], &got[3]);
  const std::string s(text);
  if (s.size() != 12) {
    expect(rc == -1, "parse_dbdf accepted a text of %zu characters", s.size());
    for (uint64_t value : got) expect(value == kUntouched, "parse_dbdf stored from a bad length");
    return;
  }
  size_t stored = 0;
  while (stored < 4 && got[stored] != kUntouched) ++stored;
  for (size_t i = stored; i < 4; ++i) {
    expect(got[i] == kUntouched, "parse_dbdf stored field %zu before field %zu", i, stored);
  }
  static const size_t kStart[] = {0, 5, 8, 11};
  static const size_t kWidth[] = {4, 2, 2, 1};
  if (rc == 0) {
    expect(stored == 4, "parse_dbdf succeeded with %zu fields stored", stored);
    expect(s[4] == ':' && s[7] == ':' && s[10] == '.', "parse_dbdf accepted %s", text);
    for (size_t i = 0; i < 4; ++i) {
      if (s.find('-', kStart[i]) < kStart[i] + kWidth[i]) continue;
      expect(got[i] < (1ull << (4 * kWidth[i])), "field %zu of %s is %llx", i, text,
             static_cast<unsigned long long>(got[i]));
    }
  } else {
    expect(stored < 4, "parse_dbdf failed with every field stored");
  }
  uint64_t want[4];
  if (canonical_numbers(s, want)) {
    expect(rc == 0, "parse_dbdf refused %s", text);
    for (size_t i = 0; i < 4; ++i) expect(got[i] == want[i], "field %zu of %s", i, text);
  }
}

// The lookup finds the first recorded GPU whose four numbers equal those
// the text parses to; a text that does not parse finds none.
void check_lookup(const char* text) {
  uint64_t n[4] = {};
  bool parsed = parse_dbdf(text, &n[0], &n[1], &n[2], &n[3]) == 0;
  int want = -1;
  for (int i = 0; parsed && want < 0 && i < globals.device_count; ++i) {
    const qvnml_device_t& d = globals.devices[i];
    if (d.domain == n[0] && d.bus == n[1] && d.device == n[2] && d.func == n[3]) want = i;
  }
  qvnml_device_t* handle = kNoHandle;
  qvnml_return_t rc = qvnml_device_get_handle_by_pci_bus_id(&handle, text);
  const std::string printed = qvnfuzz::take_console();
  if (want >= 0) {
    expect(rc == QVNML_SUCCESS && handle == &globals.devices[want],
           "lookup of %s gave %d, not slot %d", text, rc, want);
    expect(printed.empty(), "lookup printed on success");
  } else {
    expect(rc == QVNML_ERROR_NOT_FOUND && handle == kNoHandle, "lookup of %s gave %d", text, rc);
    expect(printed == "Unable to find a GPU with matching bus ID\n", "lookup printed \"%s\"",
           printed.c_str());
  }
}

// The lookup over every GPU takes DDDD:BB:DD.F or BB:DD.F (domain 0) and
// nothing else; it hands out the handle of the GPU at those numbers, or
// leaves the place untouched, and prints nothing.
void check_lookup_all(const char* text) {
  const std::string s(text);
  uint64_t want[4] = {};
  const bool well_formed =
      canonical_numbers(s, want) || (s.size() == 7 && canonical_numbers("0000:" + s, want));
  qvnml_device_t* handle = kNoHandle;
  qvnml_return_t rc = qvnml_device_get_handle_by_pci_bus_id_all(text, &handle);
  expect(qvnfuzz::take_console().empty(), "the lookup over every GPU printed");
  qvnml_device_t* found = nullptr;
  uint32_t count = 0;
  expect(qvnml_device_get_count_all(&count) == QVNML_SUCCESS, "no count of every GPU");
  for (uint32_t i = 0; well_formed && i < count && found == nullptr; ++i) {
    qvnml_device_t* gpu = nullptr;
    expect(qvnml_device_get_handle_by_index_all(i, &gpu) == QVNML_SUCCESS, "no handle %u", i);
    if (gpu->domain == want[0] && gpu->bus == want[1] && gpu->device == want[2] &&
        gpu->func == want[3]) {
      found = gpu;
    }
  }
  if (found != nullptr) {
    expect(rc == QVNML_SUCCESS && handle == found, "lookup of %s over every GPU gave %d", text, rc);
  } else {
    expect(rc == (well_formed ? QVNML_ERROR_NOT_FOUND : QVNML_ERROR_INVALID_ARGUMENT) &&
               handle == kNoHandle,
           "lookup of %s over every GPU gave %d", text, rc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvnfuzz::start_machine(qvnsim::Scenario::default_machine(), /*plain=*/true);
  qvnml_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qvnfuzz::begin_input();
  check_parse(text.c_str());
  check_lookup(text.c_str());
  check_lookup_all(text.c_str());
  qvnfuzz::end_input();
  return 0;
}
