// The command tree built whole or for one group, the closest-name suggestions, and the data the
// completion scripts are generated from.
#include "client/cli/completion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cli/command_tree.hpp"

namespace veldra::cli {
namespace {

// Collects the names of a command's direct sub-commands in the order the parser holds them; the
// empty filter passed to get_subcommands keeps every child.
std::vector<std::string> names_of(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* child : command.get_subcommands({})) names.push_back(child->get_name());
  return names;
}

// The nine root groups in the order the tree holds them, which is also the order the bash script
// lists them further down.
const std::vector<std::string> ROOT_NAMES = {"asset",     "asset-template", "audit",
                                             "auth",      "completion",     "config",
                                             "connector", "library",        "project"};

TEST(command_tree, a_tree_for_one_group_keeps_the_others_as_empty_commands) {
  auto whole = build_command_tree("veldra-mgmt", "WARNING");
  EXPECT_EQ(names_of(whole->root), ROOT_NAMES);
  EXPECT_TRUE(whole->whole());

  for (const std::string& group : ROOT_NAMES) {
    // The completion group is built in every partial tree (as the check below shows), so asking
    // for it alone would not show any group being left out.
    if (group == "completion") continue;
    SCOPED_TRACE(group);
    // The predicate is asked about each root group by name and here accepts only the one under
    // test.
    auto tree = build_command_tree("veldra-mgmt", "WARNING",
                                   [&](std::string_view name) { return name == group; });
    // Same names in the same order: the parser classifies words as with the whole tree.
    EXPECT_EQ(names_of(tree->root), ROOT_NAMES);
    // Of the nine root groups, the chosen one and completion are built, so the other seven are
    // recorded as left out.
    EXPECT_EQ(tree->left_out.size(), ROOT_NAMES.size() - 2);
    for (const CLI::App* child : tree->root.get_subcommands({})) {
      auto built = names_of(*whole->root.get_subcommand(child->get_name()));
      // A built group must match the whole tree's sub-command list exactly; every other group
      // stays a named command with no children.
      if (child->get_name() == group || child->get_name() == "completion") {
        EXPECT_EQ(names_of(*child), built);
      } else {
        EXPECT_TRUE(names_of(*child).empty()) << child->get_name();
      }
    }
  }
}

TEST(command_tree, edit_distance_counts_each_edit_once_without_case) {
  struct Case {
    const char *a, *b;
    std::size_t distance;
  };
  // Each case holds two words and the expected count: "kitten" to "sitting" is three edits (k to
  // s, e to i, an added g), "asett" to "asset" is two substitutions, and "ca" to "abc" would be
  // two if letters could be inserted between a swapped pair.
  for (const Case& c : std::vector<Case>{{"", "abc", 3},
                                         {"list", "list", 0},
                                         {"LIST", "list", 0},
                                         {"lst", "list", 1},
                                         {"lsit", "list", 1},  // neighbours swapped
                                         {"kitten", "sitting", 3},
                                         {"asett", "asset", 2},
                                         {"ca", "abc", 3}}) {  // a swapped pair is not edited again
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " " << c.b;
    // Swapping the arguments must give the same count, so every case is also checked in reverse.
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
}

TEST(command_tree, closest_names_keep_the_nearest_within_a_small_distance) {
  const std::vector<std::string> asset = {"create", "update",   "diff",   "list",     "get",
                                          "file",   "download", "delete", "validate", "import"};
  struct Case {
    const char* word;
    std::vector<std::string> expected;
  };
  // Each word keeps only the names at the smallest distance found: "liet" is one edit from list,
  // "dwnlod" is two inserted letters from download, and "dele" is also two insertions from delete
  // yet gets nothing.
  for (const Case& c : std::vector<Case>{
           {"delte", {"delete"}},
           {"dif", {"diff"}},
           {"lst", {"list"}},
           {"fil", {"file"}},
           {"gt", {"get"}},
           {"liet", {"list"}},        // "get" is two away
           {"dwnlod", {"download"}},  // two edits are close enough for a longer word
           {"dele", {}},              // but too far for a short one
           {"zzzz", {}},
       }) {
    EXPECT_EQ(closest_names(c.word, asset), c.expected) << c.word;
  }
}

TEST(command_tree, did_you_mean_names_the_close_sub_commands) {
  auto tree = build_command_tree("veldra-mgmt", "WARNING");
  EXPECT_EQ(did_you_mean(tree->root, "asett"), "Did you mean 'asset'?");
  EXPECT_EQ(did_you_mean(tree->root, "conector"), "Did you mean 'connector'?");
  CLI::App linter{"", "linter"};
  for (const char* name : {"lint", "list", "lost"}) linter.add_subcommand(name);
  // Ties at the smallest distance are all named, in the order the sub-commands were added; "lixt"
  // is one substitution from both lint and list.
  EXPECT_EQ(did_you_mean(linter, "lixt"), "Did you mean one of 'lint', 'list'?");  // lost: two
  // With no name close enough, the result is the empty string, not a message.
  EXPECT_EQ(did_you_mean(tree->root, "frobnicate"), "");
}

TEST(command_tree, scripts_carry_commands_options_and_choices) {
  auto tree = build_command_tree("veldra-mgmt", "WARNING");
  // The bash script maps each command path to the space-separated words that may follow it.
  auto bash = completion_script(tree->root, "bash");
  EXPECT_NE(bash.find("['veldra-mgmt']='asset asset-template audit auth completion config "
                      "connector library project'"),
            std::string::npos);
  // An option with fixed choices gets its own entry, keyed by the command path plus the option,
  // that lists the choices.
  EXPECT_NE(bash.find("['veldra-mgmt --log-level']='ERROR WARNING INFO DEBUG'"), std::string::npos);
  // A flag takes no value: the word after it is a command, not skipped.
  EXPECT_EQ(bash.find("['veldra-mgmt --version']"), std::string::npos);
  // The bash function is named after the program, with the hyphen turned into an underscore.
  EXPECT_NE(bash.find("complete -o default -F _veldra_mgmt 'veldra-mgmt'"), std::string::npos);

  auto fish = completion_script(tree->root, "fish");
  // In fish the choices follow -a, and -x marks an option that takes a value and does not complete
  // file names.
  EXPECT_NE(fish.find("-l log-level -x -a 'ERROR WARNING INFO DEBUG'"), std::string::npos);
  EXPECT_NE(completion_script(tree->root, "zsh").find("compdef _veldra_mgmt veldra-mgmt"),
            std::string::npos);
  // An unknown shell name throws rather than giving an empty script.
  EXPECT_THROW(completion_script(tree->root, "tcsh"), std::invalid_argument);
}

}  // namespace
}  // namespace veldra::cli
