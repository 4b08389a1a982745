#include "platform/process_resources.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <dirent.h>

namespace vyo::platform {
namespace {

struct StatLine {
  uint32_t parent = 0;
  uint64_t start_time = 0;  // clock ticks after boot
  char state = 0;
};

std::optional<StatLine> ReadStat(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // "pid (comm) state ppid ..."; the name may hold spaces and parentheses, so fields are counted
  // from the last ')'. The start time is field 22 of the line (the 20th after the name).
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  StatLine s;
  unsigned long parent = 0;
  unsigned long long start = 0;
  if (std::sscanf(text.c_str() + paren + 1,
                  " %c %lu %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &s.state,
                  &parent, &start) != 3) {
    return std::nullopt;
  }
  s.parent = static_cast<uint32_t>(parent);
  s.start_time = start;
  return s;
}

bool Live(const StatLine& s) { return s.state != 'Z' && s.state != 'X'; }

uint64_t ResidentBytes(uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  // The proportional set size: pages shared among the browser's processes counted once overall.
  std::ifstream rollup(dir + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "Pss: %llu kB", &kb) == 1) return kb * 1024;
  }
  std::ifstream statm(dir + "/statm");
  unsigned long long size = 0, resident = 0;
  if (statm >> size >> resident) return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return 0;
}

std::string CommandLine(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

ProcessResources Describe(uint32_t pid, const StatLine& s, bool with_details) {
  ProcessResources p;
  p.id = {pid, s.start_time};
  p.parent_pid = s.parent;
  if (with_details) {
    p.resident_bytes = ResidentBytes(pid);
    p.command_line = CommandLine(pid);
  }
  return p;
}

}  // namespace

std::vector<ProcessResources> ProcessTree(uint32_t root, bool with_details) {
  std::vector<ProcessResources> out;
  const std::optional<StatLine> root_stat = root != 0 ? ReadStat(root) : std::nullopt;
  if (!root_stat || !Live(*root_stat)) return out;
  // Every live process's parent, then the descendants of `root` breadth first.
  std::multimap<uint32_t, std::pair<uint32_t, StatLine>> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid == 0) continue;
      if (std::optional<StatLine> s = ReadStat(static_cast<uint32_t>(pid)); s && Live(*s)) {
        children.emplace(s->parent, std::make_pair(static_cast<uint32_t>(pid), *s));
      }
    }
    closedir(proc);
  }
  out.push_back(Describe(root, *root_stat, with_details));
  for (size_t i = 0; i < out.size(); ++i) {
    const auto range = children.equal_range(out[i].id.pid);
    for (auto it = range.first; it != range.second; ++it) {
      out.push_back(Describe(it->second.first, it->second.second, with_details));
    }
  }
  return out;
}

ProcessResources CurrentProcessResources() {
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const std::optional<StatLine> s = ReadStat(pid);
  return s ? Describe(pid, *s, true) : ProcessResources{{pid, 0}, 0, 0, {}};
}

bool IsSameProcess(const ProcessIdentity& process) {
  if (process.pid == 0 || process.start_time == 0) return false;
  const std::optional<StatLine> s = ReadStat(process.pid);
  return s && Live(*s) && s->start_time == process.start_time;
}

ResourceCallResult TrimWorkingSet(const ProcessIdentity&) { return ResourceCallResult::kUnsupported; }

GpuPriorityCall RaiseGpuPriority(const ProcessIdentity*) { return {}; }

}  // namespace vyo::platform
