// Windows paths of the machine mapped onto its folder: drive X: is the
// sub-folder x/, components match existing names without regard to case.
#include "sim/core/sim_core.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {
namespace {
// Guards g_cwd, this process's current Windows directory, filled on first use.
std::mutex g_cwd_mu;
std::string &g_cwd = *new std::string();

std::vector<std::string> split_components(const std::string &p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Case-insensitive lookup of name among the folder's entries: an exact-case match wins, otherwise
// the last case-insensitive match read. Empty when there is none or the folder cannot be opened.
std::string match_in_dir(const std::string &hostdir, const std::string &name) {
  DIR *d = opendir(hostdir.c_str());
  if (!d) return {};
  std::string found;
  std::string want = lower(name);
  while (dirent *e = readdir(d)) {
    if (lower(e->d_name) == want) {
      found = e->d_name;
      if (found == name) break;
    }
  }
  closedir(d);
  return found;
}
}  // namespace

// True for two slashes, then ? or ., then a slash, with either slash kind.
bool is_device_path(const std::string &p) {
  return p.size() >= 4 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/') &&
         (p[2] == '?' || p[2] == '.') && (p[3] == '\\' || p[3] == '/');
}

std::string base_name(const std::string &path) {
  size_t s = path.find_last_of("\\/");
  return s == std::string::npos ? path : path.substr(s + 1);
}

std::string program_path() {
  const char *p = getenv("SIM_PROGRAM_PATH");
  if (p && *p) return p;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string base = "program";
  if (n > 0) {
    buf[n] = 0;
    base = buf;
    size_t s = base.rfind('/');
    if (s != std::string::npos) base = base.substr(s + 1);
  }
  if (base.size() < 4 || lower(base.substr(base.size() - 4)) != ".exe") base += ".exe";
  return "C:\\" + base;
}

// Taken from SIM_CWD on first use, else C:\Windows\System32.
std::string current_directory() {
  std::lock_guard<std::mutex> g(g_cwd_mu);
  if (g_cwd.empty()) {
    const char *c = getenv("SIM_CWD");
    g_cwd = (c && *c) ? c : "C:\\Windows\\System32";
  }
  return g_cwd;
}

// Resolved before taking g_cwd_mu, since full_windows_path takes the same mutex through
// current_directory and would block forever under it.
void set_current_directory(const std::string &winpath) {
  std::string full = full_windows_path(winpath);
  std::lock_guard<std::mutex> g(g_cwd_mu);
  g_cwd = full;
}

// Gives a drive plus rooted components, with . dropped and .. removing one part; at the root, ..
// has no effect. C:x joins the current directory only when that directory is on drive C, else it
// joins the drive's root; \x takes the current drive; a bare name joins the current directory.
// Example: with cwd C:\a\b, ..\c gives C:\a\c and D:x gives D:\x.
std::string full_windows_path(const std::string &path) {
  std::string drive;
  std::string rest;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    drive = std::string(1, char(std::toupper(static_cast<unsigned char>(path[0])))) + ":";
    rest = path.substr(2);
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) {
      std::string cwd = current_directory();
      if (lower(cwd.substr(0, 2)) == lower(drive)) rest = cwd.substr(2) + "\\" + rest;
      else rest = "\\" + rest;
    }
  } else if (!path.empty() && (path[0] == '\\' || path[0] == '/')) {
    drive = current_directory().substr(0, 2);
    rest = path;
  } else {
    std::string cwd = current_directory();
    drive = cwd.substr(0, 2);
    rest = cwd.substr(2) + "\\" + path;
  }
  std::vector<std::string> parts;
  for (auto &c : split_components(rest)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out = drive;
  for (auto &c : parts) out += "\\" + c;
  if (parts.empty()) out += "\\";
  return out;
}

// The drive letter becomes a lower-case sub-folder: C gives dir/c.
std::string drive_dir(const std::string &dir, char letter) {
  return dir + "/" + char(std::tolower(static_cast<unsigned char>(letter)));
}

// Empty when the drive folder is missing. Existing components take their on-disk spelling; from
// the first missing one on, the rest keep the spelling given, so a path to a file not yet made
// still resolves.
std::string host_path(const std::string &dir, const std::string &winpath) {
  std::string full = full_windows_path(winpath);
  std::string cur = drive_dir(dir, full[0]);
  struct stat st {};
  if (stat(cur.c_str(), &st) != 0) return {};
  bool exists = true;
  for (auto &c : split_components(full.substr(2))) {
    std::string actual = exists ? match_in_dir(cur, c) : std::string();
    if (actual.empty()) {
      exists = false;
      actual = c;
    }
    cur += "/" + actual;
  }
  return cur;
}

// Product-facing lookups see the process's view of the file system.
std::string host_path(const std::string &winpath) { return host_path(machine_dir(), wow64_redirect(winpath)); }

// The fields after the process name in /proc/<pid>/stat, starting with the state; empty when the
// file cannot be read.
std::vector<std::string> proc_stat_fields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The name, in parentheses, may hold spaces and parentheses of its own.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

}  // namespace sim
