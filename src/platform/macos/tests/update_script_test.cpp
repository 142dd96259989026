/*
 * Checks the shell script that replaces an installed macOS application in three stages: the
 * generated text, its shell procedures sourced and called one by one, and the whole script run in
 * a sandbox with fake system tools. The sandbox tests share one path: a Case describes the
 * machine, prepare() lays it out on disk together with the tool faults, run() executes the script
 * and returns its recorded exit status, and the test then reads logs, tool calls and job states.
 * parameters() feeds all three stages, so the paths in the expectations and those inside the
 * script agree. Failure, kill and login window tests are tables whose rows each run as a test of
 * their own.
 */
#include "platform/macos/update_script.hpp"

#include "platform/macos/launch_definitions.hpp"
#include "platform/macos/resources.hpp"
#include "platform/macos/update_recovery.hpp"
#include "platform/process.hpp"
#include "sandbox/sandbox_tree.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::write_file;
using korvane::testing::macos_sandbox::SandboxTest;
using korvane::testing::macos_sandbox::Tree;
using korvane::testing::macos_sandbox::definition;
using korvane::testing::macos_sandbox::kAgentLabel;
using korvane::testing::macos_sandbox::kAgentPlist;
using korvane::testing::macos_sandbox::kApp;
using korvane::testing::macos_sandbox::kDaemonLabel;
using korvane::testing::macos_sandbox::kDaemonPlist;
using korvane::testing::macos_sandbox::lines_of;
using platform::macos::UpdateScriptParameters;
using platform::macos::update_script_text;

constexpr const char* kProduct = "Korvane";
// Has the shape of the folder the installer asks mktemp for, but is fixed, so that fault patterns
// and expected calls can spell out full paths.
const std::string kStaging = "/tmp/.korvaneupdate-root-Q7x2Lm";
// A run that counts as failed leaves this file behind; after a committed update it must be absent.
const std::string kMarker = "/var/root/.korvaneupdate_failed";

// Builds a complete, acceptable parameter set, which a test then spoils field by field. The saved
// plists and the staged bundle lie under kStaging, exactly where prepare() puts the real files, so
// the two must be changed together.
UpdateScriptParameters parameters(std::vector<std::uint32_t> sessions) {
  UpdateScriptParameters p;
  p.agent_plist = kAgentPlist;
  p.gui_sessions = std::move(sessions);
  p.agent_label = kAgentLabel;
  p.product_name = kProduct;
  p.daemon_label = kDaemonLabel;
  p.daemon_plist = kDaemonPlist;
  p.staging = kStaging;
  p.installed_app = kApp;
  p.saved_daemon_plist = kStaging + "/daemon_plist.bak";
  p.saved_agent_plist = kStaging + "/agent_plist.bak";
  p.staged_app = kStaging + "/Korvane.app";
  return p;
}

// A refusal is recorded as a test failure with its error text, and the empty string returned in
// that case lets the caller go on without reading an empty optional.
std::string script_for(const UpdateScriptParameters& p) {
  auto s = update_script_text(p);
  EXPECT_TRUE(s.text) << s.error;
  return s.text.value_or("");
}

// The script's parameter block and procedures: everything before the main sequence,
// which a shell can source without running anything.
std::string procedures_of(const std::string& script) {
  // The cut is a heading comment inside the generated script, so its wording is something these
  // tests depend on.
  auto at = script.find("# --- main sequence");
  EXPECT_NE(at, std::string::npos);
  return script.substr(0, at);
}


// --- the generated text

TEST(UpdateScriptText, ProductNameOutsideTheSafeSetIsRefusedBeforeAnyText) {
  // The last name is built with an explicit length of 3; from the plain literal it would end at
  // the zero byte and become just "a", and the embedded zero would go untested.
  for (const std::string& name : std::vector<std::string>{"", "Kor vane", "Kor'vane", "a/b", "$(id)", "`id`", "Korvan\xc3\xa9", "a\nb",
                           "x;y", "a*", std::string("a\0b", 3)}) {
    auto p = parameters({501});
    p.product_name = name;
    auto s = update_script_text(p);
    EXPECT_FALSE(s.text) << name;
    EXPECT_EQ(s.error, "[root-update] unsafe application name") << name;
  }
  // The check looks at single characters, not at the form of the whole name, so ".." and "-" pass
  // as well.
  for (const std::string& name : std::vector<std::string>{"Korvane", "K.o-r_v4", "..", "-"}) {
    auto p = parameters({501});
    p.product_name = name;
    EXPECT_TRUE(update_script_text(p).text) << name;
  }
}

TEST(UpdateScriptText, EveryParameterReadsBackAsExactlyItsValue) {
  // Sourced by bash, every parameter variable holds the value byte for byte, whatever
  // quotes, substitutions or line ends it carries; nothing in it is run.
  korvane::testing::TempHome home;
  // Several values below hold a command that would create this file if the shell ever ran it, so
  // its absence after each round shows that they stayed plain text.
  const fs::path canary = home.path() / "ran";
  // Covers both kinds of quotes, both substitution forms, a variable, a backslash, a line end,
  // glob characters, an option-like word, the empty string and bytes that are not UTF-8.
  const std::vector<std::string> values = {
      "/plain/path",       "with space",      "it's",       "\"double\"",    "$(touch " + canary.string() + ")",
      "`touch " + canary.string() + "`", "$HOME", "back\\slash", "new\nline", "*?[a]", "-n", "",
      "'; touch " + canary.string() + "; '", "@P3@", "\t", "\xff\xfe"};
  // The order counts: values are printed in this sequence and compared by position with `want`,
  // where the second entry is the session list and the fourth the product name.
  const char* names[] = {"agent_plist", "gui_session_ids", "agent_label", "product", "daemon_label",
                         "daemon_plist", "staging", "installed_app", "saved_daemon_plist",
                         "saved_agent_plist", "staged_app"};
  for (const auto& v : values) {
    // 4294967295 is the largest 32-bit value; a conversion through a signed type would print it as
    // -1.
    auto p = parameters({0, 501, 4294967295u});
    // The product name is left at its default, because values such as "it's" would be refused
    // before any text is made.
    for (std::string* field : {&p.agent_plist, &p.agent_label, &p.daemon_label, &p.daemon_plist, &p.staging,
                               &p.installed_app, &p.saved_daemon_plist, &p.saved_agent_plist, &p.staged_app})
      *field = v;
    write_file(home.path() / "head.sh", procedures_of(script_for(p)));
    // Builds one shell program that sources the file and prints each variable followed by a zero
    // byte. No shell variable can contain that byte, so values with line ends or blanks still
    // separate cleanly.
    std::string print = "source \"$1\"";
    for (auto n : names) print += std::string("; printf '%s\\0' \"$") + n + "\"";
    // The "_" fills $0, which makes the path $1; passed this way, it needs no quoting inside the
    // program text.
    auto r = platform::run({"bash", "-c", print, "_", (home.path() / "head.sh").string()});
    ASSERT_TRUE(r.ran() && r.status.success()) << r.err;
    std::vector<std::string> got;
    std::size_t pos = 0;
    // Each value ends with its own zero byte, so an output of "a\0\0b\0" splits into "a", "" and
    // "b", and an empty value still takes its place in the list.
    while (pos < r.out.size()) {
      auto end = r.out.find('\0', pos);
      got.push_back(r.out.substr(pos, end - pos));
      pos = end + 1;
    }
    std::vector<std::string> want = {v, "0 501 4294967295", v, kProduct, v, v, v, v, v, v, v};
    EXPECT_EQ(got, want) << v;
    // A quoting slip often shows as a shell complaint even when the values come out right, so the
    // error stream must be empty too.
    EXPECT_EQ(r.err, "") << v;
    EXPECT_FALSE(fs::exists(canary)) << v;
  }
  // A zero byte cannot be carried by a shell variable, so a value with one is refused instead of
  // being cut short. A session list without entries is refused as well; the login window is
  // expressed as session 0.
  auto p = parameters({501});
  p.staging = std::string("a\0b", 3);
  EXPECT_FALSE(update_script_text(p).text);
  EXPECT_FALSE(update_script_text(parameters({})).text);
}

TEST(UpdateScriptText, InstantiatedScriptPassesBashAndShellcheck) {
  korvane::testing::TempHome home;
  // Session 0 and ordinary users need different launch manager commands, so the text is checked
  // for both kinds.
  for (auto sessions : {std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{501, 502}}) {
    auto path = home.path() / "korvane_update.sh";
    write_file(path, script_for(parameters(sessions)));
    // With -n bash parses the script without running any of it.
    auto syntax = platform::run({"bash", "-n", path.string()});
    EXPECT_TRUE(syntax.ran() && syntax.status.success()) << syntax.err;
    auto check = platform::run({"shellcheck", "--severity=style", path.string()});
    // A machine without shellcheck fails here with a hint rather than passing with the check left
    // out.
    ASSERT_TRUE(check.ran()) << "shellcheck is not installed (scripts/deps): " << check.error;
    EXPECT_TRUE(check.status.success()) << check.out << check.err;
  }
}

// --- the script's own readers, sourced and called one by one

struct Call {
  // Name of a shell procedure from the head of the script; `args` become its positional
  // parameters, each kept as a single word.
  std::string function;
  std::vector<std::string> args;
  std::string print_output;  // what `launchctl print` shows, for loginwindow_asid
  // The exit status the procedure must give, 0 for found or true and 1 for the opposite; `out` is
  // compared with its standard output byte for byte.
  int status;
  std::string out;
};

// Every row runs in a fresh bash that sources the same head file, so no variable or function left
// by one call can influence the next.
TEST(UpdateScriptReaders, LaunchManagerOutputAndProcessTexts) {
  korvane::testing::TempHome home;
  write_file(home.path() / "head.sh", procedures_of(script_for(parameters({501}))));
  // Hits stand next to near misses that differ by a character or two: "pid = 9 extra" yields 9,
  // while "pid  = 5" with two blanks yields nothing.
  const std::vector<Call> calls = {
      // The job's process id: third field of the first line beginning with "pid = ".
      {"job_pid", {"x = {\n\tstate = running\n\tpid = 4242\n\tpid = 17\n}"}, "", 0, "4242\n"},
      {"job_pid", {"pid = 9 extra"}, "", 0, "9\n"},
      {"job_pid", {"   \t pid = 77"}, "", 0, "77\n"},
      {"job_pid", {"pid  = 5"}, "", 1, ""},
      {"job_pid", {"pid= 5"}, "", 1, ""},
      {"job_pid", {"xpid = 5"}, "", 1, ""},
      {"job_pid", {"pid = "}, "", 1, ""},
      {"job_pid", {""}, "", 1, ""},
      // Running: some line reads exactly "state = running" once trimmed.
      {"job_running", {"\tstate = running  \n"}, "", 0, ""},
      {"job_running", {"state = not running"}, "", 1, ""},
      {"job_running", {"state =  running"}, "", 1, ""},
      {"job_running", {"laststate = running"}, "", 1, ""},
      // The login window's audit session: "asid = " and digits, nothing else.
      {"loginwindow_asid", {}, "user/0 = {\n\tasid = 100017\n}", 0, "100017\n"},
      {"loginwindow_asid", {}, "  asid = 12  \n asid = 13", 0, "12\n"},
      {"loginwindow_asid", {}, "\tasid = 1000l7\n", 1, ""},
      {"loginwindow_asid", {}, "\tasid =  100017\n", 1, ""},
      {"loginwindow_asid", {}, "\tasid = -5\n", 1, ""},
      {"loginwindow_asid", {}, "\tasid = \n", 1, ""},
      {"loginwindow_asid", {}, "\tasid = 100017 x\n", 1, ""},
      // A pid text that is no plain positive number is never alive.
      {"pid_alive", {std::to_string(getpid())}, "", 0, ""},
      {"pid_alive", {"0"}, "", 1, ""},
      {"pid_alive", {"-1"}, "", 1, ""},
      {"pid_alive", {"01"}, "", 1, ""},
      {"pid_alive", {"12x"}, "", 1, ""},
      {"pid_alive", {" 1"}, "", 1, ""},
      {"pid_alive", {""}, "", 1, ""},
      {"pid_alive", {"1,2"}, "", 1, ""},
      {"pid_alive", {"99999999999999999999"}, "", 1, ""},
      // Whole words in argument texts.
      {"has_word", {"/A/K --server", "--server"}, "", 0, ""},
      {"has_word", {"--server\t/x", "--server"}, "", 0, ""},
      {"has_word", {"/A/K --server=1", "--server"}, "", 1, ""},
      {"has_word", {"/A/K x--server", "--server"}, "", 1, ""},
      {"has_word", {"/A/K", "--server"}, "", 1, ""},
  };
  for (const auto& c : calls) {
    // The launchctl function is defined after the source, so it replaces anything the head file
    // gave that name. The shift then drops the file path, which leaves "$@" as the procedure
    // followed by its arguments.
    std::vector<std::string> argv = {"bash", "-c",
                                     "source \"$1\"; launchctl() { printf '%s' \"$PRINTED\"; }; shift; \"$@\"", "_",
                                     (home.path() / "head.sh").string(), c.function};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    platform::RunOptions o;
    // The text to print travels in an environment variable, so its tabs, line ends and quotes need
    // no escaping in the shell program.
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "PRINTED=" + c.print_output};
    auto r = platform::run(argv, o);
    ASSERT_TRUE(r.ran());
    // Rows without arguments differ only in what launchctl prints, so that text identifies them in
    // a failure message.
    std::string what = c.function + (c.args.empty() ? c.print_output : " " + c.args[0]);
    EXPECT_EQ(r.status.code, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
  }
}

// --- the script run for real in a sandbox

struct Fault {
  // The fault applies to calls of this tool whose arguments match `argv`; the cases put "*" where
  // an argument is not fixed.
  std::string tool;
  std::vector<std::string> argv;
  // How many matching calls are hit. With the default of 1 a later identical call, such as one
  // made by the rollback, goes through; cases whose fault must last for the whole run use -1.
  int count = 1;
  std::string action = "fail";
  // Further keys that some actions need, such as "target" for "kill-job". prepare() starts from
  // this object and then sets the four common keys, so a common key placed here would be
  // overwritten.
  nlohmann::json extra = nlohmann::json::object();
};

// Describes the machine before the script starts and what goes wrong during the run. Left at its
// defaults it is a working installation with two signed-in users, one open window and no fault, so
// a test names only what differs.
struct Case {
  // Goes both into the generated script and into the state of the fake launch manager, so the two
  // agree at the start.
  std::vector<std::uint32_t> sessions = {501, 502};
  // Audit session id of the login window; when empty, the fake launch manager is given null.
  std::optional<int> asid;
  // When false the old daemon still starts but the agents do not, which the script has to notice
  // before it shuts anything down.
  bool start_old_agents = true;
  // One GUI process is started per entry, so {501, 501} gives the same user two windows.
  std::vector<std::uint32_t> windows = {501};
  std::vector<std::string> new_faults;  // played by the staged bundle
  bool staged_without_service = false;
  // Occupies the path inside the staging folder that the script wants to copy the new bundle to.
  bool leftover_swap_copy = false;
  std::vector<Fault> faults;
  bool next_daemon_start = false;  // after the script: the daemon starts again, as the launch manager would
};

// Fixture for running the whole script. run() calls prepare() first, and log(), calls() and
// installed_version() read files that tell about the update only once run() has returned.
class UpdateSandbox : public SandboxTest {
 protected:
  static void make_bundle(const fs::path& app, const std::string& version, const std::vector<std::string>& faults,
                          bool with_service) {
    // One helper program fills the place of both the main binary and the service; version and
    // fault list go into the bundle with it. Without the service path the bundle is incomplete.
    Tree::bundle(app, version, KORVANE_BUNDLE_PROCESS,
                 with_service ? std::optional<fs::path>(KORVANE_BUNDLE_PROCESS) : std::nullopt, faults);
  }

  // The old definitions carry a mark of their own, so that a restore is told apart
  // from a fresh write.
  static std::string old_definition(const char* resource) {
    // A trailing XML comment leaves the meaning of the definition alone but changes its bytes,
    // which is all the comparisons need.
    return definition(resource) + "<!-- installed with version 1 -->\n";
  }

  // The order of the steps matters: the installed plists must exist before they are copied to
  // their .bak names, and the staged bundle must be complete before its owner and modes are
  // changed, or files added later would escape that.
  void prepare(const Case& c) {
    // The script finds its tools at their system paths, where the sandbox puts the fakes,
    // and runs with a PATH that holds none.
    tree_.lay_out("inside.sh");
    tree_.accounts({{"alice", 501, 20}, {"bob", 502, 20}}, "staff:x:20:\n");
    nlohmann::json sessions = nlohmann::json::array();
    // Session 0 is the login window and has no gui domain, so it is not listed among the user
    // sessions.
    for (auto s : c.sessions)
      if (s != 0) sessions.push_back(s);
    tree_.launch_manager(sessions, c.asid ? nlohmann::json(*c.asid) : nlohmann::json(nullptr));

    make_bundle(at(kApp), "1", {}, true);
    write_file(at(kDaemonPlist), old_definition("daemon.plist"));
    write_file(at(kAgentPlist), old_definition("agent.plist"));

    const fs::path staging = at(kStaging);
    fs::create_directories(staging);
    // The same mode 0700 that the installer gives its staging folder.
    fs::permissions(staging, fs::perms::owner_all);
    make_bundle(staging / "Korvane.app", "2", c.new_faults, !c.staged_without_service);
    // As unpacked from an image: someone else's files, writable by all.
    for (auto& e : fs::recursive_directory_iterator(staging / "Korvane.app")) {
      // Gives the script something to correct: if it skipped a file while taking ownership or
      // tightening modes, uid 501 or a write bit would remain for the checks after the update to
      // find. lchown changes a symlink itself, not what it points to.
      ASSERT_EQ(lchown(e.path().c_str(), 501, 20), 0);
      fs::permissions(e.path(), fs::perms::all);
    }
    if (c.leftover_swap_copy) fs::create_directories(staging / "staged.app");
    fs::copy_file(at(kDaemonPlist), staging / "daemon_plist.bak");
    fs::copy_file(at(kAgentPlist), staging / "agent_plist.bak");
    write_file(staging / "korvane_update.sh", script_for(parameters(c.sessions)));
    // The path is the one valid inside the sandbox, hence without root_ in front.
    write_file(root_ / "var/fake/script-path", kStaging + "/korvane_update.sh");
    // A second name for the update log, which a committed update removes with the staging folder.
    write_file(staging / "korvane_root_update.log", "");
    // The data of a hard link lives until its last name is gone, so the log stays readable here
    // after the staging folder is deleted; a copy would have stayed empty.
    fs::create_hard_link(staging / "korvane_root_update.log", root_ / "var/fake/update.log");

    // Brings version 1 up before the update begins. With set -e the first command that fails ends
    // the setup, so the script is not judged on a half-started system.
    std::string setup = "set -e\nlaunchctl bootstrap system " + kDaemonPlist + "\n";
    if (c.start_old_agents) {
      // Session 0 is loaded with the LoginWindow session type, any other id is bootstrapped into
      // its own domain, for example gui/501.
      for (auto s : c.sessions)
        setup += s == 0 ? "launchctl load -w -S LoginWindow " + kAgentPlist + "\n"
                        : "launchctl bootstrap gui/" + std::to_string(s) + " " + kAgentPlist + "\n";
    }
    for (auto w : c.windows) setup += "fake-start " + std::to_string(w) + " " + kApp + "/Contents/MacOS/Korvane\n";
    tree_.setup_script(setup);

    nlohmann::json faults = nlohmann::json::array();
    for (const auto& f : c.faults) {
      // Starting from the extra keys lets one flat object carry both the matching rule and the
      // details of the action.
      nlohmann::json j = f.extra;
      j["tool"] = f.tool;
      j["argv"] = f.argv;
      j["count"] = f.count;
      j["action"] = f.action;
      faults.push_back(j);
    }
    write_file(root_ / "var/fake/switches.armed", faults.dump());
    // The bootout clears a daemon that may still be loaded, and the bootstrap then starts whatever
    // bundle is installed at that moment.
    if (c.next_daemon_start)
      write_file(root_ / "var/fake/next-start.sh", "launchctl bootout system/" + kDaemonLabel +
                                                      " >/dev/null 2>&1\nlaunchctl bootstrap system " + kDaemonPlist + "\n");
  }

  // Returns the exit status the sandbox recorded, or -1 if the status text is empty. std::stoi
  // stops at the line end, so "137\n" gives 137.
  int run(const Case& c) {
    prepare(c);
    auto r = run_sandbox(false, 240);
    EXPECT_TRUE(r.ran()) << r.error;
    // A broken setup is reported under its own name and with its output, so that it is not
    // mistaken for a failure of the update.
    EXPECT_FALSE(fs::exists(root_ / "var/fake/setup.failed")) << read_file(root_ / "var/fake/setup.out") << r.err;
    // Nothing but the injected tool failures reaches the script's streams (no shell errors).
    std::string noise;
    // Fake tools announce a planned failure with a line ending in ": injected failure"; anything
    // else on the streams, such as an unbound variable or a missing command, fails the test.
    for (const auto& l : lines_of(read_file(root_ / "var/fake/script.out")))
      if (!l.ends_with(": injected failure")) noise += l + "\n";
    EXPECT_EQ(noise, "");
    std::string status = read_file(root_ / "var/fake/status");
    return status.empty() ? -1 : std::stoi(status);
  }

  std::vector<std::string> log() const { return lines_of(read_file(root_ / "var/fake/update.log")); }

  // Every launch manager call of the script, as its words joined by spaces.
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& l : lines_of(read_file(root_ / "var/fake/calls.log"))) {
      auto j = nlohmann::json::parse(l);
      // All fake tools write to one call record, a JSON object per line in the order of the calls,
      // so the result keeps that order.
      if (j["tool"] != tool) continue;
      std::string s;
      for (const auto& a : j["argv"]) s += (s.empty() ? "" : " ") + a.get<std::string>();
      // For this tool it matters who runs it, so the user id is added, as in "-a
      // /Applications/Korvane.app as 501".
      if (tool == "open") s += " as " + std::to_string(j["uid"].get<int>());
      out.push_back(s);
    }
    return out;
  }

  // The text keeps its line end, so expectations are written as "1\n" or "2\n".
  std::string installed_version() const { return read_file(at(kApp + "/Contents/Resources/test-version")); }

  // The end state of every failed update: old bundle and definitions back, marker set,
  // old daemon and agents running, and the rollback's verdict as the log's last line.
  void expect_rolled_back(int status, const std::string& failure, const std::vector<std::uint32_t>& sessions) {
    EXPECT_EQ(status, 1);
    auto lines = log();
    // The failure line may stand anywhere in the log, because the rollback adds its own lines
    // after it.
    auto hit = std::find(lines.begin(), lines.end(), failure);
    EXPECT_NE(hit, lines.end()) << failure << "\nlog:\n" << read_file(root_ / "var/fake/update.log");
    // Has to stop here on an empty log, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[root-update] Rollback daemon and agents verified healthy");
    // The success line must be absent even if the rollback itself went well.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[root-update] Done!"), 0);
    EXPECT_EQ(installed_version(), "1\n");
    // Either of these two leftovers would make the installer refuse the next update until someone
    // had looked at it.
    EXPECT_FALSE(fs::exists(at(kApp + ".bak")));
    EXPECT_FALSE(fs::exists(at(kApp + ".failed-update")));
    EXPECT_EQ(read_file(at(kDaemonPlist)), old_definition("daemon.plist"));
    EXPECT_EQ(read_file(at(kAgentPlist)), old_definition("agent.plist"));
    EXPECT_TRUE(fs::exists(at(kMarker)));
    // A failed update keeps its staging folder, whereas a committed one removes it.
    EXPECT_TRUE(fs::is_directory(at(kStaging)));
    // The job text reads as role, version and user id, so this is the daemon of version 1 running
    // as root.
    EXPECT_EQ(job("system/" + kDaemonLabel), "daemon 1 0");
    for (auto s : sessions) {
      // Session 0 has no gui domain in which an agent could be looked up.
      if (s != 0) {
        EXPECT_EQ(job("gui/" + std::to_string(s) + "/" + kAgentLabel), "agent 1 " + std::to_string(s));
      }
    }
  }

};

TEST_F(UpdateSandbox, ReplacesVersionOneWithVersionTwo) {
  Case c;
  // User 501 has two windows and user 502 none, so the single open call expected below shows that
  // windows return once per user, not once per process.
  c.windows = {501, 501};
  ASSERT_EQ(run(c), 0);
  auto lines = log();
  // The log is compared as a whole, so a warning or an additional step in a successful run also
  // fails the test.
  EXPECT_EQ(lines, (std::vector<std::string>{"[root-update] Plist definitions written by new binary",
                                             "[root-update] Done!"}));
  EXPECT_EQ(installed_version(), "2\n");
  EXPECT_EQ(job("system/" + kDaemonLabel), "daemon 2 0");
  EXPECT_EQ(job("gui/501/" + kAgentLabel), "agent 2 501");
  EXPECT_EQ(job("gui/502/" + kAgentLabel), "agent 2 502");
  EXPECT_FALSE(fs::exists(at(kApp + ".bak")));
  EXPECT_FALSE(fs::exists(at(kStaging)));
  EXPECT_FALSE(fs::exists(at(kMarker)));
  // The definitions are the new program's own, not the old ones.
  EXPECT_EQ(read_file(at(kDaemonPlist)), definition("daemon.plist"));
  // Windows come back only for the user who had one; the agent alone opens none.
  EXPECT_EQ(calls("open"), (std::vector<std::string>{"-a /Applications/Korvane.app as 501"}));
  // Root-owned, and nobody else may write.
  for (auto p : {"", "/Contents", "/Contents/MacOS", "/Contents/MacOS/service", "/Contents/MacOS/Korvane",
                 "/Contents/Info.plist"}) {
    // lstat looks at the path itself, so a symlink put in place of a file would be judged by its
    // own owner and mode.
    struct stat st {};
    ASSERT_EQ(lstat(at(kApp + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_gid, 0u) << p;
    // 0022 selects the write bits of group and others.
    EXPECT_EQ(st.st_mode & 0022, 0u) << p;
    // The property list is not executable, so only its write bits are checked; folders and
    // programs must have exactly mode 0755.
    if (std::string(p) != "/Contents/Info.plist") {
      EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
  }
  // Hardened before it was moved in.
  EXPECT_EQ(calls("xattr"), (std::vector<std::string>{"-r -d com.apple.quarantine " + kStaging + "/staged.app"}));
}

struct FailureCase {
  // Becomes the last part of the test name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  std::string name;
  // The complete log line the failure must produce, prefix included; it is compared for equality,
  // not searched as a part.
  std::string line;
  Case setup;
};

// googletest finds this overload by the argument's namespace; without it a failing row would be
// shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailure : public UpdateSandbox, public ::testing::WithParamInterface<FailureCase> {};

// One body serves the whole table, because each failure, early or late, must end in the same
// state: version 1 installed and running, with the marker set.
TEST_P(UpdateFailure, EndsWithItsLineAndRollsBack) {
  const auto& fc = GetParam();
  int status = run(fc.setup);
  expect_rolled_back(status, fc.line, fc.setup.sessions);
  // For the two writer cases the common end state is not enough, so how the writer ended is
  // checked too.
  if (fc.name == "WriterHangs") {
    // Killed once the sixty checks are spent; no writer is left behind.
    EXPECT_EQ(read_file(root_ / "var/fake/ps.txt").find("--write-plists"), std::string::npos);
    auto sleeps = calls("sleep");
    // At least sixty rather than exactly sixty, because other waits of the script may sleep for
    // one second as well.
    EXPECT_GE(std::count(sleeps.begin(), sleeps.end(), "1"), 60);
  }
  // The writer's own message has to reach the update log, or the general failure line would be the
  // only hint at the cause.
  if (fc.name == "WriterFails") {
    auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "definition writer refused by the test bundle"), lines.end());
  }
}

// Leaves count and action at their defaults: the first matching call fails and later ones work.
Fault fail(std::string tool, std::vector<std::string> argv) { return Fault{std::move(tool), std::move(argv)}; }

// Each Case changes only what its failure needs. Tool failures go into `faults`, while
// misbehaviour of the new program goes into `new_faults`, because the staged bundle itself acts it
// out.
std::vector<FailureCase> failure_cases() {
  const std::string swap = kStaging + "/staged.app";
  Case agent_down;
  agent_down.start_old_agents = false;
  Case daemon_stays;
  // The script has two ways to stop the daemon, so both must fail for it to stay up.
  daemon_stays.faults = {fail("launchctl", {"bootout", "system/" + kDaemonLabel}),
                         fail("launchctl", {"unload", "-w", kDaemonPlist})};
  Case agent_stays;
  agent_stays.faults = {fail("launchctl", {"bootout", "gui/501/" + kAgentLabel})};
  Case window_returns;
  // Each sleep of the script starts another window for user 501, so whenever a wait ends a GUI
  // process is running again.
  window_returns.faults = {Fault{"sleep", {"*"}, -1, "start",
                                 {{"uid", 501}, {"start", {kApp + "/Contents/MacOS/Korvane"}}}}};
  Case leftover;
  leftover.leftover_swap_copy = true;
  Case ditto_fails;
  ditto_fails.faults = {fail("ditto", {"*", "*"})};
  Case invalid;
  invalid.staged_without_service = true;
  Case backup_mv;
  // By this point the exchange has put the old bundle at the swap path, and this move is what
  // keeps it as the backup.
  backup_mv.faults = {fail("mv", {swap, kApp + ".bak"})};
  Case replace_mv;
  // The exchange is carried out by the staged program rather than by a system tool, so a fault on
  // mv would not reach it.
  replace_mv.new_faults = {"exchange-fail"};
  Case chown_fails;
  chown_fails.faults = {fail("chown", {"-R", "root:wheel", swap})};
  Case harden_fails;
  // Fails on a single file in the middle of the hardening, after the ownership change has already
  // worked.
  harden_fails.faults = {fail("chmod", {"755", swap + "/Contents/MacOS/service"})};
  Case writer_hangs;
  writer_hangs.new_faults = {"write-plists-hang"};
  Case writer_fails;
  writer_fails.new_faults = {"write-plists-fail"};
  Case reload_fails;
  // Both ways of starting the daemon fail once each, which leaves the rollback able to start the
  // old one with the same commands.
  reload_fails.faults = {fail("launchctl", {"load", "-w", kDaemonPlist}),
                         fail("launchctl", {"bootstrap", "system", kDaemonPlist})};
  Case daemon_silent;
  // The process starts but does not open its socket, so only a readiness check can tell that it is
  // of no use.
  daemon_silent.new_faults = {"daemon-no-socket"};
  Case agent_silent;
  agent_silent.new_faults = {"agent-no-socket"};
  Case agent_refused;
  // All three ways of starting the agent for user 502 fail, while the one for 501 starts. The
  // rollback therefore has to replace a running new agent as well as restore a stopped one.
  agent_refused.faults = {fail("launchctl", {"bootstrap", "gui/502", kAgentPlist}),
                          fail("launchctl", {"bootstrap", "user/502", kAgentPlist}),
                          fail("launchctl", {"load", "-w", kAgentPlist})};
  Case daemon_exits;
  // Starting the agent for 501 kills the daemon, which had passed its readiness check before; only
  // a last look at both just before the commit can catch this.
  daemon_exits.faults = {Fault{"launchctl", {"bootstrap", "gui/501", kAgentPlist}, 1, "kill-job",
                               {{"target", "system/" + kDaemonLabel}}}};
  // Some rows share a line, for example WriterHangs and WriterFails: the log names the step that
  // failed, not the way it failed.
  return {
      {"AgentNotRunning", "[root-update] old LaunchAgent readiness check failed before shutdown", agent_down},
      {"DaemonWillNotStop", "[root-update] daemon did not stop before bundle swap", daemon_stays},
      {"AgentWillNotStop", "[root-update] old LaunchAgent did not stop before bundle swap", agent_stays},
      {"WindowKeepsReturning", "[root-update] Korvane GUI process did not stop before bundle swap", window_returns},
      {"SwapCopyLeftOver", "[root-update] staged bundle path already exists, aborting", leftover},
      {"DittoFails", "[root-update] ditto failed, aborting update", ditto_fails},
      {"StagedBundleInvalid", "[root-update] staged bundle validation failed, aborting", invalid},
      {"BackupMoveFails", "[root-update] backup mv failed, aborting", backup_mv},
      {"ReplacementMoveFails", "[root-update] replacement mv failed, restoring backup", replace_mv},
      {"ChownFails", "[root-update] chown failed, restoring backup", chown_fails},
      {"HardeningFails", "[root-update] hardening failed, restoring backup", harden_fails},
      {"WriterHangs", "[root-update] CRITICAL: new binary failed to write plists", writer_hangs},
      {"WriterFails", "[root-update] CRITICAL: new binary failed to write plists", writer_fails},
      {"DaemonReloadFails", "[root-update] CRITICAL: daemon reload failed, restoring backup", reload_fails},
      {"DaemonNeverReady", "[root-update] CRITICAL: daemon failed readiness check, restoring", daemon_silent},
      {"AgentNeverReady", "[root-update] CRITICAL: agent bootstrap failed, rolling back", agent_silent},
      {"AgentBootstrapRefused", "[root-update] CRITICAL: agent bootstrap failed, rolling back", agent_refused},
      {"DaemonExitsBeforeCommit", "[root-update] CRITICAL: daemon or agent stopped before commit, restoring",
       daemon_exits},
  };
}

// Yields names such as EachStep/UpdateFailure.EndsWithItsLineAndRollsBack/DittoFails, so a single
// row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(EachStep, UpdateFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// The new program deletes the backup while it should write the definitions, so the rollback can
// restore the plists but not the old bundle. It must say so and still bring the services up.
TEST_F(UpdateSandbox, BackupMissingDuringRollbackIsReportedAndServicesStillRestart) {
  Case c;
  c.new_faults = {"write-plists-remove-backup"};
  ASSERT_EQ(run(c), 1);
  auto lines = log();
  for (auto want : {"[root-update] CRITICAL: new binary failed to write plists",
                    "[root-update] CRITICAL: valid application backup is unavailable"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  ASSERT_FALSE(lines.empty());
  // Takes the place of the "verified healthy" verdict: running services alone do not make a
  // rollback successful.
  EXPECT_EQ(lines.back(), "[root-update] CRITICAL: rollback restoration failed");
  EXPECT_TRUE(fs::exists(at(kMarker)));
  EXPECT_EQ(read_file(at(kDaemonPlist)), old_definition("daemon.plist"));
  // Only the new bundle is left, and the daemon and the agents run from it again.
  EXPECT_EQ(installed_version(), "2\n");
  EXPECT_EQ(job("system/" + kDaemonLabel), "daemon 2 0");
  EXPECT_EQ(job("gui/501/" + kAgentLabel), "agent 2 501");
  EXPECT_EQ(job("gui/502/" + kAgentLabel), "agent 2 502");
}

// The script's process group killed at each step from the hardening of the copy to the
// end; then the daemon starts again. It always finds a complete, hardened bundle (old or
// new, never none) and leaves no trace that would block a later installation.
struct KillCase {
  std::string name;
  Fault at;                 // the call at which the group is killed, before it runs
  std::string version;      // the version that runs afterwards
  bool marker;              // the update counts as failed
  // The empty default lets most rows leave this out.
  std::vector<std::string> new_faults = {};
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class UpdateKilled : public UpdateSandbox, public ::testing::WithParamInterface<KillCase> {};

TEST_P(UpdateKilled, NextDaemonStartLeavesARunnableVersion) {
  const auto& kc = GetParam();
  Case c;
  c.faults = {kc.at};
  // The table gives only the call; the action is set here for all rows, in place of the default
  // "fail".
  c.faults[0].action = "kill-group";
  c.new_faults = kc.new_faults;
  c.next_daemon_start = true;
  run(c);
  // 137 is 128 plus 9, the shell's status for a process ended by SIGKILL, and proves that the kill
  // really took place at the chosen call.
  EXPECT_EQ(read_file(root_ / "var/fake/status"), "137\n") << read_file(root_ / "var/fake/update.log");
  EXPECT_EQ(installed_version(), kc.version + "\n");
  EXPECT_EQ(job("system/" + kDaemonLabel), "daemon " + kc.version + " 0");
  // These checks are declared by the program's own recovery header, so the test judges the bundle
  // by the same rules.
  EXPECT_TRUE(platform::macos::bundle_complete(at(kApp), kProduct));
  EXPECT_TRUE(platform::macos::bundle_hardened(at(kApp), kProduct));
  // Nothing is left at the paths that stop an installation.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at(kApp + ".bak"))));
  // symlink_status does not follow links, so even a dangling one counts as present; the installer
  // uses lstat and would stop at it too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at(kApp + ".failed-update"))));
  EXPECT_EQ(fs::exists(at(kMarker)), kc.marker);
}

// Killed before the exchange, version 1 stays; after it, version 2 runs. The marker is expected
// from the daemon reload until the commit, and also in the rollback.
std::vector<KillCase> kill_cases() {
  const std::string swap = kStaging + "/staged.app";
  // BeforeTheAgentsStart and DuringTheRollback name the same call. With a daemon that never gets
  // ready the new agents are not started, so the first matching call is the one the rollback
  // makes.
  return {
      {"BeforeHardening", Fault{"chown", {"-R", "root:wheel", swap}}, "1", false},
      {"WhileHardening", Fault{"chmod", {"755", swap + "/Contents/MacOS/Korvane"}}, "1", false},
      {"AfterTheExchange", Fault{"mv", {swap, kApp + ".bak"}}, "2", false},
      {"BeforeTheDaemonReload", Fault{"launchctl", {"load", "-w", kDaemonPlist}}, "2", true},
      {"BeforeTheAgentsStart", Fault{"launchctl", {"bootstrap", "gui/501", kAgentPlist}}, "2", true},
      {"AfterTheCommit", Fault{"launchctl", {"asuser", "501", "/usr/bin/open", "-a", kApp}}, "2", false},
      // A new daemon that never gets ready: killed while the rollback restarts the old agents.
      {"DuringTheRollback", Fault{"launchctl", {"bootstrap", "gui/501", kAgentPlist}}, "1", true, {"daemon-no-socket"}},
  };
}

INSTANTIATE_TEST_SUITE_P(EachStep, UpdateKilled, ::testing::ValuesIn(kill_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

struct LoginWindowCase {
  std::string name;
  std::optional<std::string> printed_user0;  // odd `launchctl print user/0` output, else the fake's own
  // True if the script should use the reported id and address login/100017; false if it must
  // reject the output and get by without any login/ target.
  bool asid_taken;
};

void PrintTo(const LoginWindowCase& c, std::ostream* os) { *os << c.name; }

class LoginWindowUpdate : public UpdateSandbox, public ::testing::WithParamInterface<LoginWindowCase> {};

// The update must succeed whether or not the audit session id can be read; the cases differ only
// in whether the script also makes the bootout call aimed at that domain.
TEST_P(LoginWindowUpdate, AgentIsHandledInTheLoginWindowDomain) {
  const auto& lc = GetParam();
  Case c;
  // No user is signed in, so the only agent is the one at the login window.
  c.sessions = {0};
  c.asid = 100017;
  c.windows = {};
  if (lc.printed_user0)
    c.faults = {Fault{"launchctl", {"print", "user/0"}, -1, "output", {{"text", *lc.printed_user0}}}};
  ASSERT_EQ(run(c), 0) << read_file(root_ / "var/fake/update.log");
  EXPECT_EQ(log().back(), "[root-update] Done!");
  auto launchctl = calls("launchctl");
  // Compares whole calls, so an additional or missing option counts as a different call.
  auto has = [&](const std::string& s) { return std::find(launchctl.begin(), launchctl.end(), s) != launchctl.end(); };
  EXPECT_TRUE(has("unload -w -S LoginWindow " + kAgentPlist));
  EXPECT_EQ(has("bootout login/100017/" + kAgentLabel), lc.asid_taken);
  EXPECT_TRUE(has("load -w -S LoginWindow " + kAgentPlist));
  for (const auto& call : launchctl) {
    // Treating 0 like a user id would produce the domain gui/0, so no call may mention it.
    EXPECT_EQ(call.find("gui/0"), std::string::npos) << call;
    if (!lc.asid_taken) {
      EXPECT_EQ(call.find("login/"), std::string::npos) << call;
    }
  }
  // The agent ends up in this domain in all three cases: the fake keeps 100017 as its real id even
  // when the printed text hides it.
  EXPECT_EQ(job("login/100017/" + kAgentLabel), "agent 2 0");
  EXPECT_EQ(job("system/" + kDaemonLabel), "daemon 2 0");
  EXPECT_TRUE(calls("open").empty());
}

// "1000l7" has a letter among its digits, and the last case has a proper number with doubled
// blanks; both must be rejected, since only "asid = " followed by digits is accepted.
INSTANTIATE_TEST_SUITE_P(
    Asid, LoginWindowUpdate,
    ::testing::Values(LoginWindowCase{"Reported", std::nullopt, true},
                      LoginWindowCase{"NotNumeric", "user/0 = {\n\tasid = 1000l7\n}\n", false},
                      LoginWindowCase{"OddSpacing", "user/0 = {\n\tasid  =  100017\n}\n", false}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
