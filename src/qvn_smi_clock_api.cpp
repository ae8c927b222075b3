// Clock readings and the graphics clock setter.
#include "qvnml.h"

#include <stdio.h>

#include "console.h"
#include "nodes.h"
#include "settings.h"
#include "trace.h"

namespace {

// The five clock nodes of the hwmon path, in the order of the record. The
// type codes of qvnml_device_get_clock_info run otherwise for the last two.
struct ClockNode {
  const qvn::DriverNode& node;
  // A pointer to member, so one loop or lookup can store any row's reading with clock->*field,
  // with no switch over the clocks.
  uint32_t qvnml_clock_info_t::*field;
  uint32_t type;
  const char* label;  // printed before "=<value>HZ"
};

constexpr ClockNode kClocks[] = {
    {qvn::nodes::kClockGddrPhys, &qvnml_clock_info_t::gddr_phys_freq, 0, "qvn gpu_gddr_phys_clk"},
    {qvn::nodes::kClockGfx, &qvnml_clock_info_t::gfx_freq, 1, "qvn_gfx_freq"},
    {qvn::nodes::kClockAcpu, &qvnml_clock_info_t::acpu_freq, 2, "qvn_acpu_freq"},
    {qvn::nodes::kClockCmcu, &qvnml_clock_info_t::cmcu_freq, 4, "qvn_cmcu_freq"},
    {qvn::nodes::kClockNdf, &qvnml_clock_info_t::ndf_freq, 3, "qvn_ndf_freq"},
};

// Searches by code because the code is not the row index: type 3 finds the fifth row
// (qvn_ndf_freq_mhz) and type 4 the fourth. Any code above 4 gives nullptr, which the caller must
// check before using the row.
const ClockNode* clock_of_type(uint32_t type) noexcept {
  for (const ClockNode& clock : kClocks) {
    if (clock.type == type) return &clock;
  }
  return nullptr;
}

constexpr const qvn::Setting& kGfxClock = qvn::setting_of(QVNML_SETTING_GFX_CLOCK);

}  // namespace

extern "C" {

qvnml_return_t qvnml_device_get_clock(qvnml_device_t* handle, qvnml_clock_info_t* clock) noexcept {
  if (handle == nullptr || clock == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  for (const ClockNode& row : kClocks) {
    clock->*row.field = static_cast<uint32_t>(qvn::read_number(*handle, row.node));
    if (row.field == &qvnml_clock_info_t::gfx_freq) {
      QVN_TRACE("gfx_freq is %d", static_cast<int>(clock->gfx_freq));
    }
  }
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_get_clock_info(qvnml_device_t* handle, qvnml_clock_info_t* clock,
                                           uint32_t type) noexcept {
  if (handle == nullptr || clock == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  const ClockNode* row = clock_of_type(type);
  if (row == nullptr) {
    qvn::console_printf("invalid clk type\n");
    return QVNML_ERROR_FAILED;
  }
  clock->*row->field = static_cast<uint32_t>(qvn::read_number(*handle, row->node));
  qvn::console_printf("%s=%dHZ\n", row->label, static_cast<int>(clock->*row->field));
  return QVNML_SUCCESS;
}

qvnml_return_t qvnml_device_set_gfx_clock(qvnml_device_t* handle, const char* gfx_clock) noexcept {
  if (handle == nullptr || gfx_clock == nullptr) return QVNML_ERROR_INVALID_ARGUMENT;
  // Tested before the text is parsed, so a caller refused here gets QVNML_ERROR_NO_PERMISSION even
  // when the value is also out of range.
  if (qvn::refuse_unless_root(kGfxClock.failure_line)) return QVNML_ERROR_NO_PERMISSION;
  const qvn::SettingValue value(gfx_clock);
  QVN_TRACE("gfx is %d", value.number());
  // Must stay ahead of store_setting: a value refused here is never passed on to be stored.
  if (!qvn::accepts(kGfxClock, value)) return qvn::outside_range(kGfxClock);
  QVN_TRACE("gfx_clock is %s", value.text());
  return qvn::store_setting(*handle, kGfxClock, value);
}

}  // extern "C"
