// `veldra-mgmt completion`: the scripts loaded into real shells and asked to complete, and the
// suggestions that come with a mistyped command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veldra::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary HOME, so no user settings reach the shells or the binary.
class cli_completion : public ::testing::Test {
 protected:
  ProcessResult shell(const std::vector<std::string>& argv) {
    // HOME points at the empty temporary directory. VELDRA_MGMT_CONFIG_FILE_PATH is given no
    // value, so it cannot redirect the settings lookup.
    return run_process(argv, {.env = {{"HOME", home_.path().string()},
                                      {"VELDRA_MGMT_CONFIG_FILE_PATH", std::nullopt}}});
  }

  // The candidates bash offers for the words of a command line, the last being the one completed.
  std::string bash_candidates(const std::vector<std::string>& words) {
    // In bash -c, $0 is the binary and the words become $@. Exit 9 means the script failed to
    // source and 8 means nothing was registered for veldra-mgmt. COMP_CWORD indexes the last word.
    // For {"veldra-mgmt", "co"}, COMP_CWORD is 1 and the sorted reply is "completion config
    // connector ". An empty reply prints one empty line, which becomes " ".
    std::vector<std::string> argv = {"/bin/bash", "-c",
                                     "source <(\"$0\" completion bash) || exit 9\n"
                                     "complete -p veldra-mgmt >/dev/null || exit 8\n"
                                     "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                                     "_veldra_mgmt\n"
                                     "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '",
                                     VELDRA_MGMT_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    auto result = shell(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  TempDir home_;
};

TEST_F(cli_completion, bash_completes_commands_options_and_choices) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // The "=" case mirrors how bash splits --log-level=D at '='. The "asset" case shows that the
  // option's value is skipped even when it is not a valid level.
  for (const Case& c : std::vector<Case>{
           {{"veldra-mgmt", "asset", "d"}, "delete diff download "},
           {{"veldra-mgmt", "co"}, "completion config connector "},
           {{"veldra-mgmt", "asset", "file", ""}, "get get-credentials list "},
           {{"veldra-mgmt", "--log-level", ""}, "DEBUG ERROR INFO WARNING "},
           {{"veldra-mgmt", "--log-level", "=", "D"}, "DEBUG "},
           // The option's value is skipped, so the next word is a command again.
           {{"veldra-mgmt", "--log-level", "DEBUG", "con"}, "config connector "},
           {{"veldra-mgmt", "--log-level", "asset", "con"}, "config connector "},
           {{"veldra-mgmt", "asset", "get", "--asset-"}, "--asset-id "},
           {{"veldra-mgmt", "auth", "status", "--output", "j"}, "json "},
           {{"veldra-mgmt", "asset", "list", "--output", ""}, "JSON VERBOSE "},
           // A value without a fixed set is left to the shell's file names.
           {{"veldra-mgmt", "asset", "get", "--asset-id", ""}, " "},
       }) {
    // On failure, PrintToString shows which word list gave the wrong candidates.
    EXPECT_EQ(bash_candidates(c.words), c.expected) << ::testing::PrintToString(c.words);
  }
}

TEST_F(cli_completion, zsh_and_fish_complete_the_same_tree) {
  if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  // compadd and _files only work inside a completion widget: stand-ins print what they are given.
  auto zsh = shell({"/usr/bin/zsh", "-fc",
                    "autoload -Uz compinit && compinit -u -D\n"
                    "source <(\"$0\" completion zsh) || exit 9\n"
                    "[[ ${_comps[veldra-mgmt]} == _veldra_mgmt ]] || exit 8\n"
                    "compadd() { shift; print -r -- \"$*\"; }\n"
                    "_files() { print FILES; }\n"
                    "words=(veldra-mgmt --log-level DEBUG asset d); CURRENT=5; _veldra_mgmt\n"
                    "words=(veldra-mgmt --log-level ''); CURRENT=3; _veldra_mgmt\n"
                    "words=(veldra-mgmt asset get --asset-id ''); CURRENT=5; _veldra_mgmt\n",
                    VELDRA_MGMT_BIN});
  EXPECT_EQ(zsh.status, 0) << zsh.err;
  // There is one line per _veldra_mgmt call, in script order. FILES shows that a value with no
  // fixed set falls back to _files.
  EXPECT_EQ(zsh.out,
            "create update diff list search-files search-assets get file download delete "
            "restore-deleted list-soft-deleted validate pause-upload cancel-upload resume-upload "
            "import\n"
            "ERROR WARNING INFO DEBUG\n"
            "FILES\n");

  // This skip comes after the zsh assertions, so their results still count when fish is absent.
  if (!fs::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  // psub turns the script text into a file that source can read. complete -C asks fish for
  // completions of the given line, and cut -f1 drops the descriptions after the tab.
  auto fish = shell({"/usr/bin/fish", "--no-config", "-c",
                     "source (" + std::string(VELDRA_MGMT_BIN) +
                         " completion fish | psub); or exit 9\n"
                         "complete -C'veldra-mgmt --log-level DEBUG asset d' | cut -f1\n"
                         "complete -C'veldra-mgmt --log-level ' | cut -f1\n"});
  EXPECT_EQ(fish.status, 0) << fish.err;
  EXPECT_EQ(fish.out, "delete\ndiff\ndownload\nDEBUG\nERROR\nINFO\nWARNING\n");
}

TEST_F(cli_completion, completion_reads_no_settings_and_rejects_other_shells) {
  // A duplicated section makes the settings file unreadable. Clean output from all three shells
  // then shows that completion never reads the settings.
  write_text(home_.path() / ".veldra-mgmt" / "config", "[settings]\n[settings]\n");
  for (const char* shell_name : {"bash", "zsh", "fish"}) {
    auto result = run_veldra_mgmt({"completion", shell_name}, home_.path().string());
    EXPECT_EQ(result.status, 0) << shell_name << "\n" << result.err;
    EXPECT_NE(result.out.find("veldra-mgmt"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
  // No logs directory is created either.
  EXPECT_FALSE(fs::exists(home_.path() / ".veldra-mgmt" / "logs"));

  auto other = run_veldra_mgmt({"completion", "tcsh"}, home_.path().string());
  // An unsupported shell is a usage error: status 2 with the usage text.
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("Usage: veldra-mgmt completion [OPTIONS] SHELL"), std::string::npos)
      << other.err;
}

TEST_F(cli_completion, a_mistyped_command_gets_the_closest_names) {
  struct Case {
    std::vector<std::string> args;
    std::string unexpected;
    std::string hint;  // empty: no suggestion
  };
  // The cases cover a top-level word, nested words and a word after global options. "frobnicate"
  // is too far from any name to get a hint.
  for (const Case& c : std::vector<Case>{
           {{"asett"}, "asett", "Did you mean 'asset'?\n"},
           {{"--log-level", "info", "confg", "show"}, "confg", "Did you mean 'config'?\n"},
           {{"asset", "delte"}, "delte", "Did you mean 'delete'?\n"},
           {{"asset", "file", "lst"}, "lst", "Did you mean 'list'?\n"},
           {{"asset", "dwnload"}, "dwnload", "Did you mean 'download'?\n"},
           {{"frobnicate"}, "frobnicate", ""},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = run_veldra_mgmt(c.args, home_.path().string());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("not expected: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.unexpected), std::string::npos) << result.err;
    if (c.hint.empty()) {
      EXPECT_EQ(result.err.find("Did you mean"), std::string::npos) << result.err;
    } else {
      // The hint must be the last line of standard error, after the "not expected" message.
      EXPECT_TRUE(result.err.ends_with("\n" + c.hint)) << result.err;
    }
  }
}

}  // namespace
}  // namespace veldra::testing
