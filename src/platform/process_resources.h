// Other processes' resources, for resource governance: a process and the processes it started, the
// memory they hold, emptying a process's working set and raising a process's GPU scheduling
// priority. A process is named by its id and its start time together, so that an id the system
// has since given to another process is never acted on.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vyo::platform {

struct ProcessIdentity {
  uint32_t pid = 0;
  // When the process started, in the system's own units (0: unknown, which never matches).
  uint64_t start_time = 0;
};

struct ProcessResources {
  ProcessIdentity id;
  uint32_t parent_pid = 0;
  // The memory the process holds: its proportional share of resident pages where the system
  // reports one (shared pages divided among their users), else its resident set; 0 unknown.
  uint64_t resident_bytes = 0;
  // Its command line, arguments separated by spaces (empty where the system does not tell).
  std::string command_line;
};

// `root` and every live process descended from it, `root` first; empty when `root` is gone.
// `with_details`: each one's memory and command line too (reading memory takes a while for a
// large process); otherwise identities and parents only.
std::vector<ProcessResources> ProcessTree(uint32_t root, bool with_details = true);

// The current process: its identity and memory as ProcessTree reports them.
ProcessResources CurrentProcessResources();

// Whether `process` is still the process that was listed (same id, same start time).
bool IsSameProcess(const ProcessIdentity& process);

enum class ResourceCallResult {
  kDone,         // the call was made and succeeded
  kFailed,       // the process could not be opened, is no longer the one listed, or the call failed
  kUnsupported,  // this system has no such call
};

// Empties another process's working set (Windows). Linux has no such call for another process.
ResourceCallResult TrimWorkingSet(const ProcessIdentity& process);

// The GPU scheduling priority call: above-normal class for a process (the current one when
// `process` is null). `status` is the call's own status (0 when it was not made).
struct GpuPriorityCall {
  ResourceCallResult result = ResourceCallResult::kUnsupported;
  int32_t status = 0;
};
GpuPriorityCall RaiseGpuPriority(const ProcessIdentity* process);

}  // namespace vyo::platform
