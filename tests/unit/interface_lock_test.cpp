/*
 * Checks that two holders cannot manage the same interface at once, using file locks in a
 * temporary folder. The fixture makes a base folder, holder() opens the lock folder inside it and
 * hands the descriptor to an InterfaceLock, and target() builds the description passed to take().
 * Two targets clash when the lock file names derived from them have one in common. Further tests
 * cover the mode, owner and type the folder must have, and how its path is picked from the
 * environment.
 */
#include "agent/interface_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fake_device.hpp"

namespace wgk {
namespace {

namespace fs = std::filesystem;

class InterfaceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wgk-lock-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so base_ may be set only after it. The
    // "locks" folder is left unmade here, because openLockDirectory is expected to create it.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    dir_ = base_ / "locks";
  }
  void TearDown() override {
    std::error_code ignored;
    // One test leaves base_ at mode 0500, under which a user other than root could not delete its
    // entries. The permissions therefore come back before remove_all.
    fs::permissions(base_, fs::perms::owner_all, ignored);
    fs::remove_all(base_, ignored);
  }

  // A holder of its own, as another process would be: flock(2) locks of two open files
  // exclude each other even within one process.
  InterfaceLock holder() {
    auto dir = openLockDirectory(dir_.string());
    // The failure is recorded without stopping, since ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(dir) << (dir ? "" : dir.error().text);
    return InterfaceLock(dir ? std::move(*dir) : UniqueFd());
  }

  fs::path base_;
  fs::path dir_;
};

LockTarget target(std::string name, std::optional<int> index = std::nullopt,
                  std::optional<std::uint64_t> socketInode = std::nullopt,
                  std::uint64_t netns = 4026531840) {
  LockTarget t;
  t.netns = netns;
  t.name = std::move(name);
  t.linkIndex = index;
  if (socketInode) t.socket = LockTarget::Socket{23, *socketInode};
  return t;
}

TEST(LockFileNames, KeyedByNamespaceLinkAndSocket) {
  EXPECT_EQ(lockFileNames(target("wg0")), std::vector<std::string>{"net-4026531840.name-wg0.lock"});
  EXPECT_EQ(lockFileNames(target("wg0", 7, 991)),
            (std::vector<std::string>{"net-4026531840.name-wg0.lock", "net-4026531840.link-7.lock",
                                      "socket-23-991.lock"}));
  // Whatever the name holds, it stays one file name in the folder.
  EXPECT_EQ(lockFileNames(target("../x/\n%.A_b-9", std::nullopt, std::nullopt, 5)),
            std::vector<std::string>{"net-5.name-..%2fx%2f%0a%25.A_b-9.lock"});
}

// A first holder takes `first`; a second then asks for `second`.
TEST_F(InterfaceLockTest, OneHolderPerInterfaceWhateverItIsCalled) {
  struct Case {
    std::string name;
    LockTarget first;
    LockTarget second;
    bool refused;
  };
  // A refusal needs one shared file. wg0 and alt0 with link 7 both want link-7.lock, but a first
  // holder that knew no link index holds only name-wg0.lock, so alt0 gets through.
  const Case cases[] = {
      {"same name", target("wg0"), target("wg0"), true},
      {"other name", target("wg0"), target("wg1"), false},
      {"same name in another namespace", target("wg0"), target("wg0", {}, {}, 99), false},
      {"alternative name of the same link", target("wg0", 7), target("alt0", 7), true},
      {"alternative name, link made after the first lock", target("wg0"), target("alt0", 7), false},
      {"same link index in another namespace", target("wg0", 7), target("wg0b", 7, {}, 99), false},
      {"symlink to the same socket", target("wg0", {}, 991), target("other", {}, 991), true},
      {"same socket from another namespace", target("wg0", {}, 991), target("wg0", {}, 991, 99),
       true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each round keeps lock files of earlier cases out of the result.
    dir_ = base_ / ("locks" + std::to_string(round++));
    InterfaceLock first = holder();
    ASSERT_TRUE(first.take(c.first));
    InterfaceLock second = holder();
    Status got = second.take(c.second);
    if (!c.refused) {
      EXPECT_TRUE(got) << got.error().text;
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "another wgkeeper is managing it");
    EXPECT_EQ(got.error().code, EWOULDBLOCK);
  }
}

TEST_F(InterfaceLockTest, ExtendsToTheLinkOnceItExistsAndWritesItsPid) {
  InterfaceLock first = holder();
  ASSERT_TRUE(first.take(target("wg0")));
  // Provisioning made the link: the holder takes it on top of what it holds.
  ASSERT_TRUE(first.take(target("wg0", 12)));
  Status again = holder().take(target("alt", 12));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "another wgkeeper is managing it");

  for (const char* file : {"net-4026531840.name-wg0.lock", "net-4026531840.link-12.lock"}) {
    std::ifstream in(dir_ / file);
    std::string pid;
    std::getline(in, pid);
    EXPECT_EQ(pid, std::to_string(::getpid())) << file;
  }
}

TEST_F(InterfaceLockTest, TheFolderIsMadeOursAndRefusedOtherwise) {
  auto made = openLockDirectory(dir_.string());
  ASSERT_TRUE(made) << made.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // The modes are set in turn on the same folder: write permission for others or for the group is
  // refused, while 0755, where both may only read and enter, is accepted.
  ASSERT_EQ(::chmod(dir_.c_str(), 0757), 0);
  auto open = openLockDirectory(dir_.string());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "lock directory " + dir_.string() + " is writable by other users");
  ASSERT_EQ(::chmod(dir_.c_str(), 0770), 0);
  EXPECT_FALSE(openLockDirectory(dir_.string()));
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_TRUE(openLockDirectory(dir_.string()));

  // A symlink could point anywhere, a folder someone else may write included.
  const fs::path link = base_ / "link";
  fs::create_directory_symlink(dir_, link);
  auto linked = openLockDirectory(link.string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text,
            "failed to open lock directory " + link.string() + ": not a directory");

  // Only root can give the folder to another uid, so the owner check is skipped for other users.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    auto foreign = openLockDirectory(dir_.string());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text,
              "lock directory " + dir_.string() + " is owned by uid 65534, not uid 0");
  }

  // This has to stay last: without write permission on base_, the symlink above could not be
  // created.
  ASSERT_EQ(::chmod(base_.c_str(), 0500), 0);
  if (::geteuid() != 0) {  // root writes anyway
    auto unmade = openLockDirectory((base_ / "new").string());
    ASSERT_FALSE(unmade);
    EXPECT_EQ(unmade.error().code, EACCES);
  }
}

TEST(LockDirectoryPath, RuntimeDirectoryFirstEntryElseRun) {
  struct Case {
    std::optional<std::string> runtime;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "/run/wgkeeper"},
      {"", "/run/wgkeeper"},
      {"/run/wgkeeper-wga", "/run/wgkeeper-wga"},
      // systemd joins the unit's own and those of drop-ins with ':'.
      {"/run/wgkeeper:/run/wireguard", "/run/wgkeeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)"));
    fake::ScopedEnv env("RUNTIME_DIRECTORY", c.runtime);
    EXPECT_EQ(lockDirectoryPath(), c.want);
  }
}

}  // namespace
}  // namespace wgk
