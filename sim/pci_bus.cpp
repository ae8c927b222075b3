/*
 * Turns the scenario's JSON description of a PCI bus into device records, and those records into
 * the bytes and text of their sysfs files. On the way in, pci_bus_of hands each array entry to
 * device_of, which passes numbers through unsigned_of and nested objects to helpers of their own;
 * a failed check throws with the path of the entry. On the way out, the config, resource, BAR4 and
 * ID functions each work from one finished device and keep no state between calls. json_of writes
 * a bus back in the form that pci_bus_of reads.
 */
#include "pci_bus.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>

namespace qvnsim {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

// Field offsets inside the windows.
constexpr size_t kBoardWindowSize = 4096;
// The board window ends at 0x58000 + 4096 = 0x59000, exactly where this one starts, and this one
// ends at 0x5dbf0, far below the CMCU window, so the runs never overlap.
constexpr size_t kFirmwareWindowSize = 19440;
constexpr size_t kCmcuWindowSize = 440;
// The text starts at 104 and the temperature at 104 + 64 = 168, so a longer version would run into
// the temperature word.
constexpr size_t kVbiosWidth = 64;

// Kernel resource flags of a memory BAR (IORESOURCE_MEM | SIZEALIGN), and
// those of a 64-bit prefetchable one, whose low bits repeat the BAR's type.
constexpr uint64_t kMemoryBarFlags = 0x40200;
constexpr uint64_t kMemory64PrefetchBarFlags = 0x14220c;
constexpr int kResourceLines = 13;  // six BARs, the ROM, six SR-IOV BARs

// Judged by the base alone. config_space and resource_table both ask here, so the BAR type in the
// one agrees with the flags in the other.
bool is_64bit(uint64_t base) {
  return base > 0xffffffffull;
}

// Writes sizeof(T) bytes without a bounds check, so offset + sizeof(T) must lie within the image.
// T also sets the width: a plain literal would be an int and write four bytes, which is why the
// configuration header code names T explicitly.
template <typename T>
void put(std::string& image, size_t offset, T value) {
  // Little-endian, as the host is.
  memcpy(&image[offset], &value, sizeof value);
}

// An unsigned number: a JSON integer or a text in C notation ("0x1fae").
uint64_t unsigned_of(const json& value, const std::string& where, uint64_t max) {
  uint64_t number = 0;
  // This test must come first, because is_number_integer holds for unsigned numbers as well.
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    fail(where + ": a negative number");
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    size_t used = 0;
    try {
      // Base 0 takes the base from the prefix: "0x1fae" gives 8110, "010" is octal and gives 8.
      // used receives the count of characters read, so "12ab" stops at 2 of 4 and is refused
      // below.
      number = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
      // A conversion that throws, for want of digits or on overflow, joins the check for leftover
      // characters and gets the same message.
      used = 0;
    }
    if (used == 0 || used != text.size()) fail(where + ": \"" + text + "\" is not a number");
  } else {
    fail(where + ": a number or a text such as \"0x1fae\"");
  }
  // Callers store the result in narrower members. Without this limit a vendor of 0x10000 would
  // silently become 0.
  if (number > max) fail(where + ": " + std::to_string(number) + " is too large");
  return number;
}

// digits is a minimum that pads with zeros and never cuts: hex(0x300, 6) gives "0x000300". The
// longest result, "0x" with 16 digits and the terminator, takes 19 of the 24 bytes.
std::string hex(uint64_t value, int digits) {
  char text[24];
  snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// Reads the keys of an object through a table of setters, refusing others.
template <typename T>
struct Field {
  const char* key;
  // Largest value accepted for the key; it has to fit the member that set assigns, since set
  // narrows without a check.
  uint64_t max;
  void (*set)(T&, uint64_t);
};

// Walks the keys present in the spec, not the table, so a key left out keeps the target's default.
// N is deduced from the array, so a table can grow without a count to update.
template <typename T, size_t N>
void apply_fields(T& target, const json& spec, const Field<T> (&fields)[N],
                  const std::string& where) {
  if (!spec.is_object()) fail(where + ": an object");
  for (const auto& [key, value] : spec.items()) {
    const Field<T>* field = nullptr;
    for (const Field<T>& f : fields) {
      if (key == f.key) field = &f;
    }
    if (field == nullptr) fail(where + "." + key + ": unknown key");
    field->set(target, unsigned_of(value, where + "." + key, field->max));
  }
}

constexpr uint64_t kU8 = 0xff, kU16 = 0xffff, kU32 = 0xffffffff,
                   kU64 = std::numeric_limits<uint64_t>::max();

// A new board field needs a row here, an entry in json_of below and a put in bar4_contents; the
// limit in its row must match the member's width.
const Field<BoardWindow> kBoardFields[] = {
    {"frequency_index", kU32, [](BoardWindow& b, uint64_t v) { b.frequency_index = v; }},
    {"ndf_index", kU32, [](BoardWindow& b, uint64_t v) { b.ndf_index = v; }},
    {"acpu_freq", kU32, [](BoardWindow& b, uint64_t v) { b.acpu_freq = v; }},
    {"cmcu_freq", kU32, [](BoardWindow& b, uint64_t v) { b.cmcu_freq = v; }},
    {"fw_version", kU32, [](BoardWindow& b, uint64_t v) { b.fw_version = v; }},
    {"voltage_code", kU32, [](BoardWindow& b, uint64_t v) { b.voltage_code = v; }},
    {"designer", kU8, [](BoardWindow& b, uint64_t v) { b.designer = v; }},
    {"version", kU8, [](BoardWindow& b, uint64_t v) { b.version = v; }},
    {"memory_clock_index", kU32, [](BoardWindow& b, uint64_t v) { b.memory_clock_index = v; }},
    {"memory_total", kU64, [](BoardWindow& b, uint64_t v) { b.memory_total = v; }},
};

// The firmware version goes out as text so that its parts stay readable: 0x01020003 is major 1,
// minor 2, patch 3. unsigned_of accepts that text when it is read back.
json json_of(const BoardWindow& b) {
  return {{"frequency_index", b.frequency_index},
          {"ndf_index", b.ndf_index},
          {"acpu_freq", b.acpu_freq},
          {"cmcu_freq", b.cmcu_freq},
          {"fw_version", hex(b.fw_version, 8)},
          {"voltage_code", b.voltage_code},
          {"designer", b.designer},
          {"version", b.version},
          {"memory_clock_index", b.memory_clock_index},
          {"memory_total", b.memory_total}};
}

FirmwareWindow firmware_of(const json& spec, const std::string& where) {
  if (!spec.is_object()) fail(where + ": an object");
  FirmwareWindow firmware;
  for (const auto& [key, value] : spec.items()) {
    if (key == "vbios_version") {
      firmware.vbios_version = value.get<std::string>();
      if (firmware.vbios_version.size() > kVbiosWidth) {
        fail(where + ".vbios_version: more than 64 bytes");
      }
    } else if (key == "temperature") {
      // The firmware's word, shown signed: a reading below zero stays so.
      if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN ||
          value.get<int64_t>() > INT32_MAX) {
        fail(where + ".temperature: a signed 32-bit number");
      }
      // Keeps the bit pattern: -5 is stored as 0xfffffffb, and json_of casts it back to -5.
      firmware.temperature = static_cast<uint32_t>(value.get<int32_t>());
    } else {
      fail(where + "." + key + ": unknown key");
    }
  }
  return firmware;
}

// Matches the whole text, such as "0000:3b:00.0"; the device number stops at 1f and the function
// at 7. Allowing one letter case only gives each location a single spelling, which the duplicate
// check and find rely on, as they compare plain text.
const std::regex kLocation(R"([0-9a-f]{4}:[0-9a-f]{2}:[01][0-9a-f]\.[0-7])");

// Null means no BAR4 and leaves both fields zero. An object must give a base, while a missing size
// becomes 8 MiB.
void set_bar4(PciDevice& device, const json& spec, const std::string& where) {
  device.bar4_base = 0;
  device.bar4_size = 0;
  if (spec.is_null()) return;
  if (!spec.is_object() || !spec.contains("base")) fail(where + ": an object with a base");
  for (const auto& [key, value] : spec.items()) {
    if (key != "base" && key != "size") fail(where + "." + key + ": unknown key");
  }
  device.bar4_base = unsigned_of(spec["base"], where + ".base", kU64);
  device.bar4_size =
      spec.contains("size") ? unsigned_of(spec["size"], where + ".size", kU64) : kDefaultBar4Size;
  // Zero size is the mark for an absent BAR in the functions below, so a BAR given as an object
  // may not use it; null is the way to say none.
  if (device.bar4_base == 0 || device.bar4_size == 0) fail(where + ": base and size above 0");
}

PciDevice device_of(const json& spec, const std::string& where) {
  if (!spec.is_object() || !spec.contains("location"))
    fail(where + ": a device needs its location");
  PciDevice device;
  // Defaults for a device that gives only its location; the keys read below may replace them.
  device.vendor = QVNSIM_MAKER_VENDOR_ID;
  device.class_code = 0x030000;
  for (const auto& [key, value] : spec.items()) {
    const std::string at = where + "." + key;
    if (key == "location") {
      device.location = value.get<std::string>();
      if (!std::regex_match(device.location, kLocation)) {
        fail(at + ": \"" + device.location + "\" is no DDDD:BB:DD.F in lower-case hexadecimal");
      }
    } else if (key == "vendor") {
      device.vendor = unsigned_of(value, at, kU16);
    } else if (key == "device") {
      device.device = unsigned_of(value, at, kU16);
    } else if (key == "class") {
      // The class code has three bytes, hence the 24-bit limit.
      device.class_code = unsigned_of(value, at, 0xffffff);
    } else if (key == "revision") {
      device.revision = unsigned_of(value, at, kU8);
    } else if (key == "subsystem_vendor") {
      device.subsystem_vendor = unsigned_of(value, at, kU16);
    } else if (key == "subsystem_device") {
      device.subsystem_device = unsigned_of(value, at, kU16);
    } else if (key == "driver") {
      device.driver = value.is_null() ? "" : value.get<std::string>();
      // Null and "" both leave the driver empty, but only null may mean none, so the test looks at
      // the JSON type too. A slash is refused because the name becomes a single directory under
      // /sys/bus/pci/drivers.
      if (value.is_string() &&
          (device.driver.empty() || device.driver.find('/') != std::string::npos)) {
        fail(at + ": a driver's name, or null for none");
      }
    } else if (key == "bar4") {
      set_bar4(device, value, at);
    } else if (key == "probe_fails") {
      device.probe_fails = value.get<bool>();
    } else if (key == "board") {
      apply_fields(device.board, value, kBoardFields, at);
    } else if (key == "firmware") {
      device.firmware = firmware_of(value, at);
    } else if (key == "cmcu") {
      if (!value.is_object()) fail(at + ": an object");
      for (const auto& [field, number] : value.items()) {
        if (field != "fan_speed") fail(at + "." + field + ": unknown key");
        device.cmcu.fan_speed = unsigned_of(number, at + ".fan_speed", kU32);
      }
    } else {
      fail(at + ": unknown key");
    }
  }
  return device;
}

// The identity fields of the configuration header.
void put_ids(std::string& config, const PciDevice& device) {
  put<uint16_t>(config, 0x00, device.vendor);
  put<uint16_t>(config, 0x02, device.device);
  put<uint16_t>(config, 0x04, 0x0006);  // memory space and bus master enabled
  put<uint8_t>(config, 0x08, device.revision);
  // The class code is stored lowest byte first: 0x030200 puts 0x00 (programming interface) here,
  // 0x02 (subclass) at 0x0a and 0x03 (base class) at 0x0b.
  put<uint8_t>(config, 0x09, device.class_code & 0xff);
  put<uint8_t>(config, 0x0a, (device.class_code >> 8) & 0xff);
  put<uint8_t>(config, 0x0b, (device.class_code >> 16) & 0xff);
  // The header type at 0x0e stays zero, which is the layout that has the subsystem IDs at these
  // offsets.
  put<uint16_t>(config, 0x2c, device.subsystem_vendor);
  put<uint16_t>(config, 0x2e, device.subsystem_device);
  put<uint8_t>(config, 0x3d, 1);  // interrupt pin INTA
}

}  // namespace

// The pointer leads into the devices vector, so adding a device may invalidate it. Returns null
// when no location matches exactly.
PciDevice* PciBus::find(const std::string& location) {
  for (PciDevice& device : devices) {
    if (device.location == location) return &device;
  }
  return nullptr;
}

PciDevice& PciBus::at(const std::string& location) {
  PciDevice* device = find(location);
  if (device == nullptr) fail("the PCI bus has no device " + location);
  return *device;
}

// The location should not be in use yet, since find returns the first match. The reference
// returned holds only until the vector grows again.
PciDevice& PciBus::add_gpu(const std::string& location) {
  if (!std::regex_match(location, kLocation)) fail("\"" + location + "\" is no PCI location");
  PciDevice device;
  device.location = location;
  device.vendor = QVNSIM_MAKER_VENDOR_ID;
  device.device = 0x0a17;
  device.class_code = 0x030000;
  // Characters 5 and 6 are the bus number, and each bus gets its own 16 MiB step, twice the BAR's
  // size. Bus 01 gives 0xe1000000; bus 3b gives 0x11b000000, which is above 4 GiB and so makes a
  // 64-bit BAR. The change comes at bus 20.
  device.bar4_base = 0xe0000000ull + (std::stoull(location.substr(5, 2), nullptr, 16) << 24);
  device.bar4_size = kDefaultBar4Size;
  devices.push_back(device);
  return devices.back();
}

PciBus pci_bus_of(const json& spec) {
  if (!spec.is_object()) fail("pci: an object");
  PciBus bus;
  std::set<std::string> locations;
  for (const auto& [key, value] : spec.items()) {
    if (key == "bus") {
      bus.present = value.get<bool>();
    } else if (key == "devices") {
      int index = 0;
      for (const json& entry : value) {
        const std::string where = "pci.devices[" + std::to_string(index++) + "]";
        PciDevice device = device_of(entry, where);
        // insert reports false for a location already seen. Each location names one sysfs
        // directory and one link, so a second device there could not be laid out.
        if (!locations.insert(device.location).second) {
          fail(where + ": a second device at " + device.location);
        }
        bus.devices.push_back(device);
      }
    } else {
      fail("pci." + key + ": unknown key");
    }
  }
  return bus;
}

// The keys must stay among those device_of accepts, or the output could not be loaded again.
// probe_fails and bus are written only when they differ from their defaults.
json json_of(const PciBus& bus) {
  json devices = json::array();
  for (const PciDevice& d : bus.devices) {
    json entry = {{"location", d.location},
                  {"vendor", hex(d.vendor, 4)},
                  {"device", hex(d.device, 4)},
                  {"class", hex(d.class_code, 6)},
                  {"revision", hex(d.revision, 2)},
                  {"subsystem_vendor", hex(d.subsystem_vendor, 4)},
                  {"subsystem_device", hex(d.subsystem_device, 4)},
                  {"driver", d.driver.empty() ? json(nullptr) : json(d.driver)},
                  {"board", json_of(d.board)},
                  {"firmware",
                   {{"vbios_version", d.firmware.vbios_version},
                    {"temperature", static_cast<int32_t>(d.firmware.temperature)}}},
                  {"cmcu", {{"fan_speed", d.cmcu.fan_speed}}}};
    entry["bar4"] = d.bar4_size == 0
                        ? json(nullptr)
                        : json{{"base", hex(d.bar4_base, 16)}, {"size", hex(d.bar4_size, 8)}};
    if (d.probe_fails) entry["probe_fails"] = true;
    devices.push_back(entry);
  }
  json spec = {{"devices", devices}};
  if (!bus.present) spec["bus"] = false;
  return spec;
}

std::string config_space(const PciDevice& device) {
  std::string config(4096, '\0');
  put_ids(config, device);
  if (device.bar4_size != 0) {
    // The low four bits of a BAR register hold its type, not address bits, so they are cleared
    // first.
    uint32_t low = static_cast<uint32_t>(device.bar4_base) & ~0xfu;
    if (is_64bit(device.bar4_base)) {
      // BAR4 is the register at 0x10 + 4 * 4 = 0x20, and a 64-bit BAR also takes the next one for
      // its upper half. Base 0x11b000000 is stored as 0x1b00000c here and 0x00000001 at 0x24.
      put<uint32_t>(config, 0x20, low | 0xc);  // 64-bit, prefetchable
      put<uint32_t>(config, 0x24, static_cast<uint32_t>(device.bar4_base >> 32));
    } else {
      put<uint32_t>(config, 0x20, low);
    }
  }
  return config;
}

std::string resource_table(const PciDevice& device) {
  std::string table;
  for (int i = 0; i < kResourceLines; ++i) {
    uint64_t start = 0, end = 0, flags = 0;
    if (i == 4 && device.bar4_size != 0) {
      start = device.bar4_base;
      // The end is inclusive: base 0xe1000000 with 8 MiB ends at 0xe17fffff.
      end = device.bar4_base + device.bar4_size - 1;
      flags = is_64bit(start) ? kMemory64PrefetchBarFlags : kMemoryBarFlags;
    }
    char line[64];
    snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
             static_cast<unsigned long long>(flags));
    table += line;
  }
  return table;
}

std::vector<std::pair<uint64_t, std::string>> bar4_contents(const PciDevice& device) {
  const BoardWindow& b = device.board;
  std::string board(kBoardWindowSize, '\0');
  // put takes its width from the member's type, so the types in BoardWindow are part of the
  // layout: designer and version are single bytes side by side at 1700 and 1701, and widening
  // designer would spill into version.
  put(board, 1560, b.frequency_index);
  put(board, 1564, b.ndf_index);
  put(board, 1584, b.acpu_freq);
  put(board, 1604, b.cmcu_freq);
  put(board, 1688, b.fw_version);
  put(board, 1696, b.voltage_code);
  put(board, 1700, b.designer);
  put(board, 1701, b.version);
  put(board, 2820, b.memory_clock_index);
  put(board, 2832, b.memory_total);

  std::string firmware(kFirmwareWindowSize, '\0');
  // Replaces as many bytes as it inserts, so the window keeps its size and the fields after it
  // their offsets. A shorter version is followed by the zeros already there.
  firmware.replace(104, device.firmware.vbios_version.size(), device.firmware.vbios_version);
  put(firmware, 168, device.firmware.temperature);

  std::string cmcu(kCmcuWindowSize, '\0');
  put(cmcu, 252, device.cmcu.fan_speed);
  // The runs are whole even if the BAR is smaller; make_bar4 does the cutting. A BAR of 0x59000
  // bytes, for example, keeps the board window alone.
  return {
      {kBoardWindowOffset, board}, {kFirmwareWindowOffset, firmware}, {kCmcuWindowOffset, cmcu}};
}

// Takes the same members as put_ids, so these files and the config header agree. The widths give
// each attribute its fixed form, such as "0x030000" and a newline for the class.
std::vector<std::pair<std::string, std::string>> id_attributes(const PciDevice& device) {
  return {{"vendor", hex(device.vendor, 4) + "\n"},
          {"device", hex(device.device, 4) + "\n"},
          {"class", hex(device.class_code, 6) + "\n"},
          {"revision", hex(device.revision, 2) + "\n"},
          {"subsystem_vendor", hex(device.subsystem_vendor, 4) + "\n"},
          {"subsystem_device", hex(device.subsystem_device, 4) + "\n"}};
}

}  // namespace qvnsim
