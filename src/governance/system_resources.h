// The system calls resource governance makes, behind one interface so that tests can script them:
// this process's memory, other processes' working sets and the GPU scheduling priority.
#pragma once
#include <cstdint>

#include "platform/process_resources.h"

namespace vyo::governance {

class ISystemResources {
 public:
  virtual ~ISystemResources() = default;
  // Gives this process's unused memory back to the system.
  virtual void TrimOwnMemory() = 0;
  // This process: the memory it holds (and its id).
  virtual platform::ProcessResources Own() = 0;
  virtual platform::ResourceCallResult TrimWorkingSet(const platform::ProcessIdentity& process) = 0;
  // `process` null: this process.
  virtual platform::GpuPriorityCall RaiseGpuPriority(const platform::ProcessIdentity* process) = 0;
};

// The platform's own calls.
class PlatformResources final : public ISystemResources {
 public:
  void TrimOwnMemory() override;
  platform::ProcessResources Own() override;
  platform::ResourceCallResult TrimWorkingSet(const platform::ProcessIdentity& process) override;
  platform::GpuPriorityCall RaiseGpuPriority(const platform::ProcessIdentity* process) override;
};

}  // namespace vyo::governance
