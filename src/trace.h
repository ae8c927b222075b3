// Trace log: every event is appended to /tmp/smi.log as one line
//   [DBG][date time.usec][qvnml]source(line)-<function>: message
// The source, line and function are those of the statement that writes the
// event, so the statement must stand in the body of the function that owns
// the event.
#ifndef QVN_SRC_TRACE_H_
#define QVN_SRC_TRACE_H_

namespace qvn {

// Writes one event. Never fails visibly: an event that cannot be written is
// dropped, and errno is the same on return as on entry.
void trace_event(const char* file, int line, const char* func, const char* fmt, ...) noexcept
    __attribute__((format(printf, 4, 5)));

}  // namespace qvn

// Event owned by the function the statement stands in.
#define QVN_TRACE(...) ::qvn::trace_event(__FILE__, __LINE__, __func__, __VA_ARGS__)

// Event owned by a named operation, for steps factored out of it within
// the same unit (the event still reads as that operation's).
#define QVN_TRACE_AS(owner, ...) ::qvn::trace_event(__FILE__, __LINE__, owner, __VA_ARGS__)

#endif  // QVN_SRC_TRACE_H_
