// INI files of the machine (ANSI text, CRLF lines), as kernel32 reads and
// writes them: sections and keys match without regard to case, blanks around
// names and values are dropped, a missing file or key reads as the default.
// A write creates the file (not its folder), adds a missing section at the
// end and a missing key at the end of its section; a NULL string deletes the
// key, a NULL key the section. Fault points "ini.read", "ini.write".
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <windows.h>

#include "sim/core/sim_core.h"

using namespace sim;

namespace {

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> read_lines(const std::string &host, bool *exists) {
  std::ifstream in(host, std::ios::binary);
  *exists = bool(in);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The section name of a "[name]" line, or nothing.
std::optional<std::string> section_of(const std::string &line) {
  std::string t = trim(line);
  if (t.size() < 2 || t[0] != '[') return std::nullopt;
  size_t end = t.find(']');
  if (end == std::string::npos) return std::nullopt;
  return trim(t.substr(1, end - 1));
}

// Index range [begin, end) of the section's lines after its header; begin is
// npos when the section is missing.
std::pair<size_t, size_t> find_section(const std::vector<std::string> &lines, const std::string &app) {
  size_t begin = std::string::npos;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto s = section_of(lines[i]);
    if (!s) continue;
    if (begin != std::string::npos) return {begin, i};
    if (iequals(*s, app)) begin = i + 1;
  }
  return {begin, lines.size()};
}

bool key_line(const std::string &line, const std::string &key, std::string *value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos || !iequals(trim(line.substr(0, eq)), key)) return false;
  if (value) *value = trim(line.substr(eq + 1));
  return true;
}

}  // namespace

extern "C" {

DWORD WINAPI GetPrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR def, LPSTR out, DWORD size, LPCSTR file) {
  if (!out || size == 0 || !app || !key || !file) {
    set_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string value = def ? trim(def) : std::string();
  if (auto e = fault("ini.read")) {
    set_error(*e);
  } else {
    bool exists = false;
    std::vector<std::string> lines = read_lines(host_path(file), &exists);
    auto range = find_section(lines, app);
    if (range.first != std::string::npos)
      for (size_t i = range.first; i < range.second; ++i) {
        std::string v;
        if (key_line(lines[i], key, &v)) {
          if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
          value = v;
          break;
        }
      }
    set_error(exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  }
  size_t n = std::min<size_t>(value.size(), size - 1);
  memcpy(out, value.data(), n);
  out[n] = 0;
  return DWORD(n);
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR str, LPCSTR file) {
  if (!app || !file) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto e = fault("ini.write")) {
    set_error(*e);
    return FALSE;
  }
  std::string host = host_path(file);
  size_t slash = host.rfind('/');
  struct stat st {};
  if (host.empty() || slash == std::string::npos || stat(host.substr(0, slash).c_str(), &st) != 0) {
    set_error(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  bool exists = false;
  std::vector<std::string> lines = read_lines(host, &exists);
  auto range = find_section(lines, app);
  if (!key) {
    if (range.first != std::string::npos) lines.erase(lines.begin() + long(range.first - 1), lines.begin() + long(range.second));
  } else if (range.first == std::string::npos) {
    if (str) {
      lines.push_back(std::string("[") + app + "]");
      lines.push_back(std::string(key) + "=" + str);
    }
  } else {
    bool done = false;
    for (size_t i = range.first; i < range.second && !done; ++i)
      if (key_line(lines[i], key, nullptr)) {
        if (str) lines[i] = std::string(key) + "=" + str;
        else lines.erase(lines.begin() + long(i));
        done = true;
      }
    if (!done && str) {
      size_t at = range.second;
      while (at > range.first && trim(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + long(at), std::string(key) + "=" + str);
    }
  }
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  for (auto &l : lines) out << l << "\r\n";
  if (!out) {
    set_error(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
