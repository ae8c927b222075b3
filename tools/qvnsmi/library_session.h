// The library as the tool sets it up: quiet (console lines to standard
// error only when asked, no trace log unless asked), in-band or
// out-of-band, and shut down when the tool is done.
#ifndef QVNSMI_LIBRARY_SESSION_H_
#define QVNSMI_LIBRARY_SESSION_H_

#include <optional>
#include <string>

namespace qvnsmi {

// How the session sets the library up.
struct SessionSetup {
  bool verbose = false;                  // the library's console lines on standard error
  bool out_of_band = false;              // the PCI bus and BAR4 instead of the kernel driver
  std::optional<std::string> trace_log;  // an absolute path, or no trace log
};

// Owns the library's initialisation: qvnml_shutdown when it goes.
class LibrarySession {
 public:
  LibrarySession() = default;
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;
  ~LibrarySession();

  // Routes the console and the trace log, then initialises in-band or
  // out-of-band. kExitOk, or the status to end with (reported).
  int open(const SessionSetup& setup);
  bool out_of_band() const { return out_of_band_; }

 private:
  void report_unread_gpus() const;

  bool open_ = false;
  bool out_of_band_ = false;
};

// Ends the tool at once with status, leaving the library initialised: for
// when a reader is still inside a library call, which qvnml_shutdown (the
// session's destructor) must never meet. Standard output is flushed first;
// a write that failed is said on standard error and makes a status of
// kExitOk kExitFailed.
[[noreturn]] void end_without_shutdown(int status);

}  // namespace qvnsmi

#endif  // QVNSMI_LIBRARY_SESSION_H_
