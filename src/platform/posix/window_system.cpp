#include "platform/window_system.h"

namespace vyo::platform {

// The Linux host has no window system engine: windowed presentation publishes hit masks only.
std::unique_ptr<WindowSystem> WindowSystem::Create() { return nullptr; }

}  // namespace vyo::platform
