// ResourceGovernor: what the host does about the resources its views hold.
//
// Hibernation: an extra web view (a web view other than the primary one, not a managed popup's)
// whose frame rate drops below 2 becomes a candidate and, at the main loop's next pass, is put to
// sleep: its content, capture and surface are released while its record keeps its settings, and
// the overlay hears ViewDestroyed. A rate of 2 or more, or a navigation to a real address, wakes it
// as if the overlay had just made it (ViewCreated with the kept settings, the page loaded again).
//
// Trimming: after a hibernation, and when the popup manager asks, the host's GPU device is
// trimmed, every live web view is given the low memory target, the browser's helper processes and
// the host give memory back, and the browser's processes are counted; two seconds after the last
// trim the normal target is restored, everything is trimmed once more and counted again.
//
// GPU priority: the host process and the browser's GPU process are raised to the above-normal GPU
// scheduling class once. Where the system has no such call the host says so once and stops; a
// call that fails is tried again every two seconds a few times, then given up.
//
// Main thread only. The registry is read through the view service; no lock is held while the
// browser, the GPU device or the system is called.
#pragma once
#include <cstdint>
#include <vector>

#include "governance/system_resources.h"
#include "overlay_channel/overlay_channel.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "renderers/web/web_view_manager.h"
#include "view_service/view_service.h"
#include "views/view_registry.h"

namespace vyo::governance {

// What the governor asks of the host.
class IGovernanceDelegate {
 public:
  virtual ~IGovernanceDelegate() = default;
  // The module that owns the view as the module host knows it (0: none).
  virtual uint32_t ModuleOwnerOf(uint32_t view_id) = 0;
  // One bounded pass of the main thread's window messages.
  virtual void PumpWindowMessages() = 0;
  // The host's GPU device (null before it is made).
  virtual platform::GpuDevice* GpuDevice() = 0;
};

class ResourceGovernor final : public views::IViewObserver {
 public:
  // Failed GPU priority attempts made before the host gives up, every kRetryMs apart.
  static constexpr uint32_t kGpuPriorityAttempts = 5;
  static constexpr uint32_t kRetryMs = 2000;
  static constexpr uint32_t kRecountDelayMs = 2000;

  ResourceGovernor(platform::Clock& clock, view_service::ViewService& view_service, web::WebViewManager& web,
                   overlay_channel::OverlayChannel& overlay, ISystemResources& system, IGovernanceDelegate& delegate,
                   uint32_t host_pid);

  // VYO_NO_GPU_PRIORITY: no GPU priority call and no line about it.
  void set_no_gpu_priority(bool off) { no_gpu_priority_ = off; }

  // A frame-rate or visibility change's decision for the view (see the view service).
  void UpdateHibernation(uint32_t view_id, bool add, bool remove, bool wake);
  // Main loop, every pass: the candidates go to sleep (then one bounded message pump and a trim).
  void HibernatePendingViews();
  // A sleeping view wakes (nothing for a view that does not sleep).
  void WakeExtraView(uint32_t view_id);
  // Trims now and sets the recount for kRecountDelayMs later (a later trim moves it).
  void TrimMemory();
  // Main loop, every pass: the recount once it is due.
  void RunRecountIfDue();
  // Main loop, every pass: the GPU priority upkeep.
  void ApplyGpuPriority(uint32_t now);

  // IViewObserver: a destroyed view is no candidate any more.
  void OnViewDestroyed(uint32_t view_id) override;

  const std::vector<uint32_t>& hibernation_candidates() const { return hibernation_candidates_; }
  uint32_t recount_due() const { return recount_due_; }
  bool gpu_priority_settled() const { return gpu_priority_webview_done_; }

 private:
  void SetMemoryTargetAndKick(bool low);
  void TrimGpuMemory();
  void TrimWebViewWorkingSets();
  void LogWebViewProcesses(const char* reason);
  // The GPU priority steps: the host process, then the browser's GPU process.
  void RaiseHostGpuPriority();
  void RaiseBrowserGpuPriority();
  void SettleGpuPriority(const char* line);

  platform::Clock& clock_;
  view_service::ViewService& view_service_;
  web::WebViewManager& web_;
  overlay_channel::OverlayChannel& overlay_;
  ISystemResources& system_;
  IGovernanceDelegate& delegate_;
  const uint32_t host_pid_;

  std::vector<uint32_t> hibernation_candidates_;
  uint32_t recount_due_ = 0;  // 0: none
  bool working_sets_unsupported_logged_ = false;

  bool no_gpu_priority_ = false;
  bool gpu_priority_host_done_ = false;
  bool gpu_priority_webview_done_ = false;
  uint32_t gpu_priority_last_try_ = 0;
  uint32_t gpu_priority_host_failures_ = 0;
  uint32_t gpu_priority_webview_tries_ = 0;
};

}  // namespace vyo::governance
