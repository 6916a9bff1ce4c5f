// Editing files where they lie, through the built binary: --in-place (a new file
// renamed over the old one), --overwrite (changed bytes written back) and the -o
// FILE that replaces a file under --expect; what each leaves on disk when it
// succeeds, refuses, fails, is killed, or runs as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "black_box.h"
#include "process_runner.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int nobody = 65534;  // user and group

// f.bin before and after a run that rewrites it, or leaves it alone.
File f_bin(std::string content = "xAyA") {
  return {.name = "f.bin", .content = std::move(content), .mode = 0640};
}
File rewritten(std::string name, std::string content, int mode = 0640) {
  return {
      .name = std::move(name), .content = std::move(content), .mode = mode, .inode = Inode::fresh};
}
File untouched(std::string name, std::string content, int mode = 0640) {
  return {.name = std::move(name),
          .content = std::move(content),
          .mode = mode,
          .inode = Inode::same,
          .mtime_kept = true};
}

// The run as nobody when the tests run as root, so that permissions apply.
ProcessOptions as_nobody_if_root() {
  return {.user = geteuid() == 0 ? nobody : -1};
}

// clang-format off
// ------------------------------------------------------------- in-place ---
TEST(FileEditInPlace, EditsOrLeavesTheFileAsItWas) {
  const std::vector<File> f = {f_bin()};
  const File changed = rewritten("f.bin", "xByB");
  const File same = untouched("f.bin", "xAyA");
  run_rows({
      {"replaces",                   {"--in-place", "-s", "41", "-r", "42", "f.bin"}, "", "", "", 0, f, {changed}},
      {"deletes",                    {"--in-place", "-s", "41", "f.bin"}, "", "", "", 0, f, {rewritten("f.bin", "xy")}},
      {"nothing found: untouched",   {"--in-place", "-s", "5a", "-r", "42", "f.bin"}, "", "", "", 1, f, {same}},
      {"backup of the old content",  {"--in-place=.orig", "-s", "41", "-r", "42", "f.bin"}, "", "", "", 0, f,
       {changed, {.name = "f.bin.orig", .content = "xAyA", .mode = 0640}}},
      {"no backup when untouched",   {"--in-place=.orig", "-s", "5a", "-r", "42", "f.bin"}, "", "", "", 1, f, {same}},
      {"expectation met",            {"--expect=2", "--in-place", "-s", "41", "-r", "42", "f.bin"}, "", "", "", 0, f, {changed}},
      {"expectation missed",         {"--in-place=.orig", "--expect=1", "-s", "41", "-r", "42", "f.bin"}, "", "",
       "rebyte: f.bin: expected 1 match, found 2\n", 1, f, {same}},
      {"-v: one line with the count", {"-v", "--in-place", "-s", "41", "-r", "42", "f.bin"}, "", "",
       "match: 0x00000001: 41 \nmatch: 0x00000003: 41 \nrebyte: f.bin: 2 matches\n", 0, f, {changed}},
      // A match whose replacement changes no byte: selected (status 0), but nothing is written.
      {"the same bytes: untouched",  {"-v", "--in-place=.orig", "-s", "41", "-r", "41", "f.bin"}, "", "",
       "<**>rebyte: f.bin: 2 matches, left unchanged\n", 0, f, {same}},
      {"find only: untouched",       {"--in-place=.orig", "--rule=41", "f.bin"}, "", "", "", 0, f, {same}},
      {"a mask that keeps every byte", {"--in-place=.orig", "--rule=?? => 41", "f.bin"}, "", "", "", 0,
       {f_bin("AAAA")}, {untouched("f.bin", "AAAA")}},
      {"a mask that changes some",   {"--in-place", "--rule=?? => 41", "f.bin"}, "", "", "", 0, f, {rewritten("f.bin", "AAAA")}},
      {"an existing backup is replaced", {"--in-place=~", "-s", "41", "-r", "42", "f.bin"}, "", "", "", 0,
       {f_bin(), {"f.bin~", "an older backup"}}, {changed, {"f.bin~", "xAyA"}}},
      {"goes on after a failing operand", {"--in-place", "-s", "41", "-r", "42", "a.bin", "missing.bin", "dir", "b.bin"}, "", "",
       "rebyte: missing.bin: cannot open: No such file or directory\n"
       "rebyte: dir: not a regular file; --in-place edits only regular files\n", 1,
       {{"a.bin", "A1"}, {"b.bin", "A2"}, directory("dir")}, {{"a.bin", "B1"}, {"b.bin", "B2"}}},
      {"a symbolic link is followed and stays", {"--in-place=.orig", "-s", "41", "-r", "42", "link"}, "", "", "", 0,
       {{.name = "real/f.bin", .content = "xAyA", .mode = 0600}, symbolic_link("link", "real/f.bin")},
       {rewritten("real/f.bin", "xByB", 0600), {"real/f.bin.orig", "xAyA"}}},
      // Names up to the file system's limit (255 bytes here): the temporary's name is shortened.
      {"a name of 250 bytes, with a backup", {"--in-place=.orig", "-s", "41", "-r", "42", std::string(250, 'n')}, "", "", "", 0,
       {{std::string(250, 'n'), "xAyA"}}, {{std::string(250, 'n'), "xByB"}, {std::string(250, 'n') + ".orig", "xAyA"}}},
      {"a name of 255 bytes",        {"--in-place", "-s", "41", "-r", "42", std::string(255, 'n')}, "", "", "", 0,
       {{std::string(255, 'n'), "xAyA"}}, {{std::string(255, 'n'), "xByB"}}},
  });
}

// A refused or failed file is left exactly as it was, and the message names it.
TEST(FileEditInPlace, RefusesWhatItCannotReplaceSafely) {
  run_rows({
      {"a second hard link",         {"--in-place", "-s", "41", "-r", "42", "f.bin"}, "", "",
       "rebyte: f.bin: has 2 hard links; renaming would split them: use --overwrite\n", 1,
       {f_bin(), hard_link("f.bin.other", "f.bin")}, {untouched("f.bin", "xAyA")}},
      {"a backup that cannot be written", {"--in-place=.d", "-s", "41", "-r", "42", "f.bin"}, "", "",
       "rebyte: f.bin: cannot make its backup {dir}/f.bin.d: Is a directory\n", 1,
       {f_bin(), directory("f.bin.d/inside")}, {untouched("f.bin", "xAyA")}},
      {"a FIFO",                     {"--in-place", "-s", "41", "-r", "42", "fifo"}, "", "",
       "rebyte: fifo: not a regular file; --in-place edits only regular files\n", 1, {fifo("fifo")}},
      {"a directory",                {"--in-place", "-s", "41", "-r", "42", "dir"}, "", "",
       "rebyte: dir: not a regular file; --in-place edits only regular files\n", 1, {directory("dir")}},
      {"combined with --overwrite",  {"--in-place", "--overwrite", "-s", "41", "-r", "42", "f.bin"}, "", "",
       "rebyte: --in-place cannot be combined with --overwrite\n", 1, {f_bin()}, {untouched("f.bin", "xAyA")}},
      // As root the runs are made as nobody, so that the permissions apply.
      {"a read-only file",           {"--in-place", "-s", "41", "-r", "42", "d/f.bin"}, "", "",
       "rebyte: d/f.bin: not writable: Permission denied\n", 1,
       {directory("d", 0777), {.name = "d/f.bin", .content = "xAyA", .mode = 0444}}, {untouched("d/f.bin", "xAyA", 0444)},
       as_nobody_if_root()},
      {"a read-only directory",      {"--in-place", "-s", "41", "-r", "42", "d/f.bin"}, "", "",
       "rebyte: d/f.bin: cannot create a file in its directory {dir}/d: Permission denied\n", 1,
       {{.name = "d/f.bin", .content = "xAyA", .mode = 0666}, directory("d", 0555)}, {untouched("d/f.bin", "xAyA", 0666)},
       as_nobody_if_root()},
  });
}

// Operands that are one file would be edited twice (and a backup would hold the
// once-edited content): refused before any file is touched, naming both. A search
// reads every name given, as grep does (a directory of programs holds links).
TEST(FileEditInPlace, OperandsThatAreOneFileAreRefused) {
  const std::vector<File> f = {{"f", "xAy"}, {"g", "xAy"}, symbolic_link("link", "f"), hard_link("hard", "f")};
  const std::vector<File> f_kept = {untouched("f", "xAy", -1), untouched("g", "xAy", -1)};
  run_rows({
      {"in place, f and ./f",        {"--in-place=.orig", "--rule=41 => 41 41", "g", "f", "./f"}, "", "",
       "rebyte: f and ./f are the same file; name it once\n", 1, f, f_kept},
      {"in place, f and a link to it", {"--in-place", "-s", "41", "-r", "42", "link", "f"}, "", "",
       "rebyte: link and f are the same file; name it once\n", 1, f, f_kept},
      {"overwrite, f and a hard link", {"--overwrite", "-s", "41", "-r", "42", "f", "g", "hard"}, "", "",
       "rebyte: f and hard are the same file; name it once\n", 1, f, f_kept},
      {"count, f twice",             {"--count", "-s", "41", "f", "f"}, "", "f:1\nf:1\n", "", 0, f},
      {"list, f and a link",         {"--list", "-s", "41", "f", "link"}, "", "f:0x00000001: 41\nlink:0x00000001: 41\n", "", 0, f},
      {"count, a hard link, a report", {"--count", "-s", "41", "--report=-", "hard", "f"}, "",
       "{\"type\":\"match\",\"file\":\"hard\",<*>}\n{\"type\":\"summary\",\"file\":\"hard\",<*>}\n"
       "{\"type\":\"match\",\"file\":\"f\",<*>}\n{\"type\":\"summary\",\"file\":\"f\",<*>}\n", "", 0, f},
  });
}

// The backup is a copy made beside the file and renamed into place: nothing the run
// makes can keep the file from being edited again, and a failure removes it all.
TEST(FileEditInPlace, ABackupThatFailsLeavesNothingBehind) {
  const std::vector<File> f = {{"f", "xAy"}};
  run_rows({
      {"the last rename fails",      {"--in-place=.orig", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: cannot rename the new content over it: Input/output error\n", 1, f,
       {untouched("f", "xAy", -1)}, injecting("rename:error=EIO:when=2")},
      // What the run named is removed, and says so when it cannot be.
      {"a removal that fails is reported", {"--in-place=.orig", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: cannot rename the new content over it: Input/output error\n"
       "rebyte: cannot remove {dir}/f.orig: Input/output error\n"
       "rebyte: cannot remove {dir}/.f.<*>: Input/output error\n", 1, f,
       {untouched("f", "xAy", -1), {"f.orig", "xAy"}, {".f.<*>", "xBy"}},
       {.run_under = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=rename:error=EIO:when=2",
                      "-e", "inject=unlink:error=EIO"}}},
      // SIGTERM as the backup is renamed into place: it waits for the rename, then removes it.
      {"SIGTERM at the backup's rename", {"--in-place=.orig", "-s", "41", "-r", "42", "f"}, "", "", "", 128 + SIGTERM, f,
       {untouched("f", "xAy", -1)}, injecting("rename:signal=SIGTERM:when=1")},
      // kill -9 between the backup and the rename: the old content is in both, and the
      // temporary (which nothing can remove) holds the new.
      {"SIGKILL before the last rename", {"--in-place=.orig", "-s", "41", "-r", "42", "f"}, "", "", "", 128 + SIGKILL, f,
       {{.name = "f", .content = "xAy", .links = 1, .inode = Inode::same, .mtime_kept = true},
        {.name = "f.orig", .content = "xAy", .links = 1}, {".f.<*>", "xBy"}}, injecting("rename:signal=SIGKILL:when=2")},
      // What an interrupted run of an earlier version left: the backup a second link to the file.
      {"a leftover backup link does not block the next run", {"--in-place=.orig", "-s", "41", "-r", "42", "f"}, "", "", "", 0,
       {{"f", "xAy"}, hard_link("f.orig", "f")}, {rewritten("f", "xBy", -1), {"f.orig", "xAy"}}},
      {"another link still does",    {"--in-place=.bak", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: has 2 hard links; renaming would split them: use --overwrite\n", 1,
       {{"f", "xAy"}, hard_link("f.orig", "f")}, {untouched("f", "xAy", -1)}},
  });
}

// Root's world-writable file in a sticky directory, edited by nobody: the old backup is
// root's and may not be replaced, and nobody may remove it.
TEST(FileEditInPlace, ABackupThatMayNotBeReplacedLeavesNothingBehind) {
  run_rows({
      {"a sticky directory",         {"--in-place=.orig", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: cannot make its backup {dir}/f.orig: Operation not permitted\n", 1,
       {directory(".", 01777), {.name = "f", .content = "xAy", .mode = 0666}, {.name = "f.orig", .content = "older", .mode = 0666}},
       {untouched("f", "xAy", 0666), untouched("f.orig", "older", 0666)}, {.user = nobody}},
  });
}

// A file capability: revision 2, effective, cap_net_raw (bit 13) permitted.
const std::string capability = hex_bytes("01 00 00 02 00 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

// An access control list that also lets nobody read: rw- for the owner, r-- for nobody,
// the group, the mask and others (tag, permissions, id; -1 where the tag has none).
const std::string access_list = hex_bytes(
    "02 00 00 00  01 00 06 00 ff ff ff ff  02 00 04 00 fe ff 00 00  04 00 04 00 ff ff ff ff"
    "  10 00 04 00 ff ff ff ff  20 00 04 00 ff ff ff ff");

// Every extended attribute goes with the new content; one that cannot be set leaves the
// file as it was. --overwrite keeps the inode, but a write clears a file capability.
TEST(FileEditAttributes, EveryExtendedAttributeIsKept) {
  const File with_note = {.name = "f", .content = "xAy", .mode = 0644, .xattrs = {{"user.note", "kept"}}};
  run_rows({
      {"in place, a user attribute", {"--in-place", "-s", "41", "-r", "42", "f"}, "", "", "", 0, {with_note},
       {{.name = "f", .content = "xBy", .mode = 0644, .xattrs = {{"user.note", "kept"}}, .inode = Inode::fresh}}},
      {"in place, an access control list", {"--in-place", "-s", "41", "-r", "42", "f"}, "", "", "", 0,
       {{.name = "f", .content = "xAy", .xattrs = {{"system.posix_acl_access", access_list}}}},
       {{.name = "f", .content = "xBy", .mode = 0644, .xattrs = {{"system.posix_acl_access", access_list}}, .inode = Inode::fresh}}},
      {"in place, an attribute that cannot be set", {"--in-place", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: cannot give the new content its extended attribute user.note: Input/output error; left as it was\n", 1,
       {with_note}, {untouched("f", "xAy", 0644)}, injecting("fsetxattr:error=EIO")},
  });
}

// File capabilities (only root may set one): kept by --in-place, and by --overwrite,
// whose writes clear it, set again, or refused where it could not be.
TEST(FileEditAttributes, AFileCapabilityIsKept) {
  const File with_capability = {.name = "f", .content = "xAy", .mode = 0755, .xattrs = {{"security.capability", capability}}};
  const File nobodys_capability = {.name = "f", .content = "xAy", .mode = 0755, .uid = nobody, .gid = nobody,
                                   .xattrs = {{"security.capability", capability}}};
  const File kept_capability = {.name = "f", .content = "xAy", .mode = 0755, .xattrs = {{"security.capability", capability}},
                                .inode = Inode::same, .mtime_kept = true};
  run_rows({
      {"in place, a file capability", {"--in-place=.orig", "-s", "41", "-r", "42", "f"}, "", "", "", 0, {with_capability},
       {{.name = "f", .content = "xBy", .mode = 0755, .xattrs = {{"security.capability", capability}}, .inode = Inode::fresh},
        {.name = "f.orig", .content = "xAy", .mode = 0755, .xattrs = {{"security.capability", capability}}}}},
      {"in place, a capability nobody may not set", {"--in-place", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: cannot give the new content its extended attribute security.capability: Operation not permitted; left as it was\n", 1,
       {directory(".", 0777), nobodys_capability}, {kept_capability}, {.user = nobody}},
      {"overwrite, a capability set again", {"--overwrite", "-s", "41", "-r", "42", "f"}, "", "", "", 0, {with_capability},
       {{.name = "f", .content = "xBy", .mode = 0755, .xattrs = {{"security.capability", capability}}, .inode = Inode::same}}},
      {"overwrite, a capability nobody may not set", {"--overwrite", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: has a file capability (security.capability) that writing clears and this process cannot set again: "
       "Operation not permitted; left as it was\n", 1,
       {nobodys_capability}, {kept_capability}, {.user = nobody}},
  });
}

// A write clears the set-id bits of a file (for a process without CAP_FSETID, as its
// owner): --overwrite and --undo set them again, and refuse, before writing, a file
// whose bits they could not set (here set-group-ID of a group nobody is not in).
TEST(FileEditAttributes, SetIdBitsAreSetAgainAfterWritingBack) {
  const File setuid = {.name = "f", .content = "xAy", .mode = 04755, .uid = nobody, .gid = nobody};
  const File setgid_root = {.name = "f", .content = "xAy", .mode = 02755, .uid = nobody, .gid = 0};
  const File patched = {.name = "f", .content = "xBy", .mode = 04755, .uid = nobody, .gid = nobody};
  const std::string record = "{\"type\":\"match\",\"file\":\"f\",\"offset\":1,\"matched\":\"41\",\"written\":\"42\"}\n"
                             "{\"type\":\"summary\",\"file\":\"f\"}\n";
  run_rows({
      {"overwrite, set-user-ID set again", {"--overwrite", "-s", "41", "-r", "42", "f"}, "", "", "", 0, {setuid},
       {{.name = "f", .content = "xBy", .mode = 04755, .inode = Inode::same}}, {.user = nobody}},
      {"overwrite, set-group-ID it may not set", {"--overwrite", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: set-group-ID, which writing clears and this process cannot set again; left as it was\n", 1, {setgid_root},
       {{.name = "f", .content = "xAy", .mode = 02755, .inode = Inode::same, .mtime_kept = true}}, {.user = nobody}},
      {"overwrite, both bits, the group's it may not set", {"--overwrite", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: set-group-ID, which writing clears and this process cannot set again; left as it was\n", 1,
       {{.name = "f", .content = "xAy", .mode = 06755, .uid = nobody, .gid = 0}},
       {{.name = "f", .content = "xAy", .mode = 06755, .inode = Inode::same, .mtime_kept = true}}, {.user = nobody}},
      {"undo, set-user-ID set again", {"--undo=r", "--overwrite", "f"}, "", "", "", 0, {patched, {"r", record}},
       {{.name = "f", .content = "xAy", .mode = 04755, .inode = Inode::same}}, {.user = nobody}},
      {"undo, set-group-ID it may not set", {"--undo=r", "--overwrite", "f"}, "", "",
       "rebyte: f: set-group-ID, which writing clears and this process cannot set again; left as it was\n", 1,
       {{.name = "f", .content = "xBy", .mode = 02755, .uid = nobody, .gid = 0}, {"r", record}},
       {{.name = "f", .content = "xBy", .mode = 02755, .inode = Inode::same, .mtime_kept = true}}, {.user = nobody}},
  });
}

// The owner and group go with the new content where they can; set-id bits only with
// exactly them. Here fchown is made to fail, as for anyone but root.
TEST(FileEditAttributes, SetIdBitsOnlyWithTheSameOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of another owner needs root";
  const File setuid_nobody = {.name = "f", .content = "xAy", .mode = 04755, .uid = nobody, .gid = nobody};
  const File plain_nobody = {.name = "f", .content = "xAy", .mode = 0644, .uid = nobody, .gid = nobody};
  run_rows({
      {"set-id, the owner kept",     {"--in-place", "-s", "41", "-r", "42", "f"}, "", "", "", 0, {setuid_nobody},
       {{.name = "f", .content = "xBy", .mode = 04755, .uid = nobody, .gid = nobody, .inode = Inode::fresh}}},
      {"set-id, the owner lost: refused", {"--in-place", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: set-user-ID or set-group-ID, and its owner <*> cannot be kept: left as it was\n", 1, {setuid_nobody},
       {{.name = "f", .content = "xAy", .mode = 04755, .uid = nobody, .gid = nobody, .inode = Inode::same, .mtime_kept = true}},
       injecting("fchown:error=EIO")},
      {"no set-id, the owner lost: a warning", {"--in-place", "-s", "41", "-r", "42", "f"}, "", "",
       "rebyte: f: warning: its owner <*> could not be kept; it is now <*>\n", 0, {plain_nobody},
       {{.name = "f", .content = "xBy", .mode = 0644, .uid = 0, .inode = Inode::fresh}}, injecting("fchown:error=EIO")},
      {"-o under --expect, set-id, the owner lost", {"--expect=1", "-s", "41", "-r", "42", "-o", "f"}, "xAy", "",
       "rebyte: f: set-user-ID or set-group-ID, and its owner <*> cannot be kept: left as it was\n", 1, {setuid_nobody},
       {{.name = "f", .content = "xAy", .mode = 04755, .uid = nobody, .inode = Inode::same}}, injecting("fchown:error=EIO")},
  });
}

// ------------------------------------------------- -o FILE under --expect ---
// The output replaces FILE only when every expectation holds, with the same service
// as --in-place and the same links policy as a plain -o: a symbolic link's target is
// replaced (or created), a hard-linked FILE is refused.
TEST(FileEditReplacing, AnOutputFileIsReplacedOnlyWhenEveryExpectationHolds) {
  const std::vector<File> m = {{"m", "AxA"}, {"co.txt", "OLD"}};
  run_rows({
      {"count, missed: FILE as it was", {"--count", "--expect=3", "-s", "41", "-o", "co.txt", "m"}, "", "",
       "rebyte: m: expected 3 matches, found 2\nrebyte: co.txt left as it was\n", 1, m, {untouched("co.txt", "OLD", -1)}},
      {"list, missed: FILE still absent", {"--list", "--expect=3", "-s", "41", "-o", "li.txt", "m"}, "", "",
       "rebyte: m: expected 3 matches, found 2\nrebyte: li.txt left as it was\n", 1, m},
      {"count, met: replaced",       {"--count", "--expect=2", "-s", "41", "-o", "co.txt", "m"}, "", "", "", 0, m,
       {{.name = "co.txt", .content = "m:2\n", .inode = Inode::fresh}}},
      {"list, met: created",         {"--list", "--expect=2", "-s", "41", "-o", "li.txt", "m"}, "", "", "", 0, m,
       {{"li.txt", "m:0x00000000: 41\nm:0x00000002: 41\n"}}},
      {"count, a missing operand",   {"--count", "--expect=2", "-s", "41", "-o", "co.txt", "m", "none"}, "", "",
       "rebyte: none: No such file or directory\nrebyte: co.txt left as it was\n", 1, m, {untouched("co.txt", "OLD", -1)}},
      // -o cannot take --overwrite, so the message does not point to it.
      {"a hard-linked FILE is refused", {"--expect=1", "-s", "41", "-r", "42", "-o", "out"}, "A", "",
       "rebyte: out: has 2 hard links; renaming would split them\n", 1,
       {{"out", "old"}, hard_link("other", "out")}, {untouched("out", "old", -1)}},
      {"a dangling link creates its target", {"--expect=1", "-s", "41", "-r", "42", "-o", "link"}, "A", "", "", 0,
       {directory("d"), symbolic_link("link", "d/new")}, {{"d/new", "B"}}},
      {"the target of a link to a link", {"--expect=1", "-s", "41", "-r", "42", "-o", "link"}, "A", "", "", 0,
       {{"d/old", "old"}, symbolic_link("inner", "d/old"), symbolic_link("link", "inner")}, {rewritten("d/old", "B", -1)}},
      {"mode and attributes kept",   {"--expect=1", "-s", "41", "-r", "42", "-o", "out"}, "A", "", "", 0,
       {{.name = "out", .content = "old", .mode = 0604, .xattrs = {{"user.note", "kept"}}}},
       {{.name = "out", .content = "B", .mode = 0604, .xattrs = {{"user.note", "kept"}}, .inode = Inode::fresh}}},
  });
}

// A read that fails midway (here at once: the process's own memory at address 0).
TEST(FileEditOverwrite, AReadErrorIsReportedNamingTheFile) {
  if (access("/proc/self/mem", F_OK) != 0) GTEST_SKIP() << "no /proc here";
  run_rows({
      {"/proc/self/mem", {"--overwrite", "-s", "41", "-r", "42", "/proc/self/mem"}, "", "",
       "rebyte: /proc/self/mem: read error (Input/output error); nothing was patched\n", 1},
  });
}

TEST(FileEditOverwrite, KeepsTheInodeAndItsLinks) {
  const std::vector<File> f = {f_bin(), hard_link("other", "f.bin")};
  auto patched = [](const std::string& content) {
    return std::vector<File>{{.name = "f.bin", .content = content, .mode = 0640, .inode = Inode::same}, {"other", content}};
  };
  const std::vector<File> kept = {untouched("f.bin", "xAyA"), {"other", "xAyA"}};
  run_rows({
      {"patches",                    {"--overwrite", "-s", "41", "-r", "42", "f.bin"}, "", "", "", 0, f, patched("xByB")},
      {"nothing found",              {"--overwrite", "-s", "5a", "-r", "42", "f.bin"}, "", "", "", 1, f, kept},
      {"identical bytes",            {"--overwrite", "-s", "41", "-r", "41", "f.bin"}, "", "", "", 0, f, kept},
      {"expectation missed",         {"--overwrite", "--expect=1", "-s", "41", "-r", "42", "f.bin"}, "", "",
       "rebyte: f.bin: expected 1 match, found 2\n", 1, f, kept},
      {"expectation met",            {"--overwrite", "--expect=2", "-s", "41", "-r", "42", "f.bin"}, "", "", "", 0, f, patched("xByB")},
      {"-v: one line",               {"--overwrite", "-v", "-s", "79", "-r", "59", "f.bin"}, "", "",
       "match: 0x00000002: 79 \nrebyte: f.bin: 1 match\n", 0, f, patched("xAYA")},
      {"-v: the same bytes, said so", {"--overwrite", "-v", "-s", "41", "-r", "41", "f.bin"}, "", "",
       "<**>rebyte: f.bin: 2 matches, left unchanged\n", 0, f, kept},
      {"a FIFO",                     {"--overwrite", "-s", "41", "-r", "42", "fifo"}, "", "",
       "rebyte: fifo: not seekable; --overwrite needs a file it can write back into\n", 1, {fifo("fifo")}},
      {"a directory",                {"--overwrite", "-s", "41", "-r", "42", "dir"}, "", "",
       "rebyte: dir: cannot open for reading and writing: Is a directory\n", 1, {directory("dir")}},
  });
}

// ------------------------------------------------------------- progress ---
TEST(FileEditProgress, EndsWithAPlainLineWhenNotOnATerminal) {
  run_rows({
      {"two files", {"--progress", "--jobs=1", "--in-place", "-s", "41", "-r", "42", "a.bin", "b.bin"}, "", "",
       "rebyte: a.bin: 3.0 KiB of 3.0 KiB (100%), <*> elapsed\nrebyte: b.bin: 3 B of 3 B (100%), <*> elapsed\n", 0,
       {{"a.bin", std::string(3072, 'A')}, {"b.bin", "xyz"}}, {{"a.bin", std::string(3072, 'B')}}},
      // Workers draw nothing; the line counts the files and bytes done by all.
      {"two files, two workers", {"--progress", "--jobs=2", "--in-place", "-s", "41", "-r", "42", "a.bin", "b.bin"}, "", "",
       "rebyte: 2 files: 3.0 KiB, <*> elapsed\n", 0,
       {{"a.bin", std::string(3072, 'A')}, {"b.bin", "xyz"}}, {{"a.bin", std::string(3072, 'B')}}},
  });
}
// clang-format on

TEST(FileEditProgress, RedrawsOneLineOnATerminal) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  // 64 MiB, read 256 KiB at a time, every 32nd read held 30 ms (from the second call on:
  // a sanitizer's runtime makes its own first), so that the line is due to be drawn
  // however fast the rest goes. Data, not holes, which the pass steps over.
  const TempDir dir;
  const std::string file = dir / "data.bin";
  write_file(file, std::string(std::size_t{64} << 20, 'C'));
  std::string shown;
  ProcessOptions options = injecting("read:delay_exit=30000:when=2+32");
  if (const std::string lack = what_options_lack(options); !lack.empty()) {
    close(side);
    close(terminal);
    GTEST_SKIP() << lack;
  }
  options.standard_error_fd = side;
  // Read while it runs, so that the terminal never fills; the end is when the child
  // has closed its side (EIO).
  options.on_start = [&](int) {
    close(side);
    std::array<char, 4096> chunk{};
    for (ssize_t n; (n = read(terminal, chunk.data(), chunk.size())) > 0;) {
      shown.append(chunk.data(), static_cast<std::size_t>(n));
    }
  };
  const ProcessResult result =
      run_rebyte({"--progress", "--overwrite", "-s", "41", "-r", "42", file}, options);
  close(terminal);
  EXPECT_EQ(result.status, 1);  // nothing found
  const std::string line = "\rrebyte: " + file + ": ";
  ASSERT_NE(shown.find(line), std::string::npos) << shown;
  EXPECT_NE(shown.find(" of 64.0 MiB ("), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  // The line is cleared at the end: a return, blanks over all of it, a return.
  ASSERT_EQ(shown.back(), '\r');
  const std::size_t clear_start = shown.rfind('\r', shown.size() - 2);
  const std::string blanks = shown.substr(clear_start + 1, shown.size() - clear_start - 2);
  EXPECT_EQ(blanks.find_first_not_of(' '), std::string::npos) << blanks;
  const std::size_t last_draw = shown.rfind(line);
  std::string last_text = shown.substr(last_draw + 1, clear_start - last_draw - 1);
  last_text.erase(last_text.find_last_not_of(' ') + 1);
  EXPECT_GE(blanks.size(), last_text.size()) << last_text;
}

// ------------------------------------------------------- killed and full ---
// Bytes that look random, the same on every run, with the byte 41 among them.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string text(size, '\0');
  std::uint64_t state = seed;
  for (auto& c : text) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  return text;
}

std::string replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Killed at any moment, --in-place leaves the old content or the new one, whole, and
// its backup, when there is one, the old. kill -9 in the moment between naming the new
// content and renaming it may leave it (nothing can remove it); a catchable signal must not.
TEST(FileEditKilled, AtAnyMomentTheFileIsOldOrNewAndWhole) {
  const TempDir dir;
  const std::string old_content = noise(64 << 20, 1);
  const std::string new_content = replaced(old_content, 'A', 'B');
  const std::string file = dir / "big.bin";
  const std::string backup = file + ".orig";
  // Every other run keeps a backup: the steps that make it are killed too.
  const std::vector<std::string> with_backup = {"--in-place=.orig", "-s", "41", "-r", "42", file};
  const std::vector<std::string> without = {"--in-place", "-s", "41", "-r", "42", file};
  auto prepare = [&] {
    std::error_code ignored;
    fs::remove(backup, ignored);
    write_file(file, old_content);
  };

  // The longest of a few whole runs, prepared as the killed ones are.
  std::chrono::steady_clock::duration whole_run{};
  for (int run = 0; run < 3; ++run) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_rebyte(with_backup).status, 0);
    whole_run = std::max(whole_run, std::chrono::steady_clock::now() - start);
    ASSERT_EQ(read_file(file), new_content);
  }
  std::random_device entropy;
  const unsigned seed = entropy();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(whole_run * 1.5);
  std::uniform_int_distribution<long> moment(0, longest.count());
  for (const int signal_number : {SIGKILL, SIGTERM, SIGINT}) {
    int old_seen = 0, new_seen = 0, temporaries_left = 0;
    const int runs = signal_number == SIGKILL ? 30 : 10;
    for (int run = 0; run < runs; ++run) {
      const std::vector<std::string>& arguments = run % 2 == 0 ? with_backup : without;
      prepare();
      const ProcessOptions options{.on_start = [&](int pid) {
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        kill(pid, signal_number);
      }};
      const int status = run_rebyte(arguments, options).status;
      const std::string content = read_file(file);
      const bool is_old = content == old_content;
      const bool is_new = content == new_content;
      ASSERT_TRUE(is_old || is_new) << "signal " << signal_number << ", run " << run;
      if (status == 0) {
        EXPECT_TRUE(is_new);
      }
      // The old content is always in the file or in its backup.
      if (is_new && &arguments == &with_backup) {
        EXPECT_EQ(read_file(backup), old_content);
      }
      old_seen += is_old;
      new_seen += is_new;
      // Whatever kill -9 left, the next run edits the file (a catchable signal leaves
      // nothing, checked below).
      if (is_old && signal_number == SIGKILL) {
        ASSERT_EQ(run_rebyte(with_backup).status, 0) << "after signal " << signal_number;
        EXPECT_EQ(read_file(file), new_content);
        EXPECT_EQ(read_file(backup), old_content);
      }
      for (const auto& name : names_in(dir.path())) {
        if (name == "big.bin" || name == "big.bin.orig") continue;
        ++temporaries_left;
        EXPECT_EQ(signal_number, SIGKILL) << "left behind: " << name;
        EXPECT_TRUE(name.rfind(".big.bin.", 0) == 0 || name.rfind(".big.bin~", 0) == 0) << name;
        fs::remove(dir / name);
      }
    }
    std::printf(
        "signal %d within %ld us: %d runs ended with the old content, %d with the new; %d "
        "temporary files left\n",
        signal_number, static_cast<long>(longest.count()), old_seen, new_seen, temporaries_left);
  }
}

// kill -9 of the run while it writes the new content, once it is whole, and while it
// copies the backup (held there by the pause preload): the new content and the copy have
// no name yet, so nothing is left beside the file, which is as it was. Also when the file
// is split among workers (--jobs=4 of 80 MiB), whose parent holds the new content.
TEST(FileEditKilled, OutrightBeforeTheRenameItLeavesNoTemporary) {
  const TempDir dir;
  const std::string old_content = noise(80 << 20, 5);
  const std::string file = dir / "big.bin";
  struct Point {
    const char* call;
    const char* at;
    std::vector<std::string> options;
  };
  const std::vector<Point> points = {
      {"writev", "3", {"--in-place", "--jobs=1"}},
      {"fsync", "1", {"--in-place", "--jobs=1"}},
      {"fsync", "1", {"--in-place", "--jobs=4"}},
      {"fsync", "2", {"--in-place=.orig", "--jobs=1"}},  // the backup's copy, being synced
  };
  for (const Point& point : points) {
    SCOPED_TRACE(std::string(point.call) + " " + point.at + " " + point.options[0] + " " +
                 point.options[1]);
    write_file(file, old_content);
    const TempDir marks;
    ProcessOptions options;
    options.timeout_seconds = 120;
    options.environment_additions = {
        "LD_PRELOAD=" REBYTE_PAUSE_PRELOAD, std::string("REBYTE_TEST_PAUSE_CALL=") + point.call,
        std::string("REBYTE_TEST_PAUSE_AT=") + point.at, "REBYTE_TEST_PAUSE_MARKS=" + marks.path()};
    bool held = false;
    options.on_start = [&](int pid) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
      while (!held && std::chrono::steady_clock::now() < deadline) {
        held = fs::directory_iterator(marks.path()) != fs::directory_iterator{};
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      kill(pid, SIGKILL);
    };
    std::vector<std::string> arguments = point.options;
    for (const char* rest : {"-s", "41", "-r", "42"}) arguments.emplace_back(rest);
    arguments.push_back(file);
    const ProcessResult result = run_rebyte(arguments, options);
    EXPECT_TRUE(held) << "never reached the call";
    EXPECT_EQ(result.status, 128 + SIGKILL) << result.err;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(read_file(file) == old_content);
    for (const auto& name : names_in(dir.path())) fs::remove(dir / name);
  }
}

// A file of 64 MiB or more is edited (or copied by -o) by several workers, each writing
// its part of the new content: the file they make is the one a single pass makes, with matches
// across every range's edges (their tails written after the workers are done), and a rule pinned
// across one; on a file system that fills up, the original stays whole.
TEST(FileEditInPlace, ALargeFileSplitAmongWorkersIsTheOnePassEdit) {
  const TempDir dir;
  std::string content = noise(80 << 20, 3);
  const std::size_t range = content.size() / 4;
  for (std::size_t k = 1; k < 4; ++k) content.replace(k * range - 2, 4, "\xde\xad\xbe\xef");
  content.replace(2 * range + 100, 3, "\x01\x02\x03");
  const std::string rules_file = dir / "p.rules";
  // Beside them, more rules than the scanner's few-rules tables take, found nowhere: a set
  // that searches slower than the writes, which is what is split.
  std::string absent;
  for (int k = 0; k < 65; ++k) absent += "\"absent rule " + std::to_string(k) + "\"\n";
  write_file(rules_file, "de ad be ef => ca fe ba be\n41 => 42\n01 02 03 => 0a 0b 0c range=" +
                             std::to_string(2 * range + 99) + ":" +
                             std::to_string(2 * range + 104) + "\n" + absent);
  const std::string one = dir / "one.bin", split = dir / "split.bin";
  write_file(one, content);
  write_file(split, content);
  ProcessOptions traced;
  traced.environment_additions = {"REBYTE_TRACE=1"};
  const ProcessResult by_one =
      run_rebyte({"--jobs=1", "--in-place", "--rules=" + rules_file, one}, traced);
  const ProcessResult by_four =
      run_rebyte({"--jobs=4", "--in-place", "--rules=" + rules_file, split}, traced);
  EXPECT_EQ(by_one.status, 0) << by_one.err;
  EXPECT_EQ(by_four.status, 0) << by_four.err;
  EXPECT_EQ(by_one.err.find("split:"), std::string::npos) << by_one.err;
  EXPECT_NE(by_four.err.find("split: 4 ranges"), std::string::npos) << by_four.err;
  const std::string edited = read_file(one);
  EXPECT_NE(edited, content);
  EXPECT_EQ(edited.substr(range - 2, 4), "\xca\xfe\xba\xbe");
  EXPECT_EQ(edited.substr(2 * range + 100, 3), "\x0a\x0b\x0c");
  EXPECT_TRUE(read_file(split) == edited) << "the workers' edit differs";
  // -o FILE the same way, from the old content.
  const std::string old_file = dir / "old.bin", out = dir / "out.bin";
  write_file(old_file, content);
  const ProcessResult copied =
      run_rebyte({"--jobs=4", "--rules=" + rules_file, "-i", old_file, "-o", out}, traced);
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_NE(copied.err.find("split: 4 ranges"), std::string::npos) << copied.err;
  EXPECT_TRUE(read_file(out) == edited) << "the workers' copy differs";
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"old.bin", "one.bin", "out.bin", "p.rules", "split.bin"}));

  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string mount_point = dir / "small";
  fs::create_directory(mount_point);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=100m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    const std::string& path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  const std::string full = mount_point + "/f.bin";
  write_file(full, content);
  const ProcessResult filled =
      run_rebyte({"--jobs=4", "--in-place", "--rules=" + rules_file, full}, traced);
  EXPECT_EQ(filled.status, 1);
  EXPECT_NE(filled.err.find("rebyte: " + full +
                            ": cannot write the new content: No space left on device\n"),
            std::string::npos)
      << filled.err;
  EXPECT_TRUE(read_file(full) == content);
  EXPECT_EQ(names_in(mount_point), (std::vector<std::string>{"f.bin"}));
}

// On a full file system the new content cannot be written: the original stays whole and
// the temporary file goes. --overwrite needs no room and still works there.
TEST(FileEditFull, AFullFileSystemLeavesTheOriginalWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const TempDir dir;
  const std::string mount_point = dir / "small";
  fs::create_directory(mount_point);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    const std::string& path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  const std::string content = noise(700 << 10, 2);
  const std::string file = mount_point + "/f.bin";
  write_file(file, content);
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ProcessResult result = run_rebyte({"--in-place=.orig", "-s", "41", "-r", "42", file});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "rebyte: " + file + ": cannot write the new content: No space left on device\n");
  EXPECT_EQ(read_file(file), content);
  struct stat now {};
  ASSERT_EQ(stat(file.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, before.st_ino);
  EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(names_in(mount_point), (std::vector<std::string>{"f.bin"}));

  result = run_rebyte({"--overwrite", "-s", "41", "-r", "42", file});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(file), replaced(content, 'A', 'B'));
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
