// Named sections of the machine: a page-file section is a file in the machine
// folder (objects/section-<name>), so the views of every process of the
// machine share its bytes. A section lives while some process holds it.
// Creating or opening one is recorded ("named_objects") with the security
// and inheritance the caller asked for. Fault point "section.create".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <windows.h>

#include "sim/win32/sim_win32.h"

using namespace sim;

namespace {

// size comes from the backing file, so opening an existing section takes its size and ignores the
// size requested.
struct SectionObject : Object {
  std::string path;
  size_t size = 0;
};

std::mutex g_views_mu;
// Maps each view's base to its length, so UnmapViewOfFile can give munmap the length it needs. The
// map is never freed, so it stays usable during static destruction.
std::map<const void *, size_t> &g_views = *new std::map<const void *, size_t>();

// Names are lowercased so they match without regard to case, and slashes become '_' so a name
// stays one file: "Local\Map" gives "section-local_map". mkdir's failure when the folder exists is
// ignored.
std::string section_file(const std::string &name) {
  std::string dir = machine_dir() + "/objects";
  mkdir(dir.c_str(), 0755);
  std::string safe;
  for (char c : lower(name)) safe.push_back((c == '/' || c == '\\') ? '_' : c);
  return dir + "/section-" + safe;
}

HANDLE open_section(const std::string &name, bool create, DWORD size) {
  std::string path = section_file(name);
  struct stat st {};
  // An existing file is opened as it is, with its own size. The handle comes with
  // ERROR_ALREADY_EXISTS, as Windows reports for an existing named mapping.
  bool existed = stat(path.c_str(), &st) == 0;
  if (!existed && !create) {
    set_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!existed) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // ftruncate gives a new section its full size, read as zeros.
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
      if (fd >= 0) close(fd);
      set_error(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    close(fd);
    st.st_size = off_t(size);
  }
  auto s = std::make_shared<SectionObject>();
  s->path = path;
  s->size = size_t(st.st_size);
  HANDLE h = add_handle(s);
  set_error(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high, DWORD low,
                                 LPCSTR name) {
  // Only named, page-file-backed, read-write sections below 4 GiB with a nonzero size are
  // supported.
  if (file != INVALID_HANDLE_VALUE || !name || high != 0 || low == 0 || protect != PAGE_READWRITE) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto e = fault("section.create")) {
    set_error(*e);
    return nullptr;
  }
  // Recorded before the section is opened, so a create that then fails is still recorded.
  append_record("named_objects", {{"kind", "section"}, {"op", "create"}, {"name", name},
                                  {"inherit", sa ? sa->bInheritHandle != 0 : false},
                                  {"security", security_attributes_json(sa)}});
  return open_section(name, true, low);
}

HANDLE WINAPI OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
  if (!name) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = open_section(name, false, 0);
  // An open is recorded only when it succeeds.
  if (h) append_record("named_objects", {{"kind", "section"}, {"op", "open"}, {"name", name}, {"inherit", inherit != 0},
                                         {"access", access}});
  return h;
}

LPVOID WINAPI MapViewOfFile(HANDLE h, DWORD, DWORD high, DWORD low, SIZE_T n) {
  auto s = get<SectionObject>(h);
  if (!s) {
    set_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Views must start at offset 0; n 0 maps the whole section.
  if (high != 0 || low != 0 || n > s->size) {
    set_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  size_t len = n ? n : s->size;
  int fd = open(s->path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    set_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The descriptor can be closed at once: the shared mapping stays valid until munmap.
  close(fd);
  if (m == MAP_FAILED) {
    set_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_views_mu);
  g_views[m] = len;
  return m;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID base) {
  std::lock_guard<std::mutex> g(g_views_mu);
  auto it = g_views.find(base);
  if (it == g_views.end()) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Unmaps with the length recorded by MapViewOfFile; a base it did not return is rejected above.
  munmap(const_cast<void *>(base), it->second);
  g_views.erase(it);
  return TRUE;
}

}  // extern "C"
