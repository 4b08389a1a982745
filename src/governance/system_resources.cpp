#include "governance/system_resources.h"

#include "platform/process.h"

namespace vyo::governance {

void PlatformResources::TrimOwnMemory() { platform::TrimProcessMemory(); }

platform::ProcessResources PlatformResources::Own() { return platform::CurrentProcessResources(); }

platform::ResourceCallResult PlatformResources::TrimWorkingSet(const platform::ProcessIdentity& process) {
  return platform::TrimWorkingSet(process);
}

platform::GpuPriorityCall PlatformResources::RaiseGpuPriority(const platform::ProcessIdentity* process) {
  return platform::RaiseGpuPriority(process);
}

}  // namespace vyo::governance
