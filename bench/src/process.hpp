#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Our executables as child processes, and what /proc tells of a process: resident memory,
// its mappings, and the CPU time of each of its threads.
namespace halvane_bench {

// `executable` with `args`, only `environment` as its environment, its standard error in
// `log_path`. Stopped with SIGTERM (SIGKILL after 10 s) when it goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& executable, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const std::string& log_path);
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool running();
  // SIGTERM, as an operator would; the wait status.
  int stop();

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status_ = 0;
};

struct ProcessMemory {
  std::uint64_t rss_kb = 0, hwm_kb = 0, anon_kb = 0, file_kb = 0;
};
ProcessMemory read_memory(pid_t pid);
// Proportional and private resident sizes, from smaps_rollup.
std::pair<std::uint64_t, std::uint64_t> pss_and_private(pid_t pid);
// Resident kilobytes per mapped file ("[anonymous]" for the rest), largest first.
std::vector<std::pair<std::string, std::uint64_t>> rss_by_mapping(pid_t pid);

// Resident memory by what it is (KB): the pages of each group of mapped files, the main heap,
// the other threads' malloc arenas, thread stacks, and anonymous memory besides (mmap'd blocks).
struct MemoryParts {
  std::vector<std::pair<std::string, std::uint64_t>> parts;  // in a fixed order, empty ones left out
};
MemoryParts memory_parts(pid_t pid);
// The parts' names, in the order memory_parts() gives them.
const std::vector<const char*>& memory_part_names();

struct ThreadTime {
  pid_t tid = 0;
  std::string name;
  std::uint64_t cpu_ns = 0;    // on a CPU so far
  std::uint64_t switches = 0;  // context switches so far, voluntary (a wait) and not
};
// Every thread of `pid` (0: this process) with its CPU time.
std::vector<ThreadTime> thread_times(pid_t pid = 0);
// Whether a thread of that name is one of Cyclone DDS's own.
bool is_dds_thread(const std::string& name);

}  // namespace halvane_bench
