// What the library tells a tool about its own outputs, in the words the
// tools print on their standard error (the library's console carries only
// its fixed lines).
#ifndef QVN_TOOLS_LIBRARY_NOTICES_H_
#define QVN_TOOLS_LIBRARY_NOTICES_H_

#include <string>

namespace qvntools {

// After qvnml_set_trace_log(path): the notice that the library found the
// log open to other users and narrowed it to 0600, or "" when it did not.
std::string trace_log_notice(const std::string& path);

}  // namespace qvntools

#endif  // QVN_TOOLS_LIBRARY_NOTICES_H_
