#include "governance/resource_governor.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "protocol/protocol.h"

namespace vyo::governance {
namespace {

bool Contains(const std::vector<uint32_t>& ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

void Remove(std::vector<uint32_t>& ids, uint32_t id) { ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end()); }

// Attempts to find the browser's GPU process before the host stops looking (a minute).
constexpr uint32_t kGpuProcessSearches = 30;

}  // namespace

ResourceGovernor::ResourceGovernor(platform::Clock& clock, view_service::ViewService& view_service,
                                   web::WebViewManager& web, overlay_channel::OverlayChannel& overlay,
                                   ISystemResources& system, IGovernanceDelegate& delegate, uint32_t host_pid)
    : clock_(clock),
      view_service_(view_service),
      web_(web),
      overlay_(overlay),
      system_(system),
      delegate_(delegate),
      host_pid_(host_pid) {}

// ---------------------------------------------------------------------------------------------
// Hibernation

void ResourceGovernor::UpdateHibernation(uint32_t view_id, bool add, bool remove, bool wake) {
  if (remove) {
    Remove(hibernation_candidates_, view_id);
  } else if (add && !Contains(hibernation_candidates_, view_id)) {
    hibernation_candidates_.push_back(view_id);
  }
  if (wake) WakeExtraView(view_id);
}

void ResourceGovernor::HibernatePendingViews() {
  if (hibernation_candidates_.empty()) return;
  const std::vector<uint32_t> candidates = std::exchange(hibernation_candidates_, {});
  uint32_t slept = 0;
  for (uint32_t view_id : candidates) {
    // Views gone, no longer extra web views or already asleep are skipped.
    const std::optional<uint32_t> owner = view_service_.HibernateView(view_id);
    if (!owner) continue;
    const uint32_t owner_module = *owner != 0 ? *owner : delegate_.ModuleOwnerOf(view_id);
    overlay_.SendToOverlay(protocol::kViewDestroyed, protocol::Encode(protocol::ViewDestroyedMsg{view_id, owner_module}));
    overlay_.SendLog(ViewForm("extra web view hibernated", view_id));
    ++slept;
  }
  if (slept == 0) return;
  delegate_.PumpWindowMessages();
  TrimMemory();
}

void ResourceGovernor::WakeExtraView(uint32_t view_id) {
  Remove(hibernation_candidates_, view_id);
  if (view_service_.WakeView(view_id)) overlay_.SendLog(ViewForm("extra web view woken", view_id));
}

void ResourceGovernor::OnViewDestroyed(uint32_t view_id) { Remove(hibernation_candidates_, view_id); }

// ---------------------------------------------------------------------------------------------
// Trimming and the recount

void ResourceGovernor::TrimMemory() {
  TrimGpuMemory();
  SetMemoryTargetAndKick(true);
  TrimWebViewWorkingSets();
  system_.TrimOwnMemory();
  LogWebViewProcesses("popup memory trimmed");
  const uint32_t due = clock_.TickMs() + kRecountDelayMs;
  recount_due_ = due != 0 ? due : 1;
}

void ResourceGovernor::RunRecountIfDue() {
  if (recount_due_ == 0 || static_cast<int32_t>(clock_.TickMs() - recount_due_) < 0) return;
  recount_due_ = 0;
  SetMemoryTargetAndKick(false);
  TrimGpuMemory();
  TrimWebViewWorkingSets();
  system_.TrimOwnMemory();
  LogWebViewProcesses("popup process recount");
}

void ResourceGovernor::SetMemoryTargetAndKick(bool low) {
  const uint32_t count = web_.SetMemoryTargets(low);
  if (count == 0) return;
  overlay_.SendLog(StringPrintf("popup remaining views kicked, count=%u, memory_target=%s", count, low ? "low" : "normal"));
}

void ResourceGovernor::TrimGpuMemory() {
  if (platform::GpuDevice* device = delegate_.GpuDevice()) device->Trim();
}

void ResourceGovernor::TrimWebViewWorkingSets() {
  std::vector<web::WebProcessInfo> processes;
  if (web::Failed(web_.ProcessInfos(&processes))) return;
  uint32_t trimmed = 0, failed = 0, unsupported = 0;
  for (const web::WebProcessInfo& p : processes) {
    if (p.pid == 0 || p.pid == host_pid_) continue;
    switch (system_.TrimWorkingSet({p.pid, p.start_time})) {
      case platform::ResourceCallResult::kDone: ++trimmed; break;
      case platform::ResourceCallResult::kFailed: ++failed; break;
      case platform::ResourceCallResult::kUnsupported: ++unsupported; break;
    }
  }
  if (unsupported != 0 && trimmed == 0 && failed == 0) {
    // The low memory target (memory pressure for the browser's processes) does the work here.
    if (!std::exchange(working_sets_unsupported_logged_, true)) {
      overlay_.SendLog("popup child working sets not trimmed: the system cannot trim another process");
    }
    return;
  }
  overlay_.SendLog(StringPrintf("popup child working sets trimmed, count=%u, failed=%u", trimmed, failed));
}

void ResourceGovernor::LogWebViewProcesses(const char* reason) {
  std::vector<web::WebProcessInfo> processes;
  web_.ProcessInfos(&processes);  // empty when the list cannot be read: every count is 0
  uint32_t browser = 0, renderer = 0, gpu = 0, utility = 0, other = 0;
  uint64_t browser_bytes = 0;
  for (const web::WebProcessInfo& p : processes) {
    browser_bytes += p.resident_bytes;
    switch (p.kind) {
      case web::WebProcessKind::kBrowser: ++browser; break;
      case web::WebProcessKind::kRenderer: ++renderer; break;
      case web::WebProcessKind::kGpu: ++gpu; break;
      case web::WebProcessKind::kUtility: ++utility; break;
      default: ++other; break;
    }
  }
  const std::string name = reason != nullptr && *reason != '\0' ? reason : "webview processes";
  overlay_.SendLog(StringPrintf("%s, browser=%u, renderer=%u, gpu=%u, utility=%u, other=%u", name.c_str(), browser,
                                renderer, gpu, utility, other));
  // What those processes and the host hold, in KiB (proportional shares where the system has them).
  overlay_.SendLog(StringPrintf("%s memory, browser_kb=%llu, host_kb=%llu", name.c_str(),
                                static_cast<unsigned long long>(browser_bytes / 1024),
                                static_cast<unsigned long long>(system_.Own().resident_bytes / 1024)));
}

// ---------------------------------------------------------------------------------------------
// GPU priority

void ResourceGovernor::ApplyGpuPriority(uint32_t now) {
  if (no_gpu_priority_ || gpu_priority_webview_done_) return;
  if (gpu_priority_last_try_ != 0 && now - gpu_priority_last_try_ < kRetryMs) return;
  gpu_priority_last_try_ = now != 0 ? now : 1;
  if (!gpu_priority_host_done_) RaiseHostGpuPriority();
  if (!gpu_priority_webview_done_) RaiseBrowserGpuPriority();
}

void ResourceGovernor::SettleGpuPriority(const char* line) {
  gpu_priority_host_done_ = true;
  gpu_priority_webview_done_ = true;
  overlay_.SendLog(line);
}

void ResourceGovernor::RaiseHostGpuPriority() {
  const platform::GpuPriorityCall call = system_.RaiseGpuPriority(nullptr);
  if (call.result == platform::ResourceCallResult::kUnsupported) {
    // Nothing to retry: neither the host nor the browser can have it.
    SettleGpuPriority("gpu priority host, ok=0, status=0x0, no scheduling priority call on this system, settled");
    return;
  }
  const bool ok = call.result == platform::ResourceCallResult::kDone;
  overlay_.SendLog(StringPrintf("gpu priority host, ok=%d, status=0x%x", ok ? 1 : 0, static_cast<uint32_t>(call.status)));
  if (ok) {
    gpu_priority_host_done_ = true;
  } else if (++gpu_priority_host_failures_ >= kGpuPriorityAttempts) {
    gpu_priority_host_done_ = true;
    overlay_.SendLog(StringPrintf("gpu priority host given up after %u attempts", gpu_priority_host_failures_));
  }
}

void ResourceGovernor::RaiseBrowserGpuPriority() {
  if (!web_.has_environment()) return;  // tried again once the browser is there
  std::vector<web::WebProcessInfo> processes;
  const web::HResult hr = web_.ProcessInfos(&processes);
  if (hr == web::kNoInterface) {
    gpu_priority_webview_done_ = true;
    overlay_.SendLog("gpu priority skipped, ICoreWebView2Environment8 unavailable");
    return;
  }
  bool found = false;
  for (const web::WebProcessInfo& p : processes) {
    if (p.kind != web::WebProcessKind::kGpu || p.pid == 0) continue;
    found = true;
    const platform::ProcessIdentity identity{p.pid, p.start_time};
    // The process is acted on only while it is still the one listed (see RaiseGpuPriority).
    const platform::GpuPriorityCall call = system_.RaiseGpuPriority(p.pid == host_pid_ ? nullptr : &identity);
    const bool ok = call.result == platform::ResourceCallResult::kDone;
    overlay_.SendLog(StringPrintf("gpu priority webview, pid=%u, ok=%d, status=0x%x", p.pid, ok ? 1 : 0,
                                  static_cast<uint32_t>(call.status)));
    gpu_priority_webview_done_ = true;
  }
  if (!found && ++gpu_priority_webview_tries_ >= kGpuProcessSearches) {
    gpu_priority_webview_done_ = true;
    overlay_.SendLog("gpu priority webview skipped, no gpu process");
  }
}

}  // namespace vyo::governance
