// Stand-in processes. A recorded scenario names the processes that used
// the GPUs of the recorded machine; where it is replayed they do not
// exist, and the library lists only living processes. So the replay starts
// a sleeping child under each recorded name ("qvnsim stand-in PID NAME FD",
// which takes the name and sleeps), and the driver model answers the
// stand-in's pid in place of the recorded one. The command line carries
// the recorded pid, so that a recording of the replay finds it again.
#ifndef QVNSIM_STAND_IN_H_
#define QVNSIM_STAND_IN_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace qvnsim {

// The subcommand a stand-in runs.
inline constexpr char kStandInCommand[] = "stand-in";

class StandIns {
 public:
  // Starts one stand-in for each recorded pid that has a name in the
  // scenario's process records, and notes its pid in those records; returns
  // once each has taken its name. Throws std::runtime_error.
  explicit StandIns(Scenario& scenario);
  // Ends and reaps the stand-ins still running (the runner may have ended
  // and reaped them already with what the command left behind).
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

 private:
  pid_t start(uint32_t recorded_pid, const std::string& name);
  void end_all();
  std::vector<pid_t> pids_;
};

// The body of a stand-in: takes the name, tells the starter on
// `ready_fd`, and sleeps until a signal ends it or its parent dies.
[[noreturn]] void be_stand_in(const std::string& name, int ready_fd);

// The recorded pid and name that a stand-in carries on its command line;
// false for every other process.
bool stand_in_of(pid_t pid, uint32_t* out_recorded_pid, std::string* out_name);

}  // namespace qvnsim

#endif  // QVNSIM_STAND_IN_H_
