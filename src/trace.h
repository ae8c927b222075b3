// Trace log: every event is appended to the trace log (/tmp/smi.log unless
// qvnml_set_trace_log moved it) as one line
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

// Writes one event whose format ends with "%s" standing for `text`: printf
// forms the message with "" for that last argument, and the text follows as
// it stands, with the line around it, instead of being copied through
// printf. Meant for texts of megabytes.
void trace_text(const char* file, int line, const char* func, const char* text, const char* fmt,
                ...) noexcept __attribute__((format(printf, 5, 6)));

// Where events go from now on: an absolute path, or nullptr for nowhere.
// False (and the setting kept) for a path that is not absolute or does not
// fit the system's path limit.
bool set_trace_log(const char* path) noexcept;

// The mode that the last log found open to other users had before it was
// narrowed to 0600 (an event in the log says so too), 0 when none was; each
// narrowing is told once.
unsigned take_narrowed_log_mode() noexcept;

}  // namespace qvn

// Event owned by the function the statement stands in.
#define QVN_TRACE(...) ::qvn::trace_event(__FILE__, __LINE__, __func__, __VA_ARGS__)

// Event owned by a named operation, for steps factored out of it within
// the same unit (the event still reads as that operation's).
#define QVN_TRACE_AS(owner, ...) ::qvn::trace_event(__FILE__, __LINE__, owner, __VA_ARGS__)

// Event whose format ends with "%s" for a large text, the whole format
// checked by the compiler (the macro gives that "%s" its argument):
//   QVN_TRACE_TEXT(dump, "Buffer size:%zu\n\n%s", capacity);
#define QVN_TRACE_TEXT(text, ...) \
  ::qvn::trace_text(__FILE__, __LINE__, __func__, text, __VA_ARGS__, "")

#endif  // QVN_SRC_TRACE_H_
