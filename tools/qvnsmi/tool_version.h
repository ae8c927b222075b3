// The tool's own version, that of the project it ships with.
#ifndef QVNSMI_TOOL_VERSION_H_
#define QVNSMI_TOOL_VERSION_H_

namespace qvnsmi {

constexpr char kToolVersion[] = QVNSMI_VERSION;

}  // namespace qvnsmi

#endif  // QVNSMI_TOOL_VERSION_H_
