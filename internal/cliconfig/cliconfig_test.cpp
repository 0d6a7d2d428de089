/*
 * Tests the settings file with IRONWHARF_CONFIG pointing to a nested path inside a fresh temporary
 * folder, so Save has to create two missing folder levels. The cases cover the exact file text and
 * modes, left-out empty fields, a stale temporary file, missing, invalid and unreadable files,
 * removal, and the default path taken from XDG_CONFIG_HOME or HOME.
 */
#include "internal/cliconfig/cliconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace ironwharf::cliconfig {
namespace {

namespace fs = std::filesystem;

class CliconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/iwcfgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << "mkdtemp " << tmpl;
    dir_ = tmpl;
    // nested and deeper do not exist yet, so Save has to create both.
    path_ = dir_ + "/nested/deeper/config.json";
    // Overwritten for each test and unset in TearDown, so tests do not see one another's path.
    setenv("IRONWHARF_CONFIG", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("IRONWHARF_CONFIG");
    fs::remove_all(dir_);
  }
  std::string ReadBack() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteRaw(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << text;
  }
  std::string dir_, path_;
};

TEST_F(CliconfigTest, SaveCreatesPrivateFolderAndFileAndLoadReadsThemBack) {
  auto saved = Save("https://tunnel.example.net", "tok-123");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, path_);
  // The exact text: two-space indent, server before token, and a trailing newline.
  EXPECT_EQ(ReadBack(), "{\n  \"server\": \"https://tunnel.example.net\",\n  \"token\": \"tok-123\"\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  // Only the innermost folder's mode is checked.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary file was renamed away rather than left behind.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->server, "https://tunnel.example.net");
  EXPECT_EQ(loaded->token, "tok-123");
}

TEST_F(CliconfigTest, EmptyFieldsAreLeftOut) {
  ASSERT_TRUE(Save("https://a.example", ""));
  EXPECT_EQ(ReadBack(), "{\n  \"server\": \"https://a.example\"\n}\n");
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "");
  ASSERT_TRUE(Save("", ""));
  // With both fields empty, the file holds an empty object.
  EXPECT_EQ(ReadBack(), "{}\n");
}

TEST_F(CliconfigTest, StaleTemporaryFileDoesNotLeakItsMode) {
  WriteRaw("{}");
  std::ofstream(path_ + ".tmp") << "old";
  // Opening with O_CREAT keeps this 0644 mode, so only Save's fchmod brings the file to 0600.
  chmod((path_ + ".tmp").c_str(), 0644);
  ASSERT_TRUE(Save("https://a.example", "secret"));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CliconfigTest, MissingFileLoadsEmptyAndRemovesWithoutError) {
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->server, "");
  EXPECT_EQ(loaded->token, "");
  auto removed = Remove();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, path_);
}

TEST_F(CliconfigTest, InvalidFilesNameThePath) {
  // The cases are broken JSON, an array, a number where a string belongs, and empty text.
  for (const char* text : {"}", "[]", "{\"server\": 5}", ""}) {
    WriteRaw(text);
    auto loaded = Load();
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().Text(), path_ + " is not valid; run ironwharf login again");
  }
}

TEST_F(CliconfigTest, UnknownMembersAreIgnored) {
  WriteRaw(R"({"server":"https://s.example","token":"t","theme":"dark"})");
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->server, "https://s.example");
  EXPECT_EQ(loaded->token, "t");
}

TEST_F(CliconfigTest, UnreadableFileIsAnError) {
  // Root is not held back by permission bits, so the open would succeed.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteRaw("{}");
  chmod(path_.c_str(), 0);
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  // PathError builds this text, with the system message lowered to start with a small letter.
  EXPECT_EQ(loaded.error().Text(), "open " + path_ + ": permission denied");
}

TEST_F(CliconfigTest, RemoveDeletesTheFileButKeepsTheFolder) {
  ASSERT_TRUE(Save("https://a.example", "t"));
  ASSERT_TRUE(Remove());
  EXPECT_FALSE(fs::exists(path_));
  // Remove deletes the file only and leaves the folder.
  EXPECT_TRUE(fs::exists(fs::path(path_).parent_path()));
}

TEST(CliconfigPath, DefaultsToTheUserConfigFolder) {
  // This test has no fixture, so it clears the variable itself.
  unsetenv("IRONWHARF_CONFIG");
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-home", 1);
  auto p = Path();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/tmp/xdg-home/ironwharf/config.json");
  unsetenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  p = Path();
  ASSERT_TRUE(p);
  // Relies on HOME being set where the test runs.
  EXPECT_EQ(*p, std::string(home) + "/.config/ironwharf/config.json");
  // An empty IRONWHARF_CONFIG falls through to the default path.
  setenv("IRONWHARF_CONFIG", "", 1);  // empty counts as unset
  p = Path();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::string(home) + "/.config/ironwharf/config.json");
  unsetenv("IRONWHARF_CONFIG");
}

}  // namespace
}  // namespace ironwharf::cliconfig
