/*
 * Starts and stops child processes, and turns the text files under /proc into figures for a
 * process or its threads. A child's exit is collected once and its wait status kept, so later
 * calls neither wait for nor signal that id again. The memory readers scan line by line; those
 * that go through smaps remember the mapping named by the last header line and credit the size
 * lines below it to that mapping. Sizes are in kB as the kernel prints them.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace halvane_bench {

using namespace std::chrono_literals;

namespace {

// The line must start with the key. Extraction skips the blanks and stops at the unit, so "VmRSS:
// 5120 kB" gives 5120; text without a number gives 0.
std::uint64_t number_after(const std::string& line, std::string_view key) {
  std::uint64_t value = 0;
  std::istringstream(line.substr(key.size())) >> value;
  return value;
}

std::string proc(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

}  // namespace

// The executable is used as a path, without a PATH search. If the spawn fails the constructor
// throws, so no destructor runs and there is no child to stop.
ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // These arrays only borrow the strings' characters, so the arguments must outlive the spawn
  // call. Both arrays must end in a null pointer; an empty environment is just that terminator,
  // and the child inherits nothing from this process.
  std::vector<char*> argv{const_cast<char*>(executable.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + executable);
}

// Also collects the child when it has ended. After that the system may give its id to another
// process, so exited_ keeps later calls away from it.
bool ChildProcess::running() {
  if (exited_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    exit_status_ = status;
  }
  return !exited_;
}

// Returns the raw wait status, not an exit code. A repeated call, such as the destructor's after
// an explicit stop, finds the child gone and returns the saved status without a signal.
int ChildProcess::stop() {
  if (!running()) return exit_status_;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // SIGKILL cannot be caught or ignored, so this wait can block without a deadline.
  if (running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    exit_status_ = status;
  }
  return exit_status_;
}

ProcessMemory read_memory(pid_t pid) {
  std::ifstream in(proc(pid) + "/status");
  if (!in) throw std::runtime_error("cannot read " + proc(pid) + "/status");
  ProcessMemory memory;
  std::string line;
  // Captures the line by reference, so each call tests the line just read. A key that never
  // appears leaves its field at 0.
  const auto take = [&](std::string_view key, std::uint64_t& into) {
    if (line.starts_with(key)) into = number_after(line, key);
  };
  while (std::getline(in, line)) {
    take("VmRSS:", memory.rss_kb);
    take("VmHWM:", memory.hwm_kb);
    take("RssAnon:", memory.anon_kb);
    take("RssFile:", memory.file_kb);
  }
  return memory;
}

// The colon in "Pss:" keeps out longer keys such as "Pss_Anon:". Private memory is clean plus
// dirty: 300 and 1200 give 1500. If the file cannot be opened, both results are 0.
std::pair<std::uint64_t, std::uint64_t> pss_and_private(pid_t pid) {
  std::ifstream in(proc(pid) + "/smaps_rollup");
  std::string line;
  std::uint64_t pss = 0, private_kb = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) pss = number_after(line, "Pss:");
    if (line.starts_with("Private_Clean:")) private_kb += number_after(line, "Private_Clean:");
    if (line.starts_with("Private_Dirty:")) private_kb += number_after(line, "Private_Dirty:");
  }
  return {pss, private_kb};
}

std::vector<std::pair<std::string, std::uint64_t>> rss_by_mapping(pid_t pid) {
  std::ifstream in(proc(pid) + "/smaps");
  std::map<std::string, std::uint64_t> by_name;
  std::string line, name;
  while (std::getline(in, line)) {
    const auto dash = line.find('-');
    // Tells a mapping's header from its field lines: a hex digit first, and a dash before the
    // first space. "Anonymous:" also starts with a hex digit, but its line has no dash.
    if (dash != std::string::npos && dash > 0 && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') > dash) {
      // "start-end perms offset dev inode [path]"
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      // Taking the rest of the line keeps a path with spaces whole. For a mapping without a path,
      // the erase leaves the name empty.
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty() || name.starts_with("[")) name = "[anonymous]";
      else name = std::filesystem::path(name).filename().string();
    } else if (line.starts_with("Rss:")) {
      // One library has several mappings, added up under its file name: 4, 120 and 16 kB give 140.
      by_name[name] += number_after(line, "Rss:");
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> sorted(by_name.begin(), by_name.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

namespace {

// The group a mapped file's resident pages are counted in.
std::string file_group(const std::string& file) {
  const auto is = [&file](std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes)
      if (file.starts_with(prefix)) return true;
    return false;
  };
  // Prefixes let versioned names match. The dot or dash after "libc" keeps "libcrypto" out of this
  // group. Each text returned here must equal an entry of memory_part_names(), or memory_parts()
  // drops its pages.
  if (is({"libc.so", "libc-", "libstdc++", "libm.so", "libgcc_s", "ld-linux"}))
    return "C/C++ runtime (libc, libstdc++, libm, ld.so)";
  if (is({"libhalvane", "halvane-"})) return "our executable, library, modules, plugin";
  if (is({"libboost"})) return "Boost libraries";
  if (is({"libddsc"})) return "Cyclone DDS (libddsc)";
  if (is({"libssl", "libcrypto", "libiceoryx"})) return "libddsc's own dependencies (OpenSSL, iceoryx)";
  return "other libraries";
}

}  // namespace

// Serves as both the output order and the lookup keys of memory_parts(), so a group's text must
// change here and where it is assigned together.
const std::vector<const char*>& memory_part_names() {
  static const std::vector<const char*> names = {"C/C++ runtime (libc, libstdc++, libm, ld.so)",
                                                 "our executable, library, modules, plugin",
                                                 "Boost libraries",
                                                 "Cyclone DDS (libddsc)",
                                                 "libddsc's own dependencies (OpenSSL, iceoryx)",
                                                 "other libraries",
                                                 "main heap ([heap])",
                                                 "other threads' malloc arenas",
                                                 "thread stacks",
                                                 "anonymous: mmap'd blocks and the rest",
                                                 "kernel's ([vdso], [vvar])"};
  return names;
}

MemoryParts memory_parts(pid_t pid) {
  std::ifstream in(proc(pid) + "/smaps");
  // glibc's arenas of the other threads are reserved aligned to their largest size.
  constexpr std::uint64_t arena_alignment = sizeof(void*) == 8 ? 64ull << 20 : 1ull << 20;
  std::map<std::string, std::uint64_t> kb;
  std::string line, group;
  std::uint64_t start = 0, end = 0, previous_end = 0;
  bool previous_guard = false, guard = false;
  while (std::getline(in, line)) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') > dash) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, name;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      // Must come before the assignments below, while guard and previous_end still describe the
      // mapping before this one. Only a guard that ends exactly where this mapping starts counts.
      previous_guard = guard && previous_end == std::stoull(range.substr(0, dash), nullptr, 16);
      start = std::stoull(range.substr(0, dash), nullptr, 16);
      end = std::stoull(range.substr(dash + 1), nullptr, 16);
      // A nameless mapping without any access rights, like the guard page below a thread's stack.
      guard = perms == "---p" && name.empty();
      previous_end = end;
      // Order matters. The two named areas come before the general bracket test. The arena test
      // comes before the guard test because an arena's unused tail is also nameless and without
      // access, and the next arena may start right at its end. With 64 MiB alignment, a start of
      // 0x7f1000000000 passes the arena test, while 0x7f1000001000 after a guard page counts as a
      // stack.
      if (name == "[heap]") group = "main heap ([heap])";
      else if (name == "[stack]") group = "thread stacks";  // NOLINT(bugprone-branch-clone): as after a guard page
      else if (name.starts_with("[")) group = "kernel's ([vdso], [vvar])";
      else if (!name.empty()) group = file_group(std::filesystem::path(name).filename().string());
      else if (start % arena_alignment == 0 && end - start <= arena_alignment) group = "other threads' malloc arenas";
      else if (previous_guard) group = "thread stacks";
      else group = "anonymous: mmap'd blocks and the rest";
    } else if (line.starts_with("Rss:")) {
      kb[group] += number_after(line, "Rss:");
    }
  }
  MemoryParts parts;
  // Walking the names instead of the map gives the fixed order; groups with nothing resident are
  // left out.
  for (const char* name : memory_part_names())
    if (const auto it = kb.find(name); it != kb.end() && it->second > 0) parts.parts.emplace_back(name, it->second);
  return parts;
}

std::vector<ThreadTime> thread_times(pid_t pid) {
  std::vector<ThreadTime> threads;
  std::error_code ignored;  // a thread may end while the directory is read
  // If the directory cannot be opened, the loop has no entries and the result is empty.
  for (const auto& task : std::filesystem::directory_iterator(proc(pid) + "/task", ignored)) {
    ThreadTime thread;
    thread.tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, thread.name);
    // schedstat: nanoseconds on a CPU, then waiting, then time slices.
    std::ifstream schedstat(task.path() / "schedstat");
    // A thread whose time cannot be read, for instance because it has just ended, is left out
    // rather than listed with 0.
    if (!(schedstat >> thread.cpu_ns)) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    // Adds both kinds: 120 voluntary and 5 involuntary switches give 125.
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        thread.switches += std::stoull(line.substr(line.find(':') + 1));
    threads.push_back(std::move(thread));
  }
  return threads;
}

// Matches by prefix and by case, so "recv" also covers "recvUC". Any other thread whose name
// starts this way counts as well.
bool is_dds_thread(const std::string& name) {
  // Cyclone names its own: gc, dq.builtins, dq.user, tev, recv (recvUC, recvMC with several
  // receive threads), and more with other configurations (lease, xmit...).
  for (const char* cyclone : {"gc", "dq.", "tev", "recv", "lease", "xmit", "listen", "dds_"}) {
    if (name.starts_with(cyclone)) return true;
  }
  return false;
}

}  // namespace halvane_bench
