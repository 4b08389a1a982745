#include "platform/process_resources.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <map>
#include <utility>

#include "platform/win32/unique_handle.h"

namespace vyo::platform {
namespace {

uint64_t CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The process `pid` opened with `access`, provided it is still the one that started at
// `start_time` (an id the system has given to a newer process is refused).
UniqueHandle OpenSame(uint32_t pid, uint64_t start_time, DWORD access) {
  UniqueHandle handle(OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!handle || start_time == 0 || CreationTime(handle.get()) != start_time) return UniqueHandle();
  return handle;
}

ProcessResources Describe(uint32_t pid, uint32_t parent, bool with_details) {
  ProcessResources p;
  p.id.pid = pid;
  p.parent_pid = parent;
  UniqueHandle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (handle) {
    p.id.start_time = CreationTime(handle.get());
    PROCESS_MEMORY_COUNTERS counters{};
    if (with_details && GetProcessMemoryInfo(handle.get(), &counters, sizeof counters)) {
      p.resident_bytes = counters.WorkingSetSize;
    }
  }
  return p;
}

// D3DKMTSetProcessSchedulingPriorityClass of gdi32, looked up once (null where gdi32 lacks it).
using SetPriorityClassFn = LONG(APIENTRY*)(HANDLE, int);
SetPriorityClassFn PriorityFunction() {
  static const SetPriorityClassFn fn = [] {
    HMODULE gdi = GetModuleHandleW(L"gdi32.dll");
    if (gdi == nullptr) gdi = LoadLibraryW(L"gdi32.dll");
    return gdi != nullptr ? reinterpret_cast<SetPriorityClassFn>(
                                reinterpret_cast<void*>(GetProcAddress(gdi, "D3DKMTSetProcessSchedulingPriorityClass")))
                          : nullptr;
  }();
  return fn;
}

constexpr int kAboveNormalClass = 3;

}  // namespace

std::vector<ProcessResources> ProcessTree(uint32_t root, bool with_details) {
  std::vector<ProcessResources> out;
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return out;
  std::multimap<uint32_t, uint32_t> children;
  bool root_live = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == root) root_live = true;
    if (entry.th32ProcessID != 0) children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
  }
  if (!root_live || root == 0) return out;
  out.push_back(Describe(root, 0, with_details));
  for (size_t i = 0; i < out.size(); ++i) {
    const auto range = children.equal_range(out[i].id.pid);
    for (auto it = range.first; it != range.second; ++it) {
      // Windows keeps the parent id of a process whose parent has ended: a child must have
      // started after its parent to be one.
      ProcessResources child = Describe(it->second, out[i].id.pid, with_details);
      if (child.id.start_time != 0 && child.id.start_time >= out[i].id.start_time) out.push_back(std::move(child));
    }
  }
  return out;
}

ProcessResources CurrentProcessResources() { return Describe(GetCurrentProcessId(), 0, true); }

bool IsSameProcess(const ProcessIdentity& process) {
  UniqueHandle handle = OpenSame(process.pid, process.start_time, SYNCHRONIZE);
  return handle && WaitForSingleObject(handle.get(), 0) == WAIT_TIMEOUT;
}

ResourceCallResult TrimWorkingSet(const ProcessIdentity& process) {
  UniqueHandle handle = OpenSame(process.pid, process.start_time, PROCESS_SET_QUOTA);
  if (!handle) return ResourceCallResult::kFailed;
  return SetProcessWorkingSetSize(handle.get(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1))
             ? ResourceCallResult::kDone
             : ResourceCallResult::kFailed;
}

GpuPriorityCall RaiseGpuPriority(const ProcessIdentity* process) {
  const SetPriorityClassFn fn = PriorityFunction();
  if (fn == nullptr) return {};
  if (process == nullptr || process->pid == GetCurrentProcessId()) {
    const LONG status = fn(GetCurrentProcess(), kAboveNormalClass);
    return {status >= 0 ? ResourceCallResult::kDone : ResourceCallResult::kFailed, static_cast<int32_t>(status)};
  }
  UniqueHandle handle = OpenSame(process->pid, process->start_time, PROCESS_SET_INFORMATION);
  if (!handle) return {ResourceCallResult::kFailed, 0};
  const LONG status = fn(handle.get(), kAboveNormalClass);
  return {status >= 0 ? ResourceCallResult::kDone : ResourceCallResult::kFailed, static_cast<int32_t>(status)};
}

}  // namespace vyo::platform
