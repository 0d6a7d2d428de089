// The update command on a copy of the built program in a folder of the test's own, against a
// download server on a loopback port: what it prints, what it leaves in the folder and in the
// settings file, and that the installed program runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/ironwharf/account.h"
#include "cmd/ironwharf/program_test.h"
#include "cmd/ironwharf/usage.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/testing_test.h"

namespace ironwharf::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using selfupdate::testing::Downloads;
using selfupdate::testing::Sha256;

// A stand-in for another build of the agent: it answers `version` with its own version.
std::string Script(std::string_view version) {
  return fmt::format("#!/bin/sh\nif [ \"$1\" = version ]; then echo {}; fi\n", version);
}

RunOptions WithEnv(std::map<std::string, std::optional<std::string>> env) {
  RunOptions opts;
  opts.env = std::move(env);
  return opts;
}

class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A GTEST_SKIP in SetUp also skips the test body, and it happens before any folder is made.
    if (!cli::BuiltInServer().empty()) GTEST_SKIP() << "this build has a built-in server";
    fs::create_directories(bin);
    fs::copy_file(ProgramPath(), exe);
    // fs::canonical needs the file to exist, so it runs after the copy. UpdatedLines prints `exe`,
    // so the expected messages then hold this resolved path.
    exe = fs::canonical(exe).string();  // the path the program finds for itself
    // The copy's content is read once here. Folder then recognises the untouched program by
    // comparing against it.
    original = *ReadFileText(exe);
  }

  // Offers a release: the description names `file` for `platform` with the file's digest.
  void Offer(std::string_view version, const std::string& content,
             std::string_view platform = selfupdate::PlatformKey()) {
    // The doubled braces are fmt escapes for literal braces. With version 0.2.0 the JSON names
    // file "ironwharf-0.2.0" under `platform`, together with the SHA-256 of `content`.
    d.Set("/agent/latest.json",
          {200, fmt::format(R"({{"version":"{}","files":{{"{}":{{"name":"ironwharf-{}","sha256":"{}"}}}}}})", version,
                            platform, version, Sha256(content))});
    // The file's path repeats the name given in the description, so the two entries match.
    d.Set(fmt::format("/agent/ironwharf-{}", version), {200, content});
  }

  // Runs a program (the copy by default) with the settings file of this test and no other
  // settings from the test's environment.
  Outcome Run(const std::vector<std::string>& args, RunOptions opts = {}, std::string program = {}) {
    if (program.empty()) program = exe;
    // emplace keeps a key that is already present, so a caller-given IRONWHARF_CONFIG would win.
    // No test passes one.
    opts.env.emplace("IRONWHARF_CONFIG", config);
    // Output goes to files instead of pipes. The loop below only polls waitpid, and a child
    // filling an unread pipe would block until the deadline.
    const std::string out_file = dir / "stdout", err_file = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a child that reads input gets end-of-file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC empties the file left by the previous run, so each Outcome holds only its own run's
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] is the program path; the caller's arguments follow it.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = ChildEnvironment(opts);
    auto argv = Pointers(argv_text);
    auto envp = Pointers(env_text);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno. It is given a path, not a name
    // to look up in PATH.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome o;
    // A failed spawn is recorded without stopping the test, and the default Outcome is returned.
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << program << ": " << rc;
      return o;
    }
    // A generous bound against a hung program.
    int wstatus = 0;
    // The loop polls every 10 ms with WNOHANG until the child ends or 120 seconds pass.
    for (auto deadline = std::chrono::steady_clock::now() + 120s;;) {
      if (waitpid(pid, &wstatus, WNOHANG) == pid) {
        // status is set only for a normal exit. A child ended by a signal leaves the default
        // value.
        if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << program << " did not end within two minutes";
        // After SIGKILL, the blocking waitpid reaps the child before its output files are read.
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The files are read only after the child has ended, and a missing file counts as empty.
    o.out = ReadFileText(out_file).value_or("");
    o.err = ReadFileText(err_file).value_or("");
    return o;
  }

  // What the program's folder holds, by name; the original program shows as "<original>".
  std::map<std::string, std::string> Folder() {
    // A std::map orders the entries by name, so comparing with an expected map does not depend on
    // directory order.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) {
      std::string text = ReadFileText(e.path().string()).value_or("<unreadable>");
      // Content that equals the untouched copy is shown as "<original>". Anything ReadFileText
      // cannot read shows as "<unreadable>".
      out[e.path().filename().string()] = text == original ? "<original>" : text;
    }
    return out;
  }
  void Saved(std::string_view text) { WriteFileText(config, text); }
  // The tests treat an empty optional as "no settings file was written".
  std::optional<std::string> SavedText() { return ReadFileText(config); }
  static std::string SavedJSON(std::string_view server, std::string_view token = {}) {
    std::string text = fmt::format("{{\n  \"server\": \"{}\"", server);
    if (!token.empty()) text += fmt::format(",\n  \"token\": \"{}\"", token);
    return text + "\n}\n";
  }
  std::string UpdatedLines(std::string_view version) {
    // {0} is used twice for the copy's path. For 0.2.0 the lines are "Updating <exe> from
    // <current> to 0.2.0" and "Done. <exe> is now ironwharf 0.2.0.".
    return fmt::format("Updating {0} from {1} to {2}\nDone. {0} is now ironwharf {2}.\n", exe, cli::Version(), version);
  }

  Downloads d;
  TempDir dir;
  // Members are initialised in declaration order. dir must come before bin, and bin before exe,
  // because each is built from the one before it.
  std::string bin = dir / "bin";
  std::string exe = bin + "/ironwharf";
  // SetUp does not create the conf folder.
  std::string config = dir / "conf/config.json";
  std::string original;
};

TEST_F(UpdateCommand, InstallsTheOfferedVersionNewerOrOlder) {
  // The same steps are checked with a newer and an older version. Either one is installed when the
  // server offers it.
  for (std::string version : {"0.2.0", "0.0.9"}) {
    // Each round removes the previous .old and restores the copy, so the folder starts again from
    // the untouched program.
    fs::remove(exe + ".old");
    fs::copy_file(ProgramPath(), exe, fs::copy_options::overwrite_existing);
    Offer(version, Script(version));

    Outcome r = Run({"update", "--server", d.Base()});
    EXPECT_EQ(r.status, 0) << version << ": " << r.err;
    EXPECT_EQ(r.out, UpdatedLines(version));
    EXPECT_EQ(r.err, "");
    // The running program moves to ironwharf.old, and the offered file takes its name.
    EXPECT_EQ(Folder(), (std::map<std::string, std::string>{{"ironwharf", Script(version)},
                                                            {"ironwharf.old", "<original>"}}));
    // The new program runs from its place, and the previous one from beside it.
    Outcome now = Run({"version"});
    EXPECT_EQ(now.status, 0);
    EXPECT_EQ(now.out, version + "\n");
    Outcome before = Run({"version"}, {}, exe + ".old");
    EXPECT_EQ(before.out, std::string(cli::Version()) + "\n");
  }
}

TEST_F(UpdateCommand, TheOwnVersionIsNothingToDo) {
  // The content is never written, because Folder would show it if the update installed it.
  Offer(cli::Version(), Script("never installed"));
  // Positional arguments are ignored; the server's base URL is what is printed and saved.
  Outcome r = Run({"update", "--server", d.Base() + "/some/path?x=1", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("ironwharf {} is the version {} offers; nothing to do.\n", cli::Version(), d.Base()));
  EXPECT_EQ(r.err, "");
  // Only the description was fetched, not the file.
  EXPECT_EQ(d.Requested(), std::vector<std::string>{"/agent/latest.json"});
  EXPECT_EQ(Folder(), (std::map<std::string, std::string>{{"ironwharf", "<original>"}}));
  // No settings file existed before, so the server is saved.
  EXPECT_EQ(SavedText(), SavedJSON(d.Base()));
}

TEST_F(UpdateCommand, WithoutAServerNothingIsContacted) {
  struct Case {
    std::vector<std::string> args;
    RunOptions opts;
  };
  // Both cases must fail with the same message and contact nothing.
  const Case cases[] = {
      {{"update"}, {}},
      // An empty flag wins over the environment.
      {{"update", "--server", ""}, WithEnv({{"IRONWHARF_SERVER", d.Base()}})},
  };
  for (const auto& c : cases) {
    Outcome r = Run(c.args, c.opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ironwharf: which server should the update come from? run: ironwharf login, or pass --server\n");
  }
  // This is checked after both runs.
  EXPECT_TRUE(d.Requested().empty());
  EXPECT_FALSE(SavedText());
}

TEST_F(UpdateCommand, FailuresLeaveTheProgramAndTheSettingsAlone) {
  // The key is kept so the expected message can name this machine's platform.
  const std::string platform(selfupdate::PlatformKey());
  struct Case {
    std::string name;
    std::function<void()> offer;
    std::vector<std::string> args;
    std::string out;
    std::string err;  // the last line of standard error
  };
  const std::vector<Case> cases = {
      // The platform is looked up before the versions are compared.
      {"no file for this platform",
       [&] { Offer(cli::Version(), "x", "windows-amd64"); },
       {"--server", d.Base()},
       "",
       fmt::format("ironwharf: {} offers no agent for {}\n", d.Base(), platform)},
      {"no downloads",
       [&] { d.Set("/agent/latest.json", {404, ""}); },
       {"--server", d.Base()},
       "",
       "ironwharf: the server offers no agent downloads\n"},
      {"no version",
       [&] { d.Set("/agent/latest.json", {200, R"({"files":{}})"}); },
       {"--server", d.Base()},
       "",
       "ironwharf: the server's release description names no version\n"},
      {"damaged download",
       [&] {
         // Offer records the digest of the clean script. The file's path then gets the script plus
         // "tampered", so the download does not match.
         Offer("0.2.0", Script("0.2.0"));
         d.Set("/agent/ironwharf-0.2.0", {200, Script("0.2.0") + "tampered"});
       },
       {"--server", d.Base()},
       fmt::format("Updating {} from {} to 0.2.0\n", exe, cli::Version()),
       "ironwharf: the download is damaged (checksum mismatch); nothing was changed\n"},
      {"unsupported scheme", [] {}, {"--server", "ftp://127.0.0.1"}, "", "ironwharf: unsupported server scheme \"ftp\"\n"},
      {"unknown flag", [] {}, {"--bogus"}, "", "ironwharf: flag provided but not defined: -bogus\n"},
  };
  // Each case sets the answers it needs before it runs. The last two need none, because they fail
  // before any server is contacted.
  for (const auto& c : cases) {
    c.offer();
    std::vector<std::string> args{"update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Run(args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // Only the last line of standard error is compared, because flag errors also print the usage
    // text.
    EXPECT_TRUE(r.err.ends_with(c.err)) << c.name << ": " << r.err;
    // Each failure must leave the untouched program as the folder's only entry.
    EXPECT_EQ(Folder(), (std::map<std::string, std::string>{{"ironwharf", "<original>"}})) << c.name;
    EXPECT_FALSE(SavedText()) << c.name;
  }
}

TEST_F(UpdateCommand, TheServerIsSavedOnlyWhenNoneWas) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the settings file, if any
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::function<std::string()> after;
  };
  // A settings file with another server and a token. The last two cases expect it to stay byte for
  // byte.
  const std::string other = SavedJSON("https://saved.example.com", "tok");
  const std::vector<Case> cases = {
      {"from the environment, nothing saved", std::nullopt, {}, {{"IRONWHARF_SERVER", d.Base() + "/path"}},
       [&] { return SavedJSON(d.Base()); }},
      {"a token saved without a server stays", "{\"token\": \"tok\"}\n", {"--server", d.Base()}, {},
       [&] { return SavedJSON(d.Base(), "tok"); }},
      {"another server saved", other, {"--server", d.Base()}, {}, [&] { return other; }},
      {"another server saved, this one from the environment", other, {}, {{"IRONWHARF_SERVER", d.Base()}},
       [&] { return other; }},
  };
  for (const auto& c : cases) {
    // Each round starts without a settings file, then writes the case's own file if it has one.
    fs::remove(config);
    if (c.before) Saved(*c.before);
    // The copy is restored so every round updates the original program.
    fs::copy_file(ProgramPath(), exe, fs::copy_options::overwrite_existing);
    Offer("0.2.0", Script("0.2.0"));
    std::vector<std::string> args{"update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Run(args, WithEnv(c.env));
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, UpdatedLines("0.2.0")) << c.name;
    // For the environment case with "/path", only the base URL is saved.
    EXPECT_EQ(SavedText(), c.after()) << c.name;
  }
}

TEST_F(UpdateCommand, AServerThatCannotBeSavedFailsAfterTheUpdate) {
  // The settings file is written through config.json.tmp; a folder there makes saving fail.
  fs::create_directories(config + ".tmp");
  Offer("0.2.0", Script("0.2.0"));
  Outcome r = Run({"update", "--server", d.Base()});
  // The program is already replaced, yet the exit status is 1 because saving failed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, UpdatedLines("0.2.0"));
  EXPECT_EQ(r.err, fmt::format("ironwharf: the update worked, but saving {} as the server failed: open {}.tmp: is a "
                               "directory\n",
                               d.Base(), config));
  // The update itself stays in place even though saving the server failed.
  EXPECT_EQ(Folder(), (std::map<std::string, std::string>{{"ironwharf", Script("0.2.0")},
                                                          {"ironwharf.old", "<original>"}}));
}

}  // namespace
}  // namespace ironwharf::testing
