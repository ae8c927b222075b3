// Attribute node texts through the start-up steps and every reader of
// sysfs: each input gives some nodes of the built-in machine new contents,
// then the library starts, every reading of the first GPU (the field values
// too) runs into records and buffers of exactly their documented sizes, and
// the aggregate query runs.
// The registry's texts stay terminated within their fields, a caller's
// buffer is never overrun, and each result is one its reading may give.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qvnml.h"

namespace {

using qvnfuzz::expect;
using qvnfuzz::terminated;

const std::string kCard0 = "/sys/class/drm/card0/";
const std::string kCard1 = "/sys/class/drm/card1/";
const std::string kHwmon0 = kCard0 + "device/hwmon/hwmon2/";

// The nodes an input may change, by the number it names them with. The
// first GPU's nodes all; of the second, those that decide whether and
// where it is recorded.
const std::vector<std::string> kNodes = {
    kCard0 + "device/vendor",
    kCard0 + "device/device",
    kCard0 + "qvn_product_name",
    kCard0 + "qvn_dbdf",
    kCard0 + "device/current_link_speed",
    kCard0 + "device/current_link_width",
    kCard0 + "device/max_link_speed",
    kCard0 + "device/max_link_width",
    kCard0 + "device/aer_dev_correctable",
    kCard0 + "device/aer_dev_fatal",
    kCard0 + "device/aer_dev_nonfatal",
    kCard0 + "card0-HDMI-A-1/status",
    kCard0 + "card0-DP-1/status",
    kHwmon0 + "qvn_gddr_phys_freq_mhz",
    kHwmon0 + "qvn_gfx_freq_mhz",
    kHwmon0 + "qvn_acpu_freq_mhz",
    kHwmon0 + "qvn_cmcu_freq_mhz",
    kHwmon0 + "qvn_ndf_freq_mhz",
    kHwmon0 + "qvn_gpu_core",
    kHwmon0 + "qvn_vbios",
    kHwmon0 + "qvn_chip_id",
    kHwmon0 + "qvn_fw_ver",
    kHwmon0 + "qvn_gddr_count",
    kHwmon0 + "qvn_gpu_primary_id",
    kHwmon0 + "qvn_gpu_primary_core_id",
    kHwmon0 + "qvn_asci_type",
    kHwmon0 + "qvn_pcie_mmbar_type",
    kHwmon0 + "qvn_pcie_event",
    kHwmon0 + "qvn_gddr_temp",
    kHwmon0 + "in0_input",
    kHwmon0 + "curr1_input",
    kHwmon0 + "power1_average",
    kHwmon0 + "power1_cap",
    kHwmon0 + "temp1_input",
    kHwmon0 + "temp1_highest",
    kHwmon0 + "temp1_ctrl_mode",
    kHwmon0 + "temp1_min",
    kHwmon0 + "temp1_max",
    kHwmon0 + "temp1_crit",
    kHwmon0 + "fan1_input",
    kHwmon0 + "fan1_min",
    kHwmon0 + "fan1_max",
    kHwmon0 + "pwm1",
    kHwmon0 + "pwm1_min",
    kHwmon0 + "pwm1_max",
    kCard1 + "device/vendor",
    kCard1 + "qvn_product_name",
    kCard1 + "qvn_dbdf",
};

std::vector<std::string> g_defaults;  // each node's content in the built-in machine
std::vector<bool> g_changed;          // nodes the last input changed

// A text field of a record, with its width.
struct TextField {
  const char* name;
  const char* text;
  size_t width;
};

// Each field is terminated within its width; `where` names the record.
template <size_t N>
void expect_terminated(const TextField (&fields)[N], const std::string& where) {
  for (const TextField& field : fields) {
    expect(terminated(field.text, field.width), "%s: %s is not terminated", where.c_str(),
           field.name);
  }
}

// Every text field of a device record.
void check_record_texts(const qvnml_device_t& d, int slot) {
  const TextField fields[] = {
      {"card_path", d.card_path, sizeof d.card_path},
      {"hwmon_path", d.hwmon_path, sizeof d.hwmon_path},
      {"product_name_node", d.product_name_node, sizeof d.product_name_node},
      {"dbdf_node", d.dbdf_node, sizeof d.dbdf_node},
      {"current_link_speed_node", d.current_link_speed_node, sizeof d.current_link_speed_node},
      {"current_link_width_node", d.current_link_width_node, sizeof d.current_link_width_node},
      {"max_link_speed_node", d.max_link_speed_node, sizeof d.max_link_speed_node},
      {"max_link_width_node", d.max_link_width_node, sizeof d.max_link_width_node},
      {"name", d.name, sizeof d.name},
      {"bus_id", d.bus_id, sizeof d.bus_id},
      {"uuid", d.uuid, sizeof d.uuid},
      {"oob_name", d.oob_name, sizeof d.oob_name},
      {"oob_vbios_version", d.oob_vbios_version, sizeof d.oob_vbios_version},
      {"oob_fw_ver", d.oob_fw_ver, sizeof d.oob_fw_ver},
  };
  expect_terminated(fields, "slot " + std::to_string(slot));
}

// A text reading into a caller's buffer of exactly the documented size.
void check_text_reading(qvnml_device_t* gpu, qvnml_return_t (*reading)(qvnml_device_t*, char*),
                        size_t size, const char* what) {
  auto buffer = qvnfuzz::exact<char>('T', size);
  qvnml_return_t rc = reading(gpu, buffer.get());
  expect(rc == QVNML_SUCCESS, "%s gave %d", what, rc);
  expect(terminated(buffer.get(), size), "%s left its buffer unterminated", what);
}

void check_identity(qvnml_device_t* gpu) {
  check_text_reading(gpu, qvnml_device_get_vbios_version, 50, "vbios version");
  check_text_reading(gpu, qvnml_device_get_serial, 20, "serial");
  check_text_reading(gpu, qvnml_device_get_product_name, 16, "product name");
  check_text_reading(gpu, qvnml_device_get_fw_ver, 20, "firmware version");
  check_text_reading(gpu, qvnml_device_get_pcie_throughput, 20, "PCIe throughput");
  check_text_reading(gpu, qvnml_device_get_primary_id, 20, "primary id");
  check_text_reading(gpu, qvnml_device_get_primary_core_id, 20, "primary core id");
  check_text_reading(gpu, qvnml_device_get_asci_type, 20, "ASCI type");

  auto mmbar = qvnfuzz::exact<char>('T', 20);
  if (qvnml_device_get_pcie_mmbar_type(gpu, mmbar.get()) == QVNML_SUCCESS) {
    expect(terminated(mmbar.get(), 20), "BAR type left its buffer unterminated");
  } else {
    expect(qvnfuzz::all_bytes(mmbar.get(), 20, 'T'), "failed BAR type wrote");
  }

  int32_t cores = -7;
  qvnml_device_get_num_gpu_cores(gpu, &cores);
  expect(cores == -7 || cores == 1 || cores == 2 || cores == 4, "%d cores", cores);
  int32_t gddr = 0;
  qvnml_device_get_gddr_count(gpu, &gddr);

  // The chip id fits the record's field; the fields after it stay.
  const size_t after = offsetof(qvnml_device_t, uuid) + sizeof gpu->uuid;
  const std::string rest(reinterpret_cast<const char*>(gpu) + after, sizeof *gpu - after);
  qvnml_device_get_uuid(gpu);
  expect(terminated(gpu->uuid, sizeof gpu->uuid), "uuid is not terminated");
  expect(memcmp(reinterpret_cast<const char*>(gpu) + after, rest.data(), rest.size()) == 0,
         "the chip id changed the record past its field");

  auto name = qvnfuzz::exact<char>('T', 64);
  qvnml_return_t rc = qvnml_device_get_name(gpu, name.get(), 64);
  expect(rc == QVNML_SUCCESS && terminated(name.get(), 64), "name gave %d", rc);
  auto pci = qvnfuzz::exact<qvnml_pci_info_t>('P');
  qvnml_device_get_pci_info(gpu, pci.get());
  expect(terminated(pci->bus_id, sizeof pci->bus_id), "PCI info's bus id is not terminated");

  uint32_t connected = 7;
  qvnml_device_get_display_status(gpu, &connected);
  expect(connected == 0 || connected == 1, "display status %u", connected);
}

void check_sensors(qvnml_device_t* gpu) {
  auto clock = qvnfuzz::exact<qvnml_clock_info_t>('C');
  qvnml_device_get_clock(gpu, clock.get());
  for (uint32_t type = 0; type <= 5; ++type) qvnml_device_get_clock_info(gpu, clock.get(), type);
  auto temper = qvnfuzz::exact<qvnml_temper_info_t>('C');
  qvnml_device_get_temper_info(gpu, temper.get());
  auto power = qvnfuzz::exact<qvnml_power_info_t>('C');
  qvnml_device_get_power_info(gpu, power.get());
  int32_t a = 0, b = 0;
  qvnml_device_get_fan_speed(gpu, &a);
  qvnml_device_get_min_max_fan_speed(gpu, &a, &b);
  qvnml_device_get_fan_pwm(gpu, &a);
  qvnml_device_get_pwm_min(gpu, &a);
  qvnml_device_get_pwm_max(gpu, &a);
}

void check_pcie(qvnml_device_t* gpu) {
  qvnml_return_t (*const counters[])(qvnml_device_t*, char*) = {qvnml_device_get_pcie_err_corr,
                                                                qvnml_device_get_pcie_err_fatal,
                                                                qvnml_device_get_pcie_err_nonfatal};
  for (auto counter : counters) {
    // Four bytes whose later ones the caller zeroed.
    auto count = qvnfuzz::exact<char>('\0', 4);
    count.get()[0] = 'Z';
    if (counter(gpu, count.get()) == QVNML_SUCCESS) {
      expect(count.get()[1] == 0 && count.get()[2] == 0 && count.get()[3] == 0,
             "an error counter wrote past its first byte");
    } else {
      expect(memcmp(count.get(), "N/A", 4) == 0, "a failed error counter gave no N/A");
    }
  }
  for (int type = QVNML_PCIE_ERR_CORRECTABLE; type <= QVNML_PCIE_ERR_NONFATAL; ++type) {
    uint64_t total = 0x5eed;
    qvnml_return_t rc =
        qvnml_device_get_pcie_err_count(gpu, static_cast<qvnml_pcie_err_type_t>(type), &total);
    if (rc != QVNML_SUCCESS) expect(total == 0x5eed, "a failed AER total changed the count");
  }
  auto event = qvnfuzz::exact<qvnml_pcie_event_t>('E');
  qvnml_device_get_pcie_event(gpu, event.get());
  const uint8_t bits[] = {event->bit0, event->bit1, event->bit2,
                          event->bit3, event->bit4, event->bit5};
  for (int i = 0; i < 6; ++i) {
    expect(bits[i] == ((event->pcie_event >> i) & 1), "bit %d of event word %u", i,
           event->pcie_event);
  }
}

void check_field_values(qvnml_device_t* gpu) {
  auto values =
      qvnfuzz::exact<qvnml_field_value_t>('F', QVNML_FI_COUNT * sizeof(qvnml_field_value_t));
  for (uint32_t i = 0; i < QVNML_FI_COUNT; ++i) values.get()[i].field = i;
  if (qvnml_device_get_field_values(gpu, QVNML_FI_COUNT, values.get()) != QVNML_SUCCESS) return;
  for (uint32_t i = 0; i < QVNML_FI_COUNT; ++i) {
    const qvnml_field_value_t& v = values.get()[i];
    expect(v.status == QVNML_SUCCESS || v.status == QVNML_ERROR_NOT_SUPPORTED ||
               v.status == QVNML_ERROR_NO_PERMISSION || v.status == QVNML_ERROR_FAILED,
           "field %u: status %d", i, v.status);
    expect(v.status == QVNML_SUCCESS || v.value == 0, "field %u: value without success", i);
  }
}

// The query's texts are cut to their fields. Without the driver's
// statistics (plain files) it ends after the readings.
void check_query(qvnml_device_t* gpu) {
  auto query = qvnfuzz::exact<qvnml_device_query_t>('A');
  qvnml_device_query(gpu, query.get());
  const qvnml_device_query_t& q = *query;
  const TextField fields[] = {
      {"name", q.name, sizeof q.name},
      {"uuid", q.uuid, sizeof q.uuid},
      {"vbios_version", q.vbios_version, sizeof q.vbios_version},
      {"serial", q.serial, sizeof q.serial},
      {"primary_id", q.primary_id, sizeof q.primary_id},
      {"primary_core_id", q.primary_core_id, sizeof q.primary_core_id},
      {"asci_type", q.asci_type, sizeof q.asci_type},
      {"pcie_mmbar_type", q.pcie_mmbar_type, sizeof q.pcie_mmbar_type},
      {"fw_ver", q.fw_ver, sizeof q.fw_ver},
      {"pcie_err_corr", q.pcie_err_corr, sizeof q.pcie_err_corr},
      {"pcie_err_fatal", q.pcie_err_fatal, sizeof q.pcie_err_fatal},
      {"pcie_err_nonfatal", q.pcie_err_nonfatal, sizeof q.pcie_err_nonfatal},
      {"bus_id", q.bus_id, sizeof q.bus_id},
  };
  expect_terminated(fields, "query");
}

// Gives the input's nodes their new contents and the last input's back
// their own. Input: node number, two bytes of length, the content; again.
void lay_out(qvnfuzz::Input& input) {
  std::vector<bool> changed(kNodes.size(), false);
  std::vector<std::string> contents(kNodes.size());
  while (!input.empty()) {
    size_t node = input.byte() % kNodes.size();
    contents[node] = input.counted16();
    changed[node] = true;
  }
  for (size_t i = 0; i < kNodes.size(); ++i) {
    if (changed[i]) {
      qvnfuzz::rewrite(kNodes[i], contents[i]);
    } else if (g_changed[i]) {
      qvnfuzz::rewrite(kNodes[i], g_defaults[i]);
    }
  }
  g_changed = changed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const qvnsim::Scenario machine = qvnsim::Scenario::default_machine();
  for (const std::string& path : kNodes) g_defaults.push_back(machine.nodes().at(path).content);
  g_changed.assign(kNodes.size(), false);
  qvnfuzz::start_machine(machine, /*plain=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvnfuzz::Input input(data, size);
  lay_out(input);
  qvnfuzz::begin_input();
  qvnml_init();
  expect(globals.device_count >= 0 && globals.device_count <= 2, "device count %d",
         globals.device_count);
  for (int slot = 0; slot < 2; ++slot) check_record_texts(globals.devices[slot], slot);
  // The readings of the first GPU, whose nodes the input changes (the
  // second's take part in discovery and the start-up steps).
  uint32_t count = 0;
  qvnml_device_get_count(&count);
  if (count > 0) {
    qvnml_device_t* gpu = nullptr;
    expect(qvnml_device_get_handle_by_index(0, &gpu) == QVNML_SUCCESS, "no handle of GPU 0");
    check_identity(gpu);
    check_sensors(gpu);
    check_pcie(gpu);
    check_field_values(gpu);
    check_query(gpu);
    check_record_texts(*gpu, 0);
  }
  qvnml_shutdown();
  qvnfuzz::end_input();
  return 0;
}
