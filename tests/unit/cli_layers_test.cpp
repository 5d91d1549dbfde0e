// The layers every command runs in, the option sets, and the text builders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>

#include "client/cli/options.hpp"
#include "client/cli/output.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace veldra::cli {
namespace {

using nlohmann::ordered_json;
using veldra::testing::LogCapture;
using veldra::testing::ScopedHome;
using veldra::testing::write_text;

// Standard output and error of a call, taken from the file descriptors.
struct Captured {
  int status;
  std::string out, err;
};

// Descriptors 1 and 2 are pointed at temporary files for the call, so C stdio, iostreams and
// anything else writing to the descriptors are caught alike. Buffers are flushed before the switch
// so earlier output stays out, and again before restoring so the call's output is in the files
// when they are read.
template <typename Call>
Captured capture(Call&& call) {
  std::fflush(stdout);
  std::cout.flush();
  std::cerr.flush();
  veldra::testing::TempDir dir;
  // dup keeps the original descriptors so dup2 can put them back afterwards; the files are read
  // only once every descriptor onto them is closed.
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  int status = call();
  std::cout.flush();
  std::cerr.flush();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(out);
  ::close(err);
  ::close(saved_out);
  ::close(saved_err);
  return {status, veldra::testing::read_text(dir / "out"), veldra::testing::read_text(dir / "err")};
}

// A command "veldra-mgmt asset fake" carrying one option set, parsed from `args` and run.
struct FakeCommand {
  // Naming the root veldra-mgmt makes usage and error text show the full command path "veldra-mgmt
  // asset fake".
  CLI::App root{"", "veldra-mgmt"};
  CLI::App* command;
  CommandOptions options;
  CommandContext context;

  // add_option_set attaches the chosen option group to the fake subcommand and binds the parsed
  // values into options.
  explicit FakeCommand(OptionSet set) {
    command = root.add_subcommand("asset")->add_subcommand("fake");
    add_option_set(*command, set, options);
  }
  void parse(std::vector<std::string> args) {
    // The program name and subcommand path are prepended so CLI11 sees a full invocation; argv
    // points into args, which outlives the parse.
    args.insert(args.begin(), {"veldra-mgmt", "asset", "fake"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    root.parse(static_cast<int>(argv.size()), argv.data());
  }
  // status is what run_command returns for the body, not a process exit code.
  Captured run(std::vector<std::string> args, const CommandBody& body) {
    parse(std::move(args));
    return capture([&] { return run_command(context, *command, options, body); });
  }
};

TEST(cli_layers, results_print_as_one_json_line_or_yaml) {
  ScopedHome home;
  write_text(home.path() / ".veldra-mgmt" / "config",
             "[profile-(default) defaults]\nproject_id = P0\n");
  ordered_json result = {{"assetId", "asset-1"}, {"name", "Caf\xc3\xa9"}, {"count", 2}};
  FakeCommand json_command(OptionSet::ASSET);
  auto json = json_command.run({"--output", "json"}, [&](auto&, auto&) { return result; });
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"assetId\": \"asset-1\", \"name\": \"Caf\\u00e9\", \"count\": 2}\n");

  FakeCommand yaml_command(OptionSet::ASSET);
  auto yaml = yaml_command.run({}, [&](auto&, auto&) { return result; });
  EXPECT_EQ(yaml.out, "assetId: asset-1\nname: \"Caf\\xe9\"\ncount: 2\n\n");

  FakeCommand empty(OptionSet::ASSET);
  // "JSON" in upper case is accepted too, and an empty array result prints nothing at all.
  auto nothing =
      empty.run({"--output", "JSON"}, [](auto&, auto&) { return ordered_json::array(); });
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "");
}

// Texts a YAML 1.1 loader would read as another type, or that cannot stand plain: each is
// quoted, and the rest are written plain.
TEST(cli_layers, yaml_quotes_what_a_loader_would_read_otherwise) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"2025-01-31T14:05:09Z", "'2025-01-31T14:05:09Z'"},
      {"2025-01-31", "'2025-01-31'"},
      {"2025-1-3 4:05:09.5 +01:00", "'2025-1-3 4:05:09.5 +01:00'"},
      {"0b101", "'0b101'"},
      {"1:20", "'1:20'"},
      {"1:20.5", "'1:20.5'"},
      {"=", "'='"},
      {"<<", "'<<'"},
      {"1_000", "'1_000'"},
      {".NaN", "'.NaN'"},
      {"-.inf", "'-.inf'"},
      {"1e5", "'1e5'"},
      {"~", "'~'"},
      {"Off", "'Off'"},
      {"- item", "'- item'"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"it's", "it's"},
      {"'quoted", "'''quoted'"},
      {"tab\there", "\"tab\\there\""},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"2025-01-31x", "2025-01-31x"},
      {"v1.2.3-beta", "v1.2.3-beta"},
  };
  // Each text is the value of key k, so the expectation is 'k: ' plus its written form and the
  // closing blank line. Single quotes double any inner quote and a tab needs double quotes with an
  // escape. A mid-word apostrophe, or a colon or # with no blank beside it, stays plain.
  for (const auto& c : cases)
    EXPECT_EQ(_cli_object_repr(ordered_json{{"k", c.text}}),
              "k: " + std::string(c.written) + "\n\n")
        << c.text;
}

TEST(cli_layers, yaml_keeps_line_breaks_and_folds_long_lines) {
  // A literal block keeps every trailing line break; the document-end line closes it.
  EXPECT_EQ(_cli_object_repr(ordered_json{{"k", "a\n\n"}}), "k: |+\n  a\n\n...\n\n");
  // The indentation indicator 2 is written because the first line starts with a blank, which a
  // loader would otherwise count as indentation.
  EXPECT_EQ(_cli_object_repr(ordered_json{{"k", " indented\nline\n"}}),
            "k: |2\n   indented\n  line\n\n");
  // Plain texts fold at the first single blank past column 80.
  std::string words;
  // Thirty words joined by single blanks. Traced: "k: " plus word0 to word9 is 62 columns, and
  // word10 to word12 bring it to 83, so the blank after word12 is the first past column 80 and
  // breaks the line; continuation lines are indented by two.
  for (int i = 0; i < 30; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
  EXPECT_EQ(
      _cli_object_repr(ordered_json{{"k", words}}),
      "k: word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12\n"
      "  word13 word14 word15 word16 word17 word18 word19 word20 word21 word22 word23 word24\n"
      "  word25 word26 word27 word28 word29\n\n");
}

// Every rendering is read back by PyYAML's safe loader (YAML 1.1) as the value it came from,
// with the same types and key order.
TEST(cli_layers, yaml_reads_back_exactly_with_a_yaml_1_1_loader) {
  // Both long texts run far past 80 columns so they exercise folding; long_quoted mixes single and
  // double blanks, which folding must keep.
  std::string long_words, long_quoted;
  for (int i = 0; i < 40; ++i) {
    long_words += (i ? " " : "") + std::string("w") + std::to_string(i * 7);
    long_quoted += (i % 3 ? "  " : " ") + std::string("caf\xc3\xa9") + std::to_string(i);
  }
  const std::string long_key(200, 'k');
  std::vector<ordered_json> values = {
      ordered_json{
          {"timestamps", {"2025-01-31T14:05:09Z", "2025-01-31", "2001-12-14 21:59:43.10 -5"}},
          {"numbers as text",
           {"0b101", "1:20", "1:20.5", "190:20:30", "0o17", "0x1F", "010", "1_000", "+1", "-.5",
            ".", "1e5", "1.0", ".inf", ".NaN"}},
          {"words", {"=", "<<", "~", "", "null", "y", "n", "yes", "No", "on", "OFF"}},
          {"indicators", {"- a", "? a", ": a", "-",   "?",   ":",     "a: b", "a #b", "#a", "@a",
                          "`a",  "%a",  "!a",  "&a",  "*a",  "|a",    ">a",   "[a",   "{a", "a]",
                          "a,b", "'a",  "\"a", "---", "...", "--- a", "a:",   "a :b"}},
          {"spaces", {" lead", "trail ", "in  side", " ", "  "}},
          {"special",
           {"tab\t", "cr\r", "nul\x01", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "\xc2\x85",
            "\xe2\x80\xa8", "bell\x07", "quote\"back\\slash"}}},
      ordered_json{{"kept", "a\n\n"},
                   {"more kept", "a\n\n\n"},
                   {"break only", "\n"},
                   {"leading breaks", "\n\nlead"},
                   {"leading blank", " leading\nline"},
                   {"blank before break", "trail \nx"},
                   {"blank after break", "a\n b"},
                   {"tab inside", "a\n\tb"},
                   {"no final break", "two\nlines"},
                   {"long literal", long_words + "\n" + long_words},
                   {"empty lines", "a\n\n\nb\n"}},
      ordered_json{{"long plain", long_words},
                   {"long single", "'" + long_words},
                   {"long double", long_quoted},
                   {"long double spaces", "\t" + long_words + "  " + long_words},
                   {"one long word", std::string(300, 'x')},
                   {long_key, "value"},
                   {"two\nline key", {{"nested", true}}},
                   {"", "empty key"},
                   {"yes", "a key that reads as a boolean"},
                   {"caf\xc3\xa9", "a non-ASCII key"}},
      ordered_json{
          {"floats", {1e16, 1.5e-05, 0.0001, 5.0, -0.0, 1e300, 123456.789}},
          {"integers",
           {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(),
            0}},
          {"others", {true, false, nullptr}},
          {"empty", {ordered_json::object(), ordered_json::array()}},
          {"nested", {{{"a", {1, {2, 3}}}, {"b", "x\ny"}}, {{"c", ordered_json::object()}}}}},
      ordered_json::array({"a\n\n", {{"k", "v"}}, {"x", {"y", "z"}}, ordered_json::array()}),
      ordered_json("plain"),
      ordered_json("yes"),
      ordered_json("a\n\nb"),
      ordered_json("a\n\n"),
      ordered_json(long_words),
      ordered_json(5),
      ordered_json(2.5),
      ordered_json(true),
      ordered_json(nullptr),
      ordered_json::object(),
      ordered_json::array(),
  };
  // Each value is written as index.yaml and as index.json so the script can compare the pair for
  // every index.
  veldra::testing::TempDir dir;
  for (std::size_t i = 0; i < values.size(); ++i) {
    write_text(dir / (std::to_string(i) + ".yaml"), _cli_object_repr(values[i]));
    write_text(dir / (std::to_string(i) + ".json"), values[i].dump());
  }
  // The rendering's texts had a final line break added where they held one but did not end with
  // one; the comparison allows for exactly that.
  const std::string script = R"PY(
import json, sys, yaml

def final_breaks(value):
    if isinstance(value, str):
        return value + '\n' if '\n' in value and not value.endswith('\n') else value
    if isinstance(value, list):
        return [final_breaks(item) for item in value]
    if isinstance(value, dict):
        return {key: final_breaks(item) for key, item in value.items()}
    return value

failures = 0
for i in range(int(sys.argv[2])):
    text = open(f'{sys.argv[1]}/{i}.yaml').read()
    want = json.dumps(final_breaks(json.load(open(f'{sys.argv[1]}/{i}.json'))))
    try:
        got = json.dumps(yaml.safe_load(text))
    except Exception as error:
        got = f'{type(error).__name__}: {error}'
    if got != want:
        failures += 1
        print(f'case {i}:\n{text}\nread back: {got}\nexpected:  {want}\n')
sys.exit(1 if failures else 0)
)PY";
  // Python loads each YAML file with safe_load, adds the final break the renderer adds to
  // multi-line texts, and compares JSON dumps of both. It prints each failing case to stdout and
  // exits 1 if any failed, so the assertion shows them.
  auto result = veldra::testing::run_process(
      {"/usr/bin/python3", "-c", script, dir.path().string(), std::to_string(values.size())});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

// Multi-line text becomes a | literal block and lists are indented two with '- '. Texts that would
// read as booleans or numbers, and empty ones, are single-quoted; null, true and 1.5 are written
// bare. A lone scalar ends with '...', an empty object is {}, and a blank before a break forces
// double quotes with the final break added.
TEST(cli_layers, yaml_rendering_rules) {
  EXPECT_EQ(_cli_object_repr(ordered_json{{"description", "two\nlines"}, {"tags", {"a", "b"}}}),
            "description: |\n  two\n  lines\ntags:\n  - a\n  - b\n\n");
  EXPECT_EQ(_cli_object_repr(ordered_json{
                {"a", "yes"}, {"b", "123"}, {"c", ""}, {"d", nullptr}, {"e", true}, {"f", 1.5}}),
            "a: 'yes'\nb: '123'\nc: ''\nd: null\ne: true\nf: 1.5\n\n");
  EXPECT_EQ(_cli_object_repr("plain"), "plain\n...\n\n");
  EXPECT_EQ(_cli_object_repr(ordered_json::object()), "{}\n\n");
  EXPECT_EQ(_cli_object_repr(ordered_json{{"x", "trailing blank \nline"}}),
            "x: \"trailing blank \\nline\\n\"\n\n");
}

// project_id comes from the selected profile's defaults section of the config file.
TEST(cli_layers, project_id_comes_from_the_option_or_the_profile) {
  ScopedHome home;
  write_text(home.path() / ".veldra-mgmt" / "config",
             "[profile-dev defaults]\nproject_id = P-dev\n");
  FakeCommand with_profile(OptionSet::ASSET);
  std::string seen;
  auto ok = with_profile.run({"--profile", "dev"}, [&](auto&, CommandOptions& options) {
    seen = options.project_id.value_or("");
    return std::nullopt;
  });
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(seen, "P-dev");

  ScopedHome other_home;  // overrides live on in the process-wide settings: start afresh
  FakeCommand missing(OptionSet::ASSET);
  auto verbose = missing.run({}, [](auto&, auto&) { return std::nullopt; });
  // With no config the missing project_id is a usage error: status 2, nothing on stdout, and
  // CLI11's usage text with the message on stderr.
  EXPECT_EQ(verbose.status, 2);
  EXPECT_EQ(verbose.out, "");
  EXPECT_NE(verbose.err.find("Usage: veldra-mgmt asset fake [OPTIONS]"), std::string::npos)
      << verbose.err;
  EXPECT_NE(verbose.err.find("Error: Missing '--project-id' or configuration to derive it"),
            std::string::npos);

  ScopedHome third_home;
  FakeCommand missing_json(OptionSet::ASSET);
  auto json = missing_json.run({"--output", "json"}, [](auto&, auto&) { return std::nullopt; });
  // In JSON mode the same failure is a single error record on stdout with status 1 instead.
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\"messageType\": \"error\", \"value\": \"Missing '--project-id' or configuration to "
            "derive it\"}\n");
}

// In JSON mode a thrown error becomes one error record on stdout with status 1, and whatever the
// body logs is suppressed. The "Command executed" line with the parsed parameters is still logged,
// and the log level returns to debug afterwards.
TEST(cli_layers, json_mode_failures_print_one_error_line_and_log_nothing) {
  ScopedHome home;
  LogCapture log;
  FakeCommand command(OptionSet::BASE);
  auto failed = command.run({"--output", "json"}, [](auto&, auto&) -> std::optional<ordered_json> {
    logging::logger()->error("this must not be seen");
    throw std::runtime_error("broke");
  });
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "{\"messageType\": \"error\", \"value\": \"broke\"}\n");
  EXPECT_EQ(log.text().find("this must not be seen"), std::string::npos);
  // The parameters show output as "JSON" although "json" was passed, so the logged value is the
  // normalised one.
  EXPECT_NE(log.text().find("Command executed: veldra-mgmt asset fake with parameters: "
                            "{\"profile\": null, \"yes\": false, \"output\": \"JSON\"}"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.level(), spdlog::level::debug) << log.text();  // restored afterwards

  FakeCommand verbose(OptionSet::BASE);
  auto unexpected = verbose.run({"--yes"}, [](auto&, auto&) -> std::optional<ordered_json> {
    throw std::runtime_error("broke");
  });
  // Outside JSON mode the exception is printed to stdout as a two-line message under a fixed
  // heading.
  EXPECT_EQ(unexpected.status, 1);
  EXPECT_EQ(unexpected.out,
            "The Veldra Management CLI encountered the following exception:\nbroke\n");
}

// Options are written into the configuration object the body receives: the profile name, that
// profile's project_id, auto_accept and an upper-cased conflict resolution. No config file is
// created under HOME.
TEST(cli_layers, overrides_stay_in_memory) {
  ScopedHome home;
  FakeCommand command(OptionSet::DOWNLOAD);
  std::shared_ptr<IniConfig> used;
  command.run({"--yes", "--project-id", "P9", "--conflict-resolution", "skip", "--profile", "p"},
              [&](const std::shared_ptr<IniConfig>& configuration, auto&) {
                used = configuration;
                return std::nullopt;
              });
  ASSERT_TRUE(used);
  EXPECT_EQ(used->get("defaults", "nimbra_profile_name"), "p");
  EXPECT_EQ(used->get("profile-p defaults", "project_id"), "P9");
  EXPECT_EQ(used->get("settings", "auto_accept"), "true");
  EXPECT_EQ(used->get("settings", "conflict_resolution"), "SKIP");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".veldra-mgmt" / "config"));
}

// The prompt and --pattern together raise CLI11's ValidationError; --pattern with --filters is
// allowed, and each --filters takes three values stored as one inner vector.
TEST(cli_layers, the_natural_language_prompt_excludes_filters_and_pattern) {
  FakeCommand both(OptionSet::SEARCH);
  try {
    both.parse({"--natural-language-prompt", "recent", "--pattern", "x"});
    ADD_FAILURE();
  } catch (const CLI::ValidationError& error) {
    EXPECT_EQ(std::string(error.what()),
              "natural_language_prompt' is mutually exclusive with pattern.");
  }
  FakeCommand allowed(OptionSet::SEARCH);
  EXPECT_NO_THROW(allowed.parse({"--pattern", "x", "--filters", "createdBy", "eq", "user1"}));
  EXPECT_EQ(allowed.options.filters,
            (std::vector<std::vector<std::string>>{{"createdBy", "eq", "user1"}}));
}

TEST(cli_layers, the_invocation_log_line_keeps_each_parameter_type) {
  FakeCommand search(OptionSet::SEARCH);
  search.parse({"--yes", "--operator", "OR", "--filters", "createdBy", "eq", "user1", "--filters",
                "name", "ne", "x y", "--item-offset", "5", "--sort-descending", "no"});
  // Every option of the set is listed in order, unset ones as null. Flags are booleans, "no" is
  // read as false, --item-offset is an integer, --filters is nested lists, and the operator is
  // lower-cased.
  EXPECT_EQ(to_message_json(command_parameters(*search.command)),
            R"({"profile": null, "yes": true, "output": null, "operator": "or", )"
            R"("natural_language_prompt": null, "pattern": null, )"
            R"("filters": [["createdBy", "eq", "user1"], ["name", "ne", "x y"]], )"
            R"("item_offset": 5, "page_size": null, "sort": null, "sort_descending": false})");

  FakeCommand validation(OptionSet::VALIDATION);
  validation.parse({"--asset-name", "scan", "--file", "a", "--file", "b"});
  // An unset multi-value option such as directories is an empty list, not null.
  EXPECT_EQ(to_message_json(command_parameters(*validation.command)),
            R"({"asset_name": "scan", "asset_metadata_file": null, "asset_metadata_json": null, )"
            R"("template_id": null, "files": ["a", "b"], "directories": []})");
}

// Byte counts use 1000-based units: 1536 shows as 1.54 KB and 3000 as 3.0 KB, while 512 stays
// 512.0 B. A rate of 768.4 prints as 768.0 B/s.
TEST(cli_text, summaries) {
  job_attachments::SummaryStatistics upload;
  upload.processed_files = 1;
  upload.processed_bytes = 1536;
  upload.skipped_files = 2;
  upload.skipped_bytes = 512;
  upload.total_time = 2.0;
  upload.transfer_rate = 768.4;
  EXPECT_EQ(_get_summary_message("Upload", &upload, true),
            "{\"messageType\": \"summary\", \"value\": \"Upload Summary: Uploaded 1 new file, 2 "
            "were pre-existing.\"}");
  EXPECT_EQ(_get_summary_message("Upload", &upload, false),
            "Upload Summary:\n    Uploaded 1 new file totaling 1.54 KB.\n    2 were pre-existing "
            "totaling 512.0 B.\n"
            "    Total upload time of 2.0 seconds at 768.0 B/s.\n");
  // Titles other than Upload use the processing wording, "Processed" and "Skipped re-processing",
  // in both modes.
  EXPECT_EQ(_get_summary_message("Hashing", &upload, true),
            "{\"messageType\": \"summary\", \"value\": \"Hashing Summary: Processed 1 files, "
            "skipped 2 files.\"}");
  EXPECT_EQ(_get_summary_message("Hashing", &upload, false),
            "Hashing Summary:\n    Processed 1 file totaling 1.54 KB.\n    Skipped re-processing 2 "
            "files totaling "
            "512.0 B.\n    Total processing time of 2.0 seconds at 768.0 B/s.\n");
  // A null statistics pointer gives an empty string rather than a summary.
  EXPECT_EQ(_get_summary_message("Upload", nullptr, false), "");

  job_attachments::DownloadSummaryStatistics download;
  download.processed_files = 3;
  download.processed_bytes = 3000;
  download.total_time = 1.234567;
  download.transfer_rate = 2430;
  download.file_counts_by_root_directory = {{"/a", 1}, {"/b", 2}};
  EXPECT_EQ(_get_download_summary_message(&download, true),
            "{\"messageType\": \"summary\", \"value\": \"Downloaded 3 files\"}");
  // The time 1.234567 prints as 1.23457, six significant digits, and the rate 2430 as 2.43 KB/s.
  // Each root lists its count with "file" or "files" to match.
  EXPECT_EQ(_get_download_summary_message(&download, false),
            "Download Summary:\n    Downloaded 3 files totaling 3.0 KB.\n    Total download time "
            "of 1.23457 seconds at "
            "2.43 KB/s.\n    Download locations (total file counts):\n        /a (1 file)\n        "
            "/b (2 files)");

  std::map<std::string, std::vector<std::string>> paths = {{"/out", {"set/a.txt", "set/b/c.txt"}}};
  // Paths are grouped under their common folder, so /out with set/a.txt and set/b/c.txt shows as
  // /out/set with 2 files.
  EXPECT_EQ(_get_summary_of_files_to_download_message(paths, false),
            "\nSummary of files to download:\n    /out/set (2 files)\n");
  // Files with no folder in common: the root as it is, without a separator after it.
  EXPECT_EQ(_get_summary_of_files_to_download_message({{"/out/d1", {"a.txt", "b/c.txt"}}}, false),
            "\nSummary of files to download:\n    /out/d1 (2 files)\n");
  EXPECT_EQ(
      _get_summary_of_files_to_download_message(paths, true),
      "{\"messageType\": \"presummary\", \"value\": {\"/out\": [\"set/a.txt\", \"set/b/c.txt\"]}}");
  EXPECT_EQ(_get_conflict_resolution_selection_message({"/out/a"}),
            "The following files already exist in your local directory:\n        /out/a\nYou have "
            "three options to "
            "choose from:\n[1] Skip: Do not download these files\n[2] Overwrite: Download these "
            "files and overwrite "
            "existing files\n[3] Create a copy: Download the file with a new name, appending '(1)' "
            "to the end");

  veldra::testing::TempDir dir;
  write_text(dir / "exists.txt", "x");
  // Only files that already exist are returned, joined to the weakly canonical form of the root,
  // so the expectation canonicalises the temporary directory too.
  EXPECT_EQ(_get_conflicting_filenames({{dir.path().string(), {"exists.txt", "missing.txt"}}}),
            std::vector<std::string>{
                (std::filesystem::weakly_canonical(dir.path()) / "exists.txt").string()});
}

}  // namespace
}  // namespace veldra::cli
