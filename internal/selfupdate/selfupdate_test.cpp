// Fetch and Install against a download server on a loopback port, with the executable to
// replace in a folder of the test's own.
#include "internal/selfupdate/selfupdate.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/net/tcp.h"
#include "internal/net/testing_test.h"
#include "internal/selfupdate/testing_test.h"

namespace ironwharf::selfupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Answer;
using testing::Downloads;
using testing::Sha256;

// Upper-cases byte by byte. The unsigned char cast keeps toupper defined for bytes above 127. It
// builds a digest that differs from the right one in letter case alone.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A fresh folder under the system's temporary directory, made by mkdtemp and removed with all its
// contents when the owner goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "iw-selfupdate-XXXXXX").string();
    // mkdtemp fills in the six X's in place, so tmpl holds the created path afterwards. A failure
    // marks the test failed but does not stop it.
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are added back first so that remove_all can enter the folder. Errors go to ec,
    // so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  // dir / "name" gives the path of an entry inside the folder as a plain string.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, std::string_view text, fs::perms mode = fs::perms(0755)) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the permissions are set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// Every entry of a folder with its content ("<dir>" for folders).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // Only the folder's own entries are read. Two equal snapshots show that nothing was added,
  // removed or changed, stray temporary files included.
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = e.is_directory() ? "<dir>" : ReadText(e.path().string());
  }
  return out;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The file type bits are masked off, keeping permissions plus setuid, setgid and sticky, so a
  // 0755 file gives 0755.
  return st.st_mode & 07777;
}

// ---- The release description ----

TEST(DecodeRelease, ReadsLeniently) {
  struct Case {
    std::string json;
    Release want;
  };
  // The first case shows unknown members ("notes", "size") skipped. The last shows whitespace
  // around the object accepted.
  const Case cases[] = {
      {R"({"version":"1.2.3","notes":"new","files":{"linux-amd64":{"name":"iw-linux","sha256":"ab","size":7},
          "windows-amd64":{"name":"iw.exe","sha256":"cd"}}})",
       {"1.2.3", {{"linux-amd64", {"iw-linux", "ab"}}, {"windows-amd64", {"iw.exe", "cd"}}}}},
      // Keys match without regard to case; map keys are data and stay as written.
      {R"({"Version":"2.0.0","FILES":{"Linux-AMD64":{"NAME":"n","Sha256":"s"}}})",
       {"2.0.0", {{"Linux-AMD64", {"n", "s"}}}}},
      // Null leaves a field empty; an entry that is null is an empty file.
      {R"({"version":null,"files":null})", {}},
      {R"({"version":"1","files":{"k":null}})", {"1", {{"k", {}}}}},
      {R"(  {"version":"1"}  )", {"1", {}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeRelease(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(DecodeRelease, RefusesWhatIsNotADescription) {
  // Each one is refused: empty or non-JSON text, an unclosed object, text after the object, an
  // array at the top, a number for the version, an array for the files map, a boolean for a name,
  // and a string where a file object belongs.
  const std::string cases[] = {
      "", "not json", R"({"version":"1")", R"({"version":"1"} x)", "[]", R"({"version":5})",
      R"({"version":"1","files":[]})", R"({"version":"1","files":{"k":{"name":true}}})",
      R"({"version":"1","files":{"k":"name"}})",
  };
  for (const auto& json : cases) {
    auto got = DecodeRelease(json);
    EXPECT_FALSE(got) << json;
    if (!got) {
      // A refusal must carry text, since Fetch wraps it into the message users see.
      EXPECT_FALSE(got.error().Text().empty()) << json;
    }
  }
}

// ---- Fetch ----

TEST(Fetch, GivesTheOfferedRelease) {
  Downloads d;
  d.Set("/agent/latest.json",
        {200, R"({"version":"0.2.0","files":{"linux-amd64":{"name":"iw-0.2.0","sha256":"00ff"}}})"});
  // A default Stop is never canceled. d.Base() ends without a slash, so the request path is
  // exactly kReleasePath.
  auto got = Fetch(base::Stop(), net::Client{}, d.Base());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Release{"0.2.0", {{"linux-amd64", {"iw-0.2.0", "00ff"}}}}));
  // Exactly one request is made, so Fetch neither retries nor asks for anything more.
  EXPECT_EQ(d.Requested(), std::vector<std::string>{"/agent/latest.json"});
}

TEST(Fetch, FollowsRedirects) {
  Downloads d;
  // The third member of the answer is where the 302 points, and the client follows it to the
  // mirror path.
  d.Set("/agent/latest.json", {302, "", "/mirror/latest.json"});
  d.Set("/mirror/latest.json", {200, R"({"version":"0.3.0"})"});
  auto got = Fetch(base::Stop(), net::Client{}, d.Base());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->version, "0.3.0");
}

TEST(Fetch, TakesADescriptionOfExactlyTheLimitAndRefusesOneByteMore) {
  Downloads d;
  const std::string head = R"({"version":"9.9.9"})";
  // The version object is padded with spaces to exactly kReleaseLimit, 1 MiB. Trailing whitespace
  // is valid JSON, so it still decodes.
  std::string exact = head + std::string(kReleaseLimit - head.size(), ' ');
  ASSERT_EQ(exact.size(), 1'048'576u);

  d.Set("/agent/latest.json", {200, exact});
  auto ok = Fetch(base::Stop(), net::Client{}, d.Base());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->version, "9.9.9");

  // One space more makes 1,048,577 bytes. get reads up to limit + 1 bytes, sees more than the
  // limit, and refuses.
  d.Set("/agent/latest.json", {200, exact + " "});
  auto big = Fetch(base::Stop(), net::Client{}, d.Base());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), d.Base() + "/agent/latest.json is larger than expected");
}

TEST(Fetch, FailuresCarryTheirMessages) {
  Downloads d;
  const std::string url = d.Base() + "/agent/latest.json";
  struct Case {
    Answer answer;
    std::string text;  // the whole message, or its beginning when `prefix`
    bool prefix = false;
  };
  // The reason phrases come from the test server's status line. For 403 that phrase is shown even
  // though the body is empty. An empty files object and a top-level null both decode to an empty
  // version.
  const Case cases[] = {
      {{404, "gone"}, "the server offers no agent downloads"},
      {{500, "oops"}, "the server answered 500 Internal Server Error for " + url},
      {{403, ""}, "the server answered 403 Forbidden for " + url},
      {{200, "<html>"}, "the server's release description is not valid: ", true},
      {{200, R"({"version":["0.2.0"]})"}, "the server's release description is not valid: ", true},
      {{200, R"({"files":{}})"}, "the server's release description names no version"},
      {{200, R"({"version":""})"}, "the server's release description names no version"},
      {{200, R"({"version":null})"}, "the server's release description names no version"},
      {{200, "null"}, "the server's release description names no version"},
  };
  for (const auto& c : cases) {
    d.Set("/agent/latest.json", c.answer);
    auto got = Fetch(base::Stop(), net::Client{}, d.Base());
    ASSERT_FALSE(got) << c.answer.body;
    if (c.prefix) {
      EXPECT_TRUE(got.error().Text().starts_with(c.text)) << got.error().Text();
      // The parser's complaint follows, and stays reachable as the cause.
      EXPECT_GT(got.error().Text().size(), c.text.size());
      ASSERT_NE(got.error().Cause(), nullptr);
      // The wrapped text is exactly the prefix followed by the cause's own text, so the parser's
      // message reaches users unaltered.
      EXPECT_EQ(c.text + got.error().Cause()->Text(), got.error().Text());
    } else {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

TEST(Fetch, ATransportErrorComesAsTheClientGaveIt) {
  // A port on which nothing listens any more.
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  std::string base = "http://" + (*ln)->Address().text;
  (*ln)->Close();
  auto got = Fetch(base::Stop(), net::Client{}, base);
  ASSERT_FALSE(got);
  // Only the quoted URL at the front is checked. The client's own complaint follows it.
  EXPECT_TRUE(got.error().Text().starts_with("Get \"" + base + "/agent/latest.json\": ")) << got.error().Text();
}

TEST(Fetch, AStopSignalEndsAHungDownload) {
  std::promise<void> started;
  // The handler announces 1000 bytes but sends 10, so the client's body read blocks waiting for
  // the rest.
  net::testing::TestServer srv([&](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Length", "1000");
    w.Write(std::string(10, ' '));
    net::Flush(w);
    // The signal comes only after the flush, so the cancel below arrives while Fetch is inside the
    // body read.
    started.set_value();
    r.stop.WaitFor(60s);  // until the client goes away
  });
  base::Stop stop;
  // Fetch runs on its own thread so that this thread can cancel it.
  auto fetched = std::async(std::launch::async, [&] { return Fetch(stop, net::Client{}, "http://" + srv.addr()); });
  started.get_future().wait();
  stop.Cancel();
  // The 60-second wait bounds the test should the cancel fail to end the read.
  ASSERT_EQ(fetched.wait_for(60s), std::future_status::ready);  // a bound against a hang
  auto got = fetched.get();
  ASSERT_FALSE(got);
  // Either the Canceled kind or a text naming the cancel counts as success.
  EXPECT_TRUE(got.error().Is(base::Kind::Canceled) || got.error().Text().find("canceled") != std::string::npos)
      << got.error().Text();
}

// ---- Install ----

class InstallTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kOld = "#!/bin/sh\necho old\n";
  static constexpr std::string_view kNew = "#!/bin/sh\necho new\n";

  // Every Install test starts with the old script at exe and with "iw-new" offered holding kNew.
  void SetUp() override {
    WriteText(exe, kOld);
    Offer("iw-new", std::string(kNew));
  }
  void Offer(const std::string& name, std::string content, int status = 200) {
    d.Set("/agent/" + name, {status, std::move(content)});
  }
  // A default Stop is never canceled. A test passes a canceled one to fail the GET.
  Error Run(std::string_view name, std::string_view sha256, const InstallOptions& opts = {},
            base::Stop stop = {}) {
    return Install(stop, net::Client{}, d.Base(), name, sha256, exe, opts);
  }

  Downloads d;
  // dir is declared before exe, and exe before old, because each is initialized from the one
  // before it.
  TempDir dir;
  std::string exe = dir / "ironwharf";
  std::string old = exe + ".old";
};

TEST_F(InstallTest, PutsTheNewFileInPlaceAndKeepsThePreviousOne) {
  // Sha256 gives the lower-case hex digest that Install compares against exactly.
  Error e = Run("iw-new", Sha256(kNew));
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{
                                      {"ironwharf", std::string(kNew)}, {"ironwharf.old", std::string(kOld)}}));
  // 0755 comes from the chmod on the temporary file before the rename, not from the old file.
  EXPECT_EQ(Mode(exe), 0755u);
  EXPECT_EQ(d.Requested(), std::vector<std::string>{"/agent/iw-new"});
}

TEST_F(InstallTest, TheFileNameGoesIntoThePathUnchanged) {
  // The name holds a slash. Install does not escape it, so the request goes to a nested path.
  Offer("v2/ironwharf-linux", "two");
  Error e = Run("v2/ironwharf-linux", Sha256("two"));
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(ReadText(exe), "two");
  EXPECT_EQ(d.Requested(), std::vector<std::string>{"/agent/v2/ironwharf-linux"});
}

// The first install's .old is deleted before the second moves the executable aside, so only one
// previous version is kept.
TEST_F(InstallTest, ASecondInstallReplacesTheOldFileOfTheFirst) {
  Offer("v1", "version one");
  Offer("v2", "version two");
  ASSERT_FALSE(Run("v1", Sha256("version one")));
  Error e = Run("v2", Sha256("version two"));
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{
                                      {"ironwharf", "version two"}, {"ironwharf.old", "version one"}}));
}

// Moving aside a missing executable fails as not-existing, and Install goes on. No .old appears.
TEST_F(InstallTest, AMissingExecutableIsNoReasonToStop) {
  fs::remove(exe);
  Error e = Run("iw-new", Sha256(kNew));
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"ironwharf", std::string(kNew)}}));
}

TEST_F(InstallTest, AMismatchingDigestChangesNothing) {
  // A stale .old shows that a refused digest does not even reach the removal of the old file.
  WriteText(old, "stale");
  auto before = Snapshot(dir.path());
  const std::string right = Sha256(kNew);
  // The comparison is exact, so letter case, length and a trailing newline all cause a refusal.
  const std::string cases[] = {
      Upper(right),            // the same digest in upper case
      Sha256("other bytes"),   // another file's
      right.substr(0, 63),     // one digit short
      right + "\n",
      "",
  };
  for (const auto& sum : cases) {
    Error e = Run("iw-new", sum);
    EXPECT_EQ(e.Text(), "the download is damaged (checksum mismatch); nothing was changed") << sum;
    EXPECT_EQ(Snapshot(dir.path()), before) << sum;
  }
}

TEST_F(InstallTest, AFailedDownloadChangesNothing) {
  auto before = Snapshot(dir.path());
  Offer("broken", "", 500);
  // This Stop is canceled before Install starts, so the GET itself fails and its text is returned
  // unchanged.
  base::Stop stopped;
  stopped.Cancel();
  struct Case {
    std::string name;
    base::Stop stop;
    std::string text;
  };
  const Case cases[] = {
      {"missing", {}, "the server offers no agent downloads"},
      {"broken", {}, "the server answered 500 Internal Server Error for " + d.Base() + "/agent/broken"},
      {"iw-new", stopped, "Get \"" + d.Base() + "/agent/iw-new\": context canceled"},
  };
  for (const auto& c : cases) {
    Error e = Run(c.name, Sha256(kNew), {}, c.stop);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(Snapshot(dir.path()), before) << c.name;
  }
}

TEST_F(InstallTest, AFolderThatCannotBeWrittenIsNamed) {
  // Even root cannot create a file below something that is not a folder.
  const std::string file = dir / "plain-file";
  WriteText(file, "x", fs::perms(0644));
  // Dir(exe) is now a regular file, so mkostemp fails with "not a directory" before any rename,
  // even for root.
  exe = file + "/ironwharf";
  auto before = Snapshot(dir.path());
  Error e = Run("iw-new", Sha256(kNew));
  EXPECT_EQ(e.Text(), fmt::format("cannot write to {0} (open {0}/.ironwharf-update-*: not a directory); update with "
                                  "the rights to write there, or install the agent in a directory you own",
                                  file));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), fmt::format("open {}/.ironwharf-update-*: not a directory", file));
  // Nothing may be added to the test folder, not even a temporary file.
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// Drops the effective capabilities of the calling thread alone, so that even root meets the
// folder's permission bits there. False when the system refuses.
bool DropThreadCapabilities() {
  // Version 3 takes two data structs, together covering 64 capability bits. A pid of 0 means the
  // calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Only the effective sets are cleared. The other threads of the process keep root's rights.
  data[0].effective = data[1].effective = 0;
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(InstallTest, AReadOnlyFolderIsNamed) {
  const std::string ro = dir / "ro";
  fs::create_directory(ro);
  exe = ro + "/ironwharf";
  WriteText(exe, kOld);
  // The folder is made read-only only after the old executable is written into it.
  fs::permissions(ro, fs::perms(0555));
  Error e;
  bool dropped = true;
  // The capabilities are dropped on a thread of its own, which ends at join, so the rest of the
  // test keeps them. Without root there is nothing to drop.
  std::jthread([&] {
    if (::geteuid() == 0) dropped = DropThreadCapabilities();
    if (dropped) e = Run("iw-new", Sha256(kNew));
  }).join();
  // The write bit comes back before any assertion or skip, so that TempDir's cleanup can delete
  // the folder's entries.
  fs::permissions(ro, fs::perms(0755));
  if (!dropped) GTEST_SKIP() << "cannot give up root's rights to write into read-only folders";
  EXPECT_EQ(e.Text(), fmt::format("cannot write to {0} (open {0}/.ironwharf-update-*: permission denied); update "
                                  "with the rights to write there, or install the agent in a directory you own",
                                  ro));
  // The old executable is untouched and no temporary file was left behind.
  EXPECT_EQ(Snapshot(ro), (std::map<std::string, std::string>{{"ironwharf", std::string(kOld)}}));
}

// Renames that fail when `fails` says so, and are real otherwise.
InstallOptions FailingRename(std::function<bool(const std::string& from, const std::string& to)> fails) {
  // fails is copied into the lambda because the parameter ends with this call while the options
  // live on.
  return {[fails](const std::string& from, const std::string& to) {
    // The text follows RenameFile's "rename FROM TO: cause" form, so the tests can predict the
    // messages exactly.
    if (fails(from, to)) return Error::New(fmt::format("rename {} {}: injected failure", from, to));
    return RenameFile(from, to);
  }};
}

// Temporary files are recognized by their name's prefix, since mkostemp picks the rest at random.
bool IsTemp(const std::string& path) { return fs::path(path).filename().string().starts_with(kTempPrefix); }

TEST_F(InstallTest, APreviousExecutableThatCannotBeMovedAsideStaysInPlace) {
  auto before = Snapshot(dir.path());
  // Only the move aside fails. Install returns that error unchanged, before touching the
  // executable.
  Error e = Run("iw-new", Sha256(kNew), FailingRename([&](auto& from, auto&) { return from == exe; }));
  EXPECT_EQ(e.Text(), fmt::format("rename {} {}: injected failure", exe, old));
  // RemoveOnExit deleted the written temporary file, so the folder matches its earlier snapshot.
  EXPECT_EQ(Snapshot(dir.path()), before);  // and no temporary file is left
}

TEST_F(InstallTest, ANewFileThatCannotBePutInPlaceBringsThePreviousOneBack) {
  // A stale .old is placed here to show that it is removed before the executable is moved aside.
  WriteText(old, "stale");
  std::string tmp_seen;
  Error e = Run("iw-new", Sha256(kNew), FailingRename([&](auto& from, auto& to) {
                  // Only the rename of the temporary file fails. The move aside and the putting
                  // back are real renames.
                  if (!IsTemp(from)) return false;
                  tmp_seen = from;
                  // At this moment the previous executable lies aside and the new one is complete.
                  EXPECT_FALSE(fs::exists(exe));
                  EXPECT_EQ(ReadText(old), kOld);
                  EXPECT_EQ(ReadText(from), kNew);
                  EXPECT_EQ(Mode(from), 0755u);
                  EXPECT_EQ(to, exe);
                  return true;
                }));
  ASSERT_FALSE(tmp_seen.empty());
  // After a successful rollback the error of the failed placement is returned as it is.
  EXPECT_EQ(e.Text(), fmt::format("rename {} {}: injected failure", tmp_seen, exe));
  // The stale old file went when the executable was moved aside; the executable is back.
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"ironwharf", std::string(kOld)}}));
  // The restored executable keeps the 0755 that WriteText gave it.
  EXPECT_EQ(Mode(exe), 0755u);
}

TEST_F(InstallTest, WhenNothingCanBePutBackTheMessageSaysWhereThePreviousOneIs) {
  std::string tmp_seen;
  // Every rename onto exe fails, both the placement and the putting back, while the move aside to
  // .old succeeds.
  Error e = Run("iw-new", Sha256(kNew), FailingRename([&](auto& from, auto& to) {
                  if (IsTemp(from)) tmp_seen = from;
                  return to == exe;
                }));
  const std::string placed = fmt::format("rename {} {}: injected failure", tmp_seen, exe);
  EXPECT_EQ(e.Text(), fmt::format("{}; putting the previous executable back failed too, it lies at {}: rename {} {}: "
                                  "injected failure",
                                  placed, old, old, exe));
  ASSERT_NE(e.Cause(), nullptr);
  // The placement failure stays the cause, and the put-back failure is told only in the text.
  EXPECT_EQ(e.Cause()->Text(), placed);
  // Only .old is left, at the path the message names. The temporary file is gone.
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"ironwharf.old", std::string(kOld)}}));
}

TEST(PlatformKey, NamesThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
  // Only linux-amd64 has a known expected key, and other builds skip the test.
  EXPECT_EQ(PlatformKey(), "linux-amd64");
#else
  GTEST_SKIP() << "the expected key is written down for linux-amd64 only";
#endif
}

}  // namespace
}  // namespace ironwharf::selfupdate
