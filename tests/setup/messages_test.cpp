// The bilingual messages, the three kinds of box, the reboot and the log.
#include <gtest/gtest.h>
#include <windows.h>

#include "setup/messages.h"
#include "setup/setup_log.h"
#include "setup/setup_state.h"
#include <unistd.h>

#include <filesystem>

#include "setup_fixture.h"
#include "tests/support/junction.h"

using namespace setup_test;
using sim::json;

namespace {

// The exact bytes of the Chinese texts in code page 936, and the English ones.
struct Text {
  // One entry per message. chinese_hex is compared as-is with a box record's text_hex, and english
  // only after hex() has encoded it.
  MessageId id;
  const char *chinese_hex;
  const char *english;
};
// Listed in the order the test shows them; each entry accounts for two consecutive recorded boxes.
const Text kTexts[] = {
    {MSG_COMPATIBLE_MODE, "b3ccd0f2b5b1c7b0d4cbd0d0d4dabce6c8ddc4a3cabdcfc2a3a1",
     "The program is running in compatible mode."},
    {MSG_OS_TOO_OLD, "b2d9d7f7cfb5cdb3b0e6b1beb9fdd3dab3c2bec9a3acb2bbd6a7b3d6b8b2b8c7b0b2d7b0b9a6c4dca3a1",
     "The OS version does not support the replacement installation function."},
    {MSG_PVDRIVER_TOO_OLD, "505620447269766572b0e6b1beb9fdd3dab3c2bec9a3acb2bbd6a7b3d6b8b2b8c7b0b2d7b0b9a6c4dca3a1",
     "The PV driver version does not support the replacement installation function."},
    {MSG_SAME_VERSION, "d2d1beadb0b2d7b0c1cbcfe0cdacb0e6b1beb5c4505620447269766572a3a1",
     "PV driver of the same version already exists."},
    {MSG_LOW_DISK_SPACE, "cfb5cdb3b7d6c7f8b5c4caa3d3e0bfd5bce4b2bbd7e3a3a1",
     "The remaining space of the system partition is insufficient."},
    {MSG_XENPCI_ABNORMAL, "d7a2b2e1b1edb5c458656e504349bcfcd6b5d0c5cfa2d2ecb3a3a3accdcbb3f6b0b2d7b021",
     "XenPCI registry key is abnormal, exit installation."},
    {MSG_UPGRADE_DONE, "b8b2b8c7b0b2d7b0b3c9b9a6a3acc7ebc1a2bcb4d6d8c6f4b2d9d7f7cfb5cdb3cab9d0c2b0e6b1bec9fad0a7a3a1",
     "Replacement installation succeeded. Restart the OS to make the new version to take effect."},
    {MSG_CONFIRM_UPGRADE,
     "cfc2c3e6b5c4b2d9d7f7bdabbbe1c9fdbcb6505620447269766572a3acc7ebd1a1d4f1cac7b7f1d2aabcccd0f8c9fdbcb6a3a1",
     "The subsequent operation will upgrade the PV driver. Are you sure to continue?"},
    {MSG_INSTALL_DONE, "b0b2d7b0b3c9b9a6a3acc7ebc1a2bcb4d6d8c6f4b2d9d7f7cfb5cdb3cab9d0c2b0e6b1bec9fad0a7a3a1",
     "Installation succeeded. Restart the OS to make the new version to take effect."},
    {MSG_CONFIRM_INSTALL,
     "cfc2c3e6b5c4b2d9d7f7bdabbbe1b0b2d7b0505620447269766572a3acc7ebd1a1d4f1cac7b7f1d2aabcccd0f8b0b2d7b0a3a1",
     "The subsequent operation will install the PV driver. Are you sure to continue?"},
};

// Each byte becomes two lowercase hex digits, high nibble first. Bytes are read as unsigned so
// values above 127 are not sign-extended; for example, "Me" gives "4d65".
std::string hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Every message is shown once as a notice and once as a question for each LCID. The first LCID
// expects the Chinese bytes and a Chinese caption on questions; the other two expect the English
// text with the caption "Message".
TEST(SetupMessages, BothLanguages) {
  struct Case {
    LCID lcid;
    bool chinese;
    const char *caption_hex;
  } cases[] = {{2052, true, "cce1cabe"}, {1028, false, nullptr}, {1033, false, nullptr}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.lcid);
    sim::host::TempMachine vm(machine());
    InProcess in(vm);
    systemLcid = c.lcid;
    for (auto &t : kTexts) {
      ShowMessage(t.id);
      ConfirmUpgrade(t.id);
    }
    // Boxes are recorded in call order, so entry 2*i is ShowMessage's box and entry 2*i+1 is
    // ConfirmUpgrade's box for kTexts[i].
    auto shown = vm.records("message_boxes");
    ASSERT_EQ(shown.size(), 2 * std::size(kTexts));
    std::string caption = c.caption_hex ? c.caption_hex : hex("Message");
    for (size_t i = 0; i < std::size(kTexts); ++i) {
      SCOPED_TRACE(kTexts[i].english);
      std::string text = c.chinese ? kTexts[i].chinese_hex : hex(kTexts[i].english);
      const json &notice = shown[2 * i], &question = shown[2 * i + 1];
      EXPECT_EQ(notice["text_hex"], text);
      EXPECT_TRUE(notice["caption_hex"].is_null()) << "a notice has the system's default title";
      EXPECT_EQ(notice["type"], MB_OK);
      EXPECT_EQ(question["text_hex"], text);
      EXPECT_EQ(question["caption_hex"], caption);
      EXPECT_EQ(question["type"], MB_YESNO);
      // The question box is given no owner window.
      EXPECT_FALSE(question["owner"]);
    }
  }
}

// Scripted answers, or failing boxes, drive ConfirmUpgrade's result, whether AskReboot reboots,
// and the log line left behind.
TEST(SetupMessages, AnswersAndReboot) {
  struct Case {
    const char *name;
    json answers;
    const char *fault;
    bool confirmed;
    bool quiet;
    bool rebooted;
    const char *log_line;
  } cases[] = {
      {"yes, then OK", {IDYES, IDOK}, nullptr, true, false, true, "[upgrade] Call reboot succeeded"},
      {"no, then cancel", {IDNO, IDCANCEL}, nullptr, false, false, false,
       "[upgrade] User select the cancel button, Will reboot later!"},
      {"boxes that fail", json::array(), "messagebox.show", false, false, false, "[upgrade] User cancel the manual upgrade!"},
      {"quiet: no box at the end", {IDYES}, nullptr, true, true, true, "[upgrade] Call reboot succeeded"},
      {"the privilege cannot be enabled", {IDYES, IDOK}, "token.adjust", true, false, false,
       "[upgrade] Adjust Token Privileges failed, ErrorCode 5"},
      {"the reboot is refused", {IDYES, IDOK}, "shutdown.exit_windows", true, false, false, "[upgrade] Call reboot failed"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Answers are used in order: the first goes to ConfirmUpgrade's box, the second to AskReboot's
    // box.
    sim::host::TempMachine vm(machine({{{"message_box_answers", c.answers}}}));
    // The named operation fails with ERROR_ACCESS_DENIED, whose value 5 is the ErrorCode in the
    // token case's log line.
    if (c.fault) vm.fault(c.fault, {0, -1, ERROR_ACCESS_DENIED});
    InProcess in(vm);
    bIsWow64 = TRUE;
    systemLcid = 1033;
    EXPECT_EQ(ConfirmUpgrade(MSG_CONFIRM_UPGRADE), c.confirmed);
    AskReboot(MSG_UPGRADE_DONE, c.quiet);
    // In quiet mode AskReboot shows no box, so only the confirmation box is recorded.
    EXPECT_EQ(vm.records("message_boxes").size(), c.quiet ? 1u : 2u);
    auto reboots = vm.records("exit_windows");
    ASSERT_EQ(reboots.size(), c.rebooted ? 1u : 0u);
    // The reboot is requested with EWX_REBOOT | EWX_FORCE, so applications are closed without
    // being asked.
    if (c.rebooted) EXPECT_EQ(reboots[0]["flags"], EWX_REBOOT | EWX_FORCE);
    EXPECT_TRUE(logged(vm, c.log_line));
  }
}

// Each call becomes one line in kLog64 when bIsWow64 is TRUE and in kLog32 otherwise. Each line
// carries a timestamp and " : [Setup] " before the text, and the text is cut to 511 characters.
TEST(SetupLog, LinesAndTheirFolder) {
  struct Case {
    BOOL wow64;
    const char *log;
  } cases[] = {{TRUE, kLog64}, {FALSE, kLog32}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.log);
    sim::host::TempMachine vm(machine());
    InProcess in(vm);
    bIsWow64 = c.wow64;
    WriteSetupLog("first %s", "line");
    WriteSetupLog("%s", std::string(600, 'm').c_str());
    WriteSetupLog("third");
    // The 600 'm' come back as a single line of 511, so an over-long message is cut, not split
    // over several lines.
    EXPECT_EQ(log_lines(vm, c.log), (std::vector<std::string>{"first line", std::string(511, 'm'), "third"}));
    std::string text = vm.get_file(c.log).value_or("");
    // "YYYY-MM-DD HH:MM:SS : [Setup] first line\r\n"
    ASSERT_GE(text.size(), 30u);
    // In "YYYY-MM-DD HH:MM:SS", offsets 4 and 7 hold dashes, 10 a blank and 13 a colon; the
    // 11-character prefix starting at offset 19 ends at offset 30.
    EXPECT_EQ(text.substr(4, 1) + text.substr(7, 1) + text.substr(10, 1) + text.substr(13, 1), "-- :");
    EXPECT_EQ(text.substr(19, 11), " : [Setup] ");
  }
}

// The log on each Windows version's stock security. Windows 2000 lets
// everyone replace what C:\ holds, Program Files included: nothing is written
// there. XP and Server 2003 let Power Users change Program Files, who may
// make themselves administrators there anyway: the lines are written.
TEST(SetupLog, OnEachWindowsVersion) {
  // When the log is not written, WriteSetupLog prints "Can not open the log file!" to stdout and
  // creates no file.
  struct Case {
    const char *name;
    json machine;
    BOOL wow64;
    const char *log;
    bool written;
  } cases[] = {
      {"Windows 2000", win2000_machine(), FALSE, kLog32, false},
      {"Windows XP", xp_machine(), FALSE, kLog32, true},
      {"Windows Server 2003 x64", server2003_machine(), TRUE, kLog64, true},
      {"Windows Server 2019", machine(), TRUE, kLog64, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(c.machine);
    InProcess in(vm);
    bIsWow64 = c.wow64;
    ::testing::internal::CaptureStdout();
    WriteSetupLog("a line");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.written ? "" : "Can not open the log file!\n");
    EXPECT_EQ(vm.get_file(c.log).has_value(), c.written);
    if (c.written) EXPECT_EQ(log_lines(vm, c.log), std::vector<std::string>{"a line"});
  }
}

// The log lies in a folder users may write where Windows names Program Files
// otherwise: a user's hard link there to an administrators' file, or a link,
// is not written through; the line is dropped.
TEST(SetupLog, LinkedLogIsNotWritten) {
  // Both target files must stay unchanged, whether the log's name is a hard link to another file
  // or a symbolic link to one.
  sim::host::TempMachine vm(machine());
  vm.put_file("C:\\ProgramData\\vault\\settings.ini", "administrators only");
  vm.put_file("C:\\ProgramData\\other\\keep.txt", "kept");
  InProcess in(vm);
  bIsWow64 = TRUE;
  // The hard link makes kLog64 a second name of the vault file, so appending to the log would
  // change that file.
  ASSERT_TRUE(CreateHardLinkA(kLog64, "C:\\ProgramData\\vault\\settings.ini", nullptr));
  WriteSetupLog("a line");
  EXPECT_EQ(vm.get_file("C:\\ProgramData\\vault\\settings.ini").value_or(""), "administrators only");
  // The hard link is removed first because symlink fails when the name already exists.
  ASSERT_TRUE(DeleteFileA(kLog64));
  // vm.file maps a Windows path to the host file behind it, so the link is made with the host's
  // symlink call.
  ASSERT_EQ(symlink(vm.file("C:\\ProgramData\\other\\keep.txt").c_str(), vm.file(kLog64).c_str()), 0);
  WriteSetupLog("a line");
  EXPECT_EQ(vm.get_file("C:\\ProgramData\\other\\keep.txt").value_or(""), "kept");
}

// Where Windows lives on another drive, "C:\\Program Files (x86)" is a
// folder any user may make, and empty and make a junction to a folder of
// the administrators: the elevated Setup creates no file there and appends
// to none, whatever the log's name there leads to. The line is dropped.
TEST(SetupLog, NothingWhereAUserCouldRepointTheWay) {
  // C:\Program Files (x86) is owned by a user SID, Windows sits on D:, and the vault is for
  // administrators only. In every layout the line must be dropped and every existing file left as
  // it was.
  const std::string vault = "C:\\ProgramData\\vault", data = vault + "\\data.bin";
  const std::string theirs = vault + "\\hollinpack.log";
  enum Layout { kUsersFolder, kJunction };
  enum Log { kNone, kFile, kOtherName };
  struct Case {
    const char *name;
    Layout layout;
    Log log;  // what stands at the log's name in the folder it leads to
  } cases[] = {
      {"a user's folder with a log", kUsersFolder, kFile},
      {"a junction to a folder without the log", kJunction, kNone},
      {"a junction to a folder with a file of the log's name", kJunction, kFile},
      {"a junction to a folder where the log is another name of a file", kJunction, kOtherName},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::host::TempMachine vm(machine({{{"windows_dir", "D:\\Windows"},
                                        {"files", {{data, "administrators only"}}},
                                        {"file_security",
                                         {{"C:\\Program Files (x86)", {{"owner", "S-1-5-21-1-2-3-1001"}}},
                                          {vault, admins_only()}}}}}));
    InProcess in(vm);
    bIsWow64 = TRUE;
    // there is the place the log's name reaches: kLog64 itself in the user's folder, or the file
    // of the same name inside the vault when the folder is a junction to it.
    const std::string there = c.layout == kJunction ? theirs : std::string(kLog64);
    if (c.layout == kJunction) ASSERT_TRUE(test_support::MakeJunction("C:\\Program Files (x86)", vault));
    // The parent folder is made on the host so that the file or hard link below can be put there;
    // for a junction, that folder is the vault.
    std::filesystem::create_directories(std::filesystem::path(vm.file(there)).parent_path());
    if (c.log == kFile) vm.put_file(there, "kept");
    // For kOtherName the log's name is a hard link to data.bin, so writing through it would alter
    // the administrators' file, which the check at the loop's end rules out.
    if (c.log == kOtherName) std::filesystem::create_hard_link(vm.file(data), vm.file(there));

    ::testing::internal::CaptureStdout();
    WriteSetupLog("a line");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Can not open the log file!\n");
    // No file where none stood before; otherwise the earlier content, unchanged.
    EXPECT_EQ(vm.get_file(there), c.log == kNone    ? std::nullopt
                                  : c.log == kFile ? std::optional<std::string>("kept")
                                                   : std::optional<std::string>("administrators only"));
    EXPECT_EQ(vm.get_file(data), "administrators only");
  }
}

}  // namespace
