// The virtual GPU's reading of a scenario, on any text: it either refuses
// it with std::runtime_error and a message, or gives a machine whose dump
// reads back to the same dump: the dump is a fixed point.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "fuzz_support.h"
#include "scenario.h"

namespace {

using qvnfuzz::expect;

// The scenario of a text, or nothing when it is refused as it should be.
// `what` names the text in a violation.
std::optional<qvnsim::Scenario> parsed(const std::string& text, const char* what) {
  try {
    return qvnsim::Scenario::parse(text);
  } catch (const std::runtime_error& e) {
    expect(*e.what() != '\0', "%s refused without a message", what);
  } catch (const std::exception& e) {
    qvnfuzz::violation("%s refused with a %s, not a runtime_error: %s", what, typeid(e).name(),
                       e.what());
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<qvnsim::Scenario> scenario = parsed(text, "the input");
  if (!scenario) return 0;
  const std::string dump = scenario->dump();
  const std::optional<qvnsim::Scenario> again = parsed(dump, "its dump");
  expect(again.has_value(), "the dump of an accepted scenario is refused");
  expect(again->dump() == dump, "the dump reads back to another dump");
  return 0;
}
