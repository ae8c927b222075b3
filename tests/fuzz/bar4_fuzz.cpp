// The firmware's windows in BAR4, read out-of-band: each input patches the
// bytes of the first GPU's three windows (board configuration, firmware
// global, CMCUVars_T) in its resource4 file, then the snapshot, the three
// live readings and the out-of-band query run. A model reads the same bytes
// as the firmware's layout gives them and says what each must report; no
// window stays mapped after a call.
#include <string>

#include "fuzz_support.h"
#include "pci_bus.h"
#include "qvnml.h"

namespace {

using qvnfuzz::expect;

// The resource path and the scenario lookup are built on this address, and its bus number must
// agree with the 3 that LLVMFuzzerInitialize searches the registry for.
const std::string kLocation = "0000:03:00.0";
const std::string kResource4 = "/sys/devices/pci0000:00/" + kLocation + "/resource4";

struct Window {
  uint64_t offset = 0;  // into BAR4
  std::string bytes;
};
Window g_windows[3];  // board, firmware global, CMCUVars_T, as the input left them
// Set once at start; lay_out copies them back before patching, so no input sees an earlier one's
// bytes.
std::string g_defaults[3];
int g_slot = -1;  // the GPU's record in the registry

// Copies with memcpy because the bytes sit in a string at offsets with no promised alignment.
// Nothing checks the range: offset plus the size of T must fit in the window.
template <typename T>
T load(const Window& window, size_t offset) {
  T value{};
  memcpy(&value, window.bytes.data() + offset, sizeof value);
  return value;
}

const Window& board() {
  return g_windows[0];
}
const Window& firmware() {
  return g_windows[1];
}
const Window& cmcu() {
  return g_windows[2];
}

// The firmware's tables, as its documentation gives them.
const int32_t kGfxClocks[] = {0, 0, 0, 0, 0, 1000, 0, 1100, 0, 1200, 0, 1300, 0, 1400, 1500};
const int32_t kNdfClocks[] = {1600, 1500};
const int32_t kMemoryClocks[] = {1000, 1500, 1750, 1900, 2000};

// An index past the table is left unchecked, as the table says nothing about it. Graphics index 7
// must give 1100, while index 15 accepts any value.
template <size_t N>
void expect_clock(const int32_t (&table)[N], uint32_t index, int32_t got, const char* what) {
  if (index < N) expect(got == table[index], "%s: index %u gave %d", what, index, got);
}

// Code 96 gives 840. An unlisted code gives -1, which callers recognise by its sign, so a listed
// voltage must never be negative.
int32_t voltage_of(uint32_t code) {
  const struct {
    uint32_t code;
    int32_t millivolts;
  } kCodes[] = {{83, 760}, {89, 800}, {96, 840}, {103, 880}, {115, 960}, {121, 1000}, {140, 1120}};
  for (const auto& row : kCodes) {
    if (row.code == code) return row.millivolts;
  }
  return -1;
}

// The fallback words are compared letter for letter with the library's text, so their spelling
// must stay as it is. Designer 1 with version 0 gives "Pelmora TARVO A0".
std::string product_name() {
  const char* const kDesigners[] = {"QVN", "Pelmora", "Saltreeve"};
  uint8_t designer = load<uint8_t>(board(), 1700);
  uint8_t version = load<uint8_t>(board(), 1701);
  return std::string(designer < 3 ? kDesigners[designer] : "Unkonw-Designer") + " TARVO " +
         (version == 0 ? "A0" : "Unkonw-Version");
}

std::string vbios_text() {
  std::string text = firmware().bytes.substr(104, 64);
  // Without a NUL, find returns npos and the minimum picks 63, so 64 filled bytes give 63
  // characters.
  return text.substr(0, std::min(text.find('\0'), size_t{63}));
}

std::string fw_version_text() {
  uint32_t w = load<uint32_t>(board(), 1688);
  char text[64];
  // The parts are hexadecimal, of 8, 8 and 16 bits: 0x010a0203 gives v1.a.203.
  snprintf(text, sizeof text, "v%x.%x.%x", w >> 24, (w >> 16) & 0xff, w & 0xffff);
  return text;
}

void check_snapshot(const qvnml_device_t& d) {
  expect_clock(kGfxClocks, load<uint32_t>(board(), 1560), d.oob_gfx_freq, "graphics clock");
  expect_clock(kNdfClocks, load<uint32_t>(board(), 1564), d.oob_ndf_freq, "NDF clock");
  expect_clock(kMemoryClocks, load<uint32_t>(board(), 2820), d.oob_gddr_phys_freq, "memory clock");
  expect(d.oob_acpu_freq == static_cast<int32_t>(load<uint32_t>(board(), 1584)), "ACPU clock");
  expect(d.oob_cmcu_freq == static_cast<int32_t>(load<uint32_t>(board(), 1604)), "CMCU clock");
  expect(d.oob_fb_total == load<uint64_t>(board(), 2832), "memory total");
  expect(qvnfuzz::terminated(d.oob_name, sizeof d.oob_name) && d.oob_name == product_name(),
         "product name");
  expect(qvnfuzz::terminated(d.oob_vbios_version, sizeof d.oob_vbios_version) &&
             d.oob_vbios_version == vbios_text(),
         "VBIOS version");
  expect(
      qvnfuzz::terminated(d.oob_fw_ver, sizeof d.oob_fw_ver) && d.oob_fw_ver == fw_version_text(),
      "firmware version \"%.64s\"", d.oob_fw_ver);
}

void check_readings(qvnml_device_t* gpu) {
  const int32_t millivolts = voltage_of(load<uint32_t>(board(), 1696));
  // No listed voltage is negative, so a -7 still here afterwards shows that the call stored
  // nothing.
  int32_t voltage = -7;
  int32_t rc = qvnml_device_get_power_info_by_out_of_band(gpu, &voltage);
  if (millivolts < 0) {
    expect(rc == -1 && voltage == -7, "an unknown voltage code gave %d (%d)", voltage, rc);
  } else {
    expect(rc == 0 && voltage == millivolts, "voltage %d (%d), not %d", voltage, rc, millivolts);
  }
  auto temper = qvnfuzz::exact<qvnml_temper_info_t>(0x11);
  rc = qvnml_device_get_temp_info_by_out_of_band(gpu, temper.get());
  expect(rc == 0 && temper->temp_input == static_cast<int32_t>(load<uint32_t>(firmware(), 168)),
         "temperature %d (%d)", temper->temp_input, rc);
  expect(temper->temp_crit == 0x11111111 && temper->gddr_temp == 0x11111111,
         "the temperature reading wrote another field");
  int32_t speed = -7;
  rc = qvnml_device_get_fan_speed_by_out_of_band(gpu, &speed);
  expect(rc == 0 && speed == static_cast<int32_t>(load<uint32_t>(cmcu(), 252)), "fan speed");
}

// The graphics clock and memory total are held to the device record, so the snapshot must have
// filled it first. The other figures are worked out from the window bytes again.
void check_query(qvnml_device_t* gpu) {
  auto query = qvnfuzz::exact<qvnml_device_query_t>('A');
  expect(qvnml_device_query_by_out_of_band(gpu, query.get()) == 0, "the query failed");
  const qvnml_device_query_t& q = *query;
  expect(q.gfx_freq == static_cast<uint32_t>(gpu->oob_gfx_freq), "query graphics clock");
  expect(q.fb_total == static_cast<int64_t>(gpu->oob_fb_total), "query memory total");
  expect(q.vbios_version == vbios_text().substr(0, sizeof q.vbios_version - 1), "query VBIOS");
  expect(q.fw_ver == fw_version_text().substr(0, sizeof q.fw_ver - 1), "query firmware version");
  expect(q.name == product_name(), "query product name");
  expect(q.temp_input == static_cast<int32_t>(load<uint32_t>(firmware(), 168)),
         "query temperature");
  expect(q.fan_speed == static_cast<int32_t>(load<uint32_t>(cmcu(), 252)), "query fan speed");
  const int32_t millivolts = voltage_of(load<uint32_t>(board(), 1696));
  // Here an unknown code reports 0, whereas the single voltage reading fails with -1 and leaves
  // its argument alone.
  expect(q.power_voltage == (millivolts < 0 ? 0 : millivolts), "query voltage %d", q.power_voltage);
  // In-band fields stay the caller's.
  expect(q.uuid[0] == 'A' && q.serial[0] == 'A' && q.bus_id[0] == 'A',
         "query wrote in-band fields");
}

// A window left mapped shows in the process's mappings as its file.
void check_unmapped() {
  const std::string maps = qvnfuzz::read_whole("/proc/self/maps");
  expect(maps.find(kResource4) == std::string::npos, "a BAR4 window is still mapped");
}

// Input: a window number, two bytes of offset into it, and a run of bytes
// to put there; again. Every other byte is the built-in machine's.
void lay_out(qvnfuzz::Input& input) {
  for (int i = 0; i < 3; ++i) g_windows[i].bytes = g_defaults[i];
  while (!input.empty()) {
    // Each pass takes at least this byte, so the loop ends; an input that stops partway reads the
    // missing numbers as zero and gives an empty run.
    Window& window = g_windows[input.byte() % 3];
    size_t offset = input.u16() % window.bytes.size();
    std::string run = input.counted();
    // The run is cut at the window's end, so the replacement keeps the window's size: in 3000
    // bytes, a run of 200 at offset 2900 shrinks to 100.
    run.resize(std::min(run.size(), window.bytes.size() - offset));
    window.bytes.replace(offset, run.size(), run);
  }
  // All three are written even when unpatched, since the file still holds what the previous input
  // put there.
  for (const Window& window : g_windows)
    qvnfuzz::rewrite_at(kResource4, window.offset, window.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvnsim::Scenario machine = qvnsim::Scenario::default_machine();
  const auto contents = qvnsim::bar4_contents(machine.pci.at(kLocation));
  // The contents must come in the order board, firmware global, CMCUVars_T, because the accessors
  // above pick the windows by index.
  for (int i = 0; i < 3; ++i) {
    g_windows[i].offset = contents.at(i).first;
    g_defaults[i] = contents.at(i).second;
  }
  qvnfuzz::start_machine(machine, /*plain=*/true);
  qvnml_out_of_band_init();
  for (int slot = 0; slot < globals.device_count && slot < 2; ++slot) {
    if (globals.devices[slot].bus == 3) g_slot = slot;
  }
  if (g_slot < 0 || globals.devices[g_slot].pci_dev == nullptr) {
    qvnfuzz::cannot_start("the PCI scan did not record %s", kLocation.c_str());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvnfuzz::Input input(data, size);
  lay_out(input);
  qvnfuzz::begin_input();
  qvnml_device_t* gpu = &globals.devices[g_slot];
  // Refills the record from the patched windows; check_snapshot and check_query read that record,
  // so this must come before them.
  expect(qvnml_pci_out_of_band_manager(g_slot, gpu->pci_dev) == 0, "the snapshot failed");
  check_snapshot(*gpu);
  check_readings(gpu);
  check_query(gpu);
  // Comes last so that a mapping left by one of the calls above is seen.
  check_unmapped();
  qvnfuzz::end_input();
  return 0;
}
